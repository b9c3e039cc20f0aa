// The CBZ of one comic: its plan, the archive it streams and the export that writes it, checked
// with real readers (unzip -t, Python's zipfile and xml.etree, libxml2's xmllint).
#include "tovaki/cbz_comic.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/archive/stream.h"
#include "platform/archive/zip_reader.h"
#include "support/test_images.h"
#include "tests/tovaki/export_support.h"
#include "tovaki/cbz.h"

namespace tovaki::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The ComicInfo elements in the order the schema's sequence gives them.
const std::vector<std::string> kElementOrder = {
    "Title",  "Series",    "Count", "Summary",   "Notes",       "Year",  "Month", "Day",
    "Writer", "Publisher", "Genre", "PageCount", "LanguageISO", "Manga", "Pages"};

// Takes the finished archives apart with outside tools. The helpers put their temporary XML files
// into target_ and delete them before they check the exit status, since tests also compare the
// listing of that folder.
class CbzTest : public ExportTest {
 protected:
  // The named member of the CBZ `path`, as unzip extracts it.
  std::string Member(const std::string& path, const std::string& name) {
    // With -p unzip writes only the member's content to its output, without the usual messages; a
    // name that is not in the archive gives a non-zero exit status.
    ToolRun run = RunTool({"unzip", "-p", path, name});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    return run.output;
  }

  // What libxml2 reads for the XPath `query` in the document `xml` (with its closing line feed).
  std::string XPath(const std::string& xml, const std::string& query) {
    std::string file = target_.Join("query.xml");
    WriteFileBytes(file, std::vector<uint8_t>(xml.begin(), xml.end()));
    // xmllint parses the whole document before it evaluates the query, so XML that is not
    // well-formed fails here as well.
    ToolRun run = RunTool({"xmllint", "--noout", "--xpath", query, file});
    std::filesystem::remove(file);
    EXPECT_EQ(run.exit_status, 0) << query << ": " << run.output;
    return run.output;
  }

  // The child elements of the root of `xml` as Python's xml.etree reads them: "root: a b c".
  std::string ElementNames(const std::string& xml) {
    std::string file = target_.Join("names.xml");
    WriteFileBytes(file, std::vector<uint8_t>(xml.begin(), xml.end()));
    ToolRun run = RunTool({"python3", "-c",
                           "import sys, xml.etree.ElementTree as T\n"
                           "r = T.parse(sys.argv[1]).getroot()\n"
                           "print(r.tag + ':', ' '.join(c.tag for c in r))",
                           file});
    std::filesystem::remove(file);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    return run.output;
  }
};

TEST_F(CbzTest, PicturesAreStoredInReadingOrderAfterComicInfo) {
  // The numbers are pictures per chapter. The empty second chapter leaves a gap: the names go from
  // 0001_0002 to 0003_0001, and the chapters are not numbered anew.
  SeededComic seeded = Seed("c1", {2, 0, 1});
  // Drops what was sent up to here, so the list compared below holds the export's events alone.
  ClearEvents();
  // The blanks around the given name are removed: " book " becomes book.cbz.
  std::string path = Call("exportComicDownloadToCbz", Params("c1", target_.path(), " book "));
  ASSERT_EQ(path, target_.Join("book.cbz"));
  EXPECT_TRUE(UnzipTestPasses(path));
  std::string xml = Member(path, "ComicInfo.xml");
  EXPECT_THAT(PythonZipEntries(path, {{"0001_0001.jpg", seeded.files["c1/1/1"]},
                                      {"0001_0002.png", seeded.files["c1/1/2"]},
                                      {"0003_0001.jpg", seeded.files["c1/3/1"]}}),
              ElementsAre(fmt::format("ComicInfo.xml={}", xml.size()), "0001_0001.jpg=OK",
                          "0001_0002.png=OK", "0003_0001.jpg=OK"));
  auto archive = platform::ZipReader::OpenFile(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  for (const auto& entry : archive->entries()) {
    // Method 0 is ZIP's "stored": the entries are kept without compression.
    EXPECT_EQ(entry.method, 0) << entry.name;
  }
  EXPECT_THAT(EventContents(),
              ElementsAre("EXPORT 正在导出 EP:1 PIC:1", "EXPORT 正在导出 EP:1 PIC:2",
                          "EXPORT 正在导出 EP:3 PIC:1"));

  // Without a name the title and the time stamp name it.
  std::string stamped = Call("exportComicDownloadToCbz", Params("c1", target_.path()));
  EXPECT_THAT(stamped, MatchesRegex(target_.Join(R"(Comic c1-[0-9_.]+\.cbz)")));
  // The second export runs later and under another name, yet has to be byte for byte the same.
  // Nothing in the archive may depend on the time of the export or on its file name.
  EXPECT_EQ(ReadFileBytes(stamped), ReadFileBytes(path));
}

TEST_F(CbzTest, ThePlannedSizeAndTheStreamMatchTheWrittenArchive) {
  Seed("c1", {3, 1});
  auto plan = PlanComicCbz(app(), "c1");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // Four pictures and ComicInfo.xml, which comes first. That shifts the pictures by one, so entry
  // 2 is the second picture of the first chapter.
  ASSERT_EQ(plan->entries.size(), 5u);
  EXPECT_EQ(plan->entries[0].name, "ComicInfo.xml");
  EXPECT_FALSE(plan->entries[0].is_picture());
  EXPECT_EQ(plan->entries[2].source_path, DownloadFolder() + "/c1/1/2");
  EXPECT_EQ(plan->entries[2].size, std::filesystem::file_size(DownloadFolder() + "/c1/1/2"));

  platform::MemorySink written;
  ASSERT_TRUE(WriteComicCbz(*plan, written).has_value());
  // The size is known from the plan alone, before a byte is written, and has to be exact.
  EXPECT_EQ(written.bytes().size(), plan->archive_size);

  // Read in odd pieces, the stream yields the same bytes.
  CbzStream stream(*plan);
  std::vector<uint8_t> streamed;
  // The piece length is unrelated to the sizes of the entries, so reads end in the middle of
  // headers and pictures. A count of 0 marks the end of the stream.
  std::vector<uint8_t> piece(7777);
  while (true) {
    auto count = stream.Read(piece);
    ASSERT_TRUE(count.has_value()) << count.error().message;
    if (*count == 0) break;
    streamed.insert(streamed.end(), piece.begin(), piece.begin() + *count);
  }
  EXPECT_EQ(streamed, written.bytes());

  std::string path = Call("exportComicDownloadToCbz", Params("c1", target_.path(), "b"));
  EXPECT_EQ(ReadFileBytes(path), written.bytes());
}

// Read at any offset, without the archive built, the plan gives the bytes written there: in the
// local headers (whose CRC-32s are taken from the pictures), the contents and the directory, also
// past the end and across every boundary.
TEST_F(CbzTest, RandomAccessReadsTheBytesTheArchiveHoldsAtAnyOffset) {
  Seed("c1", {3, 1});
  auto plan = PlanComicCbz(app(), "c1");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // The archive written in full is the reference against which the single reads are compared.
  platform::MemorySink written;
  ASSERT_TRUE(WriteComicCbz(*plan, written).has_value());
  const std::vector<uint8_t>& whole = written.bytes();
  ASSERT_EQ(whole.size(), plan->archive_size);
  for (bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "CRC-32s remembered" : "no CRC-32s remembered");
    // Without the shared store the reader has to work out the CRC-32s from the picture files. The
    // plan made anew at the end of this pass brings the store back for the second one.
    if (!remembered) plan->crcs = nullptr;
    // From a single byte up to more than the whole archive, so a read may lie within one part or
    // span them all.
    for (size_t length : {size_t(1), size_t(29), size_t(1024), whole.size() + 10}) {
      // Goes 0, 1, 2, 3, 5, 7, 10, 14 and so on: close together at the start, then in steps of
      // about a third of the offset. The limit lets an offset fall at or just past the end.
      for (uint64_t offset = 0; offset < whole.size() + 2; offset += 1 + offset / 3) {
        // A new reader for each read, so that no result can lean on a position or content left
        // from the one before.
        CbzRandomAccess archive(*plan);
        // Filled with a marker value, so bytes that are counted but never written show up as a
        // difference.
        std::vector<uint8_t> out(length, 0xee);
        auto count = archive.ReadAt(offset, out);
        ASSERT_TRUE(count.has_value()) << count.error().message;
        // What the archive still holds from this offset, capped at the length asked for. In an
        // archive of 1000 bytes, 29 bytes at 990 give 10, and at 1000 or beyond 0 with no error.
        const size_t expected =
            offset >= whole.size() ? 0 : std::min(length, whole.size() - offset);
        ASSERT_EQ(*count, expected) << offset << "+" << length;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + *count, whole.begin() + offset))
            << offset << "+" << length;
      }
    }
    plan = PlanComicCbz(app(), "c1");
    ASSERT_TRUE(plan.has_value());
  }
}

TEST_F(CbzTest, APictureThatChangesAfterPlanningFailsTheArchive) {
  Seed("c1", {2});
  const std::string picture = DownloadFolder() + "/c1/1/2";
  auto plan = PlanComicCbz(app(), "c1");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const auto original = ReadFileBytes(picture);
  // One byte too many and one too few: a longer file must not simply be cut off, nor a shorter one
  // accepted. Both rounds use the plan made before the change, whose sizes are already fixed in
  // its headers.
  for (size_t size : {original.size() + 1, original.size() - 1}) {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(picture, size);
    platform::MemorySink written;
    auto result = WriteComicCbz(*plan, written);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, picture + ": changed size since planned");
  }
}

// The second archive of a comic takes the CRC-32s remembered from the first; a picture replaced
// since, even with its size and modification time as they were, is read anew.
TEST_F(CbzTest, ARememberedCrcIsNeverTakenForAReplacedPicture) {
  Seed("c1", {3});
  namespace fs = std::filesystem;
  const std::string folder = DownloadFolder() + "/c1/1/";
  // One fixed time in the past, given to the files now and again after they are changed, so that
  // their modification times are exactly equal before and after.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"1", "2", "3"}) fs::last_write_time(folder + name, settled);
  // Plans anew on every call, as each export does; what carries over from one archive to the next
  // is what the app remembers.
  auto archive_bytes = [&] {
    auto plan = PlanComicCbz(app(), "c1");
    EXPECT_TRUE(plan.has_value());
    platform::MemorySink written;
    EXPECT_TRUE(WriteComicCbz(*plan, written).has_value());
    EXPECT_EQ(written.bytes().size(), plan->archive_size);
    return written.Take();
  };
  const std::vector<uint8_t> first = archive_bytes();
  EXPECT_EQ(archive_bytes(), first);  // from the remembered CRC-32s

  // Picture 1 rewritten in place, picture 2 replaced by another file, both of the same size and
  // given back their modification time.
  std::vector<uint8_t> one = ReadFileBytes(folder + "1");
  std::vector<uint8_t> two = ReadFileBytes(folder + "2");
  // Flipping bits of the last byte changes the content, and so the CRC-32, but not the size.
  one.back() ^= 0x55;
  two.back() ^= 0x55;
  {
    // Opened for reading and writing, the file is not truncated: it stays the same file on disk
    // and keeps its size throughout. The block closes it before its time is set back; a later
    // flush would change that time again.
    std::ofstream rewrite(folder + "1", std::ios::binary | std::ios::in | std::ios::out);
    rewrite.write(reinterpret_cast<const char*>(one.data()), std::streamsize(one.size()));
  }
  // The other way to replace a picture: the rename puts a different file under the old name.
  WriteFileBytes(folder + "2.new", two);
  fs::rename(folder + "2.new", folder + "2");
  // From here on neither size nor modification time tells the new pictures from the old ones.
  for (const char* name : {"1", "2"}) fs::last_write_time(folder + name, settled);

  auto archive = platform::ZipReader::OpenMemory(archive_bytes());
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  const std::map<std::string, std::vector<uint8_t>> expected = {
      {"0001_0001.jpg", one},
      {"0001_0002.png", two},
      {"0001_0003.jpg", ReadFileBytes(folder + "3")}};
  // Picture 3 was left alone and has to come through too, next to the two that must be read anew.
  for (const auto& [name, bytes] : expected) {
    auto content = archive->ReadWhole(name, 1 << 20);  // checks the CRC-32
    ASSERT_TRUE(content.has_value()) << name << ": " << content.error().message;
    EXPECT_EQ(*content, bytes) << name;
  }
}

TEST_F(CbzTest, ComicInfoIsWellFormedWithItsElementsInSchemaOrder) {
  Seed("c1", {2, 1});
  // A title of markup and an emoji, texts with characters XML forbids, pictures whose size the
  // library lost: read from the files.
  library_->Exec(
      "UPDATE comic_downloads SET title = 'A<B & \"C\" 😀' || char(1), "
      "description = 'line' || char(10) || 'next' || char(11) || char(27), "
      "tags = '[\"t1\",\"t2 & t3\"]', categories = '[\"热血\",\"冒险\"]', "
      "chinese_team = '汉化组', eps_count = 7 WHERE id = 'c1';"
      "UPDATE comic_download_pictures SET width = 0, height = 0, format = '' "
      "WHERE id = 'c1-p1-2'");
  std::string path = Call("exportComicDownloadToCbz", Params("c1", target_.path(), "x"));
  ASSERT_EQ(path, target_.Join("x.cbz"));
  std::string xml = Member(path, "ComicInfo.xml");
  // Every element has a value here, so the full sequence shows; a test further down covers those
  // left out.
  EXPECT_EQ(ElementNames(xml),
            "ComicInfo: " + fmt::format("{}", fmt::join(kElementOrder, " ")) + "\n");
  // The markup characters come back as they were, so they were escaped in the file, and the
  // trailing control character is gone. The final line feed here and below is xmllint's own.
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Title)"), "A<B & \"C\" 😀\n");
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Series)"), "A<B & \"C\" 😀\n");
  // The line feed is allowed in XML and stays; the two control characters after "next" are
  // dropped.
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Summary)"), "line\nnext\n");
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Notes)"), "Tags: t1, t2 & t3\n");
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Genre)"), "热血, 冒险\n");
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Publisher)"), "汉化组\n");
  EXPECT_EQ(XPath(xml, "string(/ComicInfo/Writer)"), "Author <&>\n");
  EXPECT_EQ(XPath(xml, "concat(/ComicInfo/Year, '-', /ComicInfo/Month, '-', /ComicInfo/Day)"),
            "2023-11-14\n");
  // Count is the number of chapters the comic states, 7, while PageCount is the number of pictures
  // in the archive, 2 + 1 = 3.
  EXPECT_EQ(XPath(xml, "concat(/ComicInfo/Count, ' ', /ComicInfo/PageCount)"), "7 3\n");
  EXPECT_EQ(XPath(xml, "concat(/ComicInfo/LanguageISO, ' ', /ComicInfo/Manga)"), "zh Yes\n");
  // Exactly one page carries a type, and the next check shows that it is the first.
  EXPECT_EQ(XPath(xml, "count(//Page[@Type])"), "1\n");
  EXPECT_EQ(XPath(xml, "string(//Page[1]/@Type)"), "FrontCover\n");
  auto archive = platform::ZipReader::OpenFile(path);
  ASSERT_TRUE(archive.has_value());
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    // Three ways of counting meet here. Page 0 is entry 1 of the archive, because ComicInfo.xml is
    // entry 0, and Page[1] for XPath, which counts from one, while its Image attribute is 0.
    const auto& entry = archive->entries()[page + 1];
    std::string at = fmt::format("//Page[{}]", page + 1);
    EXPECT_EQ(XPath(xml, fmt::format("concat({0}/@Image, ' ', {0}/@ImageSize)", at)),
              fmt::format("{} {}\n", page, entry.size));
  }
  // The pictures are 21x30, 22x30 (the one the library lost, a PNG) and 21x30.
  EXPECT_EQ(archive->entries()[2].name, "0001_0002.png");
  // The library row of the second picture was blanked above, so these numbers can only come from
  // the picture file.
  EXPECT_EQ(XPath(xml, "concat(//Page[2]/@ImageWidth, 'x', //Page[2]/@ImageHeight)"), "22x30\n");
  EXPECT_EQ(XPath(xml, "concat(//Page[3]/@ImageWidth, 'x', //Page[3]/@ImageHeight)"), "21x30\n");
  EXPECT_EQ(xml.find('\x01'), std::string::npos);
  EXPECT_EQ(xml.find('\x1b'), std::string::npos);
}

TEST(ComicInfoXmlTest, LeavesOutWhatHasNoValue) {
  comic_center::ComicDownload comic;
  // An empty list and a text that is not JSON are treated alike: neither gives an element, and
  // neither is an error.
  comic.tags = "[]";
  comic.categories = "not json";
  // A page count of 0 is written, whereas the chapter count is left out when it is not set.
  EXPECT_EQ(ComicInfoXml(comic, {}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ComicInfo>\n"
            "  <PageCount>0</PageCount>\n"
            "  <LanguageISO>zh</LanguageISO>\n"
            "  <Manga>Yes</Manga>\n"
            "</ComicInfo>\n");
  comic.title = "T";
  // Once the forbidden character is removed nothing remains, so Writer is left out and not written
  // empty.
  comic.author = "\x01";  // nothing XML can hold
  // The first page has no known width and height, and both attributes are omitted for it instead
  // of being given as 0.
  const ComicInfoPage pages[] = {{100, 0, 0}, {200, 640, 960}};
  EXPECT_EQ(ComicInfoXml(comic, pages),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ComicInfo>\n"
            "  <Title>T</Title>\n"
            "  <Series>T</Series>\n"
            "  <PageCount>2</PageCount>\n"
            "  <LanguageISO>zh</LanguageISO>\n"
            "  <Manga>Yes</Manga>\n"
            "  <Pages>\n"
            "    <Page Image=\"0\" Type=\"FrontCover\" ImageSize=\"100\"/>\n"
            "    <Page Image=\"1\" ImageSize=\"200\" ImageWidth=\"640\" ImageHeight=\"960\"/>\n"
            "  </Pages>\n"
            "</ComicInfo>\n");
}

// Four digits are a minimum, so 12345 is kept whole. An empty format leaves off the dot together
// with the extension.
TEST(CbzPictureNameTest, PadsTheNumbersAndShortensJpeg) {
  EXPECT_EQ(CbzPictureName(1, 2, "jpeg"), "0001_0002.jpg");
  EXPECT_EQ(CbzPictureName(12345, 7, "webp"), "12345_0007.webp");
  EXPECT_EQ(CbzPictureName(3, 4, ""), "0003_0004");
}

TEST_F(CbzTest, FailuresGiveTheirTextsAndLeaveNothingBehind) {
  Seed("done", {1});
  // Its pictures are there, but the download is not marked as finished, which alone is enough for
  // a refusal.
  Seed("half", {2}, /*finished=*/false);
  Seed("gone", {2});
  // The library still lists this picture, so the export gets as far as looking up its file.
  std::filesystem::remove(DownloadFolder() + "/gone/1/2");
  // Occupies the name taken.cbz, so that the later case with the same name meets an existing file.
  ASSERT_EQ(Call("exportComicDownloadToCbz", Params("done", target_.path(), "taken")),
            target_.Join("taken.cbz"));
  struct Case {
    std::string params;
    std::string error;
  };
  const std::string dir = target_.path();
  // Parameters that cannot be parsed get the same answer as an unknown comic. The last two cases
  // pass on the system's error with the path in question: the missing picture, and a target folder
  // that the export does not create.
  const Case cases[] = {
      {Params("none", dir), "ERROR: not found"},
      {"not json", "ERROR: not found"},
      {Params("half", dir), "ERROR: not download finish"},
      {Params("done", dir, "taken"), "ERROR: exists"},
      {Params("gone", dir),
       "ERROR: stat " + DownloadFolder() + "/gone/1/2: No such file or directory"},
      {Params("done", dir + "/missing", "m"),
       "ERROR: create " + dir + "/missing/m.cbz: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("exportComicDownloadToCbz", c.params), c.error) << c.params;
  }
  // Only the archive made on purpose is left, so none of the refused exports put a file here.
  EXPECT_THAT(Listing(dir), ElementsAre("taken.cbz"));
}

TEST_F(CbzTest, AWriteThatFailsMidWayLeavesNothingUnderTheFinalName) {
  Seed("c1", {40});
  std::string result;
  // Forty pictures do not fit into 8 KiB, so the archive is begun and then breaks off. The result
  // is stored outside the function and checked once the limit no longer applies.
  UnderFileSizeLimit(8 * 1024, [&] {
    result = Call("exportComicDownloadToCbz", Params("c1", target_.path(), "big"));
  });
  // The message ends in the system's text for EFBIG; what stands before it is left open.
  EXPECT_THAT(result, MatchesRegex("ERROR: .*File too large"));
  // Neither a cut-off archive nor a temporary file may remain.
  EXPECT_THAT(Listing(target_.path()), ElementsAre());
}

}  // namespace
}  // namespace tovaki::testing
