// A fuzz target for the TVZ readers: the input is taken as a whole archive file (ZIP directory,
// entries, scrambled info JSON) and, on its own, as info JSON. It is built only with
// TOVAKI_BUILD_FUZZERS and run by hand, seeded with a few archives the writer made:
//     cmake --preset asan -B build/fuzz -DTOVAKI_BUILD_FUZZERS=ON
//     cmake --build build/fuzz --target tvz_reader_fuzzer
//     build/fuzz/tests/tvz_reader_fuzzer -use_value_profile=1 -max_total_time=300 CORPUS_FOLDER
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/archive/zip_reader.h"
#include "tvz/info_json.h"
#include "tvz/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tvz::DecodeArchiveJson(text);

  if (auto zip = platform::ZipReader::OpenMemory(std::vector<uint8_t>(data, data + size))) {
    for (const platform::ZipEntry& entry : zip->entries())
      (void)zip->ReadWhole(entry.name, 1 << 20);
  }

  const std::string path = "/dev/shm/tvz_reader_fuzzer_" + std::to_string(getpid()) + ".tvz";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    if (auto archive = tvz::ReadTvzArchive(path)) {
      if (!archive->comics.empty()) (void)tvz::ReadTvzPath(path, archive->comics[0].cover_path);
    }
    std::remove(path.c_str());
  }
  return 0;
}
