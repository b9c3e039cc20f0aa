// The program's command line: it runs with no argument, or answers --help and --version.
#pragma once

#include <string>
#include <vector>

namespace cmd {

enum class Invocation { kRun, kHelp, kVersion, kUsageError };

// What `arguments` (those after the program's name) ask for: nothing is kRun, exactly "--help"
// or "-h" kHelp, exactly "--version" kVersion, anything else kUsageError.
Invocation ParseInvocation(const std::vector<std::string>& arguments);

// What --help prints: what the program does, the data folder it uses (`data_folder`), the
// interface and the socket it serves, and the setting keys that change them.
std::string HelpText(const std::string& data_folder);

// What --version prints: "tovaki <version>".
std::string VersionText();

// The line a usage error prints, naming the first argument, then how to ask for help.
std::string UsageErrorText(const std::vector<std::string>& arguments);

}  // namespace cmd
