// Writing and reading a ZIP of 200 JPEG-like entries of about 300 KB (random bytes, which do not
// compress), side by side in one run with a plain copy of the same files into one file (the disk
// limit), `zip -0` and Python's zipfile over the same files, and reads back against plain reads.
// Every writer reads the pictures from the same files on disk; the tools' times are taken less
// their own start (a run that does nothing else, best of 5), which our writer does not pay.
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

// The bytes of the file at `path` into `buffer`.
void ReadFile(const std::string& path, std::vector<uint8_t>& buffer) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("cannot open " + path);
  buffer.resize(kEntrySize + 1);
  size_t size = 0;
  for (ssize_t n; (n = read(fd, buffer.data() + size, buffer.size() - size)) > 0;) size += n;
  close(fd);
  buffer.resize(size);
}

void WriteZip(const std::string& path, const std::vector<std::string>& files,
              platform::Compression compression) {
  platform::FileSink file = Check(platform::FileSink::Create(path));
  platform::ZipWriter writer(file);
  std::vector<uint8_t> picture;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pictures/0001_%04d", i + 1);
    ReadFile(files[i], picture);
    platform::ByteSink* entry = Check(writer.Begin(name, compression));
    Check(entry->Write(picture));
  }
  Check(writer.Close());
  Check(file.Close());
}

void WritePlain(const std::string& path, const std::vector<std::string>& files) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("cannot create " + path);
  std::vector<uint8_t> picture;
  for (const auto& file : files) {
    ReadFile(file, picture);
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

// The time in seconds of running `argv` in `folder` (empty: this one).
double RunOrDie(const std::vector<std::string>& argv, const std::string& folder = {}) {
  return bench::RunTool(argv, folder).seconds;
}

// The best time of five runs of `argv`: a tool's start, to be taken off its figures.
double StartOf(const std::vector<std::string>& argv) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) best = std::min(best, RunOrDie(argv));
  return best;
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
  std::vector<std::string> files;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/0001_%04d", i + 1);
    files.push_back(pictures_folder + name);
    tovaki::testing::WriteFileBytes(files.back(), tovaki::testing::RandomBytes(kEntrySize, i + 1));
  }
  const long rss_before = PeakRssKb();

  const std::string ours = folder.Join("ours.zip");
  const std::string stored = folder.Join("stored.zip");
  const std::string plain = folder.Join("plain.bin");
  const std::string zip0 = folder.Join("zip0.zip");
  const std::string python = folder.Join("python.zip");
  const char* python_zip =
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    for n in sorted(os.listdir(sys.argv[2])):\n"
      "        z.write(os.path.join(sys.argv[2], n), 'pictures/' + n)\n";
  const double zip_start = StartOf({"zip", "-v"});
  const double python_start = StartOf({"python3", "-c", "import os, sys, zipfile"});
  bench::Rounds write = bench::SecondsByRound(
      {
          [&] { WriteZip(ours, files, platform::Compression::Deflate(0)); },
          [&] { WriteZip(stored, files, platform::Compression::Stored()); },
          [&] { WritePlain(plain, files); },
          [&] {
            std::filesystem::remove(zip0);
            RunOrDie({"zip", "-0", "-q", "-r", zip0, "pictures"}, folder.path());
          },
          [&] {
            RunOrDie({"python3", "-c", python_zip, python, pictures_folder});
          },
      },
      rounds);
  for (auto& round : write.figures) {
    round[3] -= zip_start;
    round[4] -= python_start;
  }
  const long rss_after = PeakRssKb();
  bench::Rounds read =
      bench::SecondsByRound({[&] { ReadZip(ours); }, [&] { ReadPlain(plain); }}, rounds);

  std::fprintf(stderr, "%d entries of %zu KB, best of %d rounds\n", kEntries, kEntrySize / 1024,
               rounds);
  Row("ZipWriter, Deflate level 0", write.Lowest(0));
  Row("ZipWriter, stored", write.Lowest(1));
  Row("plain copy of the files into one", write.Lowest(2));
  Row("zip -0 of the files, less its start", write.Lowest(3));
  Row("Python zipfile, stored, less its start", write.Lowest(4));
  Row("ZipReader, every entry checked", read.Lowest(0));
  Row("plain read of the same bytes", read.Lowest(1));
  std::fprintf(stderr, "starts taken off: zip %.1f ms, python3 %.1f ms\n", zip_start * 1e3,
               python_start * 1e3);
  std::fprintf(stderr, "peak RSS growth while writing: %ld KB\n", rss_after - rss_before);

  bench::Ratio("zip_write_vs_plain_write", write.Ratio(2, 0), "none");
  bench::Ratio("zip_write_speedup_vs_zip0", write.Ratio(3, 0), "none");
  bench::Ratio("zip_write_speedup_vs_python", write.Ratio(4, 0), "none");
  bench::Ratio("zip_read_vs_plain_read", read.Ratio(1, 0), "none");
  return 0;
}
