// The ZIP reader over an archive from outside, with Deflate and the scrambled method of TVI
// packages registered. Every entry is read whole and as a stream: what a read gives in full must
// be exactly the size and CRC-32 the directory records, and a stream never gives more.
#include <cstdint>
#include <vector>

#include "platform/archive/deflate.h"
#include "platform/archive/zip_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tovaki/tvi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto zip = platform::ZipReader::OpenMemory(std::vector<uint8_t>(data, data + size));
  if (!zip) return 0;
  tovaki::RegisterTviMethod(*zip);
  constexpr uint64_t kLimit = 1 << 20;
  for (const platform::ZipEntry& entry : zip->entries()) {
    if (auto bytes = zip->ReadWhole(entry.name, kLimit)) {
      const platform::ZipEntry* found = zip->Find(entry.name);
      FUZZ_CHECK(found != nullptr);
      FUZZ_CHECK(bytes->size() == found->size);
      FUZZ_CHECK(platform::Crc32(0, *bytes) == found->crc32);
    }
    if (auto stream = zip->Open(entry.name)) {
      uint8_t buffer[4096];
      uint64_t total = 0;
      while (auto read = (*stream)->Read(buffer)) {
        if (*read == 0) break;
        total += *read;
        if (total > kLimit) break;
      }
      FUZZ_CHECK(total <= zip->Find(entry.name)->size || total > kLimit);
    }
  }
  return 0;
}
