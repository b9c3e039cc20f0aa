// The LAN reading server's web application in a real browser, against the server itself over a
// library of the test's own.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/browser.h"
#include "support/scratch_app.h"
#include "support/test_images.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/tovaki.h"

namespace tovaki::web_server {
namespace {

namespace fs = std::filesystem;
namespace cc = comic_center;
using nlohmann::json;
using testing::Box;
using testing::PixelAt;
using testing::PixelNear;

// Channels from 0 to 255, kept as int because they go into the pixel comparisons as numbers and
// are narrowed only when a picture is built.
struct Colour {
  int r, g, b;
};
// The colours lie far apart, because JPEG coding shifts values a little and the tests compare
// screenshots only approximately.
constexpr Colour kYellow{240, 200, 20};
constexpr Colour kPurple{150, 40, 200};
constexpr Colour kRed{220, 30, 30};
constexpr Colour kBlue{30, 60, 220};
constexpr Colour kGreen{30, 200, 60};

// Fills the image pixel by pixel with four bytes each, the last being full opacity, so any point
// of the shown picture identifies it.
std::string SolidJpeg(int width, int height, Colour colour) {
  platform::Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<uint8_t>(colour.r), static_cast<uint8_t>(colour.g),
                       static_cast<uint8_t>(colour.b), 255});
  }
  auto bytes = testing::TestJpeg(image, testing::JpegKind::kBaseline, 100);
  return {bytes.begin(), bytes.end()};
}

// With port 0 the system picks a free port; Url() asks the running server which one it got.
AppOptions LoopbackOptions() {
  AppOptions options = testing::TestAppOptions();
  options.lan_server = {.host = "127.0.0.1", .port = 0};
  return options;
}

// Categories and tags are the text of JSON arrays; the comic's page is expected to show them
// decoded and joined by ", ". The line break in the description has to survive as well.
cc::ComicDownload Comic(const std::string& id, const std::string& title) {
  cc::ComicDownload comic;
  comic.id = id;
  comic.title = title;
  comic.author = "作者甲";
  comic.categories = R"(["冒险","科幻"])";
  comic.description = "第一行\n第二行";
  comic.chinese_team = "汉化组";
  comic.tags = R"(["长篇","彩色"])";
  return comic;
}

// The title is made from the order, so order 2 reads "第2话", the text the page tests look for.
cc::ComicDownloadEp Episode(const std::string& comic_id, const std::string& id, int32_t order) {
  cc::ComicDownloadEp episode;
  episode.comic_id = comic_id;
  episode.id = id;
  episode.ep_order = order;
  episode.title = "第" + std::to_string(order) + "话";
  return episode;
}

// The running server over a library of three downloads: two finished ("c1" with two episodes, of
// two pictures and of one; "c2" with one of one) and one still running, listed between them.
class WebAppTest : public ::testing::Test {
 protected:
  // c3 is stored between the other two and never marked finished, so a shelf that forgot to filter
  // would show it in second place. The server starts once everything is stored.
  void SetUp() override {
    Store("c1", "星之旅 Star Journey", {{"e1", {kRed, kBlue}}, {"e2", {kGreen}}}, kYellow);
    Store("c3", "未完成 Unfinished", {{"e3", {kRed}}}, kRed);
    Store("c2", "很长很长的标题 A Very Long Title That Must Be Cut Short Somewhere",
          {{"e4", {kGreen}}}, kPurple);
    for (const char* finished : {"c1", "c2"}) {
      ASSERT_TRUE(cc::DownloadSuccess(app().comic_center(), finished));
    }
    ASSERT_TRUE(FlatInvoke(app(), "startWebServer", ""));
  }

  struct StoredEpisode {
    std::string id;
    std::vector<Colour> pictures;  // each a solid picture of that colour
  };

  // Stores the download `id` with its episodes, every picture downloaded, and its cover, every
  // file on disk.
  void Store(const std::string& id, const std::string& title,
             const std::vector<StoredEpisode>& episodes, Colour cover) {
    // The rows of the download and its episodes come first, then the pictures of each episode,
    // then the success of each picture and at last of the episode. The download itself is left
    // unfinished; the caller decides whether to mark it.
    cc::Store& store = app().comic_center();
    cc::ComicDownload comic = Comic(id, title);
    std::vector<cc::ComicDownloadEp> rows;
    for (size_t i = 0; i < episodes.size(); ++i) {
      // Episode orders count from 1, so the first one given gets order 1.
      rows.push_back(Episode(id, episodes[i].id, int32_t(i + 1)));
    }
    ASSERT_TRUE(cc::CreateDownload(store, comic, rows));
    std::string logo = SolidJpeg(300, 400, cover);
    WriteFile(id + "/logo", logo);
    ASSERT_TRUE(
        cc::UpdateDownloadLogo(store, id, int64_t(logo.size()), "jpeg", 300, 400, id + "/logo"));
    for (size_t i = 0; i < episodes.size(); ++i) {
      const cc::ComicDownloadEp& episode = rows[i];
      std::vector<cc::ComicDownloadPicture> pictures;
      for (size_t rank = 1; rank <= episodes[i].pictures.size(); ++rank) {
        cc::ComicDownloadPicture picture;
        // Ranks count from 1 as well, giving ids such as "e1-p2".
        picture.id = episode.id + "-p" + std::to_string(rank);
        picture.comic_id = id;
        picture.ep_id = episode.id;
        picture.ep_order = episode.ep_order;
        pictures.push_back(picture);
      }
      ASSERT_TRUE(cc::FetchPictures(store, id, episode.id, pictures));
      for (size_t rank = 1; rank <= episodes[i].pictures.size(); ++rank) {
        // Episode order and rank make the path, as in "c1/1/2" for the second picture of the first
        // episode. The tests expect the same path in the picture addresses, after
        // "downloadResource/".
        std::string local = id + "/" + std::to_string(i + 1) + "/" + std::to_string(rank);
        std::string bytes = SolidJpeg(400, 300, episodes[i].pictures[rank - 1]);
        WriteFile(local, bytes);
        ASSERT_TRUE(cc::PictureSuccess(store, id, episode.id, pictures[rank - 1].id,
                                       int64_t(bytes.size()), "jpeg", 400, 300, local));
      }
      ASSERT_TRUE(cc::EpSuccess(store, id, episode.id));
    }
  }

  void WriteFile(const std::string& relative, const std::string& bytes) {
    fs::path path = fs::path(scratch_.data_folder()) / "download" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  App& app() { return scratch_.app(); }
  // The hash, such as "#/comic/c1", selects the view inside the page and is never sent to the
  // server. The port is asked for on each call, so the server must be running.
  std::string Url(const std::string& hash = "") {
    return "http://127.0.0.1:" + std::to_string(app().lan_server().port()) + "/" + hash;
  }

  // Declared before the browser and therefore destroyed after it, so the application outlives the
  // pages that talk to it.
  testing::ScratchApp scratch_{LoopbackOptions()};
  testing::Browser browser_;
};

// The paths the page has asked for since it was (re)loaded that begin with `prefix`, sorted: a
// page sends its requests at once, so they may arrive in any order.
std::string Requested(const std::string& prefix) {
  // The prefix lands inside a JavaScript string in single quotes, so it must not contain one.
  return "performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)"
         ".filter((p) => p.startsWith('" +
         prefix + "')).sort()";
}

// The sources of the pictures shown, once every one of them has loaded.
const char kLoadedPictures[] =
    "(() => { const images = [...document.querySelectorAll('%s')]; return images.length > 0 && "
    "images.every((i) => i.complete && i.naturalWidth > 0) && images.map((i) => "
    "i.getAttribute('src')); })()";

// Builds an expression that is false until there is at least one picture and all have loaded, and
// then the list of their src attributes, so WaitFor can wait on it and return the list. A broken
// picture counts as complete too, which is why its natural width is asked for.
std::string LoadedPictures(const std::string& selector) {
  std::string text = kLoadedPictures;
  text.replace(text.find("%s"), 2, selector);
  return text;
}

// With no match this gives an empty list, which JavaScript takes as true, so a caller that waits
// for elements has to test the length as well.
std::string TextsOf(const std::string& selector) {
  return "[...document.querySelectorAll('" + selector + "')].map((e) => e.textContent.trim())";
}

// The window is 600 pixels wide, which makes each of the three columns 200.
TEST_F(WebAppTest, BookshelfListsTheFinishedDownloadsThreeToARow) {
  auto page = browser_.NewPage(600, 800);
  page->Open(Url());
  EXPECT_EQ(page->Evaluate("document.title"), "Downloads");
  // c3 would stand between these two if unfinished downloads were listed.
  EXPECT_EQ(page->WaitFor(LoadedPictures(".bookshelf-item img")),
            json({"downloadResource/c1/logo", "downloadResource/c2/logo"}));
  EXPECT_EQ(page->Evaluate(TextsOf(".bookshelf-title")),
            json({"星之旅 Star Journey",
                  "很长很长的标题 A Very Long Title That Must Be Cut Short Somewhere"}));
  EXPECT_EQ(page->Evaluate("[...document.querySelectorAll('.bookshelf-item')].map((a) => "
                           "a.getAttribute('href'))"),
            json({"#/comic/c1", "#/comic/c2"}));
  // The long title stays on one line, cut.
  EXPECT_EQ(page->Evaluate("(() => { const t = document.querySelectorAll('.bookshelf-title')[1]; "
                           "return [t.scrollWidth > t.clientWidth, t.clientHeight, "
                           "getComputedStyle(t).textOverflow]; })()"),
            json({true, 24, "ellipsis"}));
  Box first = page->WaitForBox(".bookshelf-item");
  EXPECT_NEAR(first.width, 200, 0.5);
  Box thumb = page->WaitForBox(".bookshelf-item img");
  // Computed, not looked up: the second thumbnail has to lie exactly one column to the right of
  // the first.
  Box second_thumb{thumb.x + 200, thumb.y, thumb.width, thumb.height};
  platform::Image shot = page->Screenshot();
  EXPECT_TRUE(PixelNear(shot, thumb.CentreX(), thumb.CentreY(), kYellow.r, kYellow.g, kYellow.b))
      << PixelAt(shot, thumb.CentreX(), thumb.CentreY());
  EXPECT_TRUE(PixelNear(shot, second_thumb.CentreX(), second_thumb.CentreY(), kPurple.r, kPurple.g,
                        kPurple.b))
      << PixelAt(shot, second_thumb.CentreX(), second_thumb.CentreY());
  // Rounded corners: the very corner of a thumbnail is the page, not the picture.
  int corner_x = static_cast<int>(thumb.x), corner_y = static_cast<int>(thumb.y);
  EXPECT_TRUE(PixelNear(shot, corner_x, corner_y, 255, 255, 255, 20))
      << PixelAt(shot, corner_x, corner_y);

  // The selector counts from 1 among the items shown, so the second is c2.
  page->Click(".bookshelf-item:nth-of-type(2)");
  // Until the comic's view is drawn, "?." yields undefined instead of an error, and the wait goes
  // on.
  EXPECT_EQ(page->WaitFor("location.hash === '#/comic/c2' && "
                          "document.querySelector('.comic-title')?.textContent"),
            "很长很长的标题 A Very Long Title That Must Be Cut Short Somewhere");
}

TEST_F(WebAppTest, ComicShowsItsDetailsAndEpisodes) {
  auto page = browser_.NewPage(600, 800);
  page->Open(Url("#/comic/c1"));
  EXPECT_EQ(page->WaitFor(LoadedPictures(".comic-thumb")), json({"downloadResource/c1/logo"}));
  EXPECT_EQ(
      page->WaitFor(TextsOf(".comic-chapter") + ".length === 2 && " + TextsOf(".comic-chapter")),
      json({"第1话", "第2话"}));
  // One query over several classes returns the elements in document order, so this checks the
  // order of the details on the page along with their text.
  EXPECT_EQ(page->Evaluate(TextsOf(".comic-title, .comic-author, .comic-categories, .comic-team, "
                                   ".comic-tags, .comic-description")),
            json({"星之旅 Star Journey", "作者甲", "冒险, 科幻", "汉化组", "长篇, 彩色",
                  "第一行\n第二行"}));
  EXPECT_EQ(page->Evaluate("document.querySelectorAll('.comic hr').length"), 2);
  // Each address appears exactly once, so the view asks for the details and for the episodes a
  // single time.
  EXPECT_EQ(page->Evaluate(Requested("/comic/")), json({"/comic/c1", "/comic/chapters/c1"}));
  Box thumb = page->WaitForBox(".comic-thumb");
  EXPECT_EQ(thumb.x, 0);
  EXPECT_NEAR(thumb.width, 200, 0.5);
  platform::Image shot = page->Screenshot();
  EXPECT_TRUE(PixelNear(shot, thumb.CentreX(), thumb.CentreY(), kYellow.r, kYellow.g, kYellow.b))
      << PixelAt(shot, thumb.CentreX(), thumb.CentreY());

  // An episode opens the reader; "返回" comes back to the comic.
  page->Click(".comic-chapter:nth-of-type(2)");
  // The episode's id goes into the hash, while the picture's path uses its order, 2, and the rank,
  // 1.
  EXPECT_EQ(
      page->WaitFor("location.hash === '#/reader/e2' && " + LoadedPictures(".reader-picture")),
      json({"downloadResource/c1/2/1"}));
  page->Click(".reader-back");
  EXPECT_EQ(page->WaitFor("location.hash === '#/comic/c1' && "
                          "document.querySelectorAll('.comic-chapter').length"),
            2);
}

// The reader's state as the page holds it.
const char kReaderState[] = "document.querySelector('.reader').__vueParentComponent.data";

// Opens the reader straight from its address, with no shelf or comic view before it, so the page
// has to fetch the episode's information itself.
TEST_F(WebAppTest, ReaderShowsThePicturesZoomsAndGoesOn) {
  auto page = browser_.NewPage(600, 800);
  page->Open(Url("#/reader/e1"));
  EXPECT_EQ(page->WaitFor(LoadedPictures(".reader-picture")),
            json({"downloadResource/c1/1/1", "downloadResource/c1/1/2"}));
  EXPECT_EQ(page->WaitFor("document.querySelector('.reader-title').textContent"), "第1话");
  // Waits until the reader knows the following episode; only then is the request for it sure to be
  // among those checked below.
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next?.id"), "e2");
  EXPECT_EQ(page->Evaluate(Requested("/chapter/")),
            json({"/chapter/images/e1", "/chapter/info/e1"}));
  // The following episode is asked for by comic id and current order, not by episode id.
  EXPECT_EQ(page->Evaluate(Requested("/next/")), json({"/next/chapter/c1/1"}));
  EXPECT_EQ(page->WaitForBox(".reader-pictures").width, 600);  // 100 % by default
  {
    platform::Image shot = page->Screenshot();
    // At a width of 600 a picture of 400x300 is 450 high, so y = 200 falls in the first one and y
    // = 600 in the second.
    EXPECT_TRUE(PixelNear(shot, 300, 200, kRed.r, kRed.g, kRed.b)) << PixelAt(shot, 300, 200);
    EXPECT_TRUE(PixelNear(shot, 300, 600, kBlue.r, kBlue.g, kBlue.b)) << PixelAt(shot, 300, 600);
  }

  // Each zoom step is 10 % of the window, between 10 % and 100 %, and is remembered.
  const std::string width =
      "document.querySelector('.reader-pictures').getBoundingClientRect().width";
  const std::string stored = "localStorage.getItem('divWidth')";
  struct Step {
    const char* button;
    int times;
    int percent;
  };
  // Each step goes on from where the last one ended: 100 less 10 is 90; two steps up would be 110
  // and stop at 100; ten down would be 0 and stop at 10; four up give 50.
  for (Step step : {Step{".reader-zoom-out", 1, 90}, Step{".reader-zoom-in", 2, 100},
                    Step{".reader-zoom-out", 10, 10}, Step{".reader-zoom-in", 4, 50}}) {
    SCOPED_TRACE(std::string(step.button) + " x" + std::to_string(step.times));
    for (int i = 0; i < step.times; ++i) page->Click(step.button);
    int pixels = 600 * step.percent / 100;
    // The expression yields the stored text once the width is right, so one wait checks both the
    // column and what is remembered.
    EXPECT_EQ(page->WaitFor(width + " === " + std::to_string(pixels) + " && " + stored),
              std::to_string(step.percent));
  }
  {
    // A 300 px column in the middle of the black page; its first picture is 225 px high.
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, 300, 150, kRed.r, kRed.g, kRed.b)) << PixelAt(shot, 300, 150);
    // The column reaches from x = 150 to x = 450, so these two points lie on either side of it.
    for (int x : {100, 500}) {
      EXPECT_TRUE(PixelNear(shot, x, 150, 0, 0, 0, 2)) << x << ": " << PixelAt(shot, x, 150);
    }
  }
  // Reloading drops the state of the page, so a width of 300 afterwards can only come from the
  // stored percentage. It also empties the browser's list of requests, on which the count at the
  // end depends.
  page->Reload();
  EXPECT_EQ(page->WaitFor(width + " === 300"), true);

  // A click on the pictures hides both bars, another shows them again.
  const std::string bars =
      "[...document.querySelectorAll('.reader-top, .reader-bottom')].map("
      "(e) => getComputedStyle(e).display !== 'none')";
  // After the reload the pictures have to be there before the click, or there would be nothing to
  // hit.
  page->WaitFor(LoadedPictures(".reader-picture"));
  page->Click(".reader-pictures");
  EXPECT_EQ(page->WaitFor(bars + ".every((shown) => !shown)"), true);
  page->Click(".reader-pictures");
  EXPECT_EQ(page->WaitFor(bars + ".every((shown) => shown)"), true);

  // "下一章" replaces the reader by the next episode's...
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next?.id"), "e2");
  // An unchanged length after the click shows that the history entry was replaced and none was
  // added.
  json history = page->Evaluate("history.length");
  page->Click(".reader-next");
  EXPECT_EQ(
      page->WaitFor("location.hash === '#/reader/e2' && " + LoadedPictures(".reader-picture")),
      json({"downloadResource/c1/2/1"}));
  EXPECT_EQ(page->WaitFor("document.querySelector('.reader-title').textContent"), "第2话");
  EXPECT_EQ(page->Evaluate("history.length"), history);
  {
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, 300, 100, kGreen.r, kGreen.g, kGreen.b)) << PixelAt(shot, 300, 100);
  }

  // ...and on the last episode does nothing.
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next && " + kReaderState +
                          ".next.id === '' && " + kReaderState + ".next.epOrder === 0"),
            true);
  // The wait above matters: clicked before the answer had arrived, the button might do nothing
  // merely because the next episode was still unknown. An empty id with order 0 is the answer for
  // the last episode.
  page->Click(".reader-next");
  page->Click(".reader-zoom-in");  // whatever the click started has happened once this shows
  // One step up from the remembered 50 % is 60 % of 600, or 360.
  EXPECT_EQ(page->WaitFor(width + " === 360"), true);
  EXPECT_EQ(page->Evaluate("location.hash"), "#/reader/e2");
  EXPECT_EQ(page->Evaluate("document.querySelectorAll('.reader-picture').length"), 1);
  // Since the reload: the first episode's list once, the next one's once, and nothing for "下一章"
  // on the last.
  EXPECT_EQ(page->Evaluate(Requested("/chapter/images/")),
            json({"/chapter/images/e1", "/chapter/images/e2"}));
}

// Ids and file names holding what a URL gives a meaning to ("%", "#", "?", "+", "&", a blank)
// reach the server as they are, from the shelf through the comic to the reader and on.
TEST_F(WebAppTest, OddIdsSurviveEveryLink) {
  const std::string odd = "c 2+%&x#?";
  // Stored while the server is already running, so the shelf has to read the library when it is
  // asked and not just at the start.
  Store(odd, "Odd", {{"e 1+%&x#?", {kBlue}}, {"e 2+%&x#?", {kRed}}}, kGreen);
  ASSERT_TRUE(cc::DownloadSuccess(app().comic_center(), odd));
  auto page = browser_.NewPage(600, 800);
  page->Open(Url());
  // The "%" itself becomes "%25", so an id decoded twice or not at all on the way would no longer
  // match the stored one.
  const std::string encoded = "c%202%2B%25%26x%23%3F";
  // While the pictures load, the expression is false and has no length, so the wait continues
  // until all three covers are there.
  json shelf = page->WaitFor(LoadedPictures(".bookshelf-item img") + "?.length === 3 && " +
                             LoadedPictures(".bookshelf-item img"));
  EXPECT_NE(std::find(shelf.begin(), shelf.end(), "downloadResource/" + encoded + "/logo"),
            shelf.end())
      << shelf;
  // The position is looked up, so the test does not depend on how the shelf is ordered. indexOf
  // counts from 0 and gives -1 when nothing is found, whereas the selector below counts from 1.
  int place = page->Evaluate(TextsOf(".bookshelf-title") + ".indexOf('Odd')");
  ASSERT_GE(place, 0);
  page->Click(".bookshelf-item:nth-of-type(" + std::to_string(place + 1) + ")");
  EXPECT_EQ(page->WaitFor("document.querySelector('.comic-title')?.textContent"), "Odd");
  EXPECT_EQ(page->Evaluate("location.hash"), "#/comic/" + encoded);
  EXPECT_EQ(page->WaitFor(LoadedPictures(".comic-thumb")),
            json({"downloadResource/" + encoded + "/logo"}));
  EXPECT_EQ(page->WaitFor(TextsOf(".comic-chapter") + ".length === 2"), true);

  page->Click(".comic-chapter:nth-of-type(1)");
  EXPECT_EQ(page->WaitFor(LoadedPictures(".reader-picture")),
            json({"downloadResource/" + encoded + "/1/1"}));
  // The hash holds the encoded episode id, and the picture above carries the encoded comic id;
  // both have to be decoded exactly once.
  EXPECT_EQ(page->Evaluate("location.hash"), "#/reader/e%201%2B%25%26x%23%3F");
  EXPECT_EQ(page->WaitFor("document.querySelector('.reader-title').textContent"), "第1话");
  {
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, 300, 200, kBlue.r, kBlue.g, kBlue.b)) << PixelAt(shot, 300, 200);
  }
  // In the reader's data the id is raw; encoding belongs only to the links made from it.
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next?.id"), "e 2+%&x#?");
  page->Click(".reader-next");
  // The step to the next episode builds its link in the reader, a different place from the episode
  // list, so the encoding is checked again here.
  EXPECT_EQ(page->WaitFor("location.hash === '#/reader/e%202%2B%25%26x%23%3F' && " +
                          LoadedPictures(".reader-picture")),
            json({"downloadResource/" + encoded + "/2/1"}));
}

}  // namespace
}  // namespace tovaki::web_server
