// Figures for the host program and its C interface:
//   1. round trips of flatInvoke("getHomeDir") over the engine socket of the real program, with 1
//      and 16 callers, next to a minimal echo server answering the same frames (what the socket
//      and framing allow);
//   2. the same method through the C interface (include/tovaki.h), in this process;
//   3. start-up time of the program on an initialised data folder until it answers getHomeDir.
// The program runs from a temporary copy of <build>/bin, so its data folder starts out empty, and
// headless (DISPLAY and WAYLAND_DISPLAY removed). Its statement log goes to /dev/null, and so
// does this process's standard output; the figures go to standard error.
//
// Usage: host_bench [seconds per row, default 1] [start-ups, default 20]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/echo_server.h"
#include "include/tovaki.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::EngineClient;
using Clock = std::chrono::steady_clock;

constexpr int kManyCallers = 16;
constexpr int kRounds = 3;  // rows alternate between candidates; each keeps its best round
constexpr auto kStartPatience = std::chrono::seconds(30);

// What Die cleans up: the running program and the temporary installation.
std::atomic<pid_t> running_host{0};
std::string temporary_root;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "host_bench: %s\n", message.c_str());
  if (pid_t pid = running_host.exchange(0); pid > 0) kill(pid, SIGKILL);
  if (!temporary_root.empty()) {
    std::error_code ignored;
    fs::remove_all(temporary_root, ignored);
  }
  // Other threads may still be calling; nothing is torn down.
  _exit(1);
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The element at `fraction` of the sorted values (nearest rank below).
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) Die("no sample");
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct Figures {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures Summarise(const std::vector<double>& latencies_us, double seconds) {
  return {static_cast<double>(latencies_us.size()) / seconds, Percentile(latencies_us, 0.50),
          Percentile(latencies_us, 0.99)};
}

// Runs `loop` on `threads` threads at once, each handed the same deadline `seconds` from now;
// returns the seconds from the start until the last thread has returned.
double RunUntilDeadline(int threads, double seconds,
                        const std::function<void(Clock::time_point deadline)>& loop) {
  Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&] { loop(deadline); });
  for (std::thread& thread : running) thread.join();
  return MicrosSince(start) / 1e6;
}

// `threads` threads run `call` until `seconds` are up; each call's latency is kept.
Figures RunConcurrently(int threads, double seconds, const std::function<void()>& call) {
  std::mutex merged_mutex;
  std::vector<double> merged;
  double elapsed = RunUntilDeadline(threads, seconds, [&](Clock::time_point deadline) {
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    while (Clock::now() < deadline) {
      Clock::time_point call_start = Clock::now();
      call();
      latencies.push_back(MicrosSince(call_start));
    }
    std::lock_guard lock(merged_mutex);
    merged.insert(merged.end(), latencies.begin(), latencies.end());
  });
  return Summarise(merged, elapsed);
}

// Runs each candidate kRounds times, alternating, so that machine noise falls on all alike;
// keeps each one's round with the highest rate.
// Each candidate's best round, and in `rates` every round's calls per second.
std::vector<Figures> CompareRounds(const std::vector<std::function<Figures()>>& candidates,
                                   bench::Rounds& rates) {
  std::vector<Figures> best(candidates.size());
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double>& round_rates = rates.figures.emplace_back();
    for (size_t i = 0; i < candidates.size(); ++i) {
      Figures figures = candidates[i]();
      round_rates.push_back(figures.calls_per_second);
      if (figures.calls_per_second > best[i].calls_per_second) best[i] = figures;
    }
  }
  return best;
}

void PrintRow(std::string_view what, int callers, const Figures& figures) {
  fmt::print(stderr, "{:<34} {:>7} {:>12.0f} {:>10.1f} {:>10.1f}\n", what, callers,
             figures.calls_per_second, figures.p50_us, figures.p99_us);
}

// ---------------------------------------------------------------------------------------------
// The program and its installation

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path MakeTempFolder(std::string_view name) {
  std::string pattern = (fs::temp_directory_path() / fmt::format("{}_XXXXXX", name)).string();
  if (mkdtemp(pattern.data()) == nullptr) Die("cannot create a temporary folder");
  return pattern;
}

// A copy of <build>/bin (this program lives in <build>/bench) without its data folder.
class Installation {
 public:
  Installation() : root_(MakeTempFolder("host_bench")), bin_(root_ / "bin") {
    temporary_root = root_.string();
    fs::path source = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    if (!fs::exists(source / "tovaki"))
      Die(fmt::format("no program at {}", (source / "tovaki").string()));
    fs::create_directories(bin_);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
      if (entry.path().filename() == "data") continue;
      fs::copy(entry.path(), bin_ / entry.path().filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  ~Installation() {
    fs::remove_all(root_);
    temporary_root.clear();
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const fs::path& root() const { return root_; }
  fs::path program() const { return bin_ / "tovaki"; }
  fs::path data() const { return bin_ / "data"; }
  std::string socket() const { return (data() / "engine.sock").string(); }

 private:
  fs::path root_;
  fs::path bin_;
};

std::vector<uint8_t> GetHomeDirCall() {
  platform::ValueMap arguments{{platform::Value("method"), platform::Value("getHomeDir")},
                               {platform::Value("params"), platform::Value("")}};
  return platform::EncodeMethodCall(
      {.method = "flatInvoke", .arguments = platform::Value(arguments)});
}

// The reply's text when it is a success envelope holding one.
std::optional<std::string> SuccessText(const std::vector<uint8_t>& reply) {
  auto envelope = platform::DecodeEnvelope(reply);
  if (!envelope || envelope->status != platform::EnvelopeStatus::kSuccess) return std::nullopt;
  const auto* text = envelope->result.GetIf<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::string ExpectedHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// The program, started headless with its standard output in /dev/null.
class HostProcess {
 public:
  explicit HostProcess(const Installation& installation)
      : stderr_path_(installation.root() / "host.stderr") {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=")) continue;
      texts.emplace_back(text);
    }
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string executable = installation.program().string();
    std::vector<char*> argv{executable.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int failed =
        posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) Die(fmt::format("cannot start {}: {}", executable, std::strerror(failed)));
    running_host = pid_;
  }

  ~HostProcess() { Stop(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Dies, showing the program's standard error, when it has ended.
  void CheckRunning() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      running_host = 0;
      Die(fmt::format("the program ended (status {:#x}):\n{}", status, ReadFile(stderr_path_)));
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within a few seconds.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = 0;
    running_host = 0;
  }

 private:
  fs::path stderr_path_;
  pid_t pid_ = 0;
};

struct StartTimes {
  double connected_ms = 0;  // the socket accepted a connection
  double answered_ms = 0;   // getHomeDir answered over it
};

// Starts the program and polls its socket until a getHomeDir call is answered.
StartTimes StartAndWait(const Installation& installation, std::unique_ptr<HostProcess>& host) {
  std::vector<uint8_t> call = GetHomeDirCall();
  Clock::time_point start = Clock::now();
  host = std::make_unique<HostProcess>(installation);
  while (Clock::now() - start < kStartPatience) {
    host->CheckRunning();
    auto client = EngineClient::Connect(installation.socket());
    if (!client) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    StartTimes times;
    times.connected_ms = MicrosSince(start) / 1e3;
    auto reply = (*client)->Call("method", call);
    if (!reply) Die(fmt::format("first getHomeDir call: {}", reply.error().message));
    times.answered_ms = MicrosSince(start) / 1e3;
    if (SuccessText(*reply) != ExpectedHome()) Die("getHomeDir did not answer the home folder");
    return times;
  }
  Die("the program did not serve its socket in time");
}

// `callers` threads share one EngineClient on `path` and call getHomeDir until time is up;
// `check` vets every reply.
Figures RunSocket(const std::string& path, int callers, double seconds,
                  const std::function<bool(const std::vector<uint8_t>&)>& check) {
  auto client = EngineClient::Connect(path);
  if (!client) Die(client.error().message);
  std::vector<uint8_t> call = GetHomeDirCall();
  auto once = [&] {
    auto reply = (*client)->Call("method", call);
    if (!reply) Die(reply.error().message);
    if (!check(*reply)) Die(fmt::format("unexpected reply from {}", path));
  };
  // Warm-up, so that thread and buffer start-up stay out of the figures.
  for (int i = 0; i < 200; ++i) once();
  return RunConcurrently(callers, seconds, once);
}

// ---------------------------------------------------------------------------------------------
// The C interface, in this process

void CallThroughAbi() {
  int is_error = 1;
  char* text = tovaki_invoke("getHomeDir", "", &is_error);
  if (text == nullptr || is_error != 0) Die(fmt::format("tovaki_invoke: {}", text ? text : "null"));
  tovaki_free(text);
}

// Calls per second of `threads` threads calling through the C interface for `seconds`. A call
// takes about as long as reading the clock, so the clock is read once per batch only.
double AbiRate(int threads, double seconds) {
  constexpr int kBatch = 256;
  std::atomic<uint64_t> calls{0};
  double elapsed = RunUntilDeadline(threads, seconds, [&](Clock::time_point deadline) {
    uint64_t done = 0;
    while (Clock::now() < deadline) {
      for (int i = 0; i < kBatch; ++i) CallThroughAbi();
      done += kBatch;
    }
    calls += done;
  });
  return static_cast<double>(calls.load()) / elapsed;
}

void Run(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  int startups = argc > 2 ? std::atoi(argv[2]) : 20;
  if (seconds <= 0 || startups <= 0) Die("usage: host_bench [seconds per row] [start-ups]");
  // The in-process host logs every statement on standard output.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) Die("cannot silence standard output");
  close(null_fd);

  Installation installation;
  const std::string home = ExpectedHome();

  // 3 first: the first start creates the databases, the later ones find them.
  std::unique_ptr<HostProcess> host;
  StartTimes first = StartAndWait(installation, host);
  host->Stop();
  std::vector<double> connected, answered;
  for (int i = 0; i < startups; ++i) {
    StartTimes times = StartAndWait(installation, host);
    connected.push_back(times.connected_ms);
    answered.push_back(times.answered_ms);
    host->Stop();
  }

  // 1: the program left running for the round trips.
  StartAndWait(installation, host);
  auto echo = bench::EchoServer::Start((installation.root() / "echo.sock").string());
  if (!echo) Die(echo.error().message);
  auto from_host = [&home](const std::vector<uint8_t>& reply) {
    return SuccessText(reply) == home;
  };
  auto from_echo = [size = GetHomeDirCall().size()](const std::vector<uint8_t>& reply) {
    return reply.size() == size;
  };
  fmt::print(stderr, "flatInvoke getHomeDir over the engine socket, {:.1f} s per row, best of {}\n",
             seconds, kRounds);
  fmt::print(stderr, "{:<34} {:>7} {:>12} {:>10} {:>10}\n", "server", "callers", "calls/s",
             "p50 us", "p99 us");
  for (int callers : {1, kManyCallers}) {
    bench::Rounds rates;
    std::vector<Figures> figures = CompareRounds(
        {
            [&] { return RunSocket(installation.socket(), callers, seconds, from_host); },
            [&] { return RunSocket((*echo)->path(), callers, seconds, from_echo); },
        },
        rates);
    PrintRow("tovaki (real program)", callers, figures[0]);
    PrintRow("echo server (same frames)", callers, figures[1]);
    bench::Ratio(fmt::format("host_vs_echo_{}_callers", callers), rates.Ratio(0, 1), "none");
  }
  host->Stop();

  // 2: the C interface on a data folder of its own.
  fs::path abi_data = installation.root() / "abi-data";
  if (tovaki_start(abi_data.c_str()) != 0) Die("tovaki_start failed");
  for (int i = 0; i < 1000; ++i) CallThroughAbi();
  fmt::print(stderr, "\ngetHomeDir through tovaki_invoke + tovaki_free, in process, best of {}\n",
             kRounds);
  fmt::print(stderr, "{:<34} {:>7} {:>12} {:>10}\n", "", "threads", "calls/s", "ns/call");
  for (int threads : {1, kManyCallers}) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) best = std::max(best, AbiRate(threads, seconds));
    fmt::print(stderr, "{:<34} {:>7} {:>12.0f} {:>10.0f}\n", "C interface", threads, best,
               1e9 * threads / best);
  }

  fmt::print(stderr,
             "\nstart-up until the socket answers getHomeDir, {} starts on an initialised "
             "data folder\n",
             startups);
  fmt::print(stderr, "{:<34} {:>10} {:>10}\n", "", "median ms", "p90 ms");
  fmt::print(stderr, "{:<34} {:>10.1f} {:>10.1f}\n", "socket accepts a connection",
             Percentile(connected, 0.5), Percentile(connected, 0.9));
  fmt::print(stderr, "{:<34} {:>10.1f} {:>10.1f}\n", "getHomeDir answered",
             Percentile(answered, 0.5), Percentile(answered, 0.9));
  fmt::print(stderr, "{:<34} {:>10.1f}\n", "first start (creates the databases)",
             first.answered_ms);
}

}  // namespace

int main(int argc, char** argv) {
  Run(argc, argv);
  // The in-process host is never torn down (as in the program): its threads may still run.
  std::fflush(stderr);
  _exit(0);
}
