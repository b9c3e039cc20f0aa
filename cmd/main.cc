// The program's entry: start-up, then the embedder until the window closes.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cmd/init.h"
#include "cmd/options.h"
#include "platform/base/background.h"
#include "platform/host/embedder.h"
#include "tovaki/config/config.h"
#include "tovaki/utils/file.h"

namespace {

[[noreturn]] void Exit(int status) {
  // Nothing is torn down: threads may still run, the databases stay open until the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int, char** argv) {
  platform::BlockStopSignals();
  platform::RunOrDie([&] {
    auto folder = cmd::DataFolderFor(argv[0]);
    if (!folder) platform::Fatal(folder.error().message);
    const std::string data_folder = *folder;
    tovaki::utils::Mkdir(data_folder);
    // The program's one context. It is never destroyed: the process ends with _exit.
    std::unique_ptr<tovaki::App> app = tovaki::config::InitApplication(data_folder);
    auto run = platform::RunEmbedder(cmd::BuildOptions(*app));
    // Calls may still be running on it.
    (void)app.release();
    if (!run) {
      std::fprintf(stdout, "%s\n", run.error().message.c_str());
      Exit(1);
    }
  });
  Exit(0);
}
