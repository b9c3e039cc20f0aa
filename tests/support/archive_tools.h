// Helpers for tests of archive files: a scratch folder, outside readers run as child processes,
// and generated content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovaki::testing {

// A fresh folder of a unique name under the system's temporary folder, removed with everything
// in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `relative`.
  std::string Join(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// What a child process printed on standard output and error, and how it ended.
struct ToolRun {
  int exit_status = -1;  // -1 when it could not start or was killed
  std::string output;
};

// Runs `argv` (looked up on PATH, no shell) and waits for it.
ToolRun RunTool(const std::vector<std::string>& argv);

// `size` bytes of a fixed pseudo-random sequence: content that does not compress.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);

// Text-like content that compresses well: numbered lines.
std::vector<uint8_t> TextBytes(size_t size);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tovaki::testing
