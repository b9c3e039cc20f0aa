// A reader's daily path through the interface's pages, in headless Chromium against the real host
// of tovaki-sample and its catalogue: each step as a person takes it, with the pictures checked
// by their pixels.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qiro/settings.h"
#include "tests/support/browser.h"
#include "tests/support/sample_catalogue.h"
#include "tests/support/sample_host.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

std::string Quoted(const std::string& text) { return json(text).dump(); }

class JourneyTest : public ::testing::Test {
 protected:
  JourneyTest()
      : catalogue_(MakeSampleCatalogue(std::string(qiro::settings::ImageServers()[0]))),
        // Slow pictures, so that a download lasts long enough to be watched and paused.
        host_({"--picture-delay-ms", "60"}),
        page_(browser_.NewPage(kWidth, kHeight)) {}

  // The first comic of the catalogue in `category`, as its list shows it first.
  const CatalogueComic& FirstIn(const std::string& category) const {
    return *std::find_if(catalogue_.comics.begin(), catalogue_.comics.end(), [&](const auto& c) {
      return std::find(c.categories.begin(), c.categories.end(), category) != c.categories.end();
    });
  }

  // Calls a method of the host from the page, through the page's own module.
  json Call(const std::string& method, const std::string& params) {
    return page_->Evaluate("import('/api.js').then((api) => api.call(" + Quoted(method) + ", " +
                           Quoted(params) + "))");
  }

  // Waits until picture `rank` of the reader is on screen, at the top of the strip, and checks
  // that the point a quarter across and 40% down shows the colour of that page.
  void ExpectPageShown(const CatalogueComic& comic, int order, int rank) {
    const std::string img =
        "document.querySelector('.reader img[data-index=\"" + std::to_string(rank - 1) + "\"]')";
    json box = page_->WaitFor("(() => { const img = " + img +
                              "; if (!img || !img.complete || img.naturalWidth === 0) return null;"
                              " const r = img.getBoundingClientRect(); return Math.abs(r.top) < 2 ?"
                              " [r.left, r.top, r.width, r.height] : null; })()");
    page_->WaitFor("document.querySelector('.reader footer span').textContent.includes('page " +
                   std::to_string(rank) + " of')");
    const int x = static_cast<int>(box[0].get<double>() + box[2].get<double>() / 4);
    const int y = static_cast<int>(box[1].get<double>() + box[3].get<double>() * 0.4);
    const Rgb want = SamplePageColour(comic, order, rank);
    platform::Image shot = page_->Screenshot();
    EXPECT_TRUE(PixelNear(shot, x, y, want.r, want.g, want.b, 16))
        << "page " << rank << " of episode " << order << " at (" << x << ", " << y << ") is "
        << PixelAt(shot, x, y) << ", not rgb(" << int{want.r} << ", " << int{want.g} << ", "
        << int{want.b} << ")";
  }

  // Opens the choice of episodes to download on the page of `comic`, once the page has its
  // episodes.
  void OpenDownloadChoice(const CatalogueComic& comic) {
    page_->WaitFor("document.querySelector('h1')?.textContent === " + Quoted(comic.title) +
                   " && document.querySelectorAll('ul.episodes li').length === " +
                   std::to_string(comic.episodes.size()));
    page_->Click("#download-choose");
    page_->WaitFor(
        "document.querySelector('#download-choose').getAttribute('aria-expanded') === 'true'");
  }

  // Watches the queue entry of `comic` until its download has finished, and returns the
  // progress values [done, total] the page showed meanwhile.
  json WatchDownload(const CatalogueComic& comic) {
    const std::string entry = "document.querySelector('[data-comic=\"" + comic.id + "\"]')";
    page_->Evaluate("window.seen = []");
    page_->WaitFor(
        "(() => { const bar = document.querySelector('[data-comic=\"" + comic.id +
            "\"] [role=progressbar]'); if (bar) window.seen.push([Number(bar."
            "getAttribute('aria-valuenow')), Number(bar.getAttribute('aria-valuemax'))]);"
            " const done = document.querySelector('p.ok[role=status]'); return !" +
            entry + " && done && done.textContent.includes(" + Quoted(comic.title) + "); })()",
        std::chrono::seconds(60));
    return page_->Evaluate("window.seen");
  }

  SampleCatalogue catalogue_;
  SampleHost host_;
  Browser browser_;
  std::unique_ptr<Page> page_;
};

TEST_F(JourneyTest, ReadsOnlineDownloadsAndReadsOffline) {
  const CatalogueComic& comic = FirstIn("Mystery");
  const CatalogueComic& long_comic = *std::max_element(
      catalogue_.comics.begin(), catalogue_.comics.end(),
      [](const auto& a, const auto& b) { return a.episodes.size() < b.episodes.size(); });
  const std::string comic_link = "#/comic/" + comic.id;
  int pictures_of_two = 0;
  for (int i = 0; i < 2; ++i)
    pictures_of_two += static_cast<int>(comic.episodes[i].pictures.size());

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"sign in",
       [&] {
         page_->Open(host_.address());
         // The secret leaves the address bar once traded.
         page_->WaitFor("location.hash === '#/browse'");
         page_->Click(".card a[href='#/account']");
         page_->Click("#account-name");
         page_->Type("reader@example.com");
         page_->Click("#account-password");
         page_->Type("any password");
         page_->Click("form button[type=submit]");
         page_->WaitFor("document.querySelector('.profile h2')?.textContent === 'reader'");
       }},
      {"open a category",
       [&] {
         page_->Click("nav a[href='#/browse']");
         page_->Click("a.tile[href='#/comics?c=Mystery']");
         int in_category = static_cast<int>(
             std::count_if(catalogue_.comics.begin(), catalogue_.comics.end(), [](const auto& c) {
               return std::find(c.categories.begin(), c.categories.end(), "Mystery") !=
                      c.categories.end();
             }));
         page_->WaitFor("document.querySelectorAll('.grid a.tile').length === " +
                        std::to_string(in_category));
         EXPECT_EQ(page_->Evaluate("document.querySelector('.grid .tile .title').textContent"),
                   comic.title);
         // The first cover arrives through the picture route, at its own size.
         page_->WaitFor("document.querySelector('.grid .tile img')?.naturalWidth === " +
                        std::to_string(kSampleCoverWidth));
       }},
      {"open a comic",
       [&] {
         page_->Click(".grid a.tile");
         page_->WaitFor("document.querySelector('h1')?.textContent === " + Quoted(comic.title));
         page_->WaitFor("document.querySelectorAll('ul.episodes li').length === " +
                        std::to_string(comic.episodes.size()));
         EXPECT_EQ(page_->Evaluate("location.hash"), comic_link);
       }},
      {"read three pages online and find the position kept after a reload",
       [&] {
         page_->Click("a.button.primary[href^='#/read/']");
         ExpectPageShown(comic, 1, 1);
         page_->Press("ArrowRight");
         ExpectPageShown(comic, 1, 2);
         page_->Press("ArrowRight");
         ExpectPageShown(comic, 1, 3);
         page_->WaitFor("import('/api.js').then((api) => api.call('loadView', " + Quoted(comic.id) +
                        ")).then((view) => view.lastViewPictureRank === 3)");
         page_->Reload();
         ExpectPageShown(comic, 1, 3);
       }},
      {"download two episodes and watch the progress reach the end",
       [&] {
         page_->Open(host_.origin() + "/" + comic_link);
         OpenDownloadChoice(comic);
         page_->Click("#choose-" + comic.episodes[0].id);
         page_->Click("#choose-" + comic.episodes[1].id);
         page_->Click("#download-chosen");
         page_->Click("p.ok a[href='#/downloads']");
         json seen = WatchDownload(comic);
         // The total grows by each episode's pictures as its list is fetched, in episode order
         // (a look at the records that left before an event may show an earlier total after it);
         // pictures are downloaded only once every list is.
         const CatalogueEpisode& fetched_first =
             std::min(comic.episodes[0], comic.episodes[1],
                      [](const auto& a, const auto& b) { return a.order < b.order; });
         const int pictures_of_first = static_cast<int>(fetched_first.pictures.size());
         bool partway = false;
         for (const auto& progress : seen) {
           const int done = progress[0].get<int>();
           const int total = progress[1].get<int>();
           EXPECT_TRUE(total == 0 || total == pictures_of_first || total == pictures_of_two)
               << seen.dump();
           if (done == 0) continue;
           EXPECT_EQ(total, pictures_of_two) << seen.dump();
           if (done < total) partway = true;
         }
         EXPECT_TRUE(partway) << seen.dump();
       }},
      {"read offline",
       [&] {
         page_->Click("a[href='#/library']");
         page_->Click("a.tile[href='#/download/" + comic.id + "']");
         // The position read online carries over.
         page_->Click("a.button.primary[href^='#/offline/']");
         ExpectPageShown(comic, 1, 3);
         const std::string src = page_->Evaluate(
             "decodeURIComponent(document.querySelector('.reader img[data-index=\"2\"]').src)");
         EXPECT_NE(src.find("/api/picture?path="), std::string::npos) << src;
         EXPECT_EQ(src.find("/pictures/remote/"), std::string::npos) << src;
       }},
      {"pause and resume a download",
       [&] {
         page_->Open(host_.origin() + "/#/comic/" + long_comic.id);
         OpenDownloadChoice(long_comic);
         page_->Click("#download-all");
         page_->Click("p.ok a[href='#/downloads']");
         const std::string bar =
             "document.querySelector('[data-comic=\"" + long_comic.id + "\"] [role=progressbar]')";
         page_->WaitFor(bar + "?.getAttribute('aria-valuenow') > 0");
         page_->Click("#downloads-pause");
         page_->WaitFor("document.querySelector('#downloads-resume')");
         EXPECT_EQ(Call("downloadRunning", ""), "false");
         const int paused_at =
             std::stoi(page_->Evaluate(bar + ".getAttribute('aria-valuenow')").get<std::string>());
         const int total =
             std::stoi(page_->Evaluate(bar + ".getAttribute('aria-valuemax')").get<std::string>());
         EXPECT_LT(paused_at, total);
         page_->Click("#downloads-resume");
         page_->WaitFor("document.querySelector('#downloads-pause')");
         WatchDownload(long_comic);
         EXPECT_EQ(Call("downloadRunning", ""), "true");
       }},
      {"ping the service's endpoints from the settings",
       [&] {
         page_->Click("nav a[href='#/settings']");
         // Endpoint 2 is the stand-in; endpoint 1 of the tests' values is a closed port, whose
         // failure shows as the method words it.
         page_->Click("button[aria-label='Ping endpoint 2']");
         page_->Click("button[aria-label='Ping endpoint 1']");
         page_->WaitFor(
             "/^\\d+ ms$/.test(document.querySelector('.ping-table tbody tr:nth-child(2) "
             "td:nth-child(2)').textContent)");
         page_->WaitFor(
             "document.querySelector('.ping-table tbody tr:nth-child(1) td:nth-child(2)')"
             ".textContent.includes('9001')");
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    try {
      step();
    } catch (const std::exception& error) {
      std::string shown;
      try {
        shown = page_->Evaluate("location.hash + '\\n' + document.body.innerText").dump();
      } catch (const std::exception& also) {
        shown = also.what();
      }
      FAIL() << error.what() << "\nthe page shows: " << shown.substr(0, 3000) << "\nhost:\n"
             << host_.Stderr().substr(0, 4000);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tovaki::testing
