/*
 * Runs real WebDAV servers as child processes over a scratch folder and lets a test read and
 * change that folder directly on disk. The base constructor makes the folder, then a derived
 * constructor writes its configuration there, picks a free port and calls Spawn, retrying on a new
 * port when the process ends early. Spawn sets pid_ and port_ once the port answers, and Stop and
 * root() rely on them. owner_uid_ and owner_gid_ must be final before the first GiveToServer call,
 * since whatever is handed over takes those ids. Destruction ends the process first and deletes
 * the folder after it.
 */
#include "tests/support/webdav_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/net/crypto.h"
#include "tests/support/loopback.h"
#include "tests/support/proxies.h"
#include "tests/support/wait.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the server inherits the
// test's environment.
extern char** environ;

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;

// A port found free can be taken before the server binds it, so a start is tried again on another
// one.
constexpr int kStartAttempts = 5;
// The limit holds for one Spawn call. Running into it throws, so a hanging server does not use up
// the remaining attempts.
constexpr auto kStartLimit = std::chrono::seconds(20);

bool Accepts(int port) {
  int fd = ConnectTo(LoopbackAddress(port));
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The program's path: found on PATH, else in /usr/sbin (not on every user's PATH); empty when
// neither has it.
std::string FindProgram(const std::string& name) {
  // With PATH unset the list becomes ":/usr/sbin"; its empty first part is skipped below.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin";
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Replaces the whole file. The explicit flush brings a failed buffered write to light here; the
// stream's destructor would swallow it.
void WriteWhole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Gives an empty string for a file that cannot be opened, which lets Report name a log the server
// never got to create.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

WebDavServer::WebDavServer() {
  std::string pattern = (fs::temp_directory_path() / "tovaki_webdav_XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so the string is the real path only after this
  // call. The folder starts with mode 0700, closed to other users.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a scratch folder");
  scratch_ = pattern;
  // A server that drops its privileges must still reach the served folder.
  fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(served());
  // By default the server runs as the test's own user, and giving it a file changes nothing. A
  // subclass whose server switches user overwrites both ids.
  owner_uid_ = getuid();
  owner_gid_ = getgid();
}

WebDavServer::~WebDavServer() {
  Stop();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

// Waits until the process is gone and reaps it. Resetting pid_ makes a second call a no-op;
// otherwise it could signal an unrelated process that got the same number.
void WebDavServer::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool WebDavServer::Spawn(std::vector<std::string> argv, int port) {
  std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    throw std::runtime_error(argv[0] + " is not installed (run scripts/install-deps.sh --test)");
  }
  // The pointers lead into argv's own strings, so argv must stay unchanged until posix_spawn
  // returns. The list has to end with a null pointer.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const std::string output = (scratch_ / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts, so a final report covers all of them.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they were added: after the open above, stderr joins the same file;
  // before it, stderr would follow the test's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A process group of its own: Apache ends its children by signalling its whole group.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);

  bool ended = false;
  // Exit is asked before the connection, so a child already gone is not taken for running when
  // another process answers on its port. The ended flag tells afterwards which condition stopped
  // the wait.
  if (WaitUntil(
          [&] { return (ended = WaitForExit(pid, std::chrono::milliseconds(0))) || Accepts(port); },
          kStartLimit, std::chrono::milliseconds(20))) {
    if (ended) return false;
    pid_ = pid;
    port_ = port;
    return true;
  }
  // pid_ is not set yet, so the destructor would not end this process; it has to be killed and
  // reaped here.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  throw std::runtime_error(program + " did not accept connections in time");
}

std::string WebDavServer::Report(const fs::path& log) const {
  std::string report = ReadWhole(scratch_ / "output");
  if (!log.empty()) report += ReadWhole(log);
  return report;
}

// Without root the ids are the caller's own, which lchown permits. A symbolic link is changed
// itself, not its target.
void WebDavServer::GiveToServer(const fs::path& path) const {
  if (lchown(path.c_str(), owner_uid_, owner_gid_) != 0) {
    throw std::runtime_error("cannot give " + path.string() + " to the server's user");
  }
}

void WebDavServer::WriteFile(const std::string& path, const std::string& bytes) const {
  fs::path target = served() / path;
  fs::path walk = served();
  // For "a/b/c.txt" this visits served/a, then served/a/b. create_directory returns true just for
  // a folder it made, so existing ones keep their owner.
  for (const auto& part : fs::path(path).parent_path()) {
    walk /= part;
    if (fs::create_directory(walk)) GiveToServer(walk);
  }
  WriteWhole(target, bytes);
  GiveToServer(target);
}

std::optional<std::string> WebDavServer::ReadFile(const std::string& path) const {
  fs::path target = served() / path;
  if (!fs::is_regular_file(target)) return std::nullopt;
  return ReadWhole(target);
}

bool WebDavServer::HasFolder(const std::string& path) const {
  return fs::is_directory(served() / path);
}

std::vector<std::string> WebDavServer::Names(const std::string& folder) const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code a missing folder yields an end iterator instead of an exception, and the
  // loop does not run. Subfolders are listed along with files.
  for (const auto& entry : fs::directory_iterator(served() / folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

RcloneWebDav::RcloneWebDav(const std::string& user, const std::string& password) {
  // An empty configuration of its own keeps the user's rclone settings out of the test.
  WriteWhole(scratch() / "rclone.conf", "");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    int port = FreePort();
    // No directory cache: the tests change the served folder behind the server's back.
    if (Spawn({"rclone", "serve", "webdav", served().string(), "--addr",
               "127.0.0.1:" + std::to_string(port), "--user", user, "--pass", password, "--config",
               (scratch() / "rclone.conf").string(), "--cache-dir", (scratch() / "cache").string(),
               "--dir-cache-time", "0s"},
              port)) {
      return;
    }
  }
  // The report must be read before the throw: unwinding runs the base destructor, which deletes
  // the scratch folder.
  throw std::runtime_error("rclone did not start: " + Report({}));
}

ApacheWebDav::ApacheWebDav(const std::string& user, const std::string& password) {
  const std::string realm = "tovaki";
  const bool as_root = getuid() == 0;
  if (as_root) {
    // Apache started by root serves requests as www-data, so the ids must be replaced before the
    // folders below are handed over.
    const passwd* entry = getpwnam("www-data");
    if (entry == nullptr) throw std::runtime_error("no user www-data for Apache to run as");
    owner_uid_ = entry->pw_uid;
    owner_gid_ = entry->pw_gid;
  }
  const fs::path locks = scratch() / "locks";
  fs::create_directory(locks);
  GiveToServer(locks);
  GiveToServer(served());
  for (int status : {405, 409, 412}) {
    for (const char* prefix : {"refuses-", "refuses-move-"}) {
      fs::path folder = served() / (prefix + std::to_string(status));
      fs::create_directory(folder);
      GiveToServer(folder);
    }
  }
  // The htdigest format: user, realm and the MD5 of "user:realm:password". The realm is part of
  // the hash and must equal AuthName below.
  WriteWhole(scratch() / "digest",
             user + ":" + realm + ":" +
                 platform::crypto::Hex(platform::crypto::Md5(user + ":" + realm + ":" + password)) +
                 "\n");

  const std::string modules = "/usr/lib/apache2/modules/";
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    int port = FreePort();
    std::string config;
    for (std::string module : {"mpm_prefork", "authn_core", "authn_file", "authz_core",
                               "authz_user", "auth_digest", "dav", "dav_fs", "rewrite"}) {
      config += "LoadModule " + module + "_module " + modules + "mod_" + module + ".so\n";
    }
    const std::string s = scratch().string();
    config += "ServerName 127.0.0.1\n";
    config += "ServerRoot " + s + "\n";
    // The port is part of the configuration, so the file is written anew for each attempt.
    config += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
    config += "PidFile " + s + "/apache.pid\n";
    config += "DefaultRuntimeDir " + s + "\n";
    config += "ErrorLog " + s + "/error.log\n";
    config += "LogLevel warn\n";
    config += "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\n";
    if (as_root) config += "User www-data\nGroup www-data\n";
    config += "DocumentRoot " + served().string() + "\n";
    config += "DavLockDB " + locks.string() + "/DavLock\n";
    config += "<Directory " + served().string() + ">\n";
    config += "  Dav On\n";
    config += "  AuthType Digest\n";
    config += "  AuthName \"" + realm + "\"\n";
    config += "  AuthDigestProvider file\n";
    config += "  AuthUserFile " + s + "/digest\n";
    config += "  Require valid-user\n";
    config += "</Directory>\n";
    for (int status : {405, 409, 412}) {
      config += "<Directory " + served().string() + "/refuses-" + std::to_string(status) + ">\n";
      config += "  RewriteEngine On\n";
      // Both conditions must hold: a PUT that creates a file passes, and one over an existing file
      // gets the status. A status outside the redirect range makes R answer with it directly.
      config += "  RewriteCond %{REQUEST_METHOD} =PUT\n";
      config += "  RewriteCond %{REQUEST_FILENAME} -f\n";
      config += "  RewriteRule ^ - [R=" + std::to_string(status) + ",L]\n";
      config += "</Directory>\n";
      config +=
          "<Directory " + served().string() + "/refuses-move-" + std::to_string(status) + ">\n";
      config += "  RewriteEngine On\n";
      config += "  RewriteCond %{REQUEST_METHOD} =PUT\n";
      config += "  RewriteCond %{REQUEST_FILENAME} -f\n";
      config += "  RewriteRule ^ - [R=" + std::to_string(status) + ",L]\n";
      // Conditions apply just to the next RewriteRule, so MOVE needs its own set. A MOVE with
      // "Overwrite: F" passes.
      config += "  RewriteCond %{REQUEST_METHOD} =MOVE\n";
      config += "  RewriteCond %{HTTP:Overwrite} =T\n";
      config += "  RewriteRule ^ - [R=" + std::to_string(status) + ",L]\n";
      config += "</Directory>\n";
    }
    WriteWhole(scratch() / "httpd.conf", config);
    // FOREGROUND keeps Apache from detaching; otherwise the spawned process would exit and Spawn
    // would report a failed start.
    if (Spawn({"apache2", "-DFOREGROUND", "-f", (scratch() / "httpd.conf").string()}, port)) {
      return;
    }
  }
  throw std::runtime_error("apache2 did not start: " + Report(scratch() / "error.log"));
}

}  // namespace tovaki::testing
