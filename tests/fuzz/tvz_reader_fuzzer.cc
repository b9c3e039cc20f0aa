// The TVZ readers. The input is taken as a whole archive file (ZIP directory, scrambled entries,
// info JSON), on its own as info JSON, and as an entry name. An archive that reads must name
// only entries it holds, by names the entry-name rule admits; a name the rule admits has no
// empty, "." or ".." element.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "tvz/info_json.h"
#include "tvz/stream.h"

namespace {

void CheckPath(const std::string& file, const std::string& name) {
  if (name.empty()) return;
  FUZZ_CHECK(tvz::IsValidEntryName(name));
  // Its bytes may still be damaged, but the entry must be there.
  auto bytes = tvz::ReadTvzPath(file, name);
  FUZZ_CHECK(bytes || bytes.error().message.find("not found") == std::string::npos);
}

void CheckName(std::string_view name) {
  if (!tvz::IsValidEntryName(name)) return;
  FUZZ_CHECK(!name.empty() && !name.starts_with('/') && !name.ends_with('/'));
  FUZZ_CHECK(name.find("//") == std::string_view::npos);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view element = name.substr(start, end - start);
    FUZZ_CHECK(element != "." && element != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tvz::DecodeArchiveJson(text);
  CheckName(text);

  const std::string path = "/dev/shm/tvz_reader_fuzzer_" + std::to_string(getpid()) + ".tvz";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (auto archive = tvz::ReadTvzArchive(path)) {
    CheckPath(path, archive->cover_path);
    CheckPath(path, archive->author_avatar_path);
    for (const tvz::Comic& comic : archive->comics) {
      CheckPath(path, comic.cover_path);
      CheckPath(path, comic.author_avatar_path);
      for (const tvz::Volume& volume : comic.volumes) {
        CheckPath(path, volume.cover_path);
        for (const tvz::Chapter& chapter : volume.chapters) {
          for (const tvz::Picture& picture : chapter.pictures)
            CheckPath(path, picture.picture_path);
        }
      }
    }
  }
  (void)tvz::ReadTvzPath(path, text);
  std::remove(path.c_str());
  return 0;
}
