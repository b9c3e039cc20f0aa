// Fixed values of the data folder: permission bits and the names of its sub-folders.
#pragma once

#include <sys/types.h>

namespace tovaki::utils {

// Permission bits of every folder the program creates.
inline constexpr mode_t kFolderPermission = 0700;
// Permission bits of every file the program writes.
inline constexpr mode_t kFilePermission = 0600;

// Sub-folders of the data folder, joined to it with "/".
inline constexpr char kDatabasesFolder[] = "databases";
inline constexpr char kRemotePicturesFolder[] = "pictures/remote";
inline constexpr char kDownloadFolder[] = "download";
inline constexpr char kTmpFolder[] = "tmp";

}  // namespace tovaki::utils
