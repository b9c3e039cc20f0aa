// Writes the seed corpus of every fuzz target with the system's own writers: real frames of every
// value type, a real package ZIP and TVI package exported from a seeded library, a real TVZ.
// Its tests are disabled, so that ctest leaves the committed seeds alone; scripts/fuzz.sh
// --write-seeds runs them to write the seeds again, into TOVAKI_FUZZ_SEEDS (or the source tree).
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/archive/stream.h"
#include "platform/archive/tar_gzip.h"
#include "platform/archive/zip_writer.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"
#include "support/sqlite_file.h"
#include "support/test_images.h"
#include "tests/tovaki/export_support.h"
#include "tests/tvz/tvz_support.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"
#include "tvz/stream.h"

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;
using platform::Value;

// Produces seed files for the fuzz targets, one folder per target and one file per seed. Each test
// builds its bytes, either as literal text or through the library's own writers, and passes them
// to WriteSeed, which gets the folder from SeedFolder. The root is TOVAKI_FUZZ_SEEDS when that is
// set and not empty, otherwise the path compiled in, and missing folders are created on the way.
// The bytes must follow the layout the target reads, including a leading selector byte where it
// expects one.
fs::path SeedFolder(const std::string& target) {
  const char* root = std::getenv("TOVAKI_FUZZ_SEEDS");
  fs::path folder = fs::path(root != nullptr && *root != 0 ? root : TOVAKI_FUZZ_SEED_ROOT) / target;
  fs::create_directories(folder);
  return folder;
}

// Opening the stream truncates, so writing the same name again replaces the old seed, while seeds
// under other names stay in the folder.
void WriteSeed(const std::string& target, const std::string& name, std::string_view bytes) {
  std::ofstream(SeedFolder(target) / name, std::ios::binary) << bytes;
}

// Puts the selector in front of the bytes: selector 1 with the bytes 5 and 6 gives the three-byte
// seed 1, 5, 6. The calls below use 0 for a value, 1 for a method call, 2 for an envelope and 3
// for a frame.
void WriteSeed(const std::string& target, const std::string& name, uint8_t selector,
               const std::vector<uint8_t>& bytes) {
  std::string seed(1, char(selector));
  seed.append(bytes.begin(), bytes.end());
  WriteSeed(target, name, seed);
}

// Reads in binary so that packages and databases come through unchanged. A file that cannot be
// opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SeedWriter, DISABLED_StandardCodec) {
  // The samples go past the easy cases: 1 << 40 does not fit 32 bits, the 300-character string has
  // a length that one byte cannot count, and the map mixes key types and holds a null.
  const std::vector<std::pair<std::string, Value>> values = {
      {"null", Value()},
      {"bool", Value(true)},
      {"int32", Value(int32_t{-7})},
      {"int64", Value(int64_t{1} << 40)},
      {"float64", Value(2.5)},
      {"string", Value("漫画 comic")},
      {"uint8_list", Value(std::vector<uint8_t>{1, 2, 3})},
      {"int32_list", Value(std::vector<int32_t>{1, -2})},
      {"int64_list", Value(std::vector<int64_t>{1, -2})},
      {"float32_list", Value(std::vector<float>{0.5f})},
      {"float64_list", Value(std::vector<double>{0.25, 1e300})},
      {"list", Value(platform::ValueList{Value(1), Value("a"), Value(std::vector<double>{1.0})})},
      {"map", Value(platform::ValueMap{{Value("k"), Value(int64_t{3})}, {Value(1), Value()}})},
      {"long_string", Value(std::string(300, 'x'))},
  };
  for (const auto& [name, value] : values) {
    WriteSeed("standard_codec", "value_" + name, 0, platform::EncodeValue(value));
  }
  platform::MethodCall call{"flatInvoke",
                            Value(platform::ValueMap{{Value("method"), Value("comicInfo")},
                                                     {Value("params"), Value("c1")}})};
  WriteSeed("standard_codec", "method_call", 1, platform::EncodeMethodCall(call));
  WriteSeed("standard_codec", "envelope_success", 2,
            platform::EncodeSuccessEnvelope(Value("{\"id\":\"c1\"}")));
  WriteSeed("standard_codec", "envelope_error", 2,
            platform::EncodeErrorEnvelope("", std::string_view("not found"), Value()));
  for (const auto& [name, frame] :
       {std::pair{"message", platform::Frame{platform::FrameKind::kMessage, 3, "method",
                                             platform::EncodeMethodCall(call)}},
        std::pair{"reply", platform::Frame{platform::FrameKind::kReply, 3, "",
                                           platform::EncodeSuccessEnvelope(Value("ok"))}}}) {
    // The seed leaves out the first four bytes of the encoded frame and gains the selector, so it
    // is three bytes shorter than the frame.
    std::vector<uint8_t> bytes = platform::EncodeFrame(frame);
    WriteSeed("standard_codec", std::string("frame_") + name, 3,
              std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
  }
}

TEST(SeedWriter, DISABLED_JsonRecord) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader that went through double
  // would change it. The last "inner" has no count, which leaves that member at its default.
  const std::string every =
      R"({"text":"漫画","flag":true,"small":-3,"large":9007199254740993,"byte":200,"real":0.5,)"
      R"("when":"2024-03-09T07:05:02.123+08:00","texts":["a","b"],"maybe":4,)"
      R"("inners":[{"name":"n","count":1}],"counts":{"x":1,"y":2},"inner":{"name":"i"}})";
  // The json_record target takes the mode from the first byte: 0 is even and picks kInterface. The
  // NUL is built as a one-character string because a C string literal would end at it.
  WriteSeed("json_record", "interface", std::string(1, '\0') + every);
  // 1 is odd and picks kService. The byte sits in an ordinary literal because a raw one would keep
  // the escape as text. The members deliberately have the wrong kinds, such as a number for text
  // and an array for a record.
  WriteSeed("json_record", "service",
            "\x01"
            R"({"text":12,"flag":1,"small":"7","large":2.9,"real":null,"texts":[],)"
            R"("inners":[],"counts":[],"inner":[],"when":""})");
  // The target also binds its text to a vector of records, and only an array gives that reader
  // elements to read.
  WriteSeed("json_record", "list", std::string(1, '\0') + "[" + every + "," + every + "]");
}

TEST(SeedWriter, DISABLED_TextParsers) {
  // Edge cases for numbers and paths: the lowest int64, prefixed hex and octal, dot segments,
  // "%2e%2e" as an escaped "..", and bytes that are not valid UTF-8, with 0xff and a lone lead
  // byte 0xc3.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"decimal", "-9223372036854775808"},
      {"hex", "0x_1F"},
      {"octal", "0o17"},
      {"bool", "True"},
      {"path", "/a/./b/../c//d/"},
      {"relative", "../c/1/1"},
      {"escaped", "%2e%2e/%2e%2e/secret"},
      {"link", "link"},
      {"up_link", "c/up/secret"},
      {"inside", "c/1/1"},
      {"control", "a\tb\x01\xff\xc3"},
  };
  for (const auto& [name, text] : texts) WriteSeed("text_parsers", name, text);
}

TEST(SeedWriter, DISABLED_Html) {
  // Holds the four tags the html target looks up, along with an entity in a link, a class
  // attribute with two names, a span never closed, and p and b closed in the wrong order.
  WriteSeed("html", "page",
            "<!doctype html><html><head><title>漫画</title></head><body>"
            "<div class=\"comic item\"><a href=\"/c/1?x=1&amp;y=2\">第1话</a>"
            "<img src=\"/p.jpg\" class=\"cover\"></div><span>unclosed<div><p>a<b>c</p></b>"
            "</body></html>");
}

TEST(SeedWriter, DISABLED_Lan) {
  // The paths fit the folder the lan_request target lays out: c/1/1 is a real file there, and link
  // points to the secret file beside the downloads. Some requests have no header lines, and one
  // names a whole URL instead of a path.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"shelf", "GET /allDownloads.json HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"comic", "GET /comic/c1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"chapters", "GET /comic/chapters/c1 HTTP/1.1\r\n\r\n"},
      {"next", "GET /next/chapter/c1/1 HTTP/1.1\r\n\r\n"},
      {"resource", "GET /downloadResource/c/1/1 HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n"},
      {"escape", "GET /downloadResource/%2e%2e/secret.txt HTTP/1.1\r\n\r\n"},
      {"link", "HEAD /downloadResource/link HTTP/1.1\r\n\r\n"},
      {"static", "GET /app.js?x=1 HTTP/1.1\r\n\r\n"},
      {"absolute", "GET http://host/comic/x HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, text] : requests) WriteSeed("lan_request", name, text);
}

// Adds nothing to ExportTest but a suite name of its own, by which a filter can pick the test.
class PackageSeedWriter : public ExportTest {};

TEST_F(PackageSeedWriter, DISABLED_ImportAndZip) {
  Seed("c1", {2, 1});
  // The call answers with the path of the package it wrote, or with a text starting with "ERROR",
  // so the answer is checked before it is used as a path.
  std::string zip =
      Call("exportComicDownload",
           nlohmann::json{{"comicId", "c1"}, {"dir", target_.path()}, {"name", "package"}}.dump());
  ASSERT_FALSE(zip.starts_with("ERROR")) << zip;
  // The same package seeds two targets, the whole import and the ZIP reader alone.
  WriteSeed("import", "package", ReadFile(zip));
  WriteSeed("zip_reader", "package", ReadFile(zip));
  std::string tvi =
      Call("exportComicDownloadToTvi",
           nlohmann::json{{"comicId", "c1"}, {"dir", target_.path()}, {"name", "package"}}.dump());
  ASSERT_FALSE(tvi.starts_with("ERROR")) << tvi;
  WriteSeed("zip_reader", "tvi", ReadFile(tvi));

  platform::MemorySink sink;
  {
    platform::ZipWriter writer(sink);
    auto stored = writer.Begin("stored", platform::Compression::Stored());
    ASSERT_TRUE(stored && (*stored)->Write("abc"));
    auto deflated = writer.Begin("deflated", platform::Compression::Deflate(6));
    ASSERT_TRUE(deflated && (*deflated)->Write(std::string(200, 'z')));
    // Close writes the central directory, without which the bytes are no complete ZIP, so it comes
    // before the sink is read.
    ASSERT_TRUE(writer.Close());
  }
  WriteSeed("zip_reader", "two_methods", std::string(sink.bytes().begin(), sink.bytes().end()));
}

TEST(SeedWriter, DISABLED_Tvz) {
  tvz::testing::Tree tree;
  tree.info.name = "a1";
  tvz::testing::TreeComic comic;
  comic.info.id = "c1";
  comic.cover = std::vector<uint8_t>{1, 2, 3};
  tvz::testing::TreeVolume volume;
  tvz::testing::TreeChapter chapter;
  chapter.info.id = "e1";
  // The tree is filled from the inside out because push_back copies: a picture added to the
  // chapter after the chapter joined the volume would be missing from the archive. The two
  // pictures differ in content, 64 bytes of 0 and 64 bytes of 1.
  for (int i = 0; i < 2; ++i) {
    tvz::testing::TreePicture picture;
    picture.info.id = "p" + std::to_string(i);
    picture.bytes = std::vector<uint8_t>(64, uint8_t(i));
    chapter.pictures.push_back(picture);
  }
  volume.chapters.push_back(chapter);
  comic.volumes.push_back(volume);
  tree.comics.push_back(comic);
  tvz::testing::TreeSource source(tree);
  platform::MemorySink sink;
  ASSERT_TRUE(tvz::WriteTvz(sink, source));
  WriteSeed("tvz_reader", "archive", std::string(sink.bytes().begin(), sink.bytes().end()));
  // A bare path instead of an archive, for the same target.
  WriteSeed("tvz_reader", "name", "a/b/c.jpg");
}

TEST(SeedWriter, DISABLED_TarStream) {
  platform::MemorySink sink;
  auto writer = platform::TarGzWriter::Open(sink);
  ASSERT_TRUE(writer);
  // A tar entry is padded to 512-byte blocks, so the 600-byte picture takes two while data.js fits
  // in one.
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"data.js", "data = {}"},
                                      {"pictures/1/1.jpg", std::string(600, 'p')}}) {
    // The size is given up front because a tar header, which holds it, precedes the content.
    auto entry = (*writer)->Begin(name, int64_t(content.size()));
    ASSERT_TRUE(entry && (*entry)->Write(content));
  }
  ASSERT_TRUE((*writer)->Close());
  WriteSeed("tar_stream", "package", std::string(sink.bytes().begin(), sink.bytes().end()));
}

TEST(SeedWriter, DISABLED_HistoryFile) {
  ScratchApp scratch;
  for (const char* id : {"c1", "c2"}) {
    comic_center::ComicView view;
    view.id = id;
    view.title = std::string("漫画 ") + id;
    view.categories = R"(["冒险"])";
    ASSERT_TRUE(comic_center::ViewComicUpdateInfo(scratch.app().comic_center(), view));
  }
  // Only c1 gets a chapter and picture, so the history has one comic with a reading position and
  // one that was merely viewed.
  ASSERT_TRUE(comic_center::ViewEpAndPicture(scratch.app().comic_center(), "c1", 2, "第2话", 7));
  const std::string path = scratch.data_folder() + "/history.json";
  // Nothing in this test writes the path beforehand; the merge puts the library's history there,
  // and the seed is read back from it.
  ASSERT_TRUE(FlatInvoke(scratch.app(), "mergeHistoriesFromLocal", path));
  WriteSeed("history_file", "history", ReadFile(path));
  WriteSeed("history_file", "empty", "[]");
}

TEST(SeedWriter, DISABLED_LegacyHistory) {
  TempFolder folder;
  const std::string path = folder.path() + "/legacy.db";
  // The temporary SqliteFile is destroyed at the end of this statement, before the file is read.
  // The second row covers the sparse case: empty chapter title, zero timestamp and NULL comic
  // title.
  SqliteFile(path).Exec(
      "CREATE TABLE DB_COMIC_VIEW_RECORD_OBJECT (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
      "COMIC_ID TEXT, EPISODE_ORDER INTEGER, EPISODE_TITLE TEXT, EPISODE_TOTAL INTEGER, "
      "LAST_VIEW_TIMESTAMP INTEGER, PAGE INTEGER, COMIC_TITLE TEXT);"
      "INSERT INTO DB_COMIC_VIEW_RECORD_OBJECT (COMIC_ID, EPISODE_ORDER, EPISODE_TITLE, "
      "EPISODE_TOTAL, LAST_VIEW_TIMESTAMP, PAGE, COMIC_TITLE) VALUES "
      "('c1', 2, '第2话', 9, 1700000000000, 7, 'ignored'), ('c2', 1, '', 1, 0, 1, NULL);");
  WriteSeed("legacy_history", "legacy", ReadFile(path));
}

}  // namespace
}  // namespace tovaki::testing
