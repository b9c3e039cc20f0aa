// The LAN reading server's web application in a real browser, against a server of the test's own
// that serves the embedded files and canned library answers.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/browser.h"
#include "support/test_images.h"
#include "support/test_server.h"
#include "tests/tovaki/web_server/gunzip.h"
#include "tovaki/web_server/static_files.h"

namespace tovaki::web_server {
namespace {

using nlohmann::json;
using testing::Box;
using testing::PixelAt;
using testing::PixelNear;

struct Colour {
  int r, g, b;
};
constexpr Colour kYellow{240, 200, 20};
constexpr Colour kPurple{150, 40, 200};
constexpr Colour kRed{220, 30, 30};
constexpr Colour kBlue{30, 60, 220};
constexpr Colour kGreen{30, 200, 60};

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

// The path of `request` behind `prefix`.
std::string Rest(const httplib::Request& request, const std::string& prefix) {
  return request.path.substr(prefix.size());
}

json Comic(const std::string& id, const std::string& title) {
  return {{"id", id},
          {"createdAt", "2024-03-09T07:05:02Z"},
          {"updatedAt", "2024-03-09T07:05:02Z"},
          {"title", title},
          {"author", "作者甲"},
          {"pagesCount", 3},
          {"epsCount", 2},
          {"finished", true},
          {"categories", R"(["冒险","科幻"])"},
          {"thumbOriginalName", "cover.jpg"},
          {"thumbFileServer", ""},
          {"thumbPath", ""},
          {"description", "第一行\n第二行"},
          {"chineseTeam", "汉化组"},
          {"tags", R"(["长篇","彩色"])"},
          {"selectedEpCount", 2},
          {"selectedPictureCount", 3},
          {"downloadEpCount", 2},
          {"downloadPictureCount", 3},
          {"downloadFinished", true},
          {"downloadFinishedTime", "2024-03-09T08:00:00Z"},
          {"downloadFailed", false},
          {"deleting", false},
          {"thumbFileSize", 100},
          {"thumbFormat", "jpeg"},
          {"thumbWidth", 300},
          {"thumbHeight", 400},
          {"thumbLocalPath", id + "/logo"},
          {"pause", false},
          {"fromDegenerator", false},
          {"customFolder", ""}};
}

// An episode; with an empty id, the episode object with every field empty or zero that the
// server answers when there is none.
json Episode(const std::string& comic_id, const std::string& id, int ep_order,
             const std::string& title) {
  bool found = !id.empty();
  return {{"comicId", comic_id},
          {"id", id},
          {"updated_at", found ? "2024-03-09T07:05:02Z" : "0001-01-01T00:00:00Z"},
          {"epOrder", ep_order},
          {"title", title},
          {"fetchedPictures", found},
          {"selectedPictureCount", 0},
          {"downloadPictureCount", 0},
          {"downloadFinish", found},
          {"downloadFinishTime", found ? "2024-03-09T08:00:00Z" : "0001-01-01T00:00:00Z"},
          {"downloadFailed", false}};
}

json Picture(const std::string& ep_id, int ep_order, int rank) {
  return {{"id", ep_id + "-" + std::to_string(rank)},
          {"comicId", "c1"},
          {"epId", ep_id},
          {"epOrder", ep_order},
          {"rankInEp", rank},
          {"downloadFinish", true},
          {"downloadFinishTime", "2024-03-09T08:00:00Z"},
          {"downloadFailed", false},
          {"OriginalName", "p.jpg"},
          {"fileServer", ""},
          {"path", ""},
          {"fileSize", 100},
          {"format", "jpeg"},
          {"width", 400},
          {"height", 300},
          {"localPath", "c1/" + std::to_string(ep_order) + "/" + std::to_string(rank)}};
}

// The server's routes over a library of two finished comics; the first has two episodes, of two
// pictures and of one.
class WebAppTest : public ::testing::Test {
 protected:
  WebAppTest() {
    pictures_["c1/logo"] = SolidJpeg(300, 400, kYellow);
    pictures_["c2/logo"] = SolidJpeg(300, 400, kPurple);
    pictures_["c1/1/1"] = SolidJpeg(400, 300, kRed);
    pictures_["c1/1/2"] = SolidJpeg(400, 300, kBlue);
    pictures_["c1/2/1"] = SolidJpeg(400, 300, kGreen);
    comics_ = {Comic("c1", "星之旅 Star Journey"),
               Comic("c2", "很长很长的标题 A Very Long Title That Must Be Cut Short Somewhere")};
    episodes_ = {Episode("c1", "e1", 1, "第1话"), Episode("c1", "e2", 2, "第2话")};
    images_ = {{"e1", {Picture("e1", 1, 1), Picture("e1", 1, 2)}},
               {"e2", json::array({Picture("e2", 2, 1)})}};

    auto json_answer = [](httplib::Response& response, const json& body) {
      response.set_content(body.dump(), "application/json; charset=utf-8");
    };
    server_.Handle("GET", "/", [](const httplib::Request& request, httplib::Response& response) {
      if (request.target != "/") {
        response.status = 404;
        return;
      }
      auto page = FindStaticFile("static/index.html");
      response.set_content(std::string(page->bytes), std::string(page->content_type));
    });
    for (auto [path, name] : {std::pair{"/vue.js", "static/vue.global.js.gz"},
                              std::pair{"/vue-router.js", "static/vue-router.global.js.gz"}}) {
      std::string file = name;
      server_.Handle("GET", path, [file](const httplib::Request&, httplib::Response& response) {
        auto script = FindStaticFile(file);
        response.set_content(testing::Gunzip(script->bytes), std::string(script->content_type));
      });
    }
    server_.Handle("GET", "/allDownloads.json",
                   [this, json_answer](const httplib::Request&, httplib::Response& response) {
                     json_answer(response, comics_);
                   });
    server_.Handle(
        "GET", "/comic/chapters/(.*)",
        [this, json_answer](const httplib::Request& request, httplib::Response& response) {
          json_answer(response,
                      Rest(request, "/comic/chapters/") == "c1" ? episodes_ : json::array());
        });
    server_.Handle(
        "GET", "/comic/(.*)",
        [this, json_answer](const httplib::Request& request, httplib::Response& response) {
          json body = nullptr;
          for (const json& comic : comics_) {
            if (comic["id"] == Rest(request, "/comic/")) body = comic;
          }
          json_answer(response, body);
        });
    server_.Handle(
        "GET", "/chapter/info/(.*)",
        [this, json_answer](const httplib::Request& request, httplib::Response& response) {
          json body = Episode("", "", 0, "");
          for (const json& episode : episodes_) {
            if (episode["id"] == Rest(request, "/chapter/info/")) body = episode;
          }
          json_answer(response, body);
        });
    server_.Handle(
        "GET", "/chapter/images/(.*)",
        [this, json_answer](const httplib::Request& request, httplib::Response& response) {
          auto found = images_.find(Rest(request, "/chapter/images/"));
          json_answer(response, found == images_.end() ? json::array() : found->second);
        });
    server_.Handle(
        "GET", "/next/chapter/([^/]*)/(.*)",
        [this, json_answer](const httplib::Request& request, httplib::Response& response) {
          std::string rest = Rest(request, "/next/chapter/");
          std::string comic_id = rest.substr(0, rest.find('/'));
          int order = std::atoi(rest.substr(comic_id.size() + 1).c_str());
          json body = Episode("", "", 0, "");
          for (const json& episode : episodes_) {
            if (episode["comicId"] == comic_id && episode["epOrder"] > order && body["id"] == "") {
              body = episode;
            }
          }
          json_answer(response, body);
        });
    server_.Handle("GET", "/downloadResource/(.*)",
                   [this](const httplib::Request& request, httplib::Response& response) {
                     auto found = pictures_.find(Rest(request, "/downloadResource/"));
                     if (found == pictures_.end()) {
                       response.status = 404;
                       return;
                     }
                     response.set_content(found->second, "image/jpeg");
                   });
    server_.Handle(
        "GET", "/(.*)", [](const httplib::Request& request, httplib::Response& response) {
          auto file = FindStaticFile("static" + request.target);
          if (!file) {
            response.status = 404;
            return;
          }
          response.set_content(std::string(file->bytes), std::string(file->content_type));
        });
    server_.Start();
  }

  std::string Url(const std::string& hash = "") { return server_.url() + "/" + hash; }

  // The request targets that arrived, in order, that begin with `prefix`.
  // The targets asked for under `prefix`, sorted: a page sends its requests at once, so they may
  // arrive in any order.
  std::vector<std::string> Requested(const std::string& prefix) {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with(prefix)) targets.push_back(request.target);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
  }

  std::map<std::string, std::string> pictures_;
  json comics_, episodes_;
  std::map<std::string, json> images_;
  testing::HttpServer server_;
  testing::Browser browser_;
};

// The sources of the pictures shown, once every one of them has loaded.
const char kLoadedPictures[] =
    "(() => { const images = [...document.querySelectorAll('%s')]; return images.length > 0 && "
    "images.every((i) => i.complete && i.naturalWidth > 0) && images.map((i) => "
    "i.getAttribute('src')); })()";

std::string LoadedPictures(const std::string& selector) {
  std::string text = kLoadedPictures;
  text.replace(text.find("%s"), 2, selector);
  return text;
}

std::string TextsOf(const std::string& selector) {
  return "[...document.querySelectorAll('" + selector + "')].map((e) => e.textContent.trim())";
}

TEST_F(WebAppTest, BookshelfListsTheComicsThreeToARow) {
  auto page = browser_.NewPage(600, 800);
  page->Open(Url());
  EXPECT_EQ(page->Evaluate("document.title"), "Downloads");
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

  page->Click(".bookshelf-item:nth-of-type(2)");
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
  EXPECT_EQ(page->Evaluate(TextsOf(".comic-title, .comic-author, .comic-categories, .comic-team, "
                                   ".comic-tags, .comic-description")),
            json({"星之旅 Star Journey", "作者甲", "冒险, 科幻", "汉化组", "长篇, 彩色",
                  "第一行\n第二行"}));
  EXPECT_EQ(page->Evaluate("document.querySelectorAll('.comic hr').length"), 2);
  EXPECT_EQ(Requested("/comic/"), std::vector<std::string>({"/comic/c1", "/comic/chapters/c1"}));
  Box thumb = page->WaitForBox(".comic-thumb");
  EXPECT_EQ(thumb.x, 0);
  EXPECT_NEAR(thumb.width, 200, 0.5);
  platform::Image shot = page->Screenshot();
  EXPECT_TRUE(PixelNear(shot, thumb.CentreX(), thumb.CentreY(), kYellow.r, kYellow.g, kYellow.b))
      << PixelAt(shot, thumb.CentreX(), thumb.CentreY());

  // An episode opens the reader; "返回" comes back to the comic.
  page->Click(".comic-chapter:nth-of-type(2)");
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

TEST_F(WebAppTest, ReaderShowsThePicturesZoomsAndGoesOn) {
  auto page = browser_.NewPage(600, 800);
  page->Open(Url("#/reader/e1"));
  EXPECT_EQ(page->WaitFor(LoadedPictures(".reader-picture")),
            json({"downloadResource/c1/1/1", "downloadResource/c1/1/2"}));
  EXPECT_EQ(page->WaitFor("document.querySelector('.reader-title').textContent"), "第1话");
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next?.id"), "e2");
  EXPECT_EQ(Requested("/chapter/"),
            std::vector<std::string>({"/chapter/images/e1", "/chapter/info/e1"}));
  EXPECT_EQ(Requested("/next/"), std::vector<std::string>({"/next/chapter/c1/1"}));
  EXPECT_EQ(page->WaitForBox(".reader-pictures").width, 600);  // 100 % by default
  {
    platform::Image shot = page->Screenshot();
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
  for (Step step : {Step{".reader-zoom-out", 1, 90}, Step{".reader-zoom-in", 2, 100},
                    Step{".reader-zoom-out", 10, 10}, Step{".reader-zoom-in", 4, 50}}) {
    SCOPED_TRACE(std::string(step.button) + " x" + std::to_string(step.times));
    for (int i = 0; i < step.times; ++i) page->Click(step.button);
    int pixels = 600 * step.percent / 100;
    EXPECT_EQ(page->WaitFor(width + " === " + std::to_string(pixels) + " && " + stored),
              std::to_string(step.percent));
  }
  {
    // A 300 px column in the middle of the black page; its first picture is 225 px high.
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, 300, 150, kRed.r, kRed.g, kRed.b)) << PixelAt(shot, 300, 150);
    for (int x : {100, 500}) {
      EXPECT_TRUE(PixelNear(shot, x, 150, 0, 0, 0, 2)) << x << ": " << PixelAt(shot, x, 150);
    }
  }
  page->Reload();
  EXPECT_EQ(page->WaitFor(width + " === 300"), true);

  // A click on the pictures hides both bars, another shows them again.
  const std::string bars =
      "[...document.querySelectorAll('.reader-top, .reader-bottom')].map("
      "(e) => getComputedStyle(e).display !== 'none')";
  page->WaitFor(LoadedPictures(".reader-picture"));
  page->Click(".reader-pictures");
  EXPECT_EQ(page->WaitFor(bars + ".every((shown) => !shown)"), true);
  page->Click(".reader-pictures");
  EXPECT_EQ(page->WaitFor(bars + ".every((shown) => shown)"), true);

  // "下一章" replaces the reader by the next episode's...
  EXPECT_EQ(page->WaitFor(std::string(kReaderState) + ".next?.id"), "e2");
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
  page->Click(".reader-next");
  page->Click(".reader-zoom-in");  // whatever the click started has happened once this shows
  EXPECT_EQ(page->WaitFor(width + " === 360"), true);
  EXPECT_EQ(page->Evaluate("location.hash"), "#/reader/e2");
  EXPECT_EQ(page->Evaluate("document.querySelectorAll('.reader-picture').length"), 1);
  EXPECT_EQ(
      Requested("/chapter/images/"),
      std::vector<std::string>({"/chapter/images/e1", "/chapter/images/e1", "/chapter/images/e2"}));
}

}  // namespace
}  // namespace tovaki::web_server
