/*
 * Checks that a file is replaced as a whole or left as it was, along with the pieces this rests
 * on: error text, descriptor ownership and writes that fail. Tests that write files work in a
 * TempFolder of their own, then look at contents, permission bits and the folder's listing, where
 * a forgotten temporary would show up as an extra name. The creation mask is process-wide state,
 * so tests that depend on it set it through a guard object.
 */
#include "platform/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/archive_tools.h"

namespace platform {
namespace {

using tovaki::testing::TempFolder;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// lstat describes a link itself and not its target. The mask 07777 drops the file type and keeps
// the permission, set-id and sticky bits.
mode_t Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the creation mask for one test and puts the old one back.
class Umask {
 public:
  // umask has no read-only form: setting the new mask is what returns the old one.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(File, SystemErrorNamesTheCallThePathAndTheReason) {
  EXPECT_EQ(SystemError("open", "/x/y", ENOENT),
            (Error{ErrorKind::kIo, "open /x/y: No such file or directory"}));
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
}

TEST(File, UniqueFdClosesOnceAndMoves) {
  UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid());
  const int fd = first.get();
  UniqueFd second = std::move(first);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  EXPECT_EQ(second.Close(), 0);
  EXPECT_EQ(second.Close(), 0);  // nothing left to close
  // The saved number no longer names an open descriptor, so the close went through. Opening
  // anything in between could reuse the number and spoil this check.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(File, WriteAllReportsAFullDisk) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(WriteAll(full.get(), "x", "/dev/full").error().message,
            "write /dev/full: No space left on device");
}

TEST(File, ReplacesWholeWithExactBitsAndLeavesNoTemporary) {
  TempFolder folder;
  const std::string path = folder.Join("h.json");
  // A mask of 077 would cut 0644 to 0600 at creation, so seeing 0644 below proves that the
  // requested bits win over the mask.
  Umask mask(077);
  ASSERT_TRUE(ReplaceFileDurably(path, "first", 0644));
  EXPECT_EQ(Mode(path), 0644u);
  // The old file gets 0666 next; 0600 afterwards shows that the default mode applies and the
  // replaced file's bits are not carried over.
  Write(path, "old");
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(ReplaceFileDurably(path, "second"));
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"h.json"});
}

// A link planted at the final name is replaced; what it pointed at is never written.
TEST(File, ReplacesALinkAndNotItsTarget) {
  TempFolder folder;
  const std::string target = folder.Join("outside");
  Write(target, "keep");
  const std::string path = folder.Join("cache");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(ReplaceFileDurably(path, "new"));
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(Read(path), "new");
}

TEST(File, MaskedModeFollowsTheCreationMask) {
  TempFolder folder;
  Umask mask(022);
  const std::string path = folder.Join("export.zip");
  // 0666 with the bits of 022 cleared is 0644.
  PendingFile file = *PendingFile::Create(path, 0666, ModeRule::kMasked);
  ASSERT_TRUE(file.Commit(Replace::kRefused));
  EXPECT_EQ(Mode(path), 0644u);
}

TEST(File, UncommittedFileIsRemovedAndHeldLockedMeanwhile) {
  TempFolder folder;
  std::string temporary;
  {
    PendingFile file = *PendingFile::Create(folder.Join("out.zip"));
    temporary = file.temporary_path();
    EXPECT_EQ(std::filesystem::path(temporary).parent_path(), folder.path());
    EXPECT_TRUE(std::filesystem::path(temporary).filename().string().starts_with(".tovaki-"));
    EXPECT_TRUE(temporary.ends_with(".part"));
    // flock locks belong to the open file description, so a second open conflicts with the first
    // even within one process.
    UniqueFd other(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Destroyed before `file`, so this object does the removal at the end of the block.
    PendingFile moved = std::move(file);  // the moved-from object removes nothing
    EXPECT_TRUE(std::filesystem::exists(temporary));
  }
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_TRUE(Names(folder.path()).empty());
}

// Every failing step leaves what was at the final path and no temporary file, and names the
// final path.
TEST(File, FailuresLeaveTheOldFileAndNameTheFinalPath) {
  TempFolder folder;
  Write(folder.Join("taken"), "old");
  std::filesystem::create_directory(folder.Join("dir"));
  std::filesystem::create_directory(folder.Join("dir/inner"));
  struct Case {
    std::string path;
    Replace replace;
    Error error;
  };
  const Case cases[] = {
      {folder.Join("taken"),
       Replace::kRefused,
       {ErrorKind::kExists, "rename " + folder.Join("taken") + ": File exists"}},
      {folder.Join("dir"),
       Replace::kAllowed,
       {ErrorKind::kIo, "rename " + folder.Join("dir") + ": Is a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PendingFile file = *PendingFile::Create(c.path);
    ASSERT_TRUE(WriteAll(file.fd(), "new", c.path));
    EXPECT_EQ(file.Commit(c.replace).error(), c.error);
    // Even a failed commit uses the object up: the second try gets an error of its own instead of
    // the rename error again.
    EXPECT_EQ(file.Commit(c.replace).error().message, c.path + ": committed twice");
  }
  EXPECT_EQ(Read(folder.Join("taken")), "old");
  EXPECT_EQ(Names(folder.path()), (std::vector<std::string>{"dir", "taken"}));
  // The folder is missing, so the temporary cannot be created, yet the message names the final
  // path the caller passed.
  EXPECT_EQ(ReplaceFileDurably(folder.Join("missing/h.json"), "x").error().message,
            "create " + folder.Join("missing/h.json") + ": No such file or directory");
}

}  // namespace
}  // namespace platform
