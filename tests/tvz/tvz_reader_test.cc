/*
 * Builds small ZIP files in a temporary folder and checks what the TVZ reader makes of them: the
 * decoded records, the bytes of one entry, or the exact text of a refusal. WriteArchive scrambles
 * and stores the info text as given, so broken JSON reaches the reader without passing through an
 * encoder. Most tests go through a file this way, while the encoder test works on JSON in memory.
 * Error texts are compared whole, so rewording a message in the reader means changing the tables
 * here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/archive/zip_writer.h"
#include "tests/support/archive_tools.h"
#include "tvz/info_json.h"
#include "tvz/scramble.h"
#include "tvz/stream.h"
#include "tvz_support.h"

namespace tvz {
namespace {

using testing::BytesOf;
using tovaki::testing::TempFolder;

// No info text here refers to this entry, and ReadsLeniently still succeeds, so an unreferenced
// entry is no error.
constexpr char kImageName[] = "0b6f7c7e-1c1a-4d5e-9f00-123456789abc";

// A ZIP holding one scrambled image entry and, unless `info` is null, a scrambled "TVZ-INFO".
std::string WriteArchive(const TempFolder& folder, const char* info,
                         platform::Compression compression = platform::Compression::Deflate(6)) {
  // The name is fixed, so a second call with the same folder replaces the earlier archive. A test
  // that needs two at once must rename the first.
  const std::string path = folder.Join("test.tvz");
  platform::FileSink file = *platform::FileSink::Create(path);
  platform::ZipWriter zip(file);
  Bytes image = BytesOf("image");
  // Scramble changes the bytes in place by XOR with kScrambleByte, so it has to run before the
  // write.
  Scramble(image);
  EXPECT_TRUE((*zip.Begin(kImageName, compression))->Write(image));
  // An empty text is not null: it still makes an entry, with no bytes in it.
  if (info != nullptr) {
    Bytes bytes = BytesOf(info);
    Scramble(bytes);
    EXPECT_TRUE((*zip.Begin("TVZ-INFO", compression))->Write(bytes));
  }
  // The ZIP directory goes at the end of the file, so the writer has to be closed while the file
  // is still open.
  EXPECT_TRUE(zip.Close());
  EXPECT_TRUE(file.Close());
  return path;
}

// Byte positions count from 0. The text {"name":"x" fills bytes 0 to 10, so the missing brace is
// reported at 11; in {"comic_count":01} the 0 at byte 15 is already a whole number and the 1 at 16
// is the surprise. Rows with a wrong type can leave out comic_count because the type error is
// reported first, while rows about deeper counts, idx or a comic's cover_path set it to match the
// list, so that only the intended rule is broken.
TEST(ReadTvzArchive, RefusesBadInfoWithClearTexts) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "TVZ-INFO is not valid JSON: unexpected character at byte 0"},
      {"", "TVZ-INFO is not valid JSON: unexpected end at byte 0"},
      {R"({"name":"x")", "TVZ-INFO is not valid JSON: expected ',' or '}' at byte 11"},
      {R"({} {})", "TVZ-INFO is not valid JSON: unexpected text after the value at byte 3"},
      {R"({"name":"a
b"})",
       "TVZ-INFO is not valid JSON: control character in a string at byte 10"},
      {R"({"name":"\x"})", "TVZ-INFO is not valid JSON: bad escape at byte 10"},
      {R"({"comic_count":01})", "TVZ-INFO is not valid JSON: expected ',' or '}' at byte 16"},
      {deep, "TVZ-INFO is not valid JSON: values nested too deeply at byte 65"},
      {"[]", "TVZ-INFO is not a JSON object"},
      {R"({"comics":{}})", "TVZ-INFO: comics is not an array"},
      {R"({"comics":[3]})", "TVZ-INFO: comics[0] is not an object"},
      {R"({"name":5})", "TVZ-INFO: name is not a string"},
      {R"({"comics":[{"title":5}]})", "TVZ-INFO: comics[0].title is not a string"},
      {R"({"comics":[{"finished":"yes"}]})", "TVZ-INFO: comics[0].finished is not a boolean"},
      {R"({"comics":[{"tags":[1]}]})", "TVZ-INFO: comics[0].tags is not an array of strings"},
      {R"({"comics":[{"volumes":[{"chapters":[{"pictures":[{"width":1.5}]}]}]}]})",
       "TVZ-INFO: comics[0].volumes[0].chapters[0].pictures[0].width is not an integer"},
      {R"({"comic_count":99999999999999999999})", "TVZ-INFO: comic_count is not an integer"},
      {R"({"comic_count":2,"comics":[]})", "TVZ-INFO: comic_count is 2 but comics holds 0"},
      {R"({"comic_count":1,"comics":[{"volumes_count":1}]})",
       "TVZ-INFO: comics[0].volumes_count is 1 but volumes holds 0"},
      {R"({"comic_count":1,"comics":[{"picture_count":4}]})",
       "TVZ-INFO: comics[0].picture_count is 4 but the level below adds up to 0"},
      {R"({"comic_count":1,"comics":[{}],"chapter_count":1})",
       "TVZ-INFO: chapter_count is 1 but the level below adds up to 0"},
      {R"({"comic_count":1,"comics":[{"idx":1}]})", "TVZ-INFO: comics[0].idx is 1"},
      {R"({"cover_path":"../x"})", "TVZ-INFO: cover_path is a bad entry name \"../x\""},
      {R"({"author_avatar_path":"/abs"})",
       "TVZ-INFO: author_avatar_path is a bad entry name \"/abs\""},
      {R"({"comic_count":1,"comics":[{"cover_path":"a//b"}]})",
       "TVZ-INFO: comics[0].cover_path is a bad entry name \"a//b\""},
      {R"({"cover_path":"4f9b2f5e-0000-4000-8000-000000000000"})",
       "TVZ-INFO: cover_path names a missing entry \"4f9b2f5e-0000-4000-8000-000000000000\""},
  };
  TempFolder folder;
  for (const auto& [info, error] : cases) {
    SCOPED_TRACE(info);
    platform::Result<Archive> archive = ReadTvzArchive(WriteArchive(folder, info.c_str()));
    // ASSERT leaves the whole test, as error() is only meaningful on a failure; a wrong text below
    // is recorded and the remaining rows still run.
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error().message, error);
  }
}

TEST(ReadTvzArchive, RefusesFilesThatAreNoArchives) {
  TempFolder folder;
  const std::string text = folder.Join("text.tvz");
  tovaki::testing::WriteFileBytes(text, BytesOf("just text"));
  const std::string no_info = WriteArchive(folder, nullptr);
  const std::string no_info_copy = folder.Join("no-info.tvz");
  // Moves the archive aside, since the next WriteArchive call writes to the same path.
  std::rename(no_info.c_str(), no_info_copy.c_str());

  // A damaged info entry: stored, so that a flipped byte reaches the CRC-32 check.
  const std::string damaged = WriteArchive(folder, "{}", platform::Compression::Stored());
  Bytes bytes = tovaki::testing::ReadFileBytes(damaged);
  // The entry holds scrambled bytes, so the search needs the scrambled form of "{}".
  const std::string scrambled_info = {static_cast<char>('{' ^ kScrambleByte),
                                      static_cast<char>('}' ^ kScrambleByte)};
  auto at = std::search(bytes.begin(), bytes.end(), scrambled_info.begin(), scrambled_info.end());
  // Without a match the iterator is the end, and flipping a bit there would write outside the
  // buffer.
  ASSERT_NE(at, bytes.end());
  *at ^= 1;
  tovaki::testing::WriteFileBytes(damaged, bytes);

  // An info entry past the bound is refused before it is inflated.
  const std::string big = folder.Join("big.tvz");
  {
    platform::FileSink file = *platform::FileSink::Create(big);
    platform::ZipWriter zip(file);
    platform::ByteSink* info = *zip.Begin("TVZ-INFO", platform::Compression::Deflate(1));
    const Bytes zeros(1 << 20, 0);
    // 64 writes of 1 MiB make 67108864 bytes, exactly the bound; the single byte after them makes
    // the entry one too large.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(info->Write(zeros));
    ASSERT_TRUE(info->Write(std::string_view("x")));
    ASSERT_TRUE(zip.Close());
    ASSERT_TRUE(file.Close());
  }

  const std::pair<std::string, std::string> cases[] = {
      {folder.Join("missing.tvz"),
       "open " + folder.Join("missing.tvz") + ": No such file or directory"},
      {folder.path(), folder.path() + " is a folder"},
      {text, text + ": not a zip file"},
      {no_info_copy, "zip entry \"TVZ-INFO\" not found"},
      {damaged, "zip entry \"TVZ-INFO\": CRC-32 mismatch"},
      {big, "zip entry \"TVZ-INFO\" is larger than 67108864 bytes"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    platform::Result<Archive> archive = ReadTvzArchive(path);
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error().message, error);
  }
}

TEST(ReadTvzArchive, ReadsLeniently) {
  // Unknown keys are ignored, missing ones stay empty, null lists read as empty (as absent for
  // categories and tags); escapes and raw UTF-8 decode.
  TempFolder folder;
  const std::string path = WriteArchive(
      folder, R"({"name":"\u56fe\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","extra":{"x":[1,2,null]},)"
              R"("comic_count":1,"comics":[{"title":"漫画","categories":null,"tags":["a"],)"
              R"("volumes":null,"finished":false,"updated_at":-5}],"cover_path":null})");
  platform::Result<Archive> archive = ReadTvzArchive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  // Fields not set below keep their defaults, so comparing the whole archive also proves that
  // null, missing and unknown keys leave nothing behind.
  Archive expected;
  expected.info.name = "图\xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t";
  expected.comic_count = 1;
  Comic comic;
  comic.info.title = "漫画";
  comic.info.tags = std::vector<std::string>{"a"};
  comic.info.updated_at = -5;
  expected.comics.push_back(comic);
  EXPECT_EQ(*archive, expected);
}

TEST(ArchiveJson, EncodesTextsSafelyAndReadsThemBack) {
  Archive archive;
  archive.info.name = "quote \" backslash \\ control \x01 tab \t 汉字";
  archive.info.author = "bad \xff byte";
  const std::string json = EncodeArchiveJson(archive);
  EXPECT_NE(json.find(R"("quote \" backslash \\ control \u0001 tab \t 汉字")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("bad \ufffd byte")"), std::string::npos) << json;
  platform::Result<Archive> decoded = DecodeArchiveJson(json);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->info.name, archive.info.name);
  EXPECT_EQ(decoded->info.author, "bad \xef\xbf\xbd byte");
}

// Empty names, leading or trailing slashes, empty parts and the parts "." and ".." are refused. A
// slash between plain parts is allowed: "x/y" gets as far as the lookup and is merely not found.
TEST(ReadTvzPath, FollowsTheEntryNameRule) {
  TempFolder folder;
  const std::string path = WriteArchive(folder, "{}");
  for (const char* name : {"", "/a", "a//b", "./a", "a/./b", "a/..", "..", "a/", "/"}) {
    SCOPED_TRACE(name);
    platform::Result<Bytes> bytes = ReadTvzPath(path, name);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message, fmt::format("bad entry name \"{}\"", name));
  }
  EXPECT_EQ(ReadTvzPath(path, "x/y").error().message, "zip entry \"x/y\" not found");
  // The entry was stored scrambled, so getting the plain text back shows that ReadTvzPath
  // unscrambles what it reads, the info entry included.
  EXPECT_EQ(ReadTvzPath(path, kImageName), BytesOf("image"));
  EXPECT_EQ(ReadTvzPath(path, "TVZ-INFO"), BytesOf("{}"));
  EXPECT_EQ(ReadTvzPath(folder.Join("none.tvz"), "a").error().message,
            "open " + folder.Join("none.tvz") + ": No such file or directory");
}

}  // namespace
}  // namespace tvz
