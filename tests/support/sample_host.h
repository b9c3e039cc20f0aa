// tovaki-sample run from a scratch copy of the program folder, so that its data-sample/ folder is
// its own, for the tests and benchmarks of the interface against the sample catalogue.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/archive_tools.h"

namespace tovaki::testing {

class SampleHost {
 public:
  // Starts tovaki-sample with the interface on a free port and `arguments` after that option, and
  // waits until it has printed the interface's address. Throws std::runtime_error with what it
  // printed when it ends first or prints no address within 30 seconds.
  explicit SampleHost(std::vector<std::string> arguments = {});
  // Stops it with SIGTERM (SIGKILL after 10 seconds) and removes the scratch folder.
  ~SampleHost();
  SampleHost(const SampleHost&) = delete;
  SampleHost& operator=(const SampleHost&) = delete;

  // "http://127.0.0.1:<port>/#<secret>", as the host printed it.
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const { return address_.substr(0, address_.find('/', 7)); }
  std::string data_folder() const { return folder_.Join("bin/data-sample"); }
  // The folder the host gets as its TMPDIR.
  std::string temporary_folder() const { return folder_.Join("tmp"); }
  // Sends `signal` and waits up to 10 seconds for the host to end. Returns its wait status, or
  // nothing when it is still running (then the destructor ends it).
  std::optional<int> Stop(int signal);
  // What the host wrote to standard error so far.
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace tovaki::testing
