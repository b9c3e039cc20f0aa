// Folder creation, safe file names and existence tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tovaki::utils {

// Ensures that something exists at `path`: returns at once when the path exists (folder or file),
// otherwise creates the folder and every missing parent with permission bits exactly 0700,
// whatever the umask. Throws platform::FatalError carrying the system's error text, such as
// "mkdir /x/y: Permission denied", when the path cannot be examined or created. Thread-safe.
void Mkdir(const std::string& path);

// Mkdir that returns the failure instead of raising it.
platform::Result<void> MakeFolders(const std::string& path);

// `text` with each of \ / * ? < > | ; : replaced by "_"; every other character, the length and
// an empty text stay as they are. Used to turn titles into file and folder names.
std::string ReasonableFileName(std::string_view text);

// Whether anything exists at `path` (symbolic links are followed). A path that does not exist,
// also because one of its leading parts is a file, is false without error; any other failure to
// examine it, such as "stat /x/y: Permission denied", is the error. Thread-safe.
platform::Result<bool> Exists(const std::string& path);

}  // namespace tovaki::utils
