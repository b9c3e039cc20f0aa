// The device-to-device transfer of one finished download of about 100 MB (500 pictures of 200 KB
// of incompressible, JPEG-like bytes; the first argument asks for another count) over 127.0.0.1,
// beside `tar -cz` of the same comic folder piped through `nc` into `nc -l | tar -xz` on the
// other side, in one run, the two taking turns. Each is timed from the moment the sender starts
// until the receiver has put the last file in place: ours is an offer in a child process over
// the sending data folder and the reception with its import in this process over a fresh
// receiving data folder. Figures and ratio lines go to standard error, log lines nowhere.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/seed_comic.h"
#include "platform/data/sqlite.h"
#include "tests/support/archive_tools.h"
#include "tovaki/app.h"
#include "tovaki/transfer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPictureBytes = 200'000;
constexpr char kComic[] = "transferbench";

pid_t Spawn(const std::string& script) {
  const pid_t child = ::fork();
  if (child < 0) bench::Die("fork");
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void Reap(pid_t child, const std::string& what) {
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::Die(what + " failed");
}

// An offer of the comic in a child process over `root`; returns the child and the port, once it
// listens. The child ends when its handler has sent its outcome.
std::pair<pid_t, int> OfferInChild(const std::string& root) {
  int report[2];
  if (::pipe(report) != 0) bench::Die("pipe");
  const pid_t child = ::fork();
  if (child < 0) bench::Die("fork");
  if (child == 0) {
    ::close(report[0]);
    auto* app = new tovaki::App(root, bench::QuietAppOptions());
    std::mutex mutex;
    std::condition_variable ended;
    std::string outcome;
    app->events().SetEventSendFunction([&](const std::string& text) {
      if (text.find("导出成功") == std::string::npos &&
          text.find("导出失败") == std::string::npos) {
        return;
      }
      std::lock_guard lock(mutex);
      outcome = text;
      ended.notify_all();
    });
    auto port = tovaki::exportComicUsingSocket(*app, kComic);
    if (!port) _exit(1);
    int number = std::stoi(*port);
    if (::write(report[1], &number, sizeof number) != sizeof number) _exit(1);
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return !outcome.empty(); });
    _exit(outcome.find("导出成功") != std::string::npos ? 0 : 1);
  }
  ::close(report[1]);
  int port = 0;
  if (::read(report[0], &port, sizeof port) != sizeof port) bench::Die("the offer failed");
  ::close(report[0]);
  return {child, port};
}

double OurTransfer(const std::string& sender_root, const std::string& receiver_root) {
  fs::remove_all(receiver_root);
  fs::create_directories(receiver_root);
  auto [child, port] = OfferInChild(sender_root);
  double seconds;
  {
    tovaki::App receiver(receiver_root, bench::QuietAppOptions());
    const auto start = Clock::now();
    auto received =
        tovaki::importComicDownloadUsingSocket(receiver, fmt::format("127.0.0.1:{}", port));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!received) bench::Die(received.error().message);
  }
  Reap(child, "the offer");
  return seconds;
}

double TarThroughNc(const std::string& download, const std::string& out, int port) {
  fs::remove_all(out);
  fs::create_directories(out);
  const pid_t receiver =
      Spawn(fmt::format("nc -l 127.0.0.1 {} </dev/null | tar -xz -C '{}'", port, out));
  // Until it listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const pid_t sender =
      Spawn(fmt::format("tar -cz -C '{}' {} | nc -N 127.0.0.1 {}", download, kComic, port));
  Reap(sender, "tar -cz | nc");
  Reap(receiver, "nc -l | tar -xz");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pictures <= 0) bench::Die("usage: transfer_bench [pictures]");
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  bench::QuietLog();
  const std::string base =
      (fs::temp_directory_path() / fmt::format("tovaki_transfer_bench_{}", ::getpid())).string();
  const std::string sender_root = base + "/sender";
  const std::string receiver_root = base + "/receiver";
  const std::string tar_out = base + "/tar_out";
  fs::remove_all(base);
  fs::create_directories(sender_root);
  const int64_t bytes = bench::SeedComic(
      sender_root, kComic, pictures,
      [](int i) {
        auto content = tovaki::testing::RandomBytes(kPictureBytes, static_cast<uint32_t>(i + 1));
        content[0] = 0xFF, content[1] = 0xD8, content[2] = 0xFF;
        return content;
      },
      "jpeg", 1200, 1700);
  std::fprintf(bench::figures, "one finished comic: %d pictures, %.1f MB\n", pictures, bytes / 1e6);

  const int port = 20000 + ::getpid() % 20000;
  constexpr int kRounds = 3;
  double ours = 1e30;
  double theirs = 1e30;
  bench::Rounds seconds;
  for (int round = 0; round < kRounds; ++round) {
    ::sync();
    const double ours_round = OurTransfer(sender_root, receiver_root);
    ::sync();
    const double theirs_round = TarThroughNc(sender_root + "/download", tar_out, port + round);
    seconds.figures.push_back({ours_round, theirs_round});
    ours = std::min(ours, ours_round);
    theirs = std::min(theirs, theirs_round);
  }
  std::fprintf(bench::figures, "%-44s %9s %10s\n", "operation (best of 3)", "seconds", "MB/s");
  std::fprintf(bench::figures, "%-44s %9.3f %10.1f\n", "offer + importComicDownloadUsingSocket",
               ours, bytes / 1e6 / ours);
  std::fprintf(bench::figures, "%-44s %9.3f %10.1f\n", "tar -cz | nc  ->  nc -l | tar -xz", theirs,
               bytes / 1e6 / theirs);
  bench::Ratio("transfer_vs_tar_nc", seconds.Ratio(1, 0), "at least 0.7");
  fs::remove_all(base);
  return 0;
}
