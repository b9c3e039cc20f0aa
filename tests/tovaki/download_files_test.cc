/*
 * Checks the helpers that turn ids and relative names into paths and that write and read the files
 * there. The name and path tests run tables of texts through the checks, including names with a
 * NUL byte and paths that climb out of their folder. The file and folder tests each work in a
 * scratch folder and use stat to confirm that what was made is open to its owner only. Failures
 * are compared by their full message, so a changed wording breaks these tests.
 */
#include "tovaki/download_files.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/sqlite_file.h"

namespace tovaki {
namespace {

TEST(DownloadFilesTest, OnlyPlainNamesAreSafePathElements) {
  // Dots are refused only when they are the whole name: "..a", "a.." and ".hidden" are ordinary
  // names.
  for (std::string_view name : {"c1", "5f3a9b", "第1话", "..a", "a..", ".hidden", "a b"}) {
    EXPECT_TRUE(IsSafePathElement(name)) << name;
  }
  // The explicit length 3 keeps the NUL byte in the view. Built from the bare literal, the view
  // would stop at "a", which is a valid name.
  const std::string_view unsafe[] = {"",  ".",    "..",   "a/b",
                                     "/", "a\\b", "../x", std::string_view("a\0b", 3)};
  for (std::string_view name : unsafe) {
    EXPECT_FALSE(IsSafePathElement(name)) << name;
  }
  EXPECT_EQ(CheckComicId("..").error().message, "unsafe comic id : ..");
  EXPECT_EQ(CheckEpisodeId("a/b").error().message, "unsafe episode id : a/b");
  EXPECT_TRUE(CheckComicId("c1"));
}

TEST(DownloadFilesTest, JoinInsideStaysStrictlyWithinTheFolder) {
  struct Case {
    std::string_view folder;
    std::string_view first;
    std::string_view second;
    std::optional<std::string> joined;
  };
  // The path is judged after its dots are resolved: "/cache", "ep1" and "../../etc/passwd" come to
  // "/etc/passwd", outside, hence no result. A leading slash in a later part does not restart the
  // path; it is appended. An empty folder, or one that itself climbs up, gives nothing.
  const Case cases[] = {
      {"/cache", "ep1", "tobeimg/a.jpg", "/cache/ep1/tobeimg/a.jpg"},
      {"/cache/", "ep1", "./a//b.jpg", "/cache/ep1/a/b.jpg"},
      {"/cache", "ep1", "../ep2/a.jpg", "/cache/ep2/a.jpg"},  // still inside
      {"/cache", "..", "x.jpg", std::nullopt},
      {"/cache", "ep1", "../../etc/passwd", std::nullopt},
      {"/cache", "ep1", "../..", std::nullopt},
      {"/cache", "", "", std::nullopt},  // the folder itself
      {"/cache", "ep1", "/etc/passwd", "/cache/ep1/etc/passwd"},
      {"/cache", "ep1", std::string_view("a\0/../../x", 10), std::nullopt},
      {"", "ep1", "a.jpg", std::nullopt},
      {"../cache", "ep1", "a.jpg", std::nullopt},
      {"cache", "ep1", "a.jpg", "cache/ep1/a.jpg"},
      {".", "ep1", "a.jpg", "ep1/a.jpg"},
      {".", "..", "a.jpg", std::nullopt},
      {"/", "ep1", "a.jpg", "/ep1/a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " | " + std::string(c.first) + " | " +
                 std::string(c.second));
    EXPECT_EQ(JoinInside(c.folder, {c.first, c.second}), c.joined);
  }
}

TEST(DownloadFilesTest, FilesAreWrittenPrivateAndReadBackWhole) {
  testing::ScratchDatabases scratch;
  auto join = [&](const std::string& name) { return scratch.path() + "/" + name; };
  const std::string path = join("picture");
  std::vector<uint8_t> bytes(200'000);
  // 7 is odd, so the bytes run through all 256 values before repeating, and a piece lost or
  // swapped within the file would normally show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(ReadFileBytes(path).value(), bytes);

  // Replacing truncates, and leaves the file private whatever bits it had.
  for (mode_t before : {0644, 0666, 0755, 0700}) {
    SCOPED_TRACE(fmt::format("mode before {:o}", before));
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    // The first round writes 3 bytes over 200,000; any old tail left behind would make the
    // read-back longer.
    ASSERT_TRUE(WriteFileBytes(path, std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadFileBytes(path).value(), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }

  // The missing parent folder is reported, not created.
  EXPECT_EQ(WriteFileBytes(join("none/x"), bytes).error().message,
            "create " + join("none/x") + ": No such file or directory");
  EXPECT_EQ(ReadFileBytes(join("none")).error().message,
            "open " + join("none") + ": No such file or directory");
  // A folder and a device are both refused, each with its own text.
  EXPECT_EQ(ReadFileBytes(scratch.path()).error().message, scratch.path() + " is a folder");
  EXPECT_EQ(ReadFileBytes("/dev/null").error().message, "/dev/null is not a regular file");
}

TEST(DownloadFilesTest, MakeOneFolderMakesOneLevelOnly) {
  testing::ScratchDatabases scratch;
  auto join = [&](const std::string& name) { return scratch.path() + "/" + name; };
  ASSERT_TRUE(MakeOneFolder(join("a")));
  // An existing folder counts as success, so the call can be repeated.
  ASSERT_TRUE(MakeOneFolder(join("a")));
  struct stat info;
  ASSERT_EQ(::stat(join("a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  EXPECT_EQ(MakeOneFolder(join("b/c")).error().message,
            "mkdir " + join("b/c") + ": No such file or directory");
}

}  // namespace
}  // namespace tovaki
