// Writing and reading a ZIP of 200 JPEG-like entries of about 300 KB (random bytes, which do not
// compress), side by side in one run with plain writes of the same bytes to one file (the disk
// limit), `zip -0` and Python's zipfile over the same files, and reads back against plain reads.
//
// Usage: zip_bench [rounds, default 5]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "tests/support/archive_tools.h"

namespace {

// Makes 200 random pictures, held in memory and also written as files, then times five ways of
// writing them and two ways of reading them back. The read phase needs the write phase first,
// because it opens the ours.zip and plain.bin left there. The position of each lambda in the lists
// given to BestSeconds decides which index of the results it fills, and the rows and ratios at the
// end rely on that order. A table goes to standard error and the ratios to standard output.
constexpr int kEntries = 200;
constexpr size_t kEntrySize = 300 * 1024;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "zip_bench: %s\n", message.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with its message. Die does not return, so the dereference
// is reached only with a value; for Result<void> the return is compiled out.
template <typename T>
T Check(platform::Result<T> result) {
  if (!result) Die(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void WriteZip(const std::string& path, const std::vector<std::vector<uint8_t>>& pictures,
              platform::Compression compression) {
  platform::FileSink file = Check(platform::FileSink::Create(path));
  platform::ZipWriter writer(file);
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    // Gives pictures/0001_0001 to pictures/0001_0200, the names the zip and Python runs store too.
    std::snprintf(name, sizeof name, "pictures/0001_%04d", i + 1);
    platform::ByteSink* entry = Check(writer.Begin(name, compression));
    Check(entry->Write(pictures[i]));
  }
  // The writer closes before its file, because a ZIP ends with the directory of its entries.
  Check(writer.Close());
  Check(file.Close());
}

void WritePlain(const std::string& path, const std::vector<std::vector<uint8_t>>& pictures) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("cannot create " + path);
  for (const auto& picture : pictures) {
    // One call per picture; a partial write counts as failure and is not resumed. The cast keeps
    // the comparison signed, so -1 differs from the size.
    if (write(fd, picture.data(), picture.size()) != static_cast<ssize_t>(picture.size())) {
      Die("short write");
    }
  }
  close(fd);
}

void ReadZip(const std::string& path) {
  platform::ZipReader reader = Check(platform::ZipReader::OpenFile(path));
  // The same buffer size as in ReadPlain, so that both reads ask for equal pieces.
  std::vector<uint8_t> buffer(64 * 1024);
  for (const platform::ZipEntry& entry : reader.entries()) {
    std::unique_ptr<platform::ByteSource> stream = Check(reader.Open(entry.name));
    while (Check(stream->Read(buffer)) > 0) {
    }
  }
}

void ReadPlain(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(64 * 1024);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

void RunOrDie(const std::vector<std::string>& argv) {
  tovaki::testing::ToolRun run = tovaki::testing::RunTool(argv);
  if (run.exit_status != 0) Die(argv[0] + " failed: " + run.output);
}

// A high-water mark, in KB on Linux, that never falls. RUSAGE_SELF leaves out child processes, so
// the memory of zip and Python is not counted.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Row(const char* name, double seconds) {
  // 200 * 307200 bytes are 61.44 decimal megabytes, so 0.1 s prints as 100.0 ms and 614 MB/s.
  const double megabytes = kEntries * double(kEntrySize) / 1e6;
  std::fprintf(stderr, "%-36s %8.1f ms %8.0f MB/s\n", name, seconds * 1e3, megabytes / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  tovaki::testing::TempFolder folder;
  const std::string pictures_folder = folder.Join("pictures");
  std::filesystem::create_directory(pictures_folder);
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < kEntries; ++i) {
    pictures.push_back(tovaki::testing::RandomBytes(kEntrySize, i + 1));
    char name[32];
    std::snprintf(name, sizeof name, "/0001_%04d", i + 1);
    tovaki::testing::WriteFileBytes(pictures_folder + name, pictures.back());
  }
  // Taken once the pictures are in memory, so that their size is not part of the growth.
  const long rss_before = PeakRssKb();

  const std::string ours = folder.Join("ours.zip");
  const std::string stored = folder.Join("stored.zip");
  const std::string plain = folder.Join("plain.bin");
  const std::string zip0 = folder.Join("zip0.zip");
  const std::string python = folder.Join("python.zip");
  const std::vector<double> write = bench::BestSeconds(
      {
          [&] { WriteZip(ours, pictures, platform::Compression::Deflate(0)); },
          [&] { WriteZip(stored, pictures, platform::Compression::Stored()); },
          [&] { WritePlain(plain, pictures); },
          [&] {
            // zip updates an archive that exists, so each round must start without one.
            std::filesystem::remove(zip0);
            // The cd keeps the stored names relative, as pictures/...
            RunOrDie({"sh", "-c", "cd '" + folder.path() + "' && zip -0 -q -r zip0.zip pictures"});
          },
          [&] {
            // With -c, sys.argv[0] is "-c", so the archive is argv[1] and the folder argv[2]. Mode
            // 'w' truncates, so nothing is removed first.
            RunOrDie({"python3", "-c",
                      "import os, sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                      "    for n in sorted(os.listdir(sys.argv[2])):\n"
                      "        z.write(os.path.join(sys.argv[2], n), 'pictures/' + n)\n",
                      python, pictures_folder});
          },
      },
      rounds);
  const long rss_after = PeakRssKb();
  const std::vector<double> read =
      bench::BestSeconds({[&] { ReadZip(ours); }, [&] { ReadPlain(plain); }}, rounds);

  std::fprintf(stderr, "%d entries of %zu KB, best of %d rounds\n", kEntries, kEntrySize / 1024,
               rounds);
  Row("ZipWriter, Deflate level 0", write[0]);
  Row("ZipWriter, stored", write[1]);
  Row("plain write of the same bytes", write[2]);
  Row("zip -0 of the files", write[3]);
  Row("Python zipfile, stored", write[4]);
  Row("ZipReader, every entry checked", read[0]);
  Row("plain read of the same bytes", read[1]);
  std::fprintf(stderr, "peak RSS growth while writing: %ld KB\n", rss_after - rss_before);

  // Each ratio divides the other way's time by ours, so above 1 means ours is faster: 120 ms plain
  // against 150 ms for the ZIP gives 0.800.
  std::printf("ratio zip_write_vs_plain_write %.3f\n", write[2] / write[0]);
  std::printf("ratio zip_write_speedup_vs_zip0 %.3f\n", write[3] / write[0]);
  std::printf("ratio zip_write_speedup_vs_python %.3f\n", write[4] / write[0]);
  std::printf("ratio zip_read_vs_plain_read %.3f\n", read[1] / read[0]);
  return 0;
}
