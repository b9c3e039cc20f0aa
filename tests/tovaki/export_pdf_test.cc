// The PDF exports, read back with poppler's pdfinfo and pdfimages and checked with qpdf.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/image/image.h"
#include "tests/tovaki/export_support.h"

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Standard output and standard error of `command`, and whether it exited with 0.
std::pair<bool, std::string> Run(const std::string& command) {
  // The tool's own messages come back in the result, so a failing expectation can print why the
  // tool objected. The command goes through a shell, which is why callers put paths in single
  // quotes; a path must not hold a single quote itself.
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {false, ""};
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // pclose waits for the command and gives its wait status, not its exit code. WIFEXITED comes
  // first because a command ended by a signal has no exit code, and it must count as failed.
  int status = ::pclose(pipe);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

// A file that cannot be opened gives an empty vector, since the iterator then starts at its end;
// comparisons with seeded bytes fail instead of throwing.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The page sizes pdfinfo reports, as "WxH" in points; qpdf --check must pass too.
std::vector<std::string> PageSizes(const std::string& pdf) {
  auto [checked, check] = Run("qpdf --check '" + pdf + "'");
  // A failed check is recorded without stopping: gtest's ASSERT macros return without a value and
  // so cannot be used in a function that returns one.
  EXPECT_TRUE(checked) << check;
  // Poppler refuses a document without pages, which qpdf counts.
  auto [counted, count] = Run("qpdf --show-npages '" + pdf + "'");
  EXPECT_TRUE(counted) << count;
  while (!count.empty() && count.back() == '\n') count.pop_back();
  // The newline that qpdf prints is stripped above; with it, "0\n" would miss this test and
  // pdfinfo would be run on a document it refuses.
  if (count == "0") return {};
  // Given a page range, pdfinfo prints one size line for each page instead of a single one for the
  // document, so the page count has to be known first.
  auto [ok, output] = Run("pdfinfo -f 1 -l " + count + " '" + pdf + "'");
  EXPECT_TRUE(ok) << output;
  std::vector<std::string> sizes;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
    // "Page 1 size: 21 x 30 pts" splits into seven words, and words 3 and 5 give "21x30". The
    // summary line "Pages: 4" is passed over because its first word is "Pages:".
    if (row.size() >= 6 && row[0] == "Page" && row[2] == "size:") {
      sizes.push_back(row[3] + "x" + row[5]);
    }
  }
  return sizes;
}

// The embedded pictures of `pdf` as `pdfimages -all` extracts them, in page order.
std::vector<std::vector<uint8_t>> Extracted(const std::string& pdf, const std::string& scratch) {
  fs::create_directories(scratch);
  // The last argument is a name prefix, so the pictures arrive as x-000.jpg, x-001.jpg and so on.
  auto [ok, output] = Run("pdfimages -all '" + pdf + "' '" + scratch + "/x'");
  EXPECT_TRUE(ok) << output;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    // With -all, pdfimages writes a JPEG stream out as it is, with the extension .jpg. Another
    // extension means the export stored the picture in a different encoding.
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    files.push_back(entry.path());
  }
  // A directory is walked in no particular order; the zero-padded numbers make the sorted paths
  // follow the pages.
  std::ranges::sort(files);
  std::vector<std::vector<uint8_t>> pictures;
  for (const auto& file : files) pictures.push_back(ReadBytes(file));
  // The folder must go before the caller lists the export folder, and the next call must not pick
  // up old pictures.
  fs::remove_all(scratch);
  return pictures;
}

class PdfExportTest : public ExportTest {
 protected:
  // This lies inside the export folder, so it shows up in a Listing for as long as it exists;
  // Extracted creates it and removes it again.
  std::string Scratch() { return target_.Join(".extracted"); }
};

TEST_F(PdfExportTest, OnePagePerStoredPictureWithJpegFilesEmbeddedUnchanged) {
  // Ranks 1 and 3 are JPEG, 2 is PNG.
  SeededComic seeded = Seed("c1", {3, 1});
  ::testing::internal::CaptureStderr();
  // The chosen name is trimmed and its colon replaced, giving "my_comic". No ".pdf" is added to a
  // name the caller gives, and success returns an empty text.
  ASSERT_EQ(Call("exportComicDownloadToPDF", Params("c1", target_.path(), " my:comic ")), "");
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  std::string pdf = target_.Join("my_comic");
  EXPECT_THAT(diagnostics, HasSubstr("导出 c1 到 " + target_.path() + "\n"));
  EXPECT_THAT(diagnostics, HasSubstr("PDF : " + pdf + "\n"));
  // A page has as many points as the picture has pixels. Seed makes each picture 20 + rank wide
  // and 30 high, so ranks 1, 2, 3 of the first episode and rank 1 of the second give 21, 22, 23
  // and 21.
  EXPECT_THAT(PageSizes(pdf), ElementsAre("21x30", "22x30", "23x30", "21x30"));
  auto pictures = Extracted(pdf, Scratch());
  ASSERT_EQ(pictures.size(), 4u);
  // Byte equality shows that JPEG files are copied without a new encoding. Index 1 is left out
  // here because it is the PNG picture.
  EXPECT_EQ(pictures[0], seeded.files["c1/1/1"]);
  EXPECT_EQ(pictures[2], seeded.files["c1/1/3"]);
  EXPECT_EQ(pictures[3], seeded.files["c1/2/1"]);
  // The PNG picture is re-encoded as a JPEG of its own size.
  auto png = platform::DecodeToRgba(pictures[1]);
  ASSERT_TRUE(png.has_value()) << png.error().message;
  EXPECT_EQ(png->width, 22);
  EXPECT_EQ(png->height, 30);
  EXPECT_THAT(EventContents(),
              ElementsAre("EXPORT 正在导出 EP:1 PIC:1", "EXPORT 正在导出 EP:1 PIC:2",
                          "EXPORT 正在导出 EP:1 PIC:3", "EXPORT 正在导出 EP:2 PIC:1"));
  // The whole listing is compared, so a leftover temporary file would fail the test as well.
  EXPECT_THAT(Listing(target_.path()), ElementsAre("my_comic"));
}

// Unlike the package export, the PDF export accepts a download that is not finished. It takes the
// pictures that are marked finished and passes over the others.
TEST_F(PdfExportTest, UnfinishedDownloadsGivePagesOnlyForStoredPictures) {
  // Ranks 1 and 3 are stored; 2 is not.
  SeededComic seeded = Seed("half", {3}, /*finished=*/false);
  // The first picture's format is spelled "JPG" instead of "jpeg" and must still be embedded
  // unchanged. The third loses its recorded size while its file stays 23 by 30, so the A4 page
  // below shows that page sizes come from the record and not from the file.
  library_->Exec(
      "UPDATE comic_download_pictures SET format = 'JPG' WHERE id = 'half-p1-1';"
      "UPDATE comic_download_pictures SET width = 0, height = 0 WHERE id = 'half-p1-3'");
  // One episode without pictures: the export must still succeed, with a document of no pages.
  Seed("empty", {0});
  // The folder does not exist yet, and the first export creates it.
  std::string dir = target_.Join("new");
  ASSERT_EQ(Call("exportComicDownloadToPDF", Params("half", dir)), "");
  ASSERT_EQ(Call("exportComicDownloadToPDF", Params("empty", dir, "empty.pdf")), "");
  std::vector<std::string> names = Listing(dir);
  ASSERT_EQ(names.size(), 2u);
  // Without a name the file is called after the title, a dash and a time stamp, and here the
  // export does add ".pdf". It sorts first because "C" comes before "e".
  EXPECT_THAT(names[0], MatchesRegex("Comic half-[0-9_.]+\\.pdf"));
  EXPECT_EQ(names[1], "empty.pdf");
  // A picture whose size is unknown gets an A4 page.
  EXPECT_THAT(PageSizes(dir + "/" + names[0]), ElementsAre("21x30", "595x842"));
  EXPECT_THAT(Extracted(dir + "/" + names[0], Scratch()),
              ElementsAre(seeded.files["half/1/1"], seeded.files["half/1/3"]));
  EXPECT_THAT(PageSizes(dir + "/empty.pdf"), ElementsAre());
  // Equality, not a mask: a folder made by the export is open to its owner and to nobody else.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
}

TEST_F(PdfExportTest, FolderHoldsOnePdfPerEpisodeAndSkipsThoseThatExist) {
  SeededComic seeded = Seed("c1", {1, 2, 1});
  std::string folder = target_.Join("Comic c1");
  fs::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // export looks for the file.
  std::ofstream(folder + "/0002.pdf") << "kept";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Call("exportComicDownloadToPDFFolder", Params("c1", target_.path())), "");
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // The path of each episode is reported, also that of 0002.pdf, which is then skipped.
  for (const char* file : {"0001.pdf", "0002.pdf", "0003.pdf"}) {
    EXPECT_THAT(diagnostics, HasSubstr(fmt::format("PDF FILE : {}/{}\n", folder, file)));
  }
  EXPECT_THAT(Listing(folder), ElementsAre("0001.pdf", "0002.pdf", "0003.pdf"));
  EXPECT_EQ(Text(ReadBytes(folder + "/0002.pdf")), "kept");
  EXPECT_THAT(PageSizes(folder + "/0001.pdf"), ElementsAre("21x30"));
  EXPECT_THAT(Extracted(folder + "/0003.pdf", Scratch()), ElementsAre(seeded.files["c1/3/1"]));
  // The skipped second episode sends no picture events.
  EXPECT_THAT(EventContents(),
              ElementsAre("EXPORT 正在导出 EP:1 PIC:1", "EXPORT 正在导出 EP:3 PIC:1"));

  // A second run finds every episode written and leaves them as they are.
  ClearEvents();
  auto first = ReadBytes(folder + "/0001.pdf");
  ASSERT_EQ(Call("exportComicDownloadToPDFFolder", Params("c1", target_.path())), "");
  EXPECT_THAT(EventContents(), ElementsAre());
  EXPECT_EQ(ReadBytes(folder + "/0001.pdf"), first);

  // The slash is replaced, so "a/b" makes the single folder "a_b" and not a folder within another.
  ASSERT_EQ(Call("exportComicDownloadToPDFFolder", Params("c1", target_.path(), "a/b")), "");
  EXPECT_THAT(Listing(target_.Join("a_b")), ElementsAre("0001.pdf", "0002.pdf", "0003.pdf"));
}

// A name of "." or ".." would lead out of the chosen folder or to the folder itself. Name, title
// and id are tried in that order: an empty name with the title ".." gives "c1", and the name ".."
// with the title "Comic" gives "Comic".
TEST_F(PdfExportTest, AFolderNameThatIsNoPathElementGivesWayToTheTitleThenTheId) {
  Seed("c1", {1});
  const std::string dir = target_.Join("chosen");
  fs::create_directories(dir);
  struct Case {
    std::string title;
    std::string name;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"..", "", "c1"},         {".", "", "c1"},    {"", "", "c1"},
      {"Comic", "..", "Comic"}, {"..", "..", "c1"},
  };
  for (const auto& c : cases) {
    // The statement has no WHERE clause and changes every download, which is fine here because c1
    // is the only one.
    library_->Exec("UPDATE comic_downloads SET title = '" + c.title + "'");
    ASSERT_EQ(Call("exportComicDownloadToPDFFolder", Params("c1", dir, c.name)), "");
    EXPECT_THAT(Listing(dir), ElementsAre(c.folder)) << c.title << " " << c.name;
    EXPECT_THAT(Listing(dir + "/" + c.folder), ElementsAre("0001.pdf"));
    // Had ".." been used as a folder name, the PDF would lie here, beside "chosen".
    EXPECT_THAT(Listing(target_.path()), ElementsAre("chosen"));
    // Several cases expect the same folder. An 0001.pdf left from the case before would be skipped
    // as existing, and the next case would pass without writing anything.
    fs::remove_all(dir + "/" + c.folder);
  }
}

TEST_F(PdfExportTest, FailuresGiveTheirTextsAndLeaveNoDocument) {
  Seed("c1", {1, 2});
  Seed("bad", {1});
  std::string dir = target_.path();
  // A plain file serves two cases: it occupies the name of a single PDF, and it stands where the
  // folder export needs a folder.
  std::ofstream(target_.Join("taken")) << "x";
  // The first episode and the first picture of the second stay readable, so the exports fail only
  // after part of the work is done.
  fs::remove(DownloadFolder() + "/c1/2/2");
  // The library still records this picture as jpeg, so it is taken for a JPEG file to embed, and
  // its content is what the export refuses.
  std::ofstream(DownloadFolder() + "/bad/1/1", std::ios::trunc) << "not a picture";
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  const std::string missing =
      "ERROR: open " + DownloadFolder() + "/c1/2/2: No such file or directory";
  // All cases share one folder and run in this order. Parameters that are not JSON end as "not
  // found", like an unknown id. Only the last level of a missing folder is created, so "/no/such"
  // fails.
  const std::vector<Case> cases = {
      {"exportComicDownloadToPDF", Params("none", dir), "ERROR: not found"},
      {"exportComicDownloadToPDF", "not json", "ERROR: not found"},
      {"exportComicDownloadToPDF", Params("c1", dir, "taken"), "ERROR: exists"},
      {"exportComicDownloadToPDF", Params("c1", dir, "c1"), missing},
      {"exportComicDownloadToPDF", Params("bad", dir, "bad"),
       "ERROR: pdf: " + DownloadFolder() + "/bad/1/1: not a JPEG file"},
      {"exportComicDownloadToPDF", Params("c1", dir + "/no/such", "x"),
       "ERROR: mkdir " + dir + "/no/such: No such file or directory"},
      {"exportComicDownloadToPDFFolder", Params("none", dir), "ERROR: not found"},
      {"exportComicDownloadToPDFFolder", Params("c1", dir, "eps"), missing},
      {"exportComicDownloadToPDFFolder", Params("c1", dir, "taken"),
       "ERROR: create " + dir + "/taken/0001.pdf: Not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.params), c.error) << c.method << " " << c.params;
  }
  // The episode finished before the failing one stays.
  EXPECT_THAT(Listing(dir), ElementsAre("eps", "taken"));
  // The second episode failed at its second picture and has left neither a PDF nor a temporary
  // file.
  EXPECT_THAT(Listing(dir + "/eps"), ElementsAre("0001.pdf"));
}

TEST_F(PdfExportTest, AWriteThatFailsMidWayLeavesNothingUnderTheFinalName) {
  Seed("c1", {40});
  std::string whole, folder;
  // The results are only collected in here and compared after the limit is lifted, because the
  // limit would also hold for anything gtest writes to a file.
  UnderFileSizeLimit(8 * 1024, [&] {
    whole = Call("exportComicDownloadToPDF", Params("c1", target_.path(), "big"));
    folder = Call("exportComicDownloadToPDFFolder", Params("c1", target_.path(), "eps"));
  });
  // The message gives the name the user asked for, not that of a temporary file.
  EXPECT_EQ(whole, "ERROR: pdf: cannot write " + target_.Join("big") + ": File too large");
  EXPECT_EQ(folder,
            "ERROR: pdf: cannot write " + target_.Join("eps/0001.pdf") + ": File too large");
  // The folder itself was created before the first PDF failed, and it stays, empty.
  EXPECT_THAT(Listing(target_.path()), ElementsAre("eps"));
  EXPECT_THAT(Listing(target_.Join("eps")), ElementsAre());
}

}  // namespace
}  // namespace tovaki::testing
