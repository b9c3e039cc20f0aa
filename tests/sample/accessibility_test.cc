// Every page of the interface, in light and in dark, checked by axe-core inside Chromium: no
// serious or critical violation, at the window size of a desktop and of a phone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/sample_host.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

// A JSON string is also a valid JavaScript literal, so any text can be pasted into a script: a"b
// becomes "a\"b", quotes included. dump() throws on text that is not valid UTF-8.
std::string Quoted(const std::string& text) { return json(text).dump(); }

// Runs in the fixture's constructor, so a missing script fails the test before its body starts.
std::string AxeSource() {
  const std::string path = std::string(TOVAKI_TEST_NODE_DIR) + "/node_modules/axe-core/axe.min.js";
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + " is missing: scripts/fetch-test-node.sh fetches it");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A page and what shows that it has come with its content.
struct PageCase {
  const char* name;
  const char* route;
  // JavaScript that holds once the page's own content is there, not just its frame.
  const char* ready;
};

// Holds also while a page is still blank, so it is only meaningful after the page's ready
// condition. An image that failed to load counts as complete too.
constexpr char kSettled[] =
    "!document.querySelector('.waiting') && [...document.images].every((i) => i.complete)";

// Order matters little except around sample-04, which the library, download and offline entries
// need downloaded. The entry that asks before deleting works in steps as its condition is
// evaluated again: it ticks a box, clicks delete once that is enabled, and holds when the dialog
// is open. It never confirms, so the download is still there for the entries after it.
const PageCase kPages[] = {
    {"browse", "#/browse",
     "document.querySelectorAll('.grid .tile').length > 12 && "
     "document.querySelector('.grid.categories .tile img')"},
    {"category", "#/comics?c=Mystery", "document.querySelectorAll('.grid .tile').length > 2"},
    {"search", "#/search?q=lantern", "document.querySelectorAll('.grid .tile').length > 2"},
    {"leaderboard", "#/leaderboard", "document.querySelectorAll('.grid .tile').length > 2"},
    {"comic", "#/comic/sample-04", "document.querySelectorAll('ul.episodes li').length === 3"},
    {"reader", "#/read/sample-04/1", "document.querySelector('.reader img[data-index=\"0\"]')"},
    {"downloads", "#/downloads", "document.querySelector('#downloads-pause, #downloads-resume')"},
    {"library", "#/library", "document.querySelector('.grid .tile')"},
    {"library, choosing", "#/library?choose=1", "document.querySelector('.grid .tile-check')"},
    {"library, asking before deleting", "#/library?choose=1",
     "(() => { const box = document.querySelector('.grid .tile-check'); if (box && !box.checked) "
     "box.click(); const ask = document.querySelector('#library-delete:not([disabled])'); "
     "if (ask && !document.querySelector('dialog[open]')) ask.click(); "
     "return !!document.querySelector('dialog[open]'); })()"},
    {"download", "#/download/sample-04", "document.querySelector('ul.episodes li')"},
    {"offline reader", "#/offline/sample-04/1",
     "document.querySelector('.reader img[data-index=\"0\"]')"},
    {"account", "#/account", "document.querySelector('.profile h2')"},
    {"settings", "#/settings", "document.querySelector('#setting-threads').value"},
};

class AccessibilityTest : public ::testing::Test {
 protected:
  AccessibilityTest() : axe_(AxeSource()) {}

  // Both arguments travel as JavaScript strings: params that hold an object reach api.call as JSON
  // text, not as an object.
  json Call(Page& page, const std::string& method, const std::string& params) {
    return page.Evaluate("import('/api.js').then((api) => api.call(" + Quoted(method) + ", " +
                         Quoted(params) + "))");
  }

  // Signs in and downloads the first episode of sample-04, for the pages that show downloads.
  void Prepare(Page& page) {
    page.Open(host_.address());
    // The address is traded for a session first; the calls below need that done.
    page.WaitFor("location.hash === '#/browse'");
    Call(page, "setUsername", "reader@example.com");
    Call(page, "setPassword", "password");
    Call(page, "login", "");
    // The extra braces around the episode make epList an array of one object; with one pair fewer
    // it would be a plain object.
    Call(page, "createDownload",
         json{{"comic",
               {{"id", "sample-04"},
                {"title", "The Lantern Library"},
                {"author", "Ren Ishida"},
                {"thumbFileServer", "https://img1.qiro.invalid"},
                {"thumbPath", "sample-04/cover.jpg"}}},
              {"epList",
               {{{"comicId", "sample-04"},
                 {"id", "sample-04-ep1"},
                 {"epOrder", 1},
                 {"title", "Episode 1"}}}}}
             .dump());
    page.WaitFor(
        "import('/api.js').then((api) => api.call('loadDownloadComic', 'sample-04'))"
        ".then((record) => record.downloadFinished)");
    // The shell asks whether the account is signed in as it starts.
    page.Reload();
  }

  // The serious and critical violations axe-core finds on the page as it is now.
  std::vector<std::string> Violations(Page& page) {
    // Indirect eval runs the source in the global scope, where the next script finds axe. A
    // document that already has it is not given it again.
    page.Evaluate("window.axe ? 0 : (0, eval)(" + Quoted(axe_) + ")");
    // Each violation becomes one line, rule id, help text and at most three of the elements
    // concerned; minor and moderate ones are dropped.
    json violations = page.Evaluate(
        "axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations"
        ".filter((v) => v.impact === 'serious' || v.impact === 'critical')"
        ".map((v) => v.id + ': ' + v.help + ' at ' + v.nodes.slice(0, 3).map((n) => "
        "n.target.join(' ')).join(', ')))");
    return violations.get<std::vector<std::string>>();
  }

  // Each test gets its own host, so a sign-in or download in one is not seen by the other.
  SampleHost host_;
  std::string axe_;
};

// Two sizes, two schemes and 14 pages make 56 checks.
TEST_F(AccessibilityTest, NoPageHasSeriousViolations) {
  Browser browser;
  struct Size {
    int width, height;
  };
  for (Size size : {Size{1280, 800}, Size{400, 800}}) {
    auto page = browser.NewPage(size.width, size.height);
    // Only the first size prepares; the phone pass relies on the same host and browser still
    // holding the sign-in and the download, so 1280 has to come first.
    if (size.width == 1280) Prepare(*page);
    for (const char* scheme : {"light", "dark"}) {
      page->SetColourScheme(scheme);
      for (const auto& item : kPages) {
        SCOPED_TRACE(std::string(item.name) + " in " + scheme + " at " +
                     std::to_string(size.width) + " px");
        // A page that throws, for instance while waiting, is recorded as a failure under its trace
        // and the remaining pages are still checked.
        try {
          page->Open(host_.origin() + "/" + item.route);
          page->WaitFor(item.ready);
          page->WaitFor(kSettled);
          std::vector<std::string> found = Violations(*page);
          EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
      }
    }
  }
}

// The page opened without a session tells how to get in, and passes too.
TEST_F(AccessibilityTest, TheWayInWithoutASession) {
  Browser browser;
  auto page = browser.NewPage(1280, 800);
  // Opens the bare origin rather than address(), so there is nothing to trade for a session and
  // the gate appears.
  page->Open(host_.origin() + "/");
  page->WaitFor("document.querySelector('.gate h1')");
  EXPECT_NE(page->Evaluate("document.body.textContent")
                .get<std::string>()
                .find("tovaki-call interfaceAddress"),
            std::string::npos);
  // The message is built only on failure, so axe-core runs a second time only then.
  EXPECT_TRUE(Violations(*page).empty()) << ::testing::PrintToString(Violations(*page));
}

}  // namespace
}  // namespace tovaki::testing
