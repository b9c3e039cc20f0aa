// tovaki-sample: the reader with a sample catalogue to try it on. It starts a stand-in of the comic
// service on 127.0.0.1 (a generated catalogue whose pictures are drawn on the spot) and a host
// built with the tests' service values whose data folder is "data-sample" beside this program,
// routed to the stand-in, and serves until interrupted or the window closes.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/browser.h"
#include "cmd/init.h"
#include "cmd/options.h"
#include "platform/base/background.h"
#include "platform/host/embedder.h"
#include "platform/host/window.h"
#include "qiro/settings.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/sample_catalogue.h"
#include "tovaki/config/config.h"
#include "tovaki/interface/interface.h"
#include "tovaki/tovaki.h"
#include "tovaki/utils/file.h"

namespace {

constexpr char kUsage[] =
    "usage: tovaki-sample [--interface-port PORT] [--picture-delay-ms N]\n"
    "\n"
    "Runs the reader against a sample catalogue: a stand-in of the comic service on 127.0.0.1\n"
    "with 48 generated comics, and a host whose data folder is data-sample/ beside this program.\n"
    "Open the interface address it prints and sign in with any name and password. Stop it with\n"
    "Ctrl+C.\n"
    "\n"
    "  --interface-port PORT  serve the interface on PORT (0: any free port) instead of the\n"
    "                         setting interface_port\n"
    "  --picture-delay-ms N   the stand-in waits N milliseconds before each picture, as a slow\n"
    "                         service would\n";

// A whole decimal number from 0 to `most`, or nothing.
std::optional<int> Number(std::string_view text, int most) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most) {
    return std::nullopt;
  }
  return value;
}

// A temporary folder of this run's own, made the process's TMPDIR so that whatever the stand-in
// and the host write there (the stand-in's certificate among it) is found again at the exit.
// Exits with the reason when no folder can be made. Call before any thread starts.
std::string MakeRunTemporaryFolder() {
  const char* outer = std::getenv("TMPDIR");
  std::string pattern = std::string(outer && outer[0] ? outer : "/tmp") + "/tovaki-sample.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "sample : cannot make a temporary folder %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

// Ends the process without running static destructors, which would stop servers that threads
// still use. The run's temporary folder goes first, as nothing else would remove it.
[[noreturn]] void Exit(int status, const std::string& temporary) {
  std::error_code ignored;
  std::filesystem::remove_all(temporary, ignored);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Draws each picture once; pages are asked for again by the reader and the downloads.
class PictureCache {
 public:
  explicit PictureCache(const tovaki::testing::SampleCatalogue& catalogue)
      : catalogue_(catalogue) {}

  std::optional<std::vector<uint8_t>> Get(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = drawn_.find(path); found != drawn_.end()) return found->second;
    }
    auto picture = tovaki::testing::DrawSamplePicture(catalogue_, path);
    if (!picture) return std::nullopt;
    std::lock_guard lock(mutex_);
    return drawn_.try_emplace(path, std::move(*picture)).first->second;
  }

 private:
  const tovaki::testing::SampleCatalogue& catalogue_;
  std::mutex mutex_;
  std::map<std::string, std::vector<uint8_t>> drawn_;
};

void Call(tovaki::App& app, std::string_view method, std::string_view params) {
  auto result = tovaki::FlatInvoke(app, method, params);
  if (!result) platform::Fatal(std::string(method) + ": " + result.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = 0;
  std::optional<int> port;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::optional<int> value;
    if (i + 1 < argc && argument == "--picture-delay-ms") {
      value = Number(argv[++i], 60'000);
      if (value) delay_ms = *value;
    } else if (i + 1 < argc && argument == "--interface-port") {
      value = Number(argv[++i], 65535);
      port = value;
    }
    if (value) continue;
    std::fputs(kUsage, stderr);
    return 2;
  }

  const std::string temporary = MakeRunTemporaryFolder();
  platform::BlockStopSignals();
  platform::RunOrDie([&] {
    // Every picture of the catalogue is asked of an image server of the service, which the
    // service client sends to the stand-in's front end like every other request of the service.
    const std::string file_server(qiro::settings::ImageServers()[0]);
    static const tovaki::testing::SampleCatalogue catalogue =
        tovaki::testing::MakeSampleCatalogue(file_server);
    static PictureCache pictures(catalogue);
    static tovaki::testing::ComicCatalogue service;
    service.SetCategories(catalogue.categories);
    for (const auto& comic : catalogue.comics) service.Put(comic);
    service.ServePictures([](const std::string& path) { return pictures.Get(path); },
                          std::chrono::milliseconds(delay_ms));

    auto bin = cmd::ExecutableFolder();
    if (!bin) platform::Fatal(bin.error().message);
    const std::string data_folder = *bin + "/data-sample";
    tovaki::utils::Mkdir(data_folder);
    tovaki::App& app = *tovaki::config::InitApplication(data_folder).release();

    // The stand-in's port changes with every start: the service and its image servers go to
    // alternative endpoint 2, which points at it.
    Call(app, "saveProperty",
         fmt::format(R"({{"name":"switchAddress2","value":"{}"}})", service.address()));
    app.transport().ReplaceAlternativeEndpoint(2, service.address());
    Call(app, "setSwitchAddress", "2");
    Call(app, "setImageSwitchAddress", "1");
    Call(app, "setUseApiClientLoadImage", "true");

    std::fprintf(stderr, "sample : the comic service stand-in is at https://%s/ (%zu comics)\n",
                 service.address().c_str(), catalogue.comics.size());
    std::fprintf(stderr, "sample : data folder %s\n", data_folder.c_str());
    std::fprintf(stderr, "sample : tovaki-call --socket %s/engine.sock METHOD reaches the host\n",
                 data_folder.c_str());
    std::optional<std::string> address;
    if (port) {
      auto started = app.interface().Start(*port);
      if (started) address = *started;
      std::fprintf(stderr, "interface : %s\n",
                   started ? started->c_str() : started.error().message.c_str());
    } else {
      address = tovaki::interface::StartFromSettings(app);
    }
    if (address && platform::DisplayAvailable() && tovaki::interface::OpensBrowser(app)) {
      cmd::OpenInBrowser(*address);
    }
    std::fflush(stderr);
    auto run = platform::RunEmbedder(cmd::BuildOptions(app));
    if (!run) {
      std::fprintf(stderr, "%s\n", run.error().message.c_str());
      Exit(1, temporary);
    }
  });
  Exit(0, temporary);
}
