// The program's entry: start-up, the interface, then the embedder until the window closes.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/browser.h"
#include "cmd/init.h"
#include "cmd/options.h"
#include "cmd/usage.h"
#include "platform/base/background.h"
#include "platform/host/embedder.h"
#include "platform/host/window.h"
#include "tovaki/config/config.h"
#include "tovaki/interface/interface.h"
#include "tovaki/utils/file.h"

namespace {

[[noreturn]] void Exit(int status) {
  // Nothing is torn down: threads may still run, the databases stay open until the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Asking for help or the version, or misusing the command line, creates and touches nothing.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  switch (cmd::ParseInvocation(arguments)) {
    case cmd::Invocation::kHelp: {
      auto folder = cmd::DataFolderFor(argv[0]);
      Print(stdout, cmd::HelpText(folder ? *folder : "(unknown: " + folder.error().message + ")"));
      return 0;
    }
    case cmd::Invocation::kVersion:
      Print(stdout, cmd::VersionText());
      return 0;
    case cmd::Invocation::kUsageError:
      Print(stderr, cmd::UsageErrorText(arguments));
      return 2;
    case cmd::Invocation::kRun:
      break;
  }
  platform::BlockStopSignals();
  platform::RunOrDie([&] {
    auto folder = cmd::DataFolderFor(argv[0]);
    if (!folder) platform::Fatal(folder.error().message);
    const std::string data_folder = *folder;
    tovaki::utils::Mkdir(data_folder);
    // The program's one context. It is never destroyed: calls may still run when the window has
    // closed, and the process ends with _exit.
    tovaki::App& app = *tovaki::config::InitApplication(data_folder).release();
    auto address = tovaki::interface::StartFromSettings(app);
    if (address && platform::DisplayAvailable() && tovaki::interface::OpensBrowser(app)) {
      cmd::OpenInBrowser(*address);
    }
    auto run = platform::RunEmbedder(cmd::BuildOptions(app));
    if (!run) {
      std::fprintf(stdout, "%s\n", run.error().message.c_str());
      Exit(1);
    }
  });
  Exit(0);
}
