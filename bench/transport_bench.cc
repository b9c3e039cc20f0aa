// Round trips per second and latency of a trivial call through EngineServer and EngineClient,
// next to a bare echo loop that answers the same frames on its reader thread: the socket and
// framing limit the transport works within.
//
// Usage: transport_bench [seconds per row, default 1]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/echo_server.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"

namespace {

using platform::EngineClient;
using platform::EngineServer;
using platform::Frame;
using platform::FrameKind;
using Clock = std::chrono::steady_clock;

// Ends the whole process with status 1, also when one of the caller threads in RunClient calls it,
// so a failed call never ends up as a row of figures.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "transport_bench: %s\n", message.c_str());
  std::exit(1);
}

// The rate comes from the wall time of a run and the percentiles from single calls. With several
// callers the calls overlap, so the rate can be far above 1,000,000 / p50_us: 16 callers at about
// 100 us each make about 160,000 calls per second.
struct Figures {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Sorts the caller's vector in place. The check for an empty one must come first, because size() -
// 1 would wrap around and the index would point outside the vector.
Figures Summarise(std::vector<double>& latencies_us, double seconds) {
  if (latencies_us.empty()) Die("no call completed");
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double fraction) {
    // Rounds down to a measured sample and does not interpolate: of 1,000 latencies, p50 is index
    // 499 (from 499.5) and p99 is index 989 (from 989.01).
    size_t index = static_cast<size_t>(fraction * static_cast<double>(latencies_us.size() - 1));
    return latencies_us[index];
  };
  return {static_cast<double>(latencies_us.size()) / seconds, at(0.50), at(0.99)};
}

// A floating-point duration keeps fractions of a microsecond, which matter for the short round
// trips measured here.
double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `callers` threads share one EngineClient and call until the time is up.
Figures RunClient(const std::string& path, int callers, double seconds,
                  const std::vector<uint8_t>& payload) {
  // One client serves the warm-up and all callers, so the threads compete for the same client as
  // they would in a program that shares it. It outlives them because they are joined before this
  // function returns.
  auto client = EngineClient::Connect(path);
  if (!client) Die(client.error().message);
  // A short warm-up so that thread and buffer start-up costs stay out of the figures.
  for (int i = 0; i < 200; ++i) (void)(*client)->Call("method", payload);

  // Each thread collects its latencies in a vector of its own and takes this lock once, after its
  // last call, so the callers never wait for each other over bookkeeping while the clock runs.
  std::mutex merged_mutex;
  std::vector<double> merged;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      std::vector<double> latencies;
      // Room for 65,536 samples is set aside before the loop, so that growing the vector rarely
      // disturbs a measured stretch.
      latencies.reserve(1 << 16);
      // The deadline is tested only before a call. A call that starts just in time runs to its end
      // and is counted, so a run lasts slightly longer than `seconds`.
      while (Clock::now() < deadline) {
        Clock::time_point call_start = Clock::now();
        auto reply = (*client)->Call("method", payload);
        if (!reply) Die(reply.error().message);
        latencies.push_back(MicrosSince(call_start));
      }
      std::lock_guard lock(merged_mutex);
      merged.insert(merged.end(), latencies.begin(), latencies.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Taken after the join, so the rate is divided by the time the calls really took, including
  // those that ran past the deadline, and not by the time asked for.
  double elapsed = MicrosSince(start) / 1e6;
  return Summarise(merged, elapsed);
}

// One thread writing a frame and reading its reply in a plain loop, no client machinery.
Figures RunRawLoop(const std::string& path, double seconds, const std::vector<uint8_t>& payload) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and at most its size less one byte is copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Die(fmt::format("connect {}: {}", path, std::strerror(errno)));
  }
  platform::FrameReader reader(fd);
  std::vector<double> latencies;
  latencies.reserve(1 << 18);
  Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // One request is under way at a time, and each carries a new id, which lets the check below tell
  // its own reply from any other.
  for (uint32_t id = 1; Clock::now() < deadline; ++id) {
    Clock::time_point call_start = Clock::now();
    // Encoding is inside the measured stretch on purpose: the raw loop leaves out the client's
    // machinery, but not the work of building a frame.
    std::vector<uint8_t> bytes = platform::EncodeFrame(
        {.kind = FrameKind::kMessage, .id = id, .channel = "method", .payload = payload});
    if (!platform::WriteAllToSocket(fd, bytes)) Die("raw write failed");
    auto reply = reader.Next();
    // Three cases end the run here: the read failed, it gave no frame, or the frame answers
    // another id.
    if (!reply || !reply->has_value() || (*reply)->id != id) Die("raw read failed");
    latencies.push_back(MicrosSince(call_start));
  }
  double elapsed = MicrosSince(start) / 1e6;
  close(fd);
  return Summarise(latencies, elapsed);
}

// What starting and joining one thread costs here: what each call would pay without reuse.
double ThreadStartMicros() {
  // The threads are started and joined strictly one after the other, so the mean over 5,000 holds
  // the full cost of one start and one join, with no overlap.
  constexpr int kThreads = 5000;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kThreads; ++i) std::thread([] {}).join();
  return MicrosSince(start) / kThreads;
}

// The column widths must match those of the heading line in main, which is printed separately.
void PrintRow(std::string_view server, std::string_view client, int callers,
              const Figures& figures) {
  fmt::print("{:<22} {:<14} {:>7} {:>12.0f} {:>10.1f} {:>10.1f}\n", server, client, callers,
             figures.calls_per_second, figures.p50_us, figures.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is no number, so the check below also turns away an argument such
  // as "abc".
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) Die("seconds per row must be positive");

  std::string pattern =
      (std::filesystem::temp_directory_path() / "transport_bench_XXXXXX").string();
  // mkdtemp replaces the six X in `pattern` itself, so the string must be writable and the
  // folder's path may be taken from it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) Die("cannot create a temporary folder");
  std::filesystem::path dir = pattern;
  std::string engine_path = (dir / "engine.sock").string();
  std::string echo_path = (dir / "echo.sock").string();

  // Sends the payload back under the same id, as the echo loop does, so the first EngineServer
  // rows differ from the echo rows in the server alone.
  auto echo_handler = [](platform::Connection& connection, Frame message) {
    (void)connection.Reply(message.id, message.payload);
    return platform::Disposition::kKeepConnection;
  };
  // The reply a real "dataLocal" call would get: decode the call, encode a text envelope.
  auto codec_handler = [](platform::Connection& connection, Frame message) {
    // A payload that does not decode closes the connection, which the client sees as a failed
    // call; the payload built below therefore has to be a valid method call.
    auto call = platform::DecodeMethodCall(message.payload);
    if (!call) return platform::Disposition::kCloseConnection;
    (void)connection.Reply(message.id,
                           platform::EncodeSuccessEnvelope(platform::Value("/home/reader/data")));
    return platform::Disposition::kKeepConnection;
  };

  // Every row sends these same bytes, so the rows differ only in server, client and number of
  // callers.
  std::vector<uint8_t> payload =
      platform::EncodeMethodCall({.method = "dataLocal", .arguments = platform::Value()});

  fmt::print("transport round trips, {}-byte payload, {:.1f} s per row\n", payload.size(), seconds);
  fmt::print("{:<22} {:<14} {:>7} {:>12} {:>10} {:>10}\n", "server", "client", "callers", "calls/s",
             "p50 us", "p99 us");

  // Declared outside both blocks because the ratios at the end set rows of the echo loop against
  // rows of EngineServer.
  Figures echo_raw, echo_one, echo_many, engine_one, engine_many, codec_one, codec_many;
  {
    // The echo server's handle ends with this block, before the EngineServer rows are measured.
    auto echo = bench::EchoServer::Start(echo_path);
    if (!echo) Die(echo.error().message);
    echo_raw = RunRawLoop(echo_path, seconds, payload);
    PrintRow("echo loop", "raw loop", 1, echo_raw);
    echo_one = RunClient(echo_path, 1, seconds, payload);
    PrintRow("echo loop", "EngineClient", 1, echo_one);
    echo_many = RunClient(echo_path, 16, seconds, payload);
    PrintRow("echo loop", "EngineClient", 16, echo_many);
  }
  // The handlers are wrapped in MessageHandler so that both tuples have one type, which a braced
  // list in a range-for needs. The pointers let the loop store its rows in the variables that the
  // ratios read later.
  for (auto [name, handler, one, many] :
       {std::tuple{"EngineServer echo", platform::MessageHandler(echo_handler), &engine_one,
                   &engine_many},
        std::tuple{"EngineServer + codec", platform::MessageHandler(codec_handler), &codec_one,
                   &codec_many}}) {
    // Both rounds use the same socket path. The server is local to the loop body, so the first one
    // is destroyed before the second one starts on that path.
    auto server = EngineServer::Start(
        {.socket_path = engine_path, .on_message = handler, .on_closed = {}, .allowed_uid = {}});
    if (!server) Die(server.error().message);
    *one = RunClient(engine_path, 1, seconds, payload);
    PrintRow(name, "EngineClient", 1, *one);
    *many = RunClient(engine_path, 16, seconds, payload);
    PrintRow(name, "EngineClient", 16, *many);
    // Read while the server is still up and after both rows, so the count of started threads
    // covers the warm-ups and the runs with 1 and with 16 callers together.
    platform::ServerThreadCounts threads = (*server)->ThreadCounts();
    fmt::print("{:<22} threads started {}, alive {}\n", "", threads.started, threads.alive);
  }

  fmt::print("\nEngineServer echo / echo loop, both through EngineClient (calls/s ratio):\n");
  // Both sides go through EngineClient, so its cost is in both rates and the ratio shows the
  // server's part. 45,000 against 50,000 calls per second prints 0.90.
  fmt::print("  1 caller:   {:.2f}\n", engine_one.calls_per_second / echo_one.calls_per_second);
  fmt::print("  16 callers: {:.2f}\n", engine_many.calls_per_second / echo_many.calls_per_second);
  fmt::print("EngineServer + codec / echo loop:\n");
  fmt::print("  1 caller:   {:.2f}\n", codec_one.calls_per_second / echo_one.calls_per_second);
  fmt::print("  16 callers: {:.2f}\n", codec_many.calls_per_second / echo_many.calls_per_second);
  // Here the server is the same and the client differs, so this ratio shows what EngineClient
  // costs over the plain loop.
  fmt::print("EngineClient / raw loop, against the echo loop, 1 caller: {:.2f}\n",
             echo_one.calls_per_second / echo_raw.calls_per_second);

  fmt::print(
      "Starting and joining one thread alone takes {:.1f} us here; EngineServer pays it only "
      "when no idle thread waits.\n",
      ThreadStartMicros());

  std::filesystem::remove_all(dir);
  return 0;
}
