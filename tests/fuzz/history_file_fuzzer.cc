// The shared history file another installation wrote: the input is the file, merged into a
// library of a data folder of its own through the local-file sync. A file that merges is
// replaced by the newest history, which must read back as the same JSON; a file that fails to
// merge is left exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/data/json_document.h"
#include "tests/fuzz/fuzz_check.h"
#include "tovaki/app.h"
#include "tovaki/tovaki.h"

namespace {

namespace fs = std::filesystem;

struct Library {
  Library() {
    std::string pattern = (fs::temp_directory_path() / "history_file_fuzzer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    app = std::make_unique<tovaki::App>(folder.string(), options);
    file = (folder / "history.json").string();
  }
  ~Library() {
    app.reset();
    fs::remove_all(folder);
  }
  fs::path folder;
  std::unique_ptr<tovaki::App> app;
  std::string file;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Library library;
  const std::string input(reinterpret_cast<const char*>(data), size);
  { std::ofstream(library.file, std::ios::binary | std::ios::trunc) << input; }
  auto merged = tovaki::FlatInvoke(*library.app, "mergeHistoriesFromLocal", library.file);
  const std::string after = ReadFile(library.file);
  if (!merged) {
    FUZZ_CHECK(after == input);
    return 0;
  }
  FUZZ_CHECK(platform::JsonDocument::Parse(after).has_value());
  struct stat status {};
  FUZZ_CHECK(::stat(library.file.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600);
  return 0;
}
