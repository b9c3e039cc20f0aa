// Writing one PDF of many JPEG pictures (about 300 KB each, one page per picture), side by side
// with Debian's img2pdf on the same files and with `cat` of the same files into one file (the
// cost of moving the bytes at all), and how far the writer's resident size grows over its start
// while it writes a 500-page document: it must not grow with the document. img2pdf's time is
// taken less its interpreter's start (its `--version`, best of 5), which our writer does not pay.
//
// Usage: pdf_bench [pictures, default 200] [rounds, default 3]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/pdf/pdf_writer.h"
#include "tests/support/test_images.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovaki::testing::JpegKind;
using tovaki::testing::Texture;

constexpr int kWidth = 1000;
constexpr int kHeight = 1450;
constexpr size_t kTargetJpegSize = 300 * 1024;

// Runs the program of `args` (found on PATH) with standard output sent to `output` when given,
// and returns its peak memory in bytes; a failure ends the benchmark.
long RunProgram(const std::vector<std::string>& args, const std::string& output = "") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    bench::Die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Die(args[0] + " failed");
  }
  return usage.ru_maxrss * 1024L;
}

// Starts a new peak-memory measurement of this process.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void WritePdf(const std::vector<std::string>& pictures, const std::string& path) {
  auto writer = platform::pdf::Writer::Create(path);
  if (!writer) bench::Die(writer.error().message);
  for (const std::string& picture : pictures) {
    if (auto page = writer->AddPage({kWidth, kHeight}); !page) bench::Die(page.error().message);
    if (auto drawn = writer->DrawJpegFile(picture, kWidth, kHeight); !drawn) {
      bench::Die(drawn.error().message);
    }
  }
  if (auto done = writer->Finish(); !done) bench::Die(done.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (count < 1 || rounds < 1) bench::Die("usage: pdf_bench [pictures] [rounds]");

  std::string pattern = (fs::temp_directory_path() / "pdf_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::Die("cannot make a folder");
  fs::path folder = pattern;

  // A few different detailed pages at the quality that makes them about the target size.
  std::vector<std::string> pictures;
  size_t total = 0;
  {
    const std::vector<std::vector<uint8_t>> jpegs =
        tovaki::testing::TestJpegPages(kWidth, kHeight, kTargetJpegSize, 4);
    for (int i = 0; i < count; ++i) {
      const std::vector<uint8_t>& jpeg = jpegs[i % jpegs.size()];
      std::string path = (folder / fmt::format("{:04}.jpg", i)).string();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
      pictures.push_back(path);
      total += jpeg.size();
    }
  }
  std::fprintf(stderr, "%d JPEG pictures of %dx%d, %.1f KB each on average, %.1f MB in all\n",
               count, kWidth, kHeight, total / 1024.0 / count, total / 1e6);

  std::string ours = (folder / "ours.pdf").string();
  std::string theirs = (folder / "img2pdf.pdf").string();
  std::string joined = (folder / "cat.out").string();
  std::vector<std::string> img2pdf = {"img2pdf", "-o", theirs};
  std::vector<std::string> cat = {"cat"};
  img2pdf.insert(img2pdf.end(), pictures.begin(), pictures.end());
  cat.insert(cat.end(), pictures.begin(), pictures.end());
  long img2pdf_peak = 0;

  // How far the resident size of a child process grows over what it held at its start while it
  // writes a document of 500 pages (the pictures over again); measured first, in a child, so that
  // no memory freed by earlier documents is reused.
  constexpr int kLongDocument = 500;
  const bench::Figure growth = bench::MeasureInChild([&](bench::Figure& figure) {
    std::vector<std::string> long_document;
    for (int i = 0; i < kLongDocument; ++i) long_document.push_back(pictures[i % pictures.size()]);
    const int64_t before = bench::StatusKilobytes("VmRSS");
    ResetPeakMemory();
    WritePdf(long_document, ours);
    figure.peak_kb = bench::StatusKilobytes("VmHWM") - before;
    return std::string();
  });

  double img2pdf_start = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    RunProgram({"img2pdf", "--version"}, "/dev/null");
    img2pdf_start =
        std::min(img2pdf_start, std::chrono::duration<double>(Clock::now() - start).count());
  }
  bench::Rounds seconds = bench::SecondsByRound({
                                                    [&] { WritePdf(pictures, ours); },
                                                    [&] { img2pdf_peak = RunProgram(img2pdf); },
                                                    [&] { RunProgram(cat, joined); },
                                                },
                                                rounds);
  for (auto& round : seconds.figures) round[1] -= img2pdf_start;
  const double best[] = {seconds.Lowest(0), seconds.Lowest(1), seconds.Lowest(2)};
  std::fprintf(stderr, "%-36s %8.3f s %10.1f MB/s\n", "pdf::Writer", best[0],
               total / 1e6 / best[0]);
  std::fprintf(stderr, "%-36s %8.3f s %10.1f MB/s (less its start, %.3f s)\n", "img2pdf", best[1],
               total / 1e6 / best[1], img2pdf_start);
  std::fprintf(stderr, "%-36s %8.3f s %10.1f MB/s\n", "cat", best[2], total / 1e6 / best[2]);
  std::fprintf(stderr, "output sizes: ours %.1f MB, img2pdf %.1f MB, cat %.1f MB\n",
               fs::file_size(ours) / 1e6, fs::file_size(theirs) / 1e6, fs::file_size(joined) / 1e6);

  std::fprintf(stderr, "img2pdf peak %.1f MB\n", img2pdf_peak / 1e6);

  bench::Ratio("pdf_vs_img2pdf", seconds.Ratio(1, 0), "none");
  bench::Ratio("pdf_vs_cat", seconds.Ratio(2, 0), "none");
  bench::Rate(fmt::format("pdf_memory_growth_{}_pages", kLongDocument), growth.peak_kb / 1024.0,
              "MB   (target at most 8)");
  fs::remove_all(folder);
  return 0;
}
