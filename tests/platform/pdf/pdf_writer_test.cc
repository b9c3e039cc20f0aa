/*
 * Writes PDF files with Writer into a temporary folder and judges them from outside: qpdf checks
 * the syntax, pdfinfo gives the page sizes, pdfimages lists and extracts the pictures, and
 * pdftoppm renders pages. These command-line tools must be installed, and a document has to be
 * finished before they read it. Rendered colours are compared by block averages or, for CMYK, by
 * four solid quadrants, since rendering does not give back exact pixels. The last tests pin down
 * error texts and how the writer behaves after a failure.
 */
#include "platform/pdf/pdf_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/support/test_images.h"

namespace platform::pdf {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tovaki::testing::JpegKind;
using tovaki::testing::PngKind;
using tovaki::testing::TestJpeg;
using tovaki::testing::TestPicture;
using tovaki::testing::TestPng;

struct CommandResult {
  // Stays -1 when the pipe could not be opened or the shell was ended by a signal, so a check
  // against 0 fails in those cases too.
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell, so callers put paths in single quotes, and the path itself
// must hold none.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code; WEXITSTATUS unpacks it, but its value means
  // something only when WIFEXITED holds.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Splits `text` into lines and each line into words at white space, leaving out the first `skip`
// lines. A blank line after those still gives an empty row, so callers check a row's size before
// indexing it.
std::vector<std::vector<std::string>> Rows(const std::string& text, size_t skip) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  for (size_t i = 0; std::getline(lines, line); ++i) {
    if (i < skip) continue;
    std::istringstream words(line);
    rows.emplace_back(std::istream_iterator<std::string>(words),
                      std::istream_iterator<std::string>());
  }
  return rows;
}

// The "Page N size: W x H pts" lines of pdfinfo as "WxH".
std::vector<std::string> PageSizes(const fs::path& pdf) {
  CommandResult info = RunCommand("pdfinfo -f 1 -l 100000 '" + pdf.string() + "'");
  EXPECT_EQ(info.status, 0) << info.output;
  std::vector<std::string> sizes;
  for (const auto& row : Rows(info.output, 0)) {
    // A line such as `Page 1 size: 80 x 120 pts` splits into 7 words, with the width at index 3
    // and the height at 5. Other lines of the report fail one of these tests.
    if (row.size() >= 7 && row[0] == "Page" && row[2] == "size:") {
      sizes.push_back(row[3] + "x" + row[5]);
    }
  }
  return sizes;
}

void ExpectQpdfAccepts(const fs::path& pdf) {
  CommandResult check = RunCommand("qpdf --check '" + pdf.string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
      << check.output;
}

// Gives each test its own folder, made before it and removed with all its files after it, so tests
// can reuse names such as x-000.jpg without meeting each other's files.
class PdfWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and `folder_`
    // can take the name only after the call.
    std::string pattern = (fs::temp_directory_path() / "pdf_writer_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path Picture(const std::string& name, const Bytes& bytes) {
    fs::path path = folder_ / name;
    WriteBytes(path, bytes);
    return path;
  }

  // The page of `pdf` rendered at one pixel per point.
  Image Render(const fs::path& pdf, int page) {
    fs::path prefix = folder_ / ("render" + std::to_string(page));
    CommandResult render =
        RunCommand(fmt::format("pdftoppm -r 72 -png -singlefile -f {} -l {} '{}' '{}'", page, page,
                               pdf.string(), prefix.string()));
    EXPECT_EQ(render.status, 0) << render.output;
    auto image = DecodeToRgba(ReadBytes(prefix.string() + ".png"));
    fs::remove(prefix.string() + ".png");
    // The message is evaluated only when the check fails, so error() is not asked of a good
    // result. A failed decode then comes back as an empty image, which BlockDifference and
    // ShowsQuadrants both turn down by its size.
    EXPECT_TRUE(image.has_value()) << image.error().message;
    return image ? *image : Image{};
  }

  fs::path folder_;
};

// The averages of each colour channel over the 8 x 8 blocks of the `width` x `height` area at the
// top left of `image`: comparing them, a reader's smoothing and JPEG loss do not count but wrong
// colours, a mirrored picture or a misplaced one do.
std::vector<double> BlockMeans(const Image& image, int width, int height) {
  constexpr int kBlock = 8;
  std::vector<double> means;
  // A page smaller than the area gives no means at all, which BlockDifference takes as a failure;
  // going on would read past the pixels.
  if (image.width < width || image.height < height) return means;
  for (int top = 0; top < height; top += kBlock) {
    for (int left = 0; left < width; left += kBlock) {
      double sums[3] = {};
      int count = 0;
      // Blocks at the right and bottom edges are cut to the area and averaged over the pixels they
      // have: a 67 x 31 picture ends in blocks 3 wide and 7 high, so `count` is 21 in the corner.
      for (int y = top; y < std::min(top + kBlock, height); ++y) {
        for (int x = left; x < std::min(left + kBlock, width); ++x, ++count) {
          for (int c = 0; c < 3; ++c) sums[c] += image.rgba[(size_t(y) * image.width + x) * 4 + c];
        }
      }
      for (double sum : sums) means.push_back(sum / count);
    }
  }
  return means;
}

// The mean difference of the block averages of `page` from those of `expected`.
double BlockDifference(const Image& expected, const Image& page) {
  std::vector<double> want = BlockMeans(expected, expected.width, expected.height);
  std::vector<double> got = BlockMeans(page, expected.width, expected.height);
  // 255 is the largest difference two averages can have, so a page too small for the picture fails
  // the limits set on this value.
  if (got.size() != want.size()) return 255;
  double total = 0;
  for (size_t i = 0; i < want.size(); ++i) total += std::abs(want[i] - got[i]);
  return total / double(want.size());
}

// A picture of four solid quadrants: red, green / blue, white.
Image Quadrants(int side) {
  Image image{side, side, Bytes(size_t(side) * side * 4, 255)};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      uint8_t* p = &image.rgba[(size_t(y) * side + x) * 4];
      // The comparisons count as 0 or 1, so bottom left is 2 and bottom right 3. Quadrants 0 to 2
      // each light the channel of the same number, and 3 keeps the white the image was filled
      // with.
      int quadrant = (y >= side / 2) * 2 + (x >= side / 2);
      if (quadrant < 3) {
        for (int c = 0; c < 3; ++c) p[c] = c == quadrant ? 255 : 0;
      }
    }
  }
  return image;
}

// Whether the quadrants of `page` show red, green, blue and white at their centres, as far as a
// reader's conversion of inks to screen colours lets them.
bool ShowsQuadrants(const Image& page, int side) {
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    // For a side of 64, quadrant 1 is sampled at x = 16 + 32 = 48 and y = 16: the middle of its
    // square, away from the edges that a reader may blur.
    int x = side / 4 + (quadrant % 2) * side / 2, y = side / 4 + (quadrant / 2) * side / 2;
    if (page.width < side || page.height < side) return false;
    const uint8_t* p = &page.rgba[(size_t(y) * page.width + x) * 4];
    for (int c = 0; c < 3; ++c) {
      bool bright = quadrant == 3 || c == quadrant;
      // Values from 101 to 139 fail whichever way they are meant, so a washed-out colour passes
      // for neither a lit nor a dark channel.
      if (bright ? p[c] < 140 : p[c] > 100) return false;
    }
  }
  return true;
}

struct JpegPage {
  std::string name;
  Bytes jpeg;
  std::string colour;  // as pdfimages names it
};

TEST_F(PdfWriterTest, EmbedsJpegFilesUnchangedOnPagesOfTheirOwnSize) {
  const std::vector<JpegPage> pages = {
      {"baseline.jpg", TestJpeg(80, 120), "rgb"},
      {"progressive.JPEG", TestJpeg(67, 31, JpegKind::kProgressive), "rgb"},
      {"grey.jpg", TestJpeg(40, 30, JpegKind::kGrey), "gray"},
      {"cmyk.jpg", TestJpeg(Quadrants(64), JpegKind::kCmyk), "cmyk"},
      {"one.jpg", TestJpeg(1, 1), "rgb"},
  };
  fs::path pdf = folder_ / "out.pdf";
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  std::vector<Image> decoded;
  for (const JpegPage& page : pages) {
    auto image = DecodeToRgba(page.jpeg);
    ASSERT_TRUE(image.has_value());
    decoded.push_back(*image);
    // Page sizes are in points, so using the pixel counts makes a page that renders at 72 dots per
    // inch to the picture's own size, and the blocks can be compared one to one.
    ASSERT_TRUE(writer->AddPage({double(image->width), double(image->height)}).has_value());
    auto drawn =
        writer->DrawJpegFile(Picture(page.name, page.jpeg).string(), image->width, image->height);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().message;
  }
  ASSERT_TRUE(writer->Finish().has_value());

  EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"80x120", "67x31", "40x30", "64x64", "1x1"}));
  ExpectQpdfAccepts(pdf);

  CommandResult list = RunCommand("pdfimages -list '" + pdf.string() + "'");
  ASSERT_EQ(list.status, 0) << list.output;
  // The list starts with a heading and a rule of dashes. In the rows after them, words 0, 3, 4, 5
  // and 8 are the page, width, height, colour and encoding.
  auto rows = Rows(list.output, 2);
  ASSERT_EQ(rows.size(), pages.size()) << list.output;
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].name);
    ASSERT_GE(rows[i].size(), 9u);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));  // its own page
    EXPECT_EQ(rows[i][3], std::to_string(decoded[i].width));
    EXPECT_EQ(rows[i][4], std::to_string(decoded[i].height));
    EXPECT_EQ(rows[i][5], pages[i].colour);
    EXPECT_EQ(rows[i][8], "jpeg");
  }

  CommandResult extract =
      RunCommand("pdfimages -all '" + pdf.string() + "' '" + (folder_ / "x").string() + "'");
  ASSERT_EQ(extract.status, 0) << extract.output;
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].name);
    // The -all option writes a JPEG stream out as stored, so equality shows that the file went in
    // without being encoded again. Extracted pictures count from 000 while pages count from 1.
    EXPECT_EQ(ReadBytes(folder_ / fmt::format("x-{:03}.jpg", i)), pages[i].jpeg);
  }

  // Each picture covers its page in its true colours: CMYK pictures stored inverted print right,
  // though the reader's conversion of inks to screen colours is not the decoder's.
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].name);
    Image page = Render(pdf, int(i) + 1);
    if (pages[i].colour == "cmyk") {
      EXPECT_TRUE(ShowsQuadrants(page, 64));
    } else {
      EXPECT_LT(BlockDifference(decoded[i], page), 8);
    }
  }
}

TEST_F(PdfWriterTest, EncodesDecodedPicturesAsJpeg) {
  auto png = DecodeToRgba(TestPng(61, 43, PngKind::kRgb));
  ASSERT_TRUE(png.has_value());
  fs::path pdf = folder_ / "decoded.pdf";
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->AddPage({61, 43}).has_value());
  ASSERT_TRUE(writer->DrawImage(*png, 61, 43).has_value());
  ASSERT_TRUE(writer->Finish().has_value());

  ExpectQpdfAccepts(pdf);
  EXPECT_EQ(PageSizes(pdf), std::vector<std::string>{"61x43"});
  CommandResult extract =
      RunCommand("pdfimages -all '" + pdf.string() + "' '" + (folder_ / "x").string() + "'");
  ASSERT_EQ(extract.status, 0) << extract.output;
  Bytes embedded = ReadBytes(folder_ / "x-000.jpg");
  // Encoding the same pixels again at the same quality has to give the same bytes, so the equality
  // below checks both the quality setting and that the encoder's output is stored unaltered.
  auto again = EncodeJpeg(*png, 75);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(embedded, *again);  // quality 75, from the encoder as it is
  EXPECT_LT(BlockDifference(*png, Render(pdf, 1)), 8);
}

TEST_F(PdfWriterTest, PlacesPicturesAtTheTopLeftOfDefaultSizedPages) {
  Bytes jpeg = TestJpeg(100, 50);
  auto image = DecodeToRgba(jpeg);
  ASSERT_TRUE(image.has_value());
  fs::path pdf = folder_ / "a4.pdf";
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->AddPage().has_value());
  ASSERT_TRUE(writer->DrawJpegFile(Picture("small.jpg", jpeg).string(), 100, 50).has_value());
  ASSERT_TRUE(writer->AddPage().has_value());  // an empty page
  ASSERT_TRUE(writer->Finish().has_value());

  ExpectQpdfAccepts(pdf);
  EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"595x842", "595x842"}));
  Image page = Render(pdf, 1);
  // Only the area of the decoded picture, 100 x 50 at the top left, is compared, so the rest of
  // the larger page does not count here.
  EXPECT_LT(BlockDifference(*image, page), 8);
  ASSERT_EQ(page.width, 595);
  size_t below = (size_t(page.height - 10) * page.width + 300) * 4;  // far from the picture
  EXPECT_EQ(page.rgba[below], 255);
  EXPECT_EQ(page.rgba[below + 1], 255);
}

TEST_F(PdfWriterTest, GivesPagesLongerThanReadersAllowALargerUnit) {
  Bytes strip = TestJpeg(800, 20000, JpegKind::kBaseline, 50);
  fs::path pdf = folder_ / "strip.pdf";
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value());
  // A page with a side over 14,400 gets the unit 20000 / 14400 = 25/18, about 1.3889 points, and
  // the other side shrinks with it: 800 / (25/18) = 576. The page of exactly 14,400 stays in
  // points.
  ASSERT_TRUE(writer->AddPage({800, 20000}).has_value());
  ASSERT_TRUE(writer->DrawJpegFile(Picture("strip.jpg", strip).string(), 800, 20000).has_value());
  ASSERT_TRUE(writer->AddPage({20000, 800}).has_value());
  ASSERT_TRUE(writer->DrawJpegFile(Picture("strip.jpg", strip).string(), 20000, 800).has_value());
  ASSERT_TRUE(writer->AddPage({14400, 300}).has_value());  // the longest side in points
  ASSERT_TRUE(writer->Finish().has_value());

  ExpectQpdfAccepts(pdf);
  // pdfinfo reports the media box in the page's own units: 14,400 of 25/18 points each.
  EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"576x14400", "14400x576", "14400x300"}));
  Bytes text = ReadBytes(pdf);
  // The searches below need these entries to stand in the file as plain text, outside any
  // compressed stream.
  std::string document(text.begin(), text.end());
  EXPECT_NE(document.find("/UserUnit 1.3889"), std::string::npos);
  EXPECT_NE(document.find("/Version /1.6"), std::string::npos);
  CommandResult extract =
      RunCommand("pdfimages -all '" + pdf.string() + "' '" + (folder_ / "x").string() + "'");
  ASSERT_EQ(extract.status, 0) << extract.output;
  EXPECT_EQ(ReadBytes(folder_ / "x-000.jpg"), strip);
}

TEST_F(PdfWriterTest, WritesAnEmptyDocument) {
  fs::path pdf = folder_ / "empty.pdf";
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->Finish().has_value());
  ExpectQpdfAccepts(pdf);
  CommandResult pages = RunCommand("qpdf --show-npages '" + pdf.string() + "'");
  EXPECT_EQ(pages.output, "0\n");
}

TEST_F(PdfWriterTest, ReportsMisuseAndBadPictures) {
  fs::path pdf = folder_ / "bad.pdf";
  // PNG bytes under a .jpg name: the refusal has to come from the content, not the extension.
  std::string png = Picture("picture.jpg", TestPng(4, 4)).string();
  std::string missing = (folder_ / "missing.jpg").string();
  std::string good = Picture("good.jpg", TestJpeg(4, 4)).string();
  auto writer = Writer::Create(pdf.string());
  ASSERT_TRUE(writer.has_value());

  EXPECT_EQ(writer->DrawJpegFile(good, 4, 4).error().message, "pdf: no page to draw on");
  EXPECT_EQ(writer->DrawImage(Image{1, 1, Bytes(4, 0)}, 1, 1).error().message,
            "pdf: no page to draw on");
  const std::vector<std::pair<PageSize, std::string>> sizes = {
      {{0, 10}, "pdf: invalid page size 0 x 10"},
      {{10, -1}, "pdf: invalid page size 10 x -1"},
      {{NAN, 10}, "pdf: invalid page size nan x 10"},
      {{10, INFINITY}, "pdf: invalid page size 10 x inf"},
  };
  for (const auto& [size, error] : sizes) {
    EXPECT_EQ(writer->AddPage(size).error().message, error);
  }
  ASSERT_TRUE(writer->AddPage({4, 4}).has_value());
  EXPECT_EQ(writer->DrawJpegFile(good, 0, 4).error().message, "pdf: invalid picture size 0 x 4");
  EXPECT_EQ(writer->DrawJpegFile(png, 4, 4).error().message, "pdf: " + png + ": not a JPEG file");
  EXPECT_EQ(writer->DrawJpegFile(missing, 4, 4).error().message,
            "pdf: cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(writer->DrawJpegFile(missing, 4, 4).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(writer->DrawJpegFile(png, 4, 4).error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(writer->DrawJpegFile(folder_.string(), 4, 4).error().message,
            "pdf: cannot read " + folder_.string() + ": not a file");
  // A 2 x 2 image needs 16 bytes of RGBA, so 3 are too few. This text starts with `jpeg:`, where
  // the other refusals start with `pdf:`.
  EXPECT_EQ(writer->DrawImage(Image{2, 2, Bytes(3, 0)}, 2, 2).error().message,
            "jpeg: invalid image (2x2, 3 bytes)");

  // The refused pictures left the document whole.
  ASSERT_TRUE(writer->DrawJpegFile(good, 4, 4).has_value());
  ASSERT_TRUE(writer->Finish().has_value());
  ExpectQpdfAccepts(pdf);
  EXPECT_EQ(writer->AddPage().error().message, "pdf: document already finished");
  EXPECT_EQ(writer->Finish().error().message, "pdf: document already finished");

  auto nowhere = Writer::Create((folder_ / "no" / "such.pdf").string());
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message, "pdf: cannot create " +
                                         (folder_ / "no" / "such.pdf").string() +
                                         ": No such file or directory");
}

TEST_F(PdfWriterTest, ReportsEveryFailedWrite) {
  std::string jpeg = Picture("big.jpg", TestJpeg(300, 300)).string();
  // /dev/full is a Linux device that opens normally but answers each write with ENOSPC, so Create
  // succeeds and the fault appears only once bytes leave the process.
  const std::string kFull = "pdf: cannot write /dev/full: No space left on device";
  // A picture's bytes fail to go out; later calls answer the same error.
  {
    auto writer = Writer::Create("/dev/full");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->AddPage({300, 300}).has_value());
    auto drawn = writer->DrawJpegFile(jpeg, 300, 300);
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error().message, kFull);
    EXPECT_EQ(drawn.error().kind, ErrorKind::kIo);
    EXPECT_EQ(writer->AddPage().error().message, kFull);
    EXPECT_EQ(writer->Finish().error().message, kFull);
  }
  // The closing tables fail to go out.
  {
    auto writer = Writer::Create("/dev/full");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->AddPage().has_value());
    // No picture has pushed bytes out here, so AddPage succeeds and the fault has to surface when
    // Finish sends what is left; losing it would report a truncated file as good.
    EXPECT_EQ(writer->Finish().error().message, kFull);
  }
}

}  // namespace
}  // namespace platform::pdf
