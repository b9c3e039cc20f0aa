// Journeys through the pages of exports, imports, history and its sync, subscriptions and the
// network server, in a real browser against real hosts, with the files they write opened by
// outside readers.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/data/sql_record.h"
#include "platform/data/sqlite.h"
#include "support/archive_tools.h"
#include "support/browser.h"
#include "support/webdav_servers.h"
#include "tool_pages_support.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

// Finished downloads "shelf-00" to "shelf-<count - 1>" written straight into the library's tables
// (no pictures, no cover), each read once in 2024 (shelf-00 last), so that the library lists them
// after anything read later and before anything never read.
void SeedShelf(App& app, int count) {
  // All rows go through one Transaction call. TRY leaves the lambda with the first failed insert's
  // error, which the assertion below then prints.
  auto stored = comic_center::Transaction(
      app.comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        for (int i = 0; i < count; ++i) {
          comic_center::ComicDownload comic;
          comic.id = fmt::format("shelf-{:02d}", i);
          comic.title = fmt::format("Shelf comic {:02d}", i);
          comic.author = "Someone";
          comic.eps_count = comic.selected_ep_count = comic.download_ep_count = 1;
          comic.download_finished = true;
          TRY(platform::sql::Insert(connection, comic));
          comic_center::ComicView view;
          view.id = comic.id;
          view.title = comic.title;
          // Each comic is read a minute before the previous one: shelf-00 at 1704067200, shelf-01
          // at 1704067140. Listed by latest reading, they therefore stand in the order of their
          // numbers, which the tests rely on when they compare tiles.
          view.last_view_time = platform::Time::FromUnix(1704067200 - 60 * i);
          TRY(platform::sql::Insert(connection, view));
        }
        return {};
      });
  ASSERT_TRUE(stored) << stored.error().message;
}

// Marks `comic_id` read now, so that it leads the library.
void ReadNow(App& app, const std::string& comic_id) {
  auto stored = comic_center::Transaction(
      app.comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        // Only the id and the time are set; the title keeps its default, as the order of the
        // library is all this row is for.
        comic_center::ComicView view;
        view.id = comic_id;
        view.last_view_time = platform::Time::Now();
        return platform::sql::Insert(connection, view);
      });
  ASSERT_TRUE(stored) << stored.error().message;
}

// The ids of the library's tiles as `tab` shows them, joined by commas.
constexpr const char* kTiles =
    "[...document.querySelectorAll('.grid [data-comic]')].map(e => e.dataset.comic).join()";

// Shares one sample service and one browser across the suite, while each test gets a fresh host
// and a fresh page. Downloads, history and settings therefore do not carry over between tests, but
// a change made to the service does and has to be undone by the test that made it.
class ToolPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new SampleService();
    browser_ = new Browser();
  }
  static void TearDownTestSuite() {
    // The browser goes before the service, the reverse of the order in which they were made.
    delete browser_;
    delete service_;
  }

  void SetUp() override {
    host_ = std::make_unique<ToolHost>(*service_);
    page_ = browser_->NewPage(1280, 800);
  }
  void TearDown() override {
    // The page closes first, while the host that serves it is still running.
    page_.reset();
    host_.reset();
  }

  ToolHost& host() { return *host_; }
  Page& page() { return *page_; }
  static SampleService& service() { return *service_; }
  static Browser& browser() { return *browser_; }

  // The sample comic of `episodes` episodes with the fewest pictures, so that journeys stay short.
  static const CatalogueComic& SmallComic(size_t episodes) {
    // Points into the suite's service, so the returned reference outlives each single test. A
    // later comic replaces it only with strictly fewer pictures: counts of 12, 9 and 9 choose the
    // second, which keeps the choice the same from run to run.
    const CatalogueComic* best = nullptr;
    for (int n = 1; n <= 48; ++n) {
      const CatalogueComic& comic = service().Comic(fmt::format("sample-{:02d}", n));
      // The episode count must match exactly, so calls with different counts can never return the
      // same comic.
      if (comic.episodes.size() != episodes) continue;
      if (!best || ToolHost::Pictures(comic) < ToolHost::Pictures(*best)) best = &comic;
    }
    if (!best) throw std::runtime_error(fmt::format("no sample comic of {} episodes", episodes));
    return *best;
  }

  // Exports the download `comic_id` as `kind` into `folder` through the export page of `tab` and
  // answers the path the page reports, once the job is done; the job must have counted `pictures`
  // progress events.
  static std::string ExportThroughPage(Page& tab, const std::string& comic_id,
                                       const std::string& kind, const std::string& folder,
                                       int pictures) {
    Go(tab, "/exports/" + comic_id);
    tab.Click("input[name=kind][value=" + kind + "]");
    Type(tab, ".folder-field input", folder);
    // The page may still list jobs of earlier exports, so the new one is recognised by the count
    // growing: with one job listed, the wait below is for two. Without that condition the wait
    // could end at once, before the new job appears, because the old ones are no longer running or
    // queued.
    int before = tab.Evaluate("document.querySelectorAll('.job').length").get<int>();
    tab.Click("form button[type=submit]");
    tab.WaitFor("document.querySelectorAll('.job').length === " + std::to_string(before + 1) +
                " && !document.querySelector('.job[data-job-state=running], "
                ".job[data-job-state=queued]')");
    // Takes the first job in the document as the new one, so this depends on the page listing the
    // latest job on top. The wait above also ends for a failed job; its text then goes into the
    // message of the expectation.
    json job = tab.Evaluate(
        "(() => { const j = document.querySelector('.job'); return {state: j.dataset.jobState, "
        "path: j.dataset.path, text: j.innerText}; })()");
    EXPECT_EQ(job["state"], "done") << job["text"];
    // The last progress events may come just after the answer.
    tab.WaitFor("Number(document.querySelector('.job').dataset.steps) === " +
                std::to_string(pictures));
    return job["path"];
  }

 private:
  static inline SampleService* service_ = nullptr;
  static inline Browser* browser_ = nullptr;
  std::unique_ptr<ToolHost> host_;
  std::unique_ptr<Page> page_;
};

TEST_F(ToolPagesTest, ExportsOpenInOutsideReaders) {
  // Two episodes give the archive's chapter count below something other than one to show.
  const CatalogueComic& comic = SmallComic(2);
  const int pictures = ToolHost::Pictures(comic);
  host().Download(comic);
  TempFolder out;
  SignIn(page(), host());

  std::string cbz = ExportThroughPage(page(), comic.id, "cbz", out.path(), pictures);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // file lies in the chosen folder and its name begins with the comic's title and a dash.
  ASSERT_EQ(cbz.rfind(out.path() + "/" + comic.title + "-", 0), 0u) << cbz;
  ASSERT_TRUE(cbz.ends_with(".cbz")) << cbz;
  // The -t option unpacks each entry in memory and compares its checksum, so damaged pictures are
  // noticed as well as a broken directory.
  ToolRun unzip = RunTool({"unzip", "-t", cbz});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  EXPECT_NE(unzip.output.find("ComicInfo.xml"), std::string::npos) << unzip.output;

  std::string pdf = ExportThroughPage(page(), comic.id, "pdf", out.path(), pictures);
  ASSERT_TRUE(pdf.ends_with(".pdf")) << pdf;
  ToolRun check = RunTool({"qpdf", "--check", pdf});
  EXPECT_EQ(check.exit_status, 0) << check.output;
  // Each picture takes one page of the PDF. The tool prints the bare number and a line break,
  // hence the added "\n".
  EXPECT_EQ(RunTool({"qpdf", "--show-npages", pdf}).output, std::to_string(pictures) + "\n");

  std::string tvz = ExportThroughPage(page(), comic.id, "tvz", out.path(), pictures);
  ASSERT_TRUE(tvz.ends_with(".tvz")) << tvz;
  // The archive is read back through the application's own method, and its counts are compared
  // with the catalogue rather than with what the page said.
  json info = json::parse(host().Invoke("tvzInfo", tvz));
  EXPECT_EQ(info["comic_count"], 1);
  EXPECT_EQ(info["chapter_count"], 2);
  EXPECT_EQ(info["picture_count"], pictures);
  EXPECT_EQ(info["comics"][0]["title"], comic.title);

  // A second export under a name already taken shows the method's own error.
  Go(page(), "/exports/" + comic.id);
  page().Click("input[name=kind][value=tvz]");
  Type(page(), ".folder-field input", out.path());
  // Cuts the folder and the slash after it, then the four characters of ".tvz": "/tmp/x/shelf.tvz"
  // becomes "shelf.tvz" and then "shelf". The name field is given without the extension, as the
  // archive's own name already shows it being added.
  std::string taken = tvz.substr(out.path().size() + 1);
  Type(page(), "#export-name", taken.substr(0, taken.size() - 4));
  page().Click("form button[type=submit]");
  // Waits for a failed job only, so an export that went through under the taken name would run out
  // the wait.
  page().WaitFor("document.querySelector('.job[data-job-state=failed]')");
  EXPECT_EQ(page().Evaluate("document.querySelector('.job .tool-error').innerText"), "exists");
}

// A method with no rows answers "null": each list page says it is empty instead of failing or
// drawing the text's letters as rows.
TEST_F(ToolPagesTest, ListsWithNothingInThemSaySo) {
  // The host is new and nothing is downloaded, subscribed to or read before the pages open, so
  // each list is truly empty. The texts are matched as parts of the page, which is why the last
  // one can stop short of its full sentence.
  const struct {
    const char* route;
    const char* empty;
  } cases[] = {
      {"/library", "No finished downloads yet."},
      {"/subscriptions", "No subscriptions yet."},
      {"/history", "Nothing read yet"},
  };
  SignIn(page(), host());
  // One mounted interface walks through the three routes; the trace names the route whose text did
  // not come.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Go(page(), c.route);
    page().WaitFor("document.body.innerText.includes(" + Js(c.empty) + ")");
  }
}

TEST_F(ToolPagesTest, ImportedPackageAppearsInTheSecondLibrary) {
  const CatalogueComic& comic = SmallComic(1);
  host().Download(comic);
  TempFolder out;
  SignIn(page(), host());
  std::string package =
      ExportThroughPage(page(), comic.id, "package", out.path(), ToolHost::Pictures(comic));
  ASSERT_TRUE(package.ends_with(".zip")) << package;

  // A second data folder over the same service. Nothing is downloaded on this host, so a finished
  // comic in its library can only have come from the package. It is declared before its tab, so
  // the tab closes first.
  ToolHost second(service(), "second");
  auto tab = browser().NewPage(1280, 800);
  SignIn(*tab, second);
  Go(*tab, "/imports");
  Type(*tab, "input[id^=folder-import-package]", package);
  tab->Click("form[aria-labelledby=import-package] button[type=submit]");
  // Waits for either ending, so that a failed import is reported with the job's text instead of as
  // a wait that ran out.
  tab->WaitFor("document.querySelector('.job[data-job-state=done], .job[data-job-state=failed]')");
  ASSERT_EQ(tab->Evaluate("document.querySelector('.job').dataset.jobState"), "done")
      << tab->Evaluate("document.querySelector('.job').innerText");
  tab->WaitFor("Number(document.querySelector('.job').dataset.steps) === " +
               std::to_string(ToolHost::Pictures(comic)));

  // The record must count as finished straight after the import, without the worker having fetched
  // anything here.
  json imported = json::parse(second.Invoke("loadDownloadComic", comic.id));
  EXPECT_TRUE(imported["downloadFinished"].get<bool>());
  Go(*tab, "/library");
  tab->WaitFor("document.body.innerText.includes(" + Js(comic.title) + ")");
}

TEST_F(ToolPagesTest, LibraryChoiceFromTwoPagesExportsOneTvz) {
  // Different episode counts make sure that these are two different comics.
  const CatalogueComic& lead = SmallComic(1);
  const CatalogueComic& tail = SmallComic(2);
  host().Download(lead);
  host().Download(tail);
  // 51 comics: `lead` (read last) opens page 1, `tail` (never read) closes page 2.
  SeedShelf(host().app(), 49);
  // Must follow the download, and gives a time later than the seeded ones, which puts this comic
  // ahead of the shelf.
  ReadNow(host().app(), lead.id);
  // Js supplies the quotes of the attribute value. When such a selector goes into a script it
  // passes through Js once more, which escapes those inner quotes.
  const std::string lead_box = "[data-comic=" + Js(lead.id) + "] input[type=checkbox]";
  const std::string tail_box = "[data-comic=" + Js(tail.id) + "] input[type=checkbox]";
  // While the element is missing, the optional chaining gives undefined instead of throwing, so a
  // wait on this text simply goes on.
  const std::string count = "document.querySelector('[data-chosen-count]')?.innerText";
  SignIn(page(), host());
  Go(page(), "/library");
  // A page holds 48 tiles: the lead and shelf-00 to shelf-46 fill the first one. That leaves
  // shelf-47, shelf-48 and the tail for the second, as the wait after turning the page spells out.
  page().WaitFor(std::string(kTiles) + ".split(',').length === 48");
  EXPECT_EQ(page().Evaluate(std::string(kTiles) + ".split(',')[0]"), lead.id);
  EXPECT_EQ(page().Evaluate("document.querySelector('.pager').innerText.includes('Page 1 of 2')"),
            true);

  page().Click("#library-choose");
  page().Click(lead_box);
  page().WaitFor(count + " === '1 chosen'");
  page().Click("nav[aria-label='Library pages'] button:last-of-type");
  page().WaitFor(std::string(kTiles) + " === 'shelf-47,shelf-48,' + " + Js(tail.id));
  // The place, the mode and the choice survive a reload; the box answers the keyboard.
  page().Reload();
  // Ending with the tail's id shows that the reload came back to page 2, since the first page does
  // not contain it.
  page().WaitFor(std::string(kTiles) + ".endsWith(" + Js(tail.id) + ")");
  EXPECT_EQ(page().Evaluate(count), "1 chosen");
  // The box is focused and then pressed with the space bar, not clicked, so this step fails if the
  // box cannot be worked by keyboard.
  page().Evaluate("document.querySelector(" + Js(tail_box) + ").focus()");
  page().Press(" ");
  page().WaitFor(count + " === '2 chosen'");
  // A search keeps the choice; back leaves the search for page 2 again.
  Type(page(), "#library-search", "Shelf comic 1");
  page().Click("form[role=search] button[type=submit]");
  // "Shelf comic 1" matches the titles numbered 10 to 19, which makes ten. "Shelf comic 01" is not
  // among them, because a 0 follows its space.
  page().WaitFor(std::string(kTiles) + ".split(',').length === 10");
  EXPECT_EQ(page().Evaluate(count), "2 chosen");
  // The comma expression makes the script answer true, as history.back() itself returns nothing.
  page().Evaluate("history.back(), true");
  page().WaitFor(std::string(kTiles) + ".endsWith(" + Js(tail.id) + ")");

  page().Click("#library-export");
  page().WaitFor("document.querySelectorAll('.tool-chips li').length === 2");
  // The lead was chosen first and also stands first in the library, so either order gives this
  // text. Inner text puts each list item on a line of its own.
  EXPECT_EQ(page().Evaluate("document.querySelector('.tool-chips').innerText"),
            lead.title + "\n" + tail.title);
  TempFolder out;
  page().Click("input[name=kind][value=tvz]");
  Type(page(), ".folder-field input", out.path());
  Type(page(), "#export-name", "two-pages");
  page().Click("form button[type=submit]");
  page().WaitFor(
      "document.querySelector('.job[data-job-state=done], .job[data-job-state=failed]')");
  // Stops the test here on a failed job, as the archive opened below would not exist.
  ASSERT_EQ(page().Evaluate("document.querySelector('.job').dataset.jobState"), "done")
      << page().Evaluate("document.querySelector('.job').innerText");
  EXPECT_EQ(page().Evaluate("document.querySelector('.job').dataset.path"),
            out.Join("two-pages.tvz"));
  json info = json::parse(host().Invoke("tvzInfo", out.Join("two-pages.tvz")));
  EXPECT_EQ(info["comic_count"], 2);
  EXPECT_EQ(info["picture_count"], ToolHost::Pictures(lead) + ToolHost::Pictures(tail));
  // Both lists are sorted before they are compared, so the order of the comics inside the archive
  // is left open.
  std::vector<std::string> titles;
  for (const auto& comic : info["comics"]) titles.push_back(comic["title"]);
  std::sort(titles.begin(), titles.end());
  std::vector<std::string> chosen{lead.title, tail.title};
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(titles, chosen);
}

TEST_F(ToolPagesTest, LibraryDeletesTheChosenDownloadsOnceConfirmed) {
  SeedShelf(host().app(), 3);
  // Starts the worker, whose later passes take out the rows of deleted downloads; the last wait of
  // the test depends on it.
  host().app().worker().downloadBackground();
  // Asks the host through the page's own API module for the downloads that are not marked as being
  // deleted. An answer of null counts as an empty list. The last wait of the test leaves out the
  // filter, so it is met only when the marked rows are gone as well.
  const std::string all =
      "import('/api.js').then(api => api.call('allDownloads', {search: '', customFolder: ''}))"
      ".then(list => (list || []).filter(c => !c.deleting).map(c => c.id).join())";
  SignIn(page(), host());
  // The query opens the library with choosing already on, so the boxes are there without a click
  // on the choose button.
  Go(page(), "/library?choose=1");
  page().WaitFor(std::string(kTiles) + " === 'shelf-00,shelf-01,shelf-02'");
  page().Click("#library-choose-page");
  page().WaitFor("document.querySelector('[data-chosen-count]').innerText === '3 chosen'");
  page().Click("[data-comic=shelf-01] input[type=checkbox]");
  page().WaitFor("document.querySelector('[data-chosen-count]').innerText === '2 chosen'");
  // Two of the three comics on the page are chosen, so the box for the whole page is neither on
  // nor off.
  EXPECT_EQ(page().Evaluate("document.querySelector('#library-choose-page').indeterminate"), true);

  // Kept at the first question.
  page().Click("#library-delete");
  page().WaitFor("document.querySelector('dialog.confirm-dialog[open]')");
  // The dialog has to name exactly the comics still chosen; shelf-01 was taken out again and must
  // be missing.
  EXPECT_EQ(page().Evaluate("document.querySelector('dialog.confirm-dialog .confirm-list')"
                            ".innerText"),
            "Shelf comic 00\nShelf comic 02");
  // The button without the danger class is the one that declines. The host is asked afterwards, as
  // the tiles alone would not show a deletion that had begun.
  page().Click("dialog.confirm-dialog[open] button:not(.danger)");
  page().WaitFor("!document.querySelector('dialog.confirm-dialog[open]')");
  EXPECT_EQ(page().Evaluate(all), "shelf-00,shelf-01,shelf-02");

  page().Click("#library-delete");
  page().Click("#library-delete-confirm");
  page().WaitFor("document.querySelector('#removal-title')?.innerText === 'Deleted 2 of 2'");
  // The tiles, the choice and the host's list are checked one after another: the deleted comics
  // leave the page, no longer count as chosen, and are at least marked on the host.
  page().WaitFor(std::string(kTiles) + " === 'shelf-01'");
  EXPECT_EQ(page().Evaluate("document.querySelector('[data-chosen-count]').innerText"), "0 chosen");
  EXPECT_EQ(page().Evaluate(all), "shelf-01");
  // The worker's next pass removes the rows themselves.
  page().WaitFor(
      "import('/api.js').then(api => api.call('allDownloads', {search: '', customFolder: ''}))"
      ".then(list => (list || []).map(c => c.id).join() === 'shelf-01')");
}

TEST_F(ToolPagesTest, HistorySyncCarriesPositionsThroughWebDav) {
  // A real WebDAV server with an account of its own, so the page has to send the right name and
  // password for a sync to succeed.
  RcloneWebDav dav("reader", "dav-password");
  const std::string id = SmallComic(3).id;
  // These two calls take the place of reading in the page: the comic's details are fetched, then
  // the position is stored as episode 2, picture 4. The second host has to show the same numbers
  // at the end.
  host().Invoke("comicInfo", id);
  host().Invoke(
      "storeViewEp",
      json{{"comicId", id}, {"epOrder", 2}, {"epTitle", "第2话"}, {"pictureRank", 4}}.dump());
  const std::string entry = "[data-comic-id=" + Js(id) + "] [data-position]";

  const std::string form = "form[aria-labelledby=sync-webdav]";
  // Submits the form and waits for a result or an error, whichever comes first. A refused sync is
  // thus reported with the form's text rather than as a wait that ran out.
  const auto sync = [&](Page& tab) {
    tab.Click(form + " button[type=submit]");
    tab.WaitFor("document.querySelector('[data-sync=webdav]') || document.querySelector(" +
                Js(form + " .tool-error") + ")");
    EXPECT_EQ(tab.Evaluate("!!document.querySelector('[data-sync=webdav]')"), true)
        << tab.Evaluate("document.querySelector(" + Js(form) + ").innerText");
  };
  const auto type_account = [&](Page& tab) {
    Go(tab, "/history");
    // Typing waits until the form says it is ready, that is, after the page has finished setting
    // it up.
    tab.WaitFor("document.querySelector('form[data-ready=yes]')");
    Type(tab, "#dav-root", dav.root());
    Type(tab, "#dav-user", "reader");
    Type(tab, "#dav-password", "dav-password");
    Type(tab, "#dav-file", "shared/tovaki-history.json");
  };
  SignIn(page(), host());
  type_account(page());
  sync(page());
  auto file = dav.ReadFile("shared/tovaki-history.json");
  ASSERT_TRUE(file);
  // The quotes are part of the search, so the id has to appear as a whole JSON string and not as a
  // piece of a longer one.
  EXPECT_NE(file->find("\"" + id + "\""), std::string::npos) << *file;
  // The property must begin with the mark "tvk1:", so it does not hold the password in the form in
  // which it was typed.
  EXPECT_TRUE(host().Invoke("loadProperty", R"({"name":"webDavPassword"})").starts_with("tvk1:"));

  // Opened again, the page shows the saved account without its password, and syncs with it.
  SignIn(page(), host());
  Go(page(), "/history");
  page().WaitFor("document.querySelector('form[data-ready=yes] [data-forget-password]')");
  // The three values are read in one script, so they describe the same moment. The password field
  // is empty, and only its placeholder tells that one is saved.
  EXPECT_EQ(page().Evaluate("[document.querySelector('#dav-root').value, "
                            "document.querySelector('#dav-password').value, "
                            "document.querySelector('#dav-password').placeholder]"),
            json::array({dav.root(), "", "A password is saved"}));
  // Nothing was typed since the page opened, so this sync succeeds only if the host uses the saved
  // password.
  sync(page());
  page().Click("[data-forget-password]");
  page().WaitFor("document.querySelector('[data-forgotten]')");
  EXPECT_EQ(page().Evaluate("document.querySelector('#dav-password').placeholder"), "");
  // Forgetting has to clear the stored property too, not just the hint in the field.
  EXPECT_EQ(host().Invoke("loadProperty", R"({"name":"webDavPassword"})"), "");

  // This host has its own data folder and no reading is stored on it, so the position it shows
  // after its sync comes from the file the first host wrote.
  ToolHost second(service(), "second");
  auto tab = browser().NewPage(1280, 800);
  SignIn(*tab, second);
  type_account(*tab);
  sync(*tab);
  tab->WaitFor("document.querySelector(" + Js(entry) + ")");
  EXPECT_EQ(tab->Evaluate("document.querySelector(" + Js(entry) + ").innerText"),
            "Episode 2 · 第2话, page 4");
  // Checks the stored record as well as the page, so a position that was only displayed would not
  // be enough.
  EXPECT_EQ(json::parse(second.Invoke("loadView", id))["lastViewPictureRank"], 4);
}

TEST_F(ToolPagesTest, UpdateNowShowsTheNewEpisodesAsABadge) {
  // A copy, because the test adds episodes to it; the catalogue's own comic stays as it was and is
  // put back at the end.
  CatalogueComic comic = SmallComic(2);
  const std::string item = "[data-comic-id=" + Js(comic.id) + "]";
  SignIn(page(), host());
  Go(page(), "/comic/" + comic.id);
  // The comic page's own switch.
  page().WaitFor(
      "(() => { const b = [...document.querySelectorAll('button[aria-pressed]')]"
      ".find(b => b.textContent.trim() === 'Subscribe'); if (b) b.dataset.subscribe = ''; "
      "return !!b; })()");
  // The wait above tagged the button with a data attribute, so it can be found again by that tag
  // and its pressed state even if its text changes once pressed.
  page().Click("button[aria-pressed=false][data-subscribe]");
  page().WaitFor("document.querySelector('button[aria-pressed=true][data-subscribe]')");
  ASSERT_FALSE(host().Invoke("loadSubscribed", comic.id).empty());

  // Two episodes appear at the service.
  for (int64_t order : {3, 4}) {
    // Each new episode takes over the pictures of the last one and differs in id, order and title.
    CatalogueEpisode episode = comic.episodes.back();
    episode.id = fmt::format("{}-ep{}", comic.id, order);
    episode.order = order;
    episode.title = fmt::format("第{}话", order);
    comic.episodes.push_back(episode);
  }
  // Putting a comic under an id the service already has replaces it, so the host's next request
  // finds four episodes where it knew two.
  service().service().Put(comic);
  // Comic details are kept for days in the response cache; its cleaning is a setting of its own.
  host().Invoke("cleanNetworkCache", "");
  Go(page(), "/subscriptions");
  page().WaitFor("document.querySelector(" + Js(item) + ")");
  // No badge may show before the update. The "2 new" below is then the result of the click, and
  // not of opening the page.
  EXPECT_EQ(page().Evaluate("!!document.querySelector(" + Js(item + " [data-badge]") + ")"), false);
  page().Click("[data-update-now]");
  page().WaitFor("document.querySelector(" + Js(item + " [data-badge]") + ")");
  EXPECT_EQ(page().Evaluate("document.querySelector(" + Js(item + " [data-badge]") + ").innerText"),
            "2 new");
  // The service is shared by the whole suite, so the original comic goes back for the tests that
  // follow.
  service().service().Put(service().Comic(comic.id));
}

// The picture `box` of `image` as a PPM file, which zbarimg reads.
void WritePpm(const platform::Image& image, const Box& box, const std::string& path) {
  // Copies the box with a margin of 8 pixels on each side, as scanners need a quiet border around
  // a code. A box at x 100.6 with width 180 starts at column 92 and is 196 wide. The box's
  // coordinates are used directly as pixel positions, so the screenshot must have one pixel for
  // each unit of the page.
  std::ofstream out(path, std::ios::binary);
  int x0 = static_cast<int>(box.x) - 8, y0 = static_cast<int>(box.y) - 8;
  int width = static_cast<int>(box.width) + 16, height = static_cast<int>(box.height) + 16;
  // P6 is the binary form of PPM: a text header with the size and the highest value, followed by
  // three bytes for each pixel.
  out << "P6\n" << width << " " << height << "\n255\n";
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      // The margin can reach past the edge of the screenshot; such pixels are written white, so
      // the file always has as many as its header promises.
      bool inside = x >= 0 && y >= 0 && x < image.width && y < image.height;
      // Rows follow one another with four bytes a pixel: x 5, y 2 in an image 1280 wide starts at
      // (2 * 1280 + 5) * 4 = 10260. Only the first three bytes are written, which drops the alpha
      // value.
      size_t at = inside ? (static_cast<size_t>(y) * image.width + x) * 4 : 0;
      for (int c = 0; c < 3; ++c) out.put(inside ? static_cast<char>(image.rgba[at + c]) : '\xff');
    }
  }
}

TEST_F(ToolPagesTest, LanServerStartsFromThePageAndServesASecondTab) {
  const CatalogueComic& comic = SmallComic(1);
  host().Download(comic);
  SignIn(page(), host());
  Go(page(), "/lan");
  // The switch is disabled while the page reads the server's state.
  page().WaitFor("document.querySelector('[data-lan-start]:not([disabled])')");
  page().Click("[data-lan-start]");
  page().WaitFor("document.querySelector('[data-lan-state]').innerText === 'On'");
  // The port is read from the application itself, as the system chose it at the start; the
  // addresses on the page are then compared with it.
  int port = host().app().lan_server().port();
  ASSERT_GT(port, 0);
  // The state may show before the page has read the port the server took.
  std::string url =
      page().WaitFor("(t => t && t.endsWith(':" + std::to_string(port) +
                     "/') && t)(document.querySelector('[data-lan-url]')?.innerText)");
  // The scheme and the port are fixed, while the host name or number between them is left open,
  // since it depends on the machine.
  EXPECT_TRUE(url.starts_with("http://") && url.ends_with(":" + std::to_string(port) + "/")) << url;
  EXPECT_EQ(page().Evaluate("document.querySelector('.lan-all').innerText.includes(':" +
                            std::to_string(port) + "/kosync')"),
            true);

  // The QR code drawn by the page says the same address to a camera.
  TempFolder scratch;
  std::string shot = scratch.Join("qr.ppm");
  WritePpm(page().Screenshot(), page().WaitForBox("svg.qr"), shot);
  // With --raw the tool prints the code's text without naming its type in front, so the output can
  // be compared with the address.
  ToolRun scan = RunTool({"zbarimg", "--quiet", "--raw", shot});
  EXPECT_EQ(scan.exit_status, 0) << scan.output;
  // zbarimg may say first that it found no desktop bus; the code's text is its last line.
  EXPECT_TRUE(scan.output.ends_with("\n" + url + "\n") || scan.output == url + "\n") << scan.output;

  // The second tab reads the library as a phone would (on loopback: tests reach no other address).
  auto tab = browser().NewPage(400, 800);
  // Opened without SignIn: this is the LAN server's own page, not the interface, and it has an
  // address without a secret.
  tab->Open("http://127.0.0.1:" + std::to_string(port) + "/");
  tab->WaitFor("document.body.innerText.includes(" + Js(comic.title) + ")");

  page().Click("[data-lan-stop]");
  page().WaitFor("document.querySelector('[data-lan-state]').innerText === 'Off'");
  // A stopped server reports port 0, so this shows that the host has stopped it and not only that
  // the page says so.
  EXPECT_EQ(host().app().lan_server().port(), 0);
}

TEST_F(ToolPagesTest, LanServerStartsFromTheSettingsPage) {
  const CatalogueComic& comic = SmallComic(1);
  host().Download(comic);
  SignIn(page(), host());
  Go(page(), "/settings");
  // The switch is clicked only when it is enabled. The waits after each click ask for the same, so
  // they end when the change is complete: while it is disabled the selector finds nothing, and
  // undefined equals neither 'true' nor 'false'.
  page().WaitFor("document.querySelector('[data-lan-switch]:not([disabled])')");
  page().Click("[data-lan-switch]");
  page().WaitFor(
      "document.querySelector('[data-lan-switch]:not([disabled])')?.getAttribute('aria-pressed') "
      "=== 'true'");
  int port = host().app().lan_server().port();
  ASSERT_GT(port, 0);
  auto tab = browser().NewPage(400, 800);
  // A page served at this port proves that the switch started the server and did not merely change
  // its own look.
  tab->Open("http://127.0.0.1:" + std::to_string(port) + "/");
  tab->WaitFor("document.body.innerText.includes(" + Js(comic.title) + ")");

  page().Click("[data-lan-switch]");
  page().WaitFor(
      "document.querySelector('[data-lan-switch]:not([disabled])')?.getAttribute('aria-pressed') "
      "=== 'false'");
  EXPECT_EQ(host().app().lan_server().port(), 0);
}

// On a phone-wide window every checkbox of these pages keeps the first line of its label beside
// it, rather than the label wrapping to a line of its own under the box.
TEST_F(ToolPagesTest, CheckboxesStayBesideTheirLabelsOnANarrowWindow) {
  auto narrow = browser().NewPage(400, 800);
  SignIn(*narrow, host());
  struct Case {
    std::string route;
    std::string open;  // what to click first, if anything
    std::string boxes;
  };
  // The checkbox of the imports page exists only inside its folder dialog, so that case names a
  // button to click first.
  const Case cases[] = {
      {"/settings", "", "#setting-api-images, #setting-open"},
      {"/imports", "form[aria-labelledby=import-folder] .folder-field button",
       "dialog[open] input[type=checkbox]"},
  };
  // For each box, its box and the box of the first line of its label's text.
  const std::string measure = R"((selector) => [...document.querySelectorAll(selector)].map(box => {
      const label = box.labels[0];
      const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT,
          {acceptNode: n => n.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP});
      const range = document.createRange();
      range.selectNodeContents(walker.nextNode());
      const line = range.getClientRects()[0], b = box.getBoundingClientRect();
      return {id: box.id || label.textContent.trim(), beside: line.left >= b.right - 1 &&
              line.top < b.bottom && line.bottom > b.top};
    }))";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Go(*narrow, c.route);
    if (!c.open.empty()) narrow->Click(c.open);
    narrow->WaitForBox(c.boxes);
    // The script finds the first text of the label that is not blank and takes the rectangle of
    // its first line. That line is beside the box if it starts no further left than the box's
    // right edge, less one pixel for rounding, and the two overlap in height. With a box ending at
    // x 36 and reaching from y 100 to 116, text at x 44, y 98 to 118 passes; text at x 20, y 120
    // does not.
    json boxes = narrow->Evaluate("(" + measure + ")(" + Js(c.boxes) + ")");
    // With no boxes found, the loop below would check nothing and the test would pass.
    ASSERT_FALSE(boxes.empty());
    for (const json& box : boxes) EXPECT_TRUE(box["beside"].get<bool>()) << box["id"];
  }
}

// The violations of `impacts` axe-core finds on what `tab` shows now, one text each.
std::vector<std::string> AxeViolations(Page& tab) {
  // Read once, on the first call, and kept for the later ones. If the lambda throws, the variable
  // stays unset and the next call tries again.
  static const std::string axe = [] {
    std::ifstream in(std::string(TOVAKI_TEST_NODE_DIR) + "/node_modules/axe-core/axe.min.js");
    std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (source.empty())
      throw std::runtime_error("axe-core is missing: run scripts/fetch-test-node.sh");
    return source;
  }();
  // The script stays in the document while the router changes pages, so it is added only where
  // window.axe is missing. The line break after it keeps a closing line comment in the source from
  // swallowing the brace.
  tab.Evaluate("(() => { if (!window.axe) { " + axe + "\n } return true; })()");
  // Each text joins a rule's id to the elements that break it, as in "color-contrast: .a, .b", so
  // a failed comparison says where to look.
  return tab
      .Evaluate(
          "axe.run(document, {resultTypes: ['violations']}).then(r => r.violations"
          ".filter(v => v.impact === 'serious' || v.impact === 'critical')"
          ".map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).join(', ')))")
      .get<std::vector<std::string>>();
}

TEST_F(ToolPagesTest, AxeFindsNothingSeriousOnAnyOfThesePages) {
  const CatalogueComic& comic = SmallComic(1);
  host().Download(comic);
  TempFolder out;
  // The calls up to the sign-in give the pages something to show: an archive for the tvz routes, a
  // comic in the history, a subscription, and a running server whose address the network page
  // draws as a QR code. Without them, the elements waited for below would not appear.
  host().Invoke("exportComicDownloadToTvz",
                json{{"comicIds", {comic.id}}, {"dir", out.path()}, {"name", "shelf"}}.dump());
  host().Invoke("comicInfo", comic.id);
  host().Invoke("addSubscribed", comic.id);
  host().Invoke("startWebServer", "");
  SignIn(page(), host());

  struct Case {
    std::string route;
    std::string ready;  // what shows once the page has loaded
  };
  const std::string tvz = out.Join("shelf.tvz");
  const Case cases[] = {
      {"/exports", ".choose-item"},
      {"/exports/" + comic.id, ".kind"},
      {"/imports", "form"},
      {"/history", ".history-item"},
      {"/subscriptions", ".subs-item"},
      {"/tvz", "form"},
      {"/tvz/archive?path=" + tvz, ".tvz-comic"},
      {"/tvz/read?path=" + tvz + "&comic=0&volume=0&chapter=0", ".reader img[data-index='0']"},
      {"/lan", "svg.qr"},
      {"/community/games", ".game-card"},
      {"/community/game/" + std::string(ComicCatalogue::kGameId), ".comment"},
      {"/community/mine", ".mine-list .comment"},
      {"/community/profile", ".profile-head"},
      {"/community/comic/" + comic.id, ".comment"},
  };
  // The pages are examined in both schemes, because the contrast of text depends on the colours in
  // use.
  for (const char* scheme : {"light", "dark"}) {
    page().SetColourScheme(scheme);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.route + " in " + scheme);
      Go(page(), c.route);
      // Waits for the page's own content and for the end of loading, so that axe does not examine
      // a placeholder.
      page().WaitFor("!!document.querySelector(" + Js(c.ready) +
                     ") && "
                     "!document.querySelector('.tool-waiting')");
      // An error on the page would still be a page axe could pass, so it is ruled out first.
      // Elements without text are dropped from the list, as they show no error.
      EXPECT_EQ(page().Evaluate("[...document.querySelectorAll('.tool-error')].map(e => "
                                "e.innerText).filter(Boolean)"),
                json::array());
      // Comparing with an empty list, rather than asking whether it is empty, makes a failure
      // print the violations.
      EXPECT_EQ(AxeViolations(page()), std::vector<std::string>{});
    }
    // The folder dialog, open.
    SCOPED_TRACE(std::string("the folder dialog in ") + scheme);
    Go(page(), "/imports");
    page().Click("form[aria-labelledby=import-folder] .folder-field button");
    page().WaitFor("document.querySelector('dialog[open] .folder-list')");
    // An open dialog is examined separately, since its contents are not on the page when the loop
    // above visits the same route.
    EXPECT_EQ(AxeViolations(page()), std::vector<std::string>{});
  }
  host().Invoke("stopWebServer", "");
}

}  // namespace
}  // namespace tovaki::testing
