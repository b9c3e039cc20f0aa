// The import of a comic package from outside: the input is the package ZIP, imported into a
// library of a data folder of its own. Whether it imports or fails, nothing may be written
// outside the download folder, no staging folder may stay behind, and every file written lies
// below the download folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/archive/zip_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tovaki/app.h"
#include "tovaki/import.h"

namespace {

namespace fs = std::filesystem;

struct Library {
  Library() {
    std::string pattern = (fs::temp_directory_path() / "import_fuzzer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    app = std::make_unique<tovaki::App>(folder.string(), options);
    before = TopLevel();
  }
  ~Library() {
    app.reset();
    fs::remove_all(folder);
  }
  std::set<std::string> TopLevel() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  fs::path folder;
  std::unique_ptr<tovaki::App> app;
  std::set<std::string> before;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Library library;
  auto zip = platform::ZipReader::OpenMemory(std::vector<uint8_t>(data, data + size));
  if (!zip) return 0;
  (void)tovaki::importComicArchive(*library.app, tovaki::ZipEntryOpener(*zip),
                                   tovaki::PackageContentLimit(*zip));

  FUZZ_CHECK(library.TopLevel() == library.before);
  const fs::path download = library.app->folders().download;
  for (const auto& entry : fs::recursive_directory_iterator(download)) {
    FUZZ_CHECK(!entry.path().filename().string().starts_with(".import-"));
    FUZZ_CHECK(!entry.is_symlink());
  }
  return 0;
}
