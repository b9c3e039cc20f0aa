// Real WebDAV servers for tests, each a process of its own on 127.0.0.1 and a free port that serves
// a scratch folder: rclone (Basic authentication; a PUT into a missing parent answers 404) and
// Apache with mod_dav (Digest authentication; a PUT into a missing parent answers 409).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovaki::testing {

// A server process and its scratch folder, both gone at destruction. Constructors throw
// std::runtime_error when the server's program is missing ("... is not installed (run
// scripts/install-deps.sh --test)") or does not start (with its own report). Not thread-safe.
class WebDavServer {
 public:
  virtual ~WebDavServer();
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  // "http://127.0.0.1:<port>/", the root of the served folder.
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

  // Writes the file below the served folder behind the server's back, making its parents, owned
  // by the user the server runs as.
  void WriteFile(const std::string& path, const std::string& bytes) const;
  // The file's bytes as the server left them on disk; nullopt when it is missing.
  std::optional<std::string> ReadFile(const std::string& path) const;
  // Whether the folder exists below the served folder.
  bool HasFolder(const std::string& path) const;
  // The names in the folder below the served folder, sorted; empty when it is missing.
  std::vector<std::string> Names(const std::string& folder) const;

  // Ends the server process (the scratch folder stays until destruction). Idempotent.
  void Stop();

 protected:
  WebDavServer();
  // Starts `argv` (argv[0] found on PATH or in /usr/sbin) with its output in the scratch folder,
  // and waits until it accepts connections on `port`. Returns false when the process ended first
  // (the port was taken: try another).
  bool Spawn(std::vector<std::string> argv, int port);
  // The process's output and `log`, for a failure to start.
  std::string Report(const std::filesystem::path& log) const;

  const std::filesystem::path& scratch() const { return scratch_; }
  std::filesystem::path served() const { return scratch_ / "served"; }
  // Gives `path` to the user the server runs as.
  void GiveToServer(const std::filesystem::path& path) const;

  uid_t owner_uid_ = 0;
  gid_t owner_gid_ = 0;

 private:
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// `rclone serve webdav` with Basic authentication for one user.
class RcloneWebDav : public WebDavServer {
 public:
  RcloneWebDav(const std::string& user, const std::string& password);
};

// Apache 2.4 with mod_dav and dav_fs, Digest authentication for one user (realm "tovaki"). Below
// "refuses-405/", "refuses-409/" and "refuses-412/" a PUT over a file that exists is answered with
// that status, as servers that will not replace a file do; below "refuses-move-405/" (409, 412)
// a PUT over a file and a MOVE with "Overwrite: T" are. Runs as www-data when started by root.
class ApacheWebDav : public WebDavServer {
 public:
  ApacheWebDav(const std::string& user, const std::string& password);
};

}  // namespace tovaki::testing
