// tovaki-sample: the reader with a sample catalogue to try it on. It starts a stand-in of the comic
// service on 127.0.0.1 (a generated catalogue whose pictures are drawn on the spot) and a host
// built with the tests' service values whose data folder is "data-sample" beside this program,
// routed to the stand-in, and serves until interrupted or the window closes.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/init.h"
#include "cmd/options.h"
#include "platform/base/background.h"
#include "platform/host/embedder.h"
#include "qiro/settings.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/sample_catalogue.h"
#include "tovaki/config/config.h"
#include "tovaki/tovaki.h"
#include "tovaki/utils/file.h"

namespace {

constexpr char kUsage[] =
    "usage: tovaki-sample [--picture-delay-ms N]\n"
    "\n"
    "Runs the reader against a sample catalogue: a stand-in of the comic service on 127.0.0.1\n"
    "with 48 generated comics, and a host whose data folder is data-sample/ beside this program.\n"
    "Sign in with any name and password. Stop it with Ctrl+C.\n"
    "\n"
    "  --picture-delay-ms N  the stand-in waits N milliseconds before each picture, as a slow\n"
    "                        service would\n";

[[noreturn]] void Exit(int status) {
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
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--picture-delay-ms" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), delay_ms);
      if (error == std::errc() && end == value.data() + value.size() && delay_ms >= 0) continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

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
    std::fflush(stderr);
    auto run = platform::RunEmbedder(cmd::BuildOptions(app));
    if (!run) {
      std::fprintf(stderr, "%s\n", run.error().message.c_str());
      Exit(1);
    }
  });
  Exit(0);
}
