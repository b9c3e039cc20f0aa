// The PDF export of one finished download of 500 JPEG pictures (the first argument asks for
// another count) beside Debian's img2pdf on the same files and `cat` of the same files into one
// file, in one run, the three taking turns. Ours runs in a child process of its own over a fresh
// context on the data folder; its peak memory is the child's peak resident size while it exports
// (VmHWM, reset when the export starts), the tools' their whole peak (getrusage). One run's
// pictures are extracted again with pdfimages -all and compared byte for byte with the stored
// files. img2pdf's time is taken less its interpreter's start (its `--version`, best of 5), which
// our export does not pay. Figures and ratio lines go to standard error, the export's log lines
// nowhere.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/seed_comic.h"
#include "platform/data/sqlite.h"
#include "tests/support/archive_tools.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/export_pdf.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 1450;
constexpr size_t kTargetJpegSize = 200 * 1024;
constexpr char kComic[] = "pdfbench";

using bench::Figure;

// The export in a child process over a fresh context on `root`.
Figure RunExport(const std::string& root, const std::string& dir, const std::string& name) {
  return bench::MeasureInChild([&](Figure& figure) -> std::string {
    auto* app = new tovaki::App(root, bench::QuietAppOptions());
    bench::ResetPeakResidentSize();
    const auto start = Clock::now();
    auto done = tovaki::exportComicDownloadToPDF(*app, {kComic, dir, name});
    figure = {std::chrono::duration<double>(Clock::now() - start).count(),
              bench::StatusKilobytes("VmHWM")};
    return done ? "" : done.error().message;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pictures <= 0) bench::Die("usage: pdf_export_bench [pictures]");
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  bench::QuietLog();
  const std::string base =
      (fs::temp_directory_path() / fmt::format("tovaki_pdf_export_bench_{}", ::getpid())).string();
  const std::string root = base + "/data";
  const std::string out = base + "/out";
  fs::remove_all(base);
  fs::create_directories(out);
  fs::create_directories(root);
  // A few detailed pages at the quality that makes them about the target size.
  const auto pages = tovaki::testing::TestJpegPages(kWidth, kHeight, kTargetJpegSize, 4);
  const int64_t bytes = bench::SeedComic(
      root, kComic, pictures, [&](int i) { return pages[i % pages.size()]; }, "jpeg", kWidth,
      kHeight);

  // The stored files in page order, for the tools.
  std::vector<std::string> files;
  for (int i = 0; i < pictures; ++i) {
    files.push_back(fmt::format("{}/download/{}/{}/{}", root, kComic, i / 50 + 1, i % 50 + 1));
  }
  std::fprintf(bench::figures,
               "%d JPEG pictures of %dx%d, %.1f KB each on average, %.1f MB in all\n", pictures,
               kWidth, kHeight, bytes / 1024.0 / pictures, bytes / 1e6);

  std::vector<std::string> img2pdf = {"img2pdf", "-o", out + "/img2pdf.pdf"};
  img2pdf.insert(img2pdf.end(), files.begin(), files.end());
  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), files.begin(), files.end());

  double img2pdf_start = 1e30;
  for (int i = 0; i < 5; ++i) {
    img2pdf_start = std::min(img2pdf_start, bench::RunTool({"img2pdf", "--version"}).seconds);
  }
  constexpr int kRounds = 3;
  std::vector<Figure> best(3, Figure{1e30, 0});
  bench::Rounds seconds;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Figure> figures;
    fs::remove(out + "/ours.pdf");
    figures.push_back(RunExport(root, out, "ours.pdf"));
    figures.push_back(bench::RunTool(img2pdf));
    figures[1].seconds -= img2pdf_start;
    figures.push_back(bench::RunTool(cat, {}, out + "/cat.out"));
    std::vector<double>& times = seconds.figures.emplace_back();
    for (size_t i = 0; i < figures.size(); ++i) {
      times.push_back(figures[i].seconds);
      best[i].seconds = std::min(best[i].seconds, figures[i].seconds);
      best[i].peak_kb = std::max(best[i].peak_kb, figures[i].peak_kb);
    }
  }

  // The embedded pictures are the stored files.
  fs::create_directories(out + "/images");
  bench::RunTool({"pdfimages", "-all", out + "/ours.pdf", out + "/images/p"});
  int same = 0;
  for (int i = 0; i < pictures; ++i) {
    std::string extracted = fmt::format("{}/images/p-{:03d}.jpg", out, i);
    if (fs::exists(extracted) &&
        tovaki::testing::ReadFileBytes(extracted) == tovaki::testing::ReadFileBytes(files[i])) {
      ++same;
    }
  }
  size_t extracted_count = std::distance(fs::directory_iterator(out + "/images"), {});

  const char* names[] = {"exportComicDownloadToPDF", "img2pdf (less its start)", "cat"};
  std::fprintf(bench::figures, "%-32s %9s %10s %12s\n", "operation (best of 3)", "seconds", "MB/s",
               "peak memory");
  for (size_t i = 0; i < 3; ++i) {
    std::fprintf(bench::figures, "%-32s %9.3f %10.1f %9.1f MB\n", names[i], best[i].seconds,
                 bytes / 1e6 / best[i].seconds, best[i].peak_kb / 1024.0);
  }
  std::fprintf(bench::figures, "output sizes: ours %.1f MB, img2pdf %.1f MB, cat %.1f MB\n",
               fs::file_size(out + "/ours.pdf") / 1e6, fs::file_size(out + "/img2pdf.pdf") / 1e6,
               fs::file_size(out + "/cat.out") / 1e6);
  std::fprintf(bench::figures,
               "pdfimages -all: %zu pictures extracted, %d of %d equal to the stored file\n",
               extracted_count, same, pictures);
  std::fprintf(bench::figures, "peak memory of the exporting child: %.1f MB (target under 64)\n",
               best[0].peak_kb / 1024.0);
  std::fprintf(bench::figures, "img2pdf's start (--version, best of 5): %.3f s\n", img2pdf_start);
  bench::Ratio("pdf_export_vs_img2pdf_speedup", seconds.Ratio(1, 0), "at least 2.5");
  bench::Ratio("pdf_export_vs_cat", seconds.Ratio(2, 0), "at least 0.5");
  fs::remove_all(base);
  return same == pictures && extracted_count == static_cast<size_t>(pictures) ? 0 : 1;
}
