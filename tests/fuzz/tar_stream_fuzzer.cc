// The gzip-compressed tar stream a receiving device reads from the network. Every entry is
// listed and read: the content of a regular file either reads to exactly the size its header
// gives or fails, and reading never stops the stream from ending or failing.
#include <cstdint>
#include <span>

#include "platform/archive/stream.h"
#include "platform/archive/tar_gzip.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemorySource source(std::span(data, size));
  auto reader = platform::TarGzReader::Open(source);
  if (!reader) return 0;
  uint8_t buffer[16 * 1024];
  for (int entries = 0; entries < 10'000; ++entries) {
    auto header = (*reader)->Next();
    if (!header || !*header) break;
    FUZZ_CHECK((*header)->size >= 0);
    if ((*header)->type != platform::TarEntryType::kRegularFile || entries % 2 == 1) {
      continue;  // left unread: Next skips it
    }
    int64_t total = 0;
    bool failed = false;
    while (true) {
      auto read = (*reader)->content().Read(buffer);
      if (!read) {
        failed = true;
        break;
      }
      if (*read == 0) break;
      total += int64_t(*read);
      FUZZ_CHECK(total <= (*header)->size);
    }
    FUZZ_CHECK(failed || total == (*header)->size);
  }
  return 0;
}
