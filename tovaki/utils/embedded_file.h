// Files compiled into the program at build time (cmake/embed_files.cmake).
#pragma once

#include <string_view>

namespace tovaki {

// One embedded file: its name and its bytes exactly as the file held them. Both views point
// into the program's read-only data and stay valid for the whole run.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

}  // namespace tovaki
