// A scratch folder for tests that touch the file system.
#pragma once

#include <functional>
#include <string>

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

// Runs `run` as a user whom permission bits stop and returns what it returned: in this process
// unless it runs as root; as root, in a child that drops to the user nobody after giving it
// `scratch` (permission bits do not stop root). A child that throws or dies returns a text that
// says so. `run` must not use gtest assertions.
std::string AsUnprivilegedUser(const ScratchFolder& scratch,
                               const std::function<std::string()>& run);

}  // namespace tovaki::utils::testing
