/*
 * Checks the file helpers against a real file system: cleaning of file names, creation of nested
 * folders and the test for existence. The folder and existence tests get a fresh ScratchFolder as
 * a fixture member, so they can count entries and take away permissions without disturbing one
 * another. Tests that need a permission failure go through AsUnprivilegedUser, whose callback
 * hands its outcome back as text for the test to compare afterwards.
 */
#include "tovaki/utils/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tovaki/utils/const.h"
#include "utils_support.h"

namespace tovaki::utils {
namespace {

using testing::AsUnprivilegedUser;
using testing::ScratchFolder;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a folder
// whose st_mode is 040755 gives 0755.
mode_t PermissionBits(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// stat follows symbolic links, so a link to a folder counts as one; a missing path gives false.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Counts direct children only: the iterator does not descend and leaves out "." and "..".
size_t EntryCount(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, so a single call does both. The mask
  // belongs to the whole process, other threads included.
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

// Each of the nine becomes one underscore and neighbours are not merged, so "C:\comics" turns into
// "C__comics". Quotes, blanks, dots, control characters and multi-byte letters stay.
TEST(ReasonableFileNameTest, ReplacesTheNineCharactersOnly) {
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {R"(a\b/c*d?e<f>g|h;i:j)", "a_b_c_d_e_f_g_h_i_j"},
      {R"("quoted" title)", R"("quoted" title)"},
      {"", ""},
      {"::", "__"},
      {" . trailing dots and spaces . ", " . trailing dots and spaces . "},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"第1话: 开始?", "第1话_ 开始_"},
      {"C:\\comics\\vol.1", "C__comics_vol.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReasonableFileName(c.text), c.name);
  }
}

class MkdirTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(MkdirTest, ExistingFileIsLeftAlone) {
  scratch_.WriteFile("cover.jpg");
  Mkdir(scratch_.Join("cover.jpg"));
  EXPECT_FALSE(IsFolder(scratch_.Join("cover.jpg")));
  EXPECT_EQ(EntryCount(scratch_.path()), 1u);
}

TEST_F(MkdirTest, ExistingFolderKeepsItsPermissions) {
  const std::string folder = scratch_.Join("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask, chmod's is not. Under a umask of 077 the folder would
  // otherwise start as 0700, not 0755.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  Mkdir(folder);
  EXPECT_EQ(PermissionBits(folder), 0755u);
}

TEST_F(MkdirTest, CreatesEveryMissingLevelAs0700WhateverTheUmask) {
  const std::string parent = scratch_.Join("data");
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
  {
    // Without an explicit chmod a umask of 0777 would leave the new folders with no rights.
    ScopedUmask umask(0777);
    Mkdir(scratch_.Join("data/pictures/remote/x"));
  }
  for (const char* level : {"data/pictures", "data/pictures/remote", "data/pictures/remote/x"}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(IsFolder(scratch_.Join(level)));
    EXPECT_EQ(PermissionBits(scratch_.Join(level)), kFolderPermission);
  }
  EXPECT_EQ(PermissionBits(parent), 0755u);
}

TEST_F(MkdirTest, AcceptsRelativePathsAndTrailingSlashes) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working folder is shared by the whole process, so it is put back before the checks and
  // before scratch_ is removed.
  std::filesystem::current_path(scratch_.path());
  Mkdir("relative/level/");
  Mkdir("relative//other");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(IsFolder(scratch_.Join("relative/level")));
  EXPECT_TRUE(IsFolder(scratch_.Join("relative/other")));
}

TEST_F(MkdirTest, PathBelowAFileIsFatal) {
  scratch_.WriteFile("file");
  // A path that runs through a regular file fails with ENOTDIR, not ENOENT, so Mkdir must not take
  // it for a missing level. The message carries the whole path.
  const std::string path = scratch_.Join("file/sub/deeper");
  try {
    Mkdir(path);
    FAIL() << "no FatalError";
  } catch (const platform::FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "stat " + path + ": Not a directory");
  }
  EXPECT_EQ(EntryCount(scratch_.path()), 1u);
}

TEST_F(MkdirTest, FolderThatCannotBeCreatedIsFatal) {
  const std::string locked = scratch_.Join("locked");
  const auto attempt = [&]() -> std::string {
    // Mode 0500 lets the owner enter and list the folder but add nothing. The error therefore
    // names the first missing level, "new", and not the full path.
    if (mkdir(locked.c_str(), 0500) != 0) return "no locked folder";
    try {
      Mkdir(locked + "/new/level");
      return "no FatalError";
    } catch (const platform::FatalError& error) {
      return error.what();
    }
  };
  EXPECT_EQ(AsUnprivilegedUser(scratch_, attempt), "mkdir " + locked + "/new: Permission denied");
}

class ExistsTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(ExistsTest, AnythingPresentIsTrue) {
  scratch_.WriteFile("file");
  ASSERT_EQ(symlink("file", scratch_.Join("link").c_str()), 0);
  for (const std::string& path : {scratch_.path(), scratch_.Join("file"), scratch_.Join("link")}) {
    SCOPED_TRACE(path);
    const platform::Result<bool> exists = Exists(path);
    ASSERT_TRUE(exists.has_value()) << exists.error().message;
    EXPECT_TRUE(*exists);
  }
}

TEST_F(ExistsTest, MissingPathsAreFalseWithoutError) {
  scratch_.WriteFile("file");
  ASSERT_EQ(symlink("nowhere", scratch_.Join("dangling").c_str()), 0);
  // Both ways of being absent count as false: nothing at that name, and a path that treats a
  // regular file as a folder ("file/sub", "file/"). The dangling link is false because its target
  // is what counts.
  for (const std::string& path :
       {scratch_.Join("missing"), scratch_.Join("missing/deeper"), scratch_.Join("file/sub"),
        scratch_.Join("file/"), scratch_.Join("dangling"), std::string()}) {
    SCOPED_TRACE(path);
    const platform::Result<bool> exists = Exists(path);
    ASSERT_TRUE(exists.has_value()) << exists.error().message;
    EXPECT_FALSE(*exists);
  }
}

TEST_F(ExistsTest, PermissionFailureIsTheError) {
  const std::string closed = scratch_.Join("closed");
  const auto attempt = [&]() -> std::string {
    if (mkdir(closed.c_str(), 0700) != 0) return "no closed folder";
    scratch_.WriteFile("closed/inside");
    // The file is written first, since mode 0 then bars the owner from looking inside. Whether
    // "inside" exists can no longer be told, so the answer is an error and not false.
    if (chmod(closed.c_str(), 0) != 0) return "cannot close it";
    const platform::Result<bool> exists = Exists(closed + "/inside");
    return exists.has_value() ? "no error" : exists.error().message;
  };
  EXPECT_EQ(AsUnprivilegedUser(scratch_, attempt), "stat " + closed + "/inside: Permission denied");
}

}  // namespace
}  // namespace tovaki::utils
