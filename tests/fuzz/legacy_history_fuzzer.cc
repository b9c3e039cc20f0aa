// The older reader application's database file: the input is the file, whose history table is
// read as an import reads it. The reader opens it for reading only, so the file must come out
// byte for byte as it went in, whatever it holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "tovaki/database/offimport/off_comic_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "/dev/shm/legacy_history_fuzzer_" + std::to_string(getpid()) + ".db";
  const std::string input(reinterpret_cast<const char*>(data), size);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << input; }
  (void)tovaki::offimport::LoadOffComicViews(path);
  std::string after;
  {
    std::ifstream in(path, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  FUZZ_CHECK(after == input);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  return 0;
}
