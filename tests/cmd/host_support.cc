/*
 * Gives the host tests a throwaway installation, a host process to run in it, and ways to talk to
 * that process and inspect it. An Installation copies the built programs into a temporary folder
 * and stores settings there; a HostProcess spawns one of them with its output sent to files, and
 * its methods share one record of whether the child has been reaped and with what status. Calls go
 * through the engine client, while the raw functions bypass it for peers that send or read as they
 * please. The installation must outlive the processes started from it, because they run from its
 * folder and its destructor deletes that folder.
 */
#include "host_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/wait.h"
#include "tovaki/database/properties/properties.h"

// POSIX leaves this declaration to the program. It is the test's own environment, handed on by
// both kinds of spawn below.
extern char** environ;

namespace tovaki_test {
namespace {

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reaps the child and turns its end into one number: exit code 3 becomes 3, death by SIGKILL
// becomes -9. Without `block` it returns false at once while the child runs, leaving `status`
// untouched. A child can be reaped just once, so callers remember a true result.
bool Exited(pid_t pid, int* status, bool block) {
  int raw = 0;
  pid_t done = waitpid(pid, &raw, block ? 0 : WNOHANG);
  if (done != pid) return false;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return true;
}

}  // namespace

std::filesystem::path BinFolder() {
  char buffer[4096];
  // readlink writes no terminating zero, so one byte is kept free for the one added next. On
  // failure the path becomes empty.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  buffer[length > 0 ? length : 0] = '\0';
  // Test programs live in <build>/tests; the programs in <build>/bin.
  return std::filesystem::path(buffer).parent_path().parent_path() / "bin";
}

Installation::Installation() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovaki_host_XXXXXX").string();
  // mkdtemp replaces the X's in place, which is why the pattern has to be a modifiable string;
  // each installation gets a folder of its own.
  root_ = mkdtemp(pattern.data());
  bin_ = root_ / "bin";
  std::filesystem::create_directories(bin_);
  for (const char* name : {"tovaki", "tovaki-testhost", "tovaki-call", "libtovaki.so"}) {
    // A program that has not been built is skipped, so a test fails only if it starts that one.
    if (std::filesystem::exists(BinFolder() / name))
      std::filesystem::copy_file(BinFolder() / name, bin_ / name);
  }
  std::filesystem::copy(BinFolder() / "assets", bin_ / "assets",
                        std::filesystem::copy_options::recursive);
  // Written before any process exists, so that the first start already finds these settings.
  SetSetting("interface_port", "0");
  SetSetting("interface_open", "false");
}

// Stores a setting straight in the database, without a running host. It can be called repeatedly,
// as a folder that already exists is no error.
void Installation::SetSetting(const std::string& key, const std::string& value) const {
  // Made as the program makes them, private to the user.
  for (const auto& folder : {data(), data() / "databases"}) {
    // Makes a single level only, so the data folder has to come before the one inside it.
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  tovaki::properties::Store store =
      tovaki::properties::InitDBConnect((data() / "databases").string());
  (void)tovaki::properties::SaveProperty(store, key, value);
}

Installation::~Installation() { std::filesystem::remove_all(root_); }

// Spawns the program at once, without waiting until it serves. The child gets the test's
// environment without the display variables, then the entries of `environment`, which win over
// inherited ones and may bring a display back.
HostProcess::HostProcess(const Installation& installation,
                         std::map<std::string, std::string> environment, std::string program,
                         std::vector<std::string> arguments)
    : installation_(installation) {
  // Numbers the output files across all installations of the test program, so a restart does not
  // overwrite what the earlier run wrote.
  static int runs = 0;
  ++runs;
  stdout_path_ = installation.bin().parent_path() / ("stdout" + std::to_string(runs));
  stderr_path_ = installation.bin().parent_path() / ("stderr" + std::to_string(runs));
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  variables.erase("DISPLAY");
  variables.erase("WAYLAND_DISPLAY");
  for (auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> texts;
  for (auto& [name, value] : variables) texts.push_back(name + "=" + value);
  // The pointers refer into `texts`, so they are taken only after it is complete; growing it later
  // could move the strings.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string executable = (installation.bin() / program).string();
  std::vector<char*> argv{executable.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
}

// Kills and reaps a child that a test left running, for instance after a failed assertion.
HostProcess::~HostProcess() {
  if (!ended_ && pid_ > 0) Stop(SIGKILL);
}

// Polls until the socket accepts a connection, and gives up early when the process ends. False
// therefore means either that it ended or that the limit passed.
bool HostProcess::WaitUntilServing(std::chrono::milliseconds limit) {
  bool serving = false;
  tovaki::testing::WaitUntil(
      [&] {
        if (!ended_ && Exited(pid_, &status_, false)) ended_ = true;
        if (ended_) return true;
        // A killed run can leave its socket file behind, so the file alone proves nothing; the
        // connection does, and it is dropped again right away.
        serving = std::filesystem::exists(installation_.socket()) &&
                  platform::EngineClient::Connect(installation_.socket().string()).has_value();
        return serving;
      },
      limit, std::chrono::milliseconds(10));
  return serving;
}

// Blocks without a limit until the child has ended. Once it has been reaped no signal is sent, as
// its number may belong to another process by then; the stored status is returned instead.
int HostProcess::Stop(int signal) {
  if (ended_) return status_;
  kill(pid_, signal);
  Exited(pid_, &status_, true);
  ended_ = true;
  return status_;
}

// Lets the process end by itself. One that is still running at the limit is killed, so a timeout
// shows as -9.
int HostProcess::Wait(std::chrono::milliseconds limit) {
  if (!ended_) {
    ended_ = tovaki::testing::WaitUntil([&] { return Exited(pid_, &status_, false); }, limit,
                                        std::chrono::milliseconds(10));
  }
  if (!ended_) return Stop(SIGKILL);
  return status_;
}

std::string HostProcess::Stdout() const { return ReadFile(stdout_path_); }
std::string HostProcess::Stderr() const { return ReadFile(stderr_path_); }

// Folds failures of the connection and of decoding into an error envelope, with the codes
// "transport" and "codec", so callers need to look at the status only.
platform::Envelope CallChannel(platform::EngineClient& client, const std::string& channel,
                               const platform::MethodCall& call) {
  auto reply = client.Call(channel, platform::EncodeMethodCall(call));
  if (!reply)
    return platform::Envelope{
        platform::EnvelopeStatus::kError, {}, "transport", reply.error().message, {}};
  auto envelope = platform::DecodeEnvelope(*reply);
  if (!envelope)
    return platform::Envelope{
        platform::EnvelopeStatus::kError, {}, "codec", envelope.error().message, {}};
  return *envelope;
}

CallReply Invoke(platform::EngineClient& client, const std::string& method,
                 const std::string& params) {
  platform::ValueMap arguments{{platform::Value("method"), platform::Value(method)},
                               {platform::Value("params"), platform::Value(params)}};
  auto envelope = CallChannel(client, "method", {"flatInvoke", platform::Value(arguments)});
  CallReply reply;
  reply.ok = envelope.status == platform::EnvelopeStatus::kSuccess;
  if (reply.ok) {
    const auto* text = envelope.result.GetIf<std::string>();
    // A result that is no string still counts as a success, with this marker as its text.
    reply.text = text != nullptr ? *text : "<not a text>";
  } else {
    reply.text = envelope.error_message.value_or("");
    reply.error_code = envelope.error_code;
  }
  return reply;
}

// Reads one numeric field: for "VmRSS:  1234 kB" the conversion skips the blanks and stops at the
// unit, giving 1234. The result is -1 when the process or the field is not there.
int64_t ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Returns a connected descriptor that the caller has to close, or -1.
int ConnectRaw(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. It blocks while
// the peer's buffer is full.
bool WriteRaw(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the host has closed would raise SIGPIPE and
    // end the test program.
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Runs a command to its end with standard output on a file, a pipe or a terminal, as `kind` says.
// Returns the exit code or the negated signal number, or -1 if the command could not be started.
// The first entry of `argv` must be a path, as PATH is not searched.
int RunCommand(const std::vector<std::string>& argv, std::string* output, std::string* error_output,
               OutputKind kind) {
  const std::filesystem::path temporary = std::filesystem::temp_directory_path();
  std::string out_pattern = (temporary / "tovaki_cmd_out_XXXXXX").string();
  std::string err_pattern = (temporary / "tovaki_cmd_err_XXXXXX").string();
  // Errors go to a file in every case, so the command cannot stall on them while only its output
  // is being read.
  int err_fd = mkstemp(err_pattern.data());
  // The parent reads `read_fd` (the pipe or the terminal's controlling side) while the command
  // writes `write_fd`; for a file both are the file.
  int read_fd = -1;
  int write_fd = -1;
  switch (kind) {
    case OutputKind::kFile:
      read_fd = write_fd = mkstemp(out_pattern.data());
      break;
    case OutputKind::kPipe: {
      int ends[2];
      // Both ends close on exec; the child keeps just the copy that dup2 makes as its standard
      // output.
      if (pipe2(ends, O_CLOEXEC) == 0) {
        read_fd = ends[0];
        write_fd = ends[1];
      }
      break;
    }
    case OutputKind::kTerminal:
      if (openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) == 0) {
        termios mode;
        tcgetattr(write_fd, &mode);
        // In raw mode the terminal passes the output through unchanged; otherwise "\n" would
        // arrive as "\r\n".
        cfmakeraw(&mode);
        tcsetattr(write_fd, TCSANOW, &mode);
        fcntl(read_fd, F_SETFD, FD_CLOEXEC);
      }
      break;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (auto& text : copies) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  const bool started =
      posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  std::string written;
  if (kind != OutputKind::kFile) {
    // As long as the parent held the writing side open, the read below would never see the end.
    close(write_fd);
    // Ends at end of file for a pipe, with EIO for a terminal whose last writer closed it.
    char buffer[4096];
    for (ssize_t count; (count = read(read_fd, buffer, sizeof buffer)) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      written.append(buffer, static_cast<size_t>(count));
    }
  }
  // Reaped only after the output has been drained: a command that fills the pipe would otherwise
  // wait for the reader while the reader waits for it.
  if (started) Exited(pid, &status, true);
  close(read_fd);
  close(err_fd);
  if (kind == OutputKind::kFile) {
    // Read after the command has ended, so the text is complete.
    written = ReadFile(out_pattern);
    unlink(out_pattern.c_str());
  }
  if (output != nullptr) *output = std::move(written);
  if (error_output != nullptr) *error_output = ReadFile(err_pattern);
  unlink(err_pattern.c_str());
  return status;
}

// Binds to port 0 on the loopback address, which makes the system choose a free port, and reads
// back the choice. The port is not reserved after the return, so it should be used soon.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tovaki_test
