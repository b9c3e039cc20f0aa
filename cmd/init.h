// Finding the data folder beside the executable.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace cmd {

// The folder named "data" beside the executable that `argv0` names: looked up on PATH when it
// holds no "/", made absolute against the working folder, cut after its last "/" (or, when there
// is none, its last "\"). Fails when the executable cannot be found.
platform::Result<std::string> DataFolderFor(const std::string& argv0);

// The folder of the running executable, its symbolic links resolved. Fails with
// "failed to resolve executable path: ..." or "failed to eval symlinks for executable path: ...".
platform::Result<std::string> ExecutableFolder();

}  // namespace cmd
