/*
 * Sorts the command line into one of four invocations and builds the texts for the three that end
 * without starting the program; printing and exit codes are left to main.
 */
#include "cmd/usage.h"

#include <fmt/format.h>

#include "cmd/build_config.h"
#include "tovaki/interface/interface.h"

namespace cmd {

// The options count only when they stand alone: "--help" followed by "--version" makes two
// arguments and falls through to kUsageError.
Invocation ParseInvocation(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Invocation::kRun;
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    return Invocation::kHelp;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") return Invocation::kVersion;
  return Invocation::kUsageError;
}

// `data_folder` is inserted as it stands, so main can pass a note in brackets when the folder
// cannot be found.
std::string HelpText(const std::string& data_folder) {
  // Doubled braces print as single ones in the saveProperty example; single braces mark the named
  // values, and {data} is used twice.
  return fmt::format(
      "tovaki: a comic reader. It keeps the library, downloads, history and settings in its data\n"
      "folder and serves the reader to the browser of this machine.\n"
      "\n"
      "Usage: tovaki [--help | --version]\n"
      "\n"
      "  data folder  {data}\n"
      "               (the folder \"data\" beside the program, made at the first start)\n"
      "  interface    http://127.0.0.1:<port>/#<secret of the run>, port {port} by default;\n"
      "               printed at start-up and answered by `tovaki-call interfaceAddress`\n"
      "  socket       {data}/engine.sock, for tovaki-call\n"
      "\n"
      "Settings (tovaki-call saveProperty '{{\"name\":\"<key>\",\"value\":\"<value>\"}}', read at "
      "the\n"
      "next start):\n"
      "  {port_key}  the interface's port on 127.0.0.1; 0 turns the interface off\n"
      "  {open_key}  \"false\" keeps start-up from opening the interface in the browser\n",
      fmt::arg("data", data_folder), fmt::arg("port", tovaki::interface::kDefaultPort),
      fmt::arg("port_key", tovaki::interface::kPortKey),
      fmt::arg("open_key", tovaki::interface::kOpenKey));
}

std::string VersionText() { return fmt::format("tovaki {}\n", TOVAKI_VERSION); }

std::string UsageErrorText(const std::vector<std::string>& arguments) {
  // ParseInvocation does not report an empty list as an error, but front() on one would be
  // undefined, hence the check.
  std::string first = arguments.empty() ? "" : arguments.front();
  return fmt::format("tovaki: unexpected argument {}\nUsage: tovaki [--help | --version]\n", first);
}

}  // namespace cmd
