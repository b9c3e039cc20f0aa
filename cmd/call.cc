// tovaki-call: calls one method of a running tovaki through its engine socket.
//
//   tovaki-call [--socket PATH] METHOD [PARAMS]   prints the result text, or the error and exits 1
//   tovaki-call [--socket PATH] --listen          prints each event text on its own line
//
// While a call runs and standard error is a terminal, "EXPORT" and "DOWNLOAD" events are shown
// as a one-line progress display. Listening takes the event stream over from whoever listened
// before (the interface, for one), as the event channel keeps one listener.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/init.h"
#include "platform/data/json.h"
#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"
#include "tovaki/common.h"

namespace {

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

std::string EventText(const platform::Frame& frame) {
  auto envelope = platform::DecodeEnvelope(frame.payload);
  if (!envelope || envelope->status != platform::EnvelopeStatus::kSuccess) return {};
  const auto* text = envelope->result.GetIf<std::string>();
  return text != nullptr ? *text : std::string();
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
  if (line.size() > 100) line.resize(100);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tovaki-call [--socket PATH] METHOD [PARAMS]\n       tovaki-call [--socket "
               "PATH] --listen\n");
  return 2;
}

platform::Result<void> Listen(platform::EngineClient& client) {
  auto reply =
      TRY(client.Call("flatEvent", platform::EncodeMethodCall({"listen", platform::Value()})));
  auto envelope = TRY(platform::DecodeEnvelope(reply));
  if (envelope.status != platform::EnvelopeStatus::kSuccess)
    return platform::Fail(platform::ErrorKind::kService, "listen refused");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int next = 1;
  if (next + 1 < argc && std::strcmp(argv[next], "--socket") == 0) {
    socket_path = argv[next + 1];
    next += 2;
  }
  if (next >= argc) return Usage();
  if (socket_path.empty()) {
    auto folder = cmd::ExecutableFolder();
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().message.c_str());
      return 1;
    }
    socket_path = *folder + "/data/engine.sock";
  }

  const bool listen_only = std::strcmp(argv[next], "--listen") == 0;
  const bool show_progress = !listen_only && isatty(STDERR_FILENO);
  bool shown = false;
  platform::EventHandler on_event;
  if (listen_only) {
    on_event = [](platform::Frame frame) {
      std::string text = EventText(frame);
      std::fprintf(stdout, "%s\n", text.c_str());
      std::fflush(stdout);
    };
  } else if (show_progress) {
    on_event = [&shown](platform::Frame frame) {
      ShowProgress(EventText(frame));
      shown = true;
    };
  }
  auto client = platform::EngineClient::Connect(socket_path, on_event);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }

  if (listen_only) {
    if (auto listening = Listen(**client); !listening) {
      std::fprintf(stderr, "%s\n", listening.error().message.c_str());
      return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
  }

  if (show_progress) (void)Listen(**client);
  platform::ValueMap arguments{
      {platform::Value("method"), platform::Value(argv[next])},
      {platform::Value("params"), platform::Value(next + 1 < argc ? argv[next + 1] : "")}};
  auto reply = (*client)->Call(
      "method", platform::EncodeMethodCall({"flatInvoke", platform::Value(arguments)}));
  if (show_progress) {
    (void)(*client)->Call("flatEvent", platform::EncodeMethodCall({"cancel", platform::Value()}));
    if (shown) std::fprintf(stderr, "\r\033[K");
  }
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().message.c_str());
    return 1;
  }
  auto envelope = platform::DecodeEnvelope(*reply);
  if (!envelope) {
    std::fprintf(stderr, "%s\n", envelope.error().message.c_str());
    return 1;
  }
  switch (envelope->status) {
    case platform::EnvelopeStatus::kSuccess: {
      const auto* text = envelope->result.GetIf<std::string>();
      std::string result = text != nullptr ? *text : std::string();
      std::fwrite(result.data(), 1, result.size(), stdout);
      if (isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
      return 0;
    }
    case platform::EnvelopeStatus::kError:
      std::fprintf(stderr, "%s\n", envelope->error_message.value_or(envelope->error_code).c_str());
      return 1;
    case platform::EnvelopeStatus::kNotImplemented:
      std::fprintf(stderr, "not implemented\n");
      return 1;
  }
  return 1;
}
