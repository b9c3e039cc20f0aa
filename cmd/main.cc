// The program's entry: start-up, then the embedder until the window closes.
#include <unistd.h>

#include <cstdio>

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
    // The program's one context. It is never destroyed: calls may still run when the window has
    // closed, and the process ends with _exit.
    tovaki::App& app = *tovaki::config::InitApplication(data_folder).release();
    auto run = platform::RunEmbedder(cmd::BuildOptions(app));
    if (!run) {
      std::fprintf(stdout, "%s\n", run.error().message.c_str());
      Exit(1);
    }
  });
  Exit(0);
}
