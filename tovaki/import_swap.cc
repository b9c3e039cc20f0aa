/*
 * Moves a staged comic folder into the download folder by rename, and undoes the move when the
 * library rows were not committed. Begin makes the staging folder, Prepare writes the journal and
 * Swap does the renames; Committed or Settle follows, and the destructor clears what is left.
 * Settle and RecoverComicFolderSwaps share SettleStaging, which tells how far a swap got from
 * which folders exist.
 */
#include "tovaki/import_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/data/json.h"
#include "platform/data/record.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"

namespace tovaki {
namespace {

using platform::ErrorKind;
using platform::Result;
using platform::SyncFolder;
using platform::SystemFailure;

constexpr std::string_view kStagingPrefix = ".import-";
constexpr std::string_view kFresh = "comic";
constexpr std::string_view kOld = "old";
constexpr std::string_view kJournal = "journal";

// The stamp ties the journal to one import: the comic may already have had a row, so its id alone
// could not tell a commit from a rollback.
struct SwapJournal {
  std::string comic_id;
  platform::Time updated_at;
  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"comicId", "", &SwapJournal::comic_id},
                      Field{"updatedAt", "", &SwapJournal::updated_at}};
  }
};

std::string Join(std::string_view folder, std::string_view name) {
  return fmt::format("{}/{}", folder, name);
}

bool Present(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Puts everything written to the file system holding `folder` on the disk: one call for all the
// staged files, where a sync per file would cost a disk flush each.
Result<void> SyncFileSystem(const std::string& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemFailure("open", folder, errno);
  if (::syncfs(fd.get()) != 0) return SystemFailure("sync", folder, errno);
  return {};
}

// RENAME_NOREPLACE makes the call fail with EEXIST when `to` exists, so nothing already there is
// silently replaced.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return SystemFailure("rename", to, errno);
  }
  return {};
}

// Settles the swap of the staging folder `staging` by its journal (see the header) and removes
// the folder. Fails, leaving the folder, when the journal does not read or a rename fails.
Result<void> SettleStaging(comic_center::Store& store, const std::string& download_folder,
                           const std::string& staging) {
  // Prepare writes the journal before Swap moves anything and Committed removes it, so without one
  // there is nothing to undo and the folder is just deleted.
  const std::string journal_path = Join(staging, kJournal);
  if (Present(journal_path)) {
    const auto text = TRY(ReadFileBytes(journal_path));
    SwapJournal journal;
    TRY(platform::FromJson(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), journal,
        platform::JsonMode::kInterface));
    // The id becomes part of a path that is renamed below, so what was read from the disk is
    // checked first.
    TRY(CheckComicId(journal.comic_id));
    const auto row = TRY(comic_center::FindComicDownloadById(store, journal.comic_id));
    const bool committed = row && row->updated_at == journal.updated_at;
    if (!committed) {
      // Cut between the two renames, `fresh` and `old` exist and `comic` does not, so only `old`
      // returns. Cut before them, `fresh` and `comic` exist and nothing moves. After both, with no
      // earlier comic, `comic` goes back out and nothing takes its place.
      const std::string comic = Join(download_folder, journal.comic_id);
      const std::string fresh = Join(staging, kFresh);
      const std::string old = Join(staging, kOld);
      // The new folder was moved in: it goes back out before the old one returns.
      if (!Present(fresh) && Present(comic)) TRY(Rename(comic, fresh));
      if (Present(old)) TRY(Rename(old, comic));
      // The restored names must reach the disk before the journal is deleted, since after that
      // nothing would tell start-up to restore them.
      TRY(SyncFolder(download_folder));
    }
  }
  std::error_code error;
  std::filesystem::remove_all(staging, error);
  if (error) return SystemFailure("remove", staging, error.value());
  return {};
}

std::string StagingName() {
  std::random_device random;
  return fmt::format("{}{:08x}{:08x}", kStagingPrefix, random(), random());
}

}  // namespace

ComicFolderSwap::ComicFolderSwap(std::string download_folder, std::string staging,
                                 std::string comic_id)
    : download_folder_(std::move(download_folder)),
      staging_(std::move(staging)),
      comic_id_(std::move(comic_id)),
      fresh_(Join(staging_, kFresh)) {}

ComicFolderSwap::ComicFolderSwap(ComicFolderSwap&& other) noexcept
    : download_folder_(std::move(other.download_folder_)),
      staging_(std::move(other.staging_)),
      comic_id_(std::move(other.comic_id_)),
      fresh_(std::move(other.fresh_)),
      keep_(other.keep_) {
  // The moved-from object must not delete the staging folder, which now belongs to this one.
  other.keep_ = true;
}

Result<ComicFolderSwap> ComicFolderSwap::Begin(const std::string& download_folder,
                                               const std::string& comic_id) {
  const std::string staging = Join(download_folder, StagingName());
  TRY(MakeOneFolder(staging));
  // Built before the second folder is made, so that its destructor removes the staging folder if
  // that fails.
  ComicFolderSwap swap(download_folder, staging, comic_id);
  TRY(MakeOneFolder(swap.fresh_));
  return swap;
}

ComicFolderSwap::~ComicFolderSwap() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(staging_, ignored);
}

Result<void> ComicFolderSwap::Prepare(const platform::Time& stamp) {
  // The journal comes last: once it exists, the staged files must already be on the disk.
  TRY(SyncFileSystem(staging_));
  return platform::ReplaceFileDurably(
      Join(staging_, kJournal),
      platform::ToJson(SwapJournal{.comic_id = comic_id_, .updated_at = stamp}));
}

Result<void> ComicFolderSwap::Swap() {
  const std::string comic = Join(download_folder_, comic_id_);
  const std::string old = Join(staging_, kOld);
  bool moved_aside = true;
  // ENOENT means the library had no folder for this comic; there is then nothing to put back if
  // the second rename fails.
  if (::rename(comic.c_str(), old.c_str()) != 0) {
    if (errno != ENOENT) return SystemFailure("rename", comic, errno);
    moved_aside = false;
  }
  if (auto moved_in = Rename(fresh_, comic); !moved_in) {
    if (moved_aside) (void)Rename(old, comic);
    return moved_in;
  }
  TRY(SyncFolder(download_folder_));
  return SyncFolder(staging_);
}

// With the journal gone, SettleStaging would only delete the staging folder, old comic included.
void ComicFolderSwap::Committed() { ::unlink(Join(staging_, kJournal).c_str()); }

void ComicFolderSwap::Settle(comic_center::Store& store) {
  if (auto settled = SettleStaging(store, download_folder_, staging_); !settled) {
    std::fprintf(stderr, "import : %s left for start-up: %s\n", staging_.c_str(),
                 settled.error().message.c_str());
    // The destructor would otherwise delete the journal and the old comic, which may still be in
    // the staging folder.
    keep_ = true;
  }
}

void RecoverComicFolderSwaps(comic_center::Store& store, const std::string& download_folder) {
  // Names are gathered first because settling removes entries from the folder being read.
  std::vector<std::string> stagings;
  if (DIR* folder = ::opendir(download_folder.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      if (std::string_view(entry->d_name).starts_with(kStagingPrefix)) {
        stagings.push_back(Join(download_folder, entry->d_name));
      }
    }
    ::closedir(folder);
  }
  for (const auto& staging : stagings) {
    if (auto settled = SettleStaging(store, download_folder, staging); !settled) {
      std::fprintf(stderr, "import : %s not settled: %s\n", staging.c_str(),
                   settled.error().message.c_str());
    }
  }
}

}  // namespace tovaki
