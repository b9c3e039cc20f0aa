// Putting an imported comic's folder in the place of the one the library had, all or nothing.
//
// The new folder is filled inside a staging folder "<download>/.import-<random>" ("comic"). Once
// it is complete and on the disk, a journal ("journal": the comic id and the `updated_at` stamp
// the import's rows carry) is written, and inside the library transaction the old folder is moved
// aside ("old") and the new one into its place, both by rename. The commit decides: when the
// library holds the journal's stamp for the comic, the new folder stays; otherwise the old one is
// put back. Whoever finds the journal (the import when its transaction fails, start-up after the
// process was killed) settles the swap that way, so the library's rows and the comic's files
// always come from the same package.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "tovaki/database/comic_center/comic_center.h"

namespace tovaki {

// One staging folder. Not thread-safe.
class ComicFolderSwap {
 public:
  // Creates a fresh staging folder in `download_folder` for the comic `comic_id` (a safe path
  // element) and the empty new comic folder in it. Fails with the system's error.
  static platform::Result<ComicFolderSwap> Begin(const std::string& download_folder,
                                                 const std::string& comic_id);

  ComicFolderSwap(ComicFolderSwap&& other) noexcept;
  ComicFolderSwap& operator=(ComicFolderSwap&&) = delete;
  // Removes the staging folder and what it holds, unless Settle left it for start-up.
  ~ComicFolderSwap();

  // Where the new comic folder is filled.
  const std::string& fresh_folder() const { return fresh_; }

  // Puts the staged files on the disk and then the journal recording `stamp`. Fails with the
  // system's error; nothing has moved then.
  platform::Result<void> Prepare(const platform::Time& stamp);

  // Moves the comic's folder (when there is one) aside and the new one into its place, and puts
  // both renames on the disk. Runs inside the library transaction that stores the rows stamped
  // as Prepare recorded. Fails with the system's error, having put back what it moved.
  platform::Result<void> Swap();

  // After the commit, under the library lock still: removes the journal, so that the swap counts
  // as done whatever happens next.
  void Committed();

  // After a failed transaction: settles the swap as start-up would (the library decides) and
  // removes the staging folder; when that fails, leaves it for start-up to settle.
  void Settle(comic_center::Store& store);

 private:
  ComicFolderSwap(std::string download_folder, std::string staging, std::string comic_id);

  std::string download_folder_;
  std::string staging_;
  std::string comic_id_;
  std::string fresh_;
  bool keep_ = false;
};

// Settles every swap that the end of the process cut (see above), then removes every staging
// folder of `download_folder`. A staging folder that cannot be settled stays, with a line on
// standard error. Start-up, before anything else writes the download folder.
void RecoverComicFolderSwaps(comic_center::Store& store, const std::string& download_folder);

}  // namespace tovaki
