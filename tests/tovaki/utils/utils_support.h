// A scratch folder for tests that touch the file system.
#pragma once

#include <functional>
#include <string>

#include "support/unprivileged.h"

namespace tovaki::utils::testing {

// Creates a fresh folder under the system's temporary folder and removes it with everything in it
// on destruction, restoring permissions a test took away first.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `relative`.
  std::string Join(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `content` to the file at `relative`.
  void WriteFile(const std::string& relative, const std::string& content = "x") const;

 private:
  std::string path_;
};

// Runs `run` as a user whom permission bits stop, giving that user `scratch` (see
// tovaki::testing::AsUnprivilegedUser).
inline std::string AsUnprivilegedUser(const ScratchFolder& scratch,
                                      const std::function<std::string()>& run) {
  return tovaki::testing::AsUnprivilegedUser(scratch.path(), run);
}

}  // namespace tovaki::utils::testing
