// tovaki-call: calls one method of a running tovaki through its engine socket, lists the methods
// it answers, or prints its events. `tovaki-call --help` tells how.
//
// While a call runs and standard error is a terminal, "EXPORT" and "DOWNLOAD" events are shown
// as a one-line progress display. Listening takes the event stream over from whoever listened
// before (the interface, for one), as the event channel keeps one listener.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/init.h"
#include "platform/data/json.h"
#include "platform/data/json_indent.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"
#include "tovaki/common.h"

namespace {

// Turns the command line into an Invocation, connects to the host's socket and carries out one
// task. A listing is an ordinary call of "methodNames" whose JSON answer is split into lines;
// listening leaves the printing to the event handler while the main thread waits for a signal. The
// order in Run matters: stop signals are blocked before the connection exists, and the progress
// display subscribes before the call and cancels after it. Results go to standard output, errors
// and progress to standard error, and the exit status is 0, 1 for a failed run or 2 for a usage
// error.
constexpr char kUsage[] =
    "usage: tovaki-call [OPTIONS] [--] METHOD [PARAMS]\n"
    "       tovaki-call [OPTIONS] --list\n"
    "       tovaki-call [OPTIONS] --listen\n";

// Kept apart from kUsage because a usage error prints only the short text, while --help prints
// both.
constexpr char kHelp[] =
    "\n"
    "Calls METHOD of the running tovaki with the text PARAMS (empty when left out) and prints its\n"
    "result, with a final newline only when standard output is a terminal; on failure prints the\n"
    "error and exits 1. Usage errors exit 2.\n"
    "\n"
    "  -h, --help         show this text and exit\n"
    "  --socket PATH      the host's socket (default: data/engine.sock beside this program)\n"
    "  --list             print the names of the methods the host answers, one a line, sorted\n"
    "  --listen           print every event of the host, one a line, until interrupted\n"
    "  --pretty           indent a JSON result; with --listen, show each event's content indented\n"
    "  --timeout SECONDS  give up on a call without a reply after SECONDS (default: wait)\n"
    "  --                 end of the options, so that METHOD may begin with \"-\"\n"
    "\n"
    "examples:\n"
    "  tovaki-call loadProperty '{\"name\":\"proxy\",\"defaultValue\":\"\"}'\n"
    "  tovaki-call --pretty --timeout 10 viewLogPage '{\"offset\":0,\"limit\":5}'\n";

// The longest --timeout taken, so that the deadline stays far inside the clock's range.
constexpr double kMaxTimeoutSeconds = 1e9;

enum class Task { kCall, kList, kListen };
enum class Layout { kAsSent, kIndented };

struct Invocation {
  Task task = Task::kCall;
  Layout layout = Layout::kAsSent;
  // Empty means the default socket, which Run works out from the program's own folder.
  std::string socket_path;
  // Without a value the call waits for as long as the connection lets it.
  std::optional<double> timeout_seconds;
  std::string method;
  std::string params;
};

// What the command line asks for: a run, the help text, or a usage error with its message.
struct Parsed {
  // Set only for a valid command line. With help or a usage error it stays empty, so main has to
  // test help before it takes a missing invocation for an error.
  std::optional<Invocation> invocation;
  bool help = false;
  std::string usage_error;
};

Parsed UsageError(std::string message) { return Parsed{std::nullopt, false, std::move(message)}; }

// Takes a plain number that fills the whole text: "0.5" and "1e9" pass, while "10s" stops before
// the "s" and fails, as do "", "0", "-1" and "inf".
std::optional<double> ParseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written so that NaN fails too.
  if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) return std::nullopt;
  return seconds;
}

// Options come before METHOD; what follows METHOD is its parameter, whatever it looks like.
Parsed ParseArguments(const std::vector<std::string_view>& arguments) {
  Invocation invocation;
  bool list = false;
  bool listen = false;
  size_t next = 0;
  while (next < arguments.size()) {
    std::string_view argument = arguments[next];
    if (argument == "--") {
      ++next;
      break;
    }
    // The first argument without a dash is METHOD and stays unconsumed. The test for empty comes
    // first because argument[0] needs a character; an empty argument is thus taken as METHOD.
    if (argument.empty() || argument[0] != '-') break;
    ++next;
    // Returns at once, so later arguments are not looked at: "--help --bogus" shows the help, but
    // "--bogus --help" is a usage error.
    if (argument == "-h" || argument == "--help") return Parsed{std::nullopt, true, {}};
    if (argument == "--list") {
      list = true;
      continue;
    }
    if (argument == "--listen") {
      listen = true;
      continue;
    }
    if (argument == "--pretty") {
      invocation.layout = Layout::kIndented;
      continue;
    }
    // The options that take a value, as "--name VALUE" or "--name=VALUE".
    std::string_view name = argument.substr(0, argument.find('='));
    // Without "=" find gives npos and the name is the whole argument. The flags above were
    // compared in full, so "--list=1" ends here as an unknown option.
    if (name != "--socket" && name != "--timeout") {
      return UsageError(fmt::format("unknown option {}", argument));
    }
    std::string_view value;
    // The name is shorter only when an "=" was found. "--timeout=5" has a name of 9 characters, so
    // the value starts at 10 and is "5"; a further "=" stays in the value.
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (next < arguments.size()) {
      // The next argument is taken whatever it looks like, so "--socket --list" makes "--list" the
      // path.
      value = arguments[next++];
    } else {
      return UsageError(fmt::format("{} needs a value", name));
    }
    if (name == "--socket") {
      if (value.empty()) return UsageError("--socket needs a path");
      invocation.socket_path = value;
    } else {
      invocation.timeout_seconds = ParseSeconds(value);
      if (!invocation.timeout_seconds) {
        return UsageError(
            fmt::format("--timeout takes a number of seconds above 0 and at most {}, not \"{}\"",
                        kMaxTimeoutSeconds, value));
      }
    }
  }
  // What is left after the options: METHOD and at most one PARAMS for a call, nothing for the
  // other two tasks.
  const size_t rest = arguments.size() - next;
  if (list && listen) return UsageError("--list and --listen exclude each other");
  if (list || listen) {
    if (rest > 0) {
      return UsageError(fmt::format("{} takes no METHOD, got \"{}\"", list ? "--list" : "--listen",
                                    arguments[next]));
    }
    if (listen && invocation.timeout_seconds) {
      return UsageError("--timeout is for a call, --listen runs until interrupted");
    }
    invocation.task = list ? Task::kList : Task::kListen;
    return Parsed{std::move(invocation), false, {}};
  }
  if (rest == 0) return UsageError("METHOD is missing");
  if (rest > 2) {
    // Names the first argument too many: for "m a b" that is "b".
    return UsageError(fmt::format("one PARAMS text at most, got also \"{}\"", arguments[next + 2]));
  }
  invocation.method = arguments[next];
  if (rest == 2) invocation.params = arguments[next + 1];
  return Parsed{std::move(invocation), false, {}};
}

// The content of a "DOWNLOAD" event. Fields ties the JSON keys to the members, so a renamed key
// has to be changed there.
struct DownloadProgress {
  std::string title;
  int64_t selected_picture_count = 0;
  int64_t download_picture_count = 0;
  static constexpr auto Fields() {
    return std::tuple{
        platform::Field{"title", "", &DownloadProgress::title},
        platform::Field{"selectedPictureCount", "", &DownloadProgress::selected_picture_count},
        platform::Field{"downloadPictureCount", "", &DownloadProgress::download_picture_count}};
  }
};

// Unwraps the text an event frame carries. A frame that does not decode, is no success or holds no
// string gives an empty text, which callers cannot tell from an empty event.
std::string EventText(const platform::Frame& frame) {
  auto envelope = platform::DecodeEnvelope(frame.payload);
  if (!envelope || envelope->status != platform::EnvelopeStatus::kSuccess) return {};
  const auto* text = envelope->result.GetIf<std::string>();
  return text != nullptr ? *text : std::string();
}

// The event's kind on a line of its own, then its content two spaces in (laid out when it is
// JSON); an event that is not an event object as it came.
std::string EventBlock(const std::string& event_text) {
  tovaki::EventMessage event;
  if (!platform::FromJson(event_text, event, platform::JsonMode::kInterface))
    return event_text + "\n";
  std::string block = event.function + "\n";
  if (event.content.empty()) return block;
  // Content that is not JSON is kept as it came, and still gets the two spaces on each line.
  std::string content = platform::IndentedJson(event.content).value_or(event.content);
  size_t start = 0;
  // The <= keeps an empty last piece: "a\nb" gives two lines, and "a\n" gives "a" and a line of
  // two spaces. It also ends the loop, as start becomes size + 1 after the last piece.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    block += "  ";
    block.append(content, start, end - start);
    block += "\n";
    start = end + 1;
  }
  return block;
}

void ShowProgress(const std::string& event_text) {
  tovaki::EventMessage event;
  if (!platform::FromJson(event_text, event, platform::JsonMode::kInterface)) return;
  std::string line;
  if (event.function == "EXPORT") {
    line = "EXPORT " + event.content;
  } else if (event.function == "DOWNLOAD") {
    DownloadProgress progress;
    (void)platform::FromJson(event.content, progress, platform::JsonMode::kInterface);
    line = "DOWNLOAD " + progress.title + " " + std::to_string(progress.download_picture_count) +
           "/" + std::to_string(progress.selected_picture_count);
  } else {
    return;
  }
  // A line that wraps could not be erased whole, since the carriage return goes back only to the
  // start of its last row.
  if (line.size() > 100) line.resize(100);
  // Returns to the start of the line and erases it before writing, so a shorter text leaves no
  // rest of a longer one. No newline follows, so that the next event overwrites this one.
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

// Writes by length, so a zero byte does not cut the text, and flushes so that events reach a pipe
// as they come.
void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Asks the host to send its events over this connection; they then arrive at the handler given to
// Connect. A failed call, a reply that does not decode and a refusal all come back as errors, and
// the caller decides whether that matters.
platform::Result<void> Listen(platform::EngineClient& client) {
  auto reply =
      TRY(client.Call("flatEvent", platform::EncodeMethodCall({"listen", platform::Value()})));
  auto envelope = TRY(platform::DecodeEnvelope(reply));
  if (envelope.status != platform::EnvelopeStatus::kSuccess)
    return platform::Fail(platform::ErrorKind::kService, "listen refused");
  return {};
}

// Calls `method` through "flatInvoke" and returns its result text. Without a reply within
// `timeout_seconds` the connection is closed and the call fails naming the method and the time.
platform::Result<std::string> Invoke(platform::EngineClient& client, const std::string& method,
                                     const std::string& params,
                                     std::optional<double> timeout_seconds) {
  platform::ValueMap arguments{{platform::Value("method"), platform::Value(method)},
                               {platform::Value("params"), platform::Value(params)}};
  const std::vector<uint8_t> payload =
      platform::EncodeMethodCall({"flatInvoke", platform::Value(std::move(arguments))});
  platform::Result<std::vector<uint8_t>> reply;
  if (timeout_seconds) {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    // The call blocks without a limit of its own, so it runs on a second thread while this one
    // watches the time.
    std::thread caller([&] {
      // Made without the lock, which the waiting side needs to start its timed wait.
      auto outcome = client.Call("method", payload);
      std::lock_guard lock(mutex);
      reply = std::move(outcome);
      done = true;
      answered.notify_one();
    });
    bool in_time;
    {
      std::unique_lock lock(mutex);
      // The predicate covers a reply that came before the wait began, and wakeups without a reply.
      in_time = answered.wait_for(lock, std::chrono::duration<double>(*timeout_seconds),
                                  [&] { return done; });
    }
    // Has to come before the join, which would otherwise last as long as the unanswered call.
    if (!in_time) client.Close();  // ends the waiting call
    // The thread uses locals of this function by reference, so it must end before they go. After
    // the join, reply can be read without the lock.
    caller.join();
    // Decided by the wait alone: a reply that slips in between the end of the wait and the close
    // is dropped, and the call still counts as timed out.
    if (!in_time) {
      return platform::Failf(platform::ErrorKind::kNetwork, "no reply from {} within {} seconds",
                             method, *timeout_seconds);
    }
  } else {
    reply = client.Call("method", payload);
  }
  if (!reply) return std::unexpected(reply.error());
  auto envelope = TRY(platform::DecodeEnvelope(*reply));
  switch (envelope.status) {
    case platform::EnvelopeStatus::kSuccess: {
      const auto* text = envelope.result.GetIf<std::string>();
      // A success whose result is not a string counts as an empty text, not as an error.
      return text != nullptr ? *text : std::string();
    }
    case platform::EnvelopeStatus::kError:
      // The error code stands in when the host sent no message.
      return platform::Fail(platform::ErrorKind::kService,
                            envelope.error_message.value_or(envelope.error_code));
    case platform::EnvelopeStatus::kNotImplemented:
      return platform::Fail(platform::ErrorKind::kService, "not implemented");
  }
  return platform::Fail(platform::ErrorKind::kService, "unknown reply");
}

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts from now on, so
// that they reach only the sigwait of ListenUntilInterrupted.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait needs its signals blocked; otherwise their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Subscribes, then sleeps until a stop signal while the connection's handler prints the events.
// Being interrupted is the normal end, so it returns 0; only a failed subscription returns 1.
int ListenUntilInterrupted(platform::EngineClient& client, const sigset_t& stop_signals) {
  if (auto listening = Listen(client); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().message.c_str());
    return 1;
  }
  int received = 0;
  // A signal that came during the subscription is still pending, so this returns at once.
  sigwait(&stop_signals, &received);
  return 0;
}

int Run(const Invocation& invocation) {
  std::string socket_path = invocation.socket_path;
  if (socket_path.empty()) {
    auto folder = cmd::ExecutableFolder();
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().message.c_str());
      return 1;
    }
    socket_path = *folder + "/data/engine.sock";
  }

  // Progress needs a terminal, as it redraws one line with escape codes. Listening prints the
  // events itself and goes without it.
  const bool show_progress = invocation.task != Task::kListen && isatty(STDERR_FILENO);
  bool shown = false;
  platform::EventHandler on_event;
  if (invocation.task == Task::kListen) {
    // Keeps its own copy of the layout, so the handler does not depend on the invocation.
    on_event = [layout = invocation.layout](platform::Frame frame) {
      std::string text = EventText(frame);
      WriteOut(layout == Layout::kIndented ? EventBlock(text) : text + "\n");
    };
  } else if (show_progress) {
    on_event = [&shown](platform::Frame frame) {
      ShowProgress(EventText(frame));
      shown = true;
    };
  }
  // Before the connection starts its reader thread, which keeps the mask it started with.
  const sigset_t stop_signals = invocation.task == Task::kListen ? BlockStopSignals() : sigset_t{};
  auto client = platform::EngineClient::Connect(socket_path, on_event);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  if (invocation.task == Task::kListen) return ListenUntilInterrupted(**client, stop_signals);

  // The result is ignored on purpose: without events only the progress display is lost, and the
  // call goes on.
  if (show_progress) (void)Listen(**client);
  // ParseArguments lets no PARAMS through with --list, so "methodNames" is called with an empty
  // text.
  const std::string method = invocation.task == Task::kList ? "methodNames" : invocation.method;
  auto result = Invoke(**client, method, invocation.params, invocation.timeout_seconds);
  // Done before the result is looked at, so that it happens after a failed call too. A connection
  // already closed by the timeout only makes this call fail, which is ignored.
  if (show_progress) {
    (void)(*client)->Call("flatEvent", platform::EncodeMethodCall({"cancel", platform::Value()}));
    // Clears the last progress line, so that the result or error starts on an empty one.
    if (shown) std::fprintf(stderr, "\r\033[K");
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  if (invocation.task == Task::kList) {
    auto names =
        platform::ParseJson<std::vector<std::string>>(*result, platform::JsonMode::kInterface);
    if (!names) {
      std::fprintf(stderr, "methodNames answered no list of names: %s\n",
                   names.error().message.c_str());
      return 1;
    }
    std::string lines;
    for (const auto& name : *names) lines += name + "\n";
    WriteOut(lines);
    return 0;
  }
  std::string text = std::move(*result);
  if (invocation.layout == Layout::kIndented) {
    // A result that is not JSON is printed unchanged, without an error.
    if (auto indented = platform::IndentedJson(text)) text = std::move(*indented);
  }
  if (isatty(STDOUT_FILENO)) text += "\n";
  WriteOut(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name. The views point into argv, which lasts as long as the process.
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  Parsed parsed = ParseArguments(arguments);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!parsed.invocation) {
    std::fprintf(stderr, "tovaki-call: %s\n%sTry \"tovaki-call --help\".\n",
                 parsed.usage_error.c_str(), kUsage);
    return 2;
  }
  return Run(*parsed.invocation);
}
