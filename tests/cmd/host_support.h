// Running the real host program in a scratch folder for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/host/engine_transport.h"
#include "platform/host/standard_codec.h"

namespace tovaki_test {

// The folder of the built programs (tovaki, tovaki-call, libtovaki.so, assets/).
std::filesystem::path BinFolder();

// A copy of the program folder in a fresh scratch folder, so that its data/ folder is its own.
// Its settings start with the browser interface off (`interface_port` 0, `interface_open`
// "false"): tests never take a fixed port, nor open a browser.
class Installation {
 public:
  Installation();
  // Stores the setting `key` in the data folder's settings database, as saveProperty would, for
  // the next start of the program. Not while the program runs.
  void SetSetting(const std::string& key, const std::string& value) const;
  ~Installation();
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path data() const { return bin_ / "data"; }
  std::filesystem::path socket() const { return data() / "engine.sock"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
};

// One run of `program` (default "tovaki") of an installation with `arguments`, standard output
// and error to files.
class HostProcess {
 public:
  HostProcess(const Installation& installation, std::map<std::string, std::string> environment = {},
              std::string program = "tovaki", std::vector<std::string> arguments = {});
  ~HostProcess();

  // Waits until the socket accepts connections; false when the process ended first or time ran out.
  bool WaitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends `signal` and waits for the exit status (the -signal number when killed by one).
  int Stop(int signal);
  // Waits for the process to end on its own and returns its status.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  const Installation& installation_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// The reply of one "flatInvoke" call: text on success, the error message otherwise.
struct CallReply {
  bool ok = false;
  std::string text;
  std::string error_code;
};

// Calls `method` through "flatInvoke" on the "method" channel and decodes the envelope.
CallReply Invoke(platform::EngineClient& client, const std::string& method,
                 const std::string& params);

// Sends a raw method call on a channel and decodes the envelope.
platform::Envelope CallChannel(platform::EngineClient& client, const std::string& channel,
                               const platform::MethodCall& call);

// What a command's standard output is: a file, a pipe, or the terminal side of a pseudo-terminal
// in raw mode (so that its bytes arrive as written).
enum class OutputKind { kFile, kPipe, kTerminal };

// A number field of /proc/<pid>/status ("VmRSS" and "VmHWM" in kB, "Threads"); -1 when absent.
int64_t ProcStatus(pid_t pid, const std::string& field);

// A plain stream socket connected to the Unix socket at `path`, for peers that misbehave as the
// transport's own client cannot; -1 when the connection fails. The caller closes it.
int ConnectRaw(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`; false on failure.
bool WriteRaw(int fd, std::span<const uint8_t> bytes);

// A TCP port of 127.0.0.1 that nothing listens on at the moment of asking.
int FreeTcpPort();

// Runs a command and returns its exit status, with its standard output in `output` and its
// standard error (a file) in `error_output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output,
               std::string* error_output = nullptr, OutputKind kind = OutputKind::kFile);

}  // namespace tovaki_test
