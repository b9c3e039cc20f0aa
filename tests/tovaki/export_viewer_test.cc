/*
 * Tests the exported viewer page in a browser, through the state of its elements and the colours
 * in screenshots. The first test writes a small package by hand, so it depends only on the page;
 * the second exports a seeded comic through the app and unpacks it, so it also covers the fit
 * between exporter and page. The pictures under test have one flat colour, and a single pixel
 * tells which one is showing. A screenshot must come after the waits for the images and the
 * sliding panel, or it could catch a state in between.
 */
#include "tovaki/export_viewer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/archive_tools.h"
#include "support/browser.h"
#include "support/test_images.h"
#include "tests/tovaki/export_support.h"

namespace tovaki {
namespace {

using nlohmann::json;
using testing::Box;
using testing::PixelAt;
using testing::PixelNear;

// The channels must lie in 0 to 255, since SolidJpeg narrows them to bytes.
struct Colour {
  int r, g, b;
};

// Each pixel takes four bytes with an opaque alpha, so 400x300 fills 480,000 bytes. JPEG is lossy,
// which is why the tests compare with PixelNear and not for equality.
std::vector<uint8_t> SolidJpeg(int width, int height, Colour colour) {
  platform::Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<uint8_t>(colour.r), static_cast<uint8_t>(colour.g),
                       static_cast<uint8_t>(colour.b), 255});
  }
  return testing::TestJpeg(image, testing::JpegKind::kBaseline, 100);
}

// The colours are far apart, so a small shift from compression can't turn one into another.
constexpr Colour kLogo{240, 200, 20};
constexpr Colour kRed{220, 30, 30};
constexpr Colour kBlue{30, 60, 220};
constexpr Colour kGreen{30, 200, 60};

// Episode 2, rank 1 gives the id "p21" and the local path "c1/2/1". The tests expect the page to
// load `src`, the path inside the package, and no file exists here under the local path.
json Picture(int ep_order, int rank, const std::string& src) {
  return {{"id", "p" + std::to_string(ep_order) + std::to_string(rank)},
          {"comicId", "c1"},
          {"epId", "e" + std::to_string(ep_order)},
          {"epOrder", ep_order},
          {"rankInEp", rank},
          {"format", "jpeg"},
          {"width", 400},
          {"height", 300},
          {"localPath", "c1/" + std::to_string(ep_order) + "/" + std::to_string(rank)},
          {"srcPath", src}};
}

// An unpacked package as the gatherer lays it out: the pictures, the logo, "data.js" and the
// page, with two episodes of one and two pictures.
class ViewerPackage {
 public:
  ViewerPackage() {
    // The folder has to exist before the first picture is written into it.
    std::filesystem::create_directory(folder_.Join("pictures"));
    Write("pictures/0001_0001", SolidJpeg(400, 300, kRed));
    Write("pictures/0001_0002", SolidJpeg(400, 300, kBlue));
    Write("pictures/0002_0001", SolidJpeg(400, 300, kGreen));
    Write("logo", SolidJpeg(60, 80, kLogo));
    json manifest = {
        {"id", "c1"},
        {"title", "夜行 Night/Walk"},
        {"author", "某人"},
        {"thumbLocalPath", "c1/logo"},
        {"epList",
         {{{"comicId", "c1"},
           {"id", "e1"},
           {"epOrder", 1},
           {"title", "第一话"},
           {"pictureList",
            {Picture(1, 1, "pictures/0001_0001"), Picture(1, 2, "pictures/0001_0002")}}},
          {{"comicId", "c1"},
           {"id", "e2"},
           {"epOrder", 2},
           {"title", "第二话"},
           {"pictureList", {Picture(2, 1, "pictures/0002_0001")}}}}}};
    std::string script = "data = " + manifest.dump();
    Write("data.js", {script.begin(), script.end()});
    std::string_view page = ExportViewerPage();
    Write("index.html", {page.begin(), page.end()});
  }

  std::string url() const { return "file://" + folder_.Join("index.html"); }

 private:
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    testing::WriteFileBytes(folder_.Join(name), bytes);
  }

  testing::TempFolder folder_;
};

// Gives false until the images are there and then the list of their sources, so WaitFor both waits
// and returns the value to compare. The length check is needed because every() is true for an
// empty list, and naturalWidth because a failed image also counts as complete. getAttribute
// returns the relative path as written, where `src` would give the full URL.
const char kContentImages[] =
    "(() => { const images = [...document.querySelectorAll('#content img')]; return "
    "images.length > 0 && images.every((i) => i.complete && i.naturalWidth > 0) && "
    "images.map((i) => i.getAttribute('src')); })()";
// One flag for each link in list order, which shows that exactly one episode is marked.
const char kActiveLinks[] =
    "[...document.querySelectorAll('#list a')].map((a) => a.classList.contains('active'))";
// 0 when the panel is open and -300 when it has moved out by its full width.
const char kPanelLeft[] = "document.getElementById('nav').getBoundingClientRect().left";

TEST(ExportViewerTest, ShowsTheComicAndTheChosenEpisodesPictures) {
  // Declared before the browser and so destroyed after it, because the page loads its files from
  // this folder.
  ViewerPackage package;
  testing::Browser browser;
  // The positions and sizes below hold for this 1000x700 viewport.
  auto page = browser.NewPage(1000, 700);
  page->Open(package.url());

  page->WaitFor(
      "document.getElementById('logo').complete && "
      "document.getElementById('logo').naturalWidth > 0");
  EXPECT_EQ(page->Evaluate("document.getElementById('title').textContent"), "夜行 Night/Walk");
  EXPECT_EQ(page->Evaluate("[...document.querySelectorAll('#list a')].map((a) => a.textContent)"),
            json({"第一话", "第二话"}));
  Box logo = page->WaitForBox("#logo");
  // The logo file is 60 pixels wide, so the 80 comes from the page's styling.
  EXPECT_EQ(logo.width, 80);
  EXPECT_EQ(logo.CentreX(), 150);  // centred in the 300 px list
  Box link = page->WaitForBox("#list a");
  EXPECT_EQ(link.width, 280);
  EXPECT_EQ(link.height, 40);
  {
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, logo.CentreX(), logo.CentreY(), kLogo.r, kLogo.g, kLogo.b))
        << PixelAt(shot, logo.CentreX(), logo.CentreY());
    // (5, 690) lies in the panel below the links, and (700, 350) in the content area, which is
    // black until an episode is chosen.
    EXPECT_TRUE(PixelNear(shot, 5, 690, 0x33, 0x33, 0x33, 2)) << PixelAt(shot, 5, 690);
    EXPECT_TRUE(PixelNear(shot, 700, 350, 0, 0, 0, 2)) << PixelAt(shot, 700, 350);
  }

  // The second episode: its picture fills the content, the panel moves out of the way.
  page->Click("#list a:nth-of-type(2)");
  EXPECT_EQ(page->WaitFor(kContentImages), json({"pictures/0002_0001"}));
  // Waiting for the exact end position keeps the screenshot from catching the panel mid-slide.
  EXPECT_EQ(page->WaitFor(std::string(kPanelLeft) + " === -300"), true);
  EXPECT_EQ(page->Evaluate(kActiveLinks), json({false, true}));
  {
    Box picture = page->WaitForBox("#content img");
    EXPECT_EQ(picture.width, 1000);
    platform::Image shot = page->Screenshot();
    // x = 150 lies where the 300 pixel panel was, so green there shows that it no longer covers
    // the picture.
    for (auto [x, y] : {std::pair{500, 350}, std::pair{150, 300}}) {
      EXPECT_TRUE(PixelNear(shot, x, y, kGreen.r, kGreen.g, kGreen.b))
          << "at " << x << "," << y << ": " << PixelAt(shot, x, y);
    }
  }

  // Back through the toggle to the first episode: two pictures in order, the mark moves.
  page->Click("#toggle");
  EXPECT_EQ(page->WaitFor(std::string(kPanelLeft) + " === 0"), true);
  page->Click("#list a:nth-of-type(1)");
  // The exact list shows that the earlier episode's picture was replaced and not added to.
  EXPECT_EQ(page->WaitFor(kContentImages), json({"pictures/0001_0001", "pictures/0001_0002"}));
  EXPECT_EQ(page->WaitFor(std::string(kPanelLeft) + " === -300"), true);
  EXPECT_EQ(page->Evaluate(kActiveLinks), json({true, false}));
  // A newly chosen episode starts at the top.
  EXPECT_EQ(page->Evaluate("document.getElementById('content').scrollTop"), 0);
  {
    platform::Image shot = page->Screenshot();
    // 400x300 pictures at 1000 px wide are 750 px high: the first fills the viewport.
    EXPECT_TRUE(PixelNear(shot, 500, 350, kRed.r, kRed.g, kRed.b)) << PixelAt(shot, 500, 350);
  }
  // The second picture starts at 750, so row 350 of the viewport is now row 1100 of the content,
  // inside its range of 750 to 1500.
  page->Evaluate("document.getElementById('content').scrollTop = 750");
  {
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, 500, 350, kBlue.r, kBlue.g, kBlue.b)) << PixelAt(shot, 500, 350);
  }
}

// The page as an exported package carries it, unpacked by unzip: the seeded comic's logo, title
// and episodes, and a known picture of the episode chosen.
using ExportedViewerTest = testing::ExportTest;

TEST_F(ExportedViewerTest, UnpackedPackageShowsTheComicAndAnEpisodesPictures) {
  Seed("c1", {1, 1});
  // The seeded files are replaced after Seed and before the export, which has to pack what is on
  // disk. The rows keep the sizes of the old files.
  testing::WriteFileBytes(DownloadFolder() + "/c1/logo", SolidJpeg(30, 40, kLogo));
  testing::WriteFileBytes(DownloadFolder() + "/c1/2/1", SolidJpeg(400, 300, kGreen));
  std::string params = json{{"comicId", "c1"}, {"dir", target_.path()}, {"name", "pkg"}}.dump();
  ASSERT_EQ(Call("exportComicDownload", params), target_.Join("pkg.zip"));
  std::string unpacked = target_.Join("unpacked");
  testing::ToolRun unzip =
      testing::RunTool({"unzip", "-q", target_.Join("pkg.zip"), "-d", unpacked});
  ASSERT_EQ(unzip.exit_status, 0) << unzip.output;

  testing::Browser browser;
  auto page = browser.NewPage(1000, 700);
  page->Open("file://" + unpacked + "/index.html");
  page->WaitFor(
      "document.getElementById('logo').complete && "
      "document.getElementById('logo').naturalWidth > 0");
  EXPECT_EQ(page->Evaluate("document.getElementById('title').textContent"), "Comic c1");
  EXPECT_EQ(page->Evaluate("[...document.querySelectorAll('#list a')].map((a) => a.textContent)"),
            json({"Episode 1", "Episode 2"}));
  Box logo = page->WaitForBox("#logo");
  {
    platform::Image shot = page->Screenshot();
    EXPECT_TRUE(PixelNear(shot, logo.CentreX(), logo.CentreY(), kLogo.r, kLogo.g, kLogo.b))
        << PixelAt(shot, logo.CentreX(), logo.CentreY());
  }

  page->Click("#list a:nth-of-type(2)");
  // The path comes from a real manifest here, so the check also shows that it matches the entry
  // unzip wrote.
  EXPECT_EQ(page->WaitFor(kContentImages), json({"pictures/0002_0001"}));
  EXPECT_EQ(page->WaitFor(std::string(kPanelLeft) + " === -300"), true);
  platform::Image shot = page->Screenshot();
  EXPECT_TRUE(PixelNear(shot, 500, 350, kGreen.r, kGreen.g, kGreen.b)) << PixelAt(shot, 500, 350);
}

}  // namespace
}  // namespace tovaki
