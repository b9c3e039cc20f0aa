/*
 * Seals settings values under a key file of the user and opens them again. Saving runs through
 * Protect, which creates the key folder and key on first use; loading runs through Reveal, which
 * only reads the key, since a new one could not open values sealed earlier. The stored prefix
 * tells sealed values from clear ones, which pass through unchanged. The key is read from disk on
 * each use and not cached.
 */
#include "tovaki/secrets.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/base/path.h"
#include "platform/net/crypto.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/utils/file.h"

namespace tovaki::secrets {
namespace {

using platform::Fail;
using platform::Failf;
using platform::Result;
using platform::SystemError;
namespace crypto = platform::crypto;

constexpr size_t kKeySize = 32;
constexpr std::string_view kKeyFileName = "secrets.key";

using Key = std::array<uint8_t, kKeySize>;

// HOME wins when it is set and not empty; otherwise the password database is asked for the
// effective user.
Result<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into the local buffer, so it is copied before the buffer goes.
    return std::string(found->pw_dir);
  }
  return Fail(platform::ErrorKind::kNotFound, "cannot find the home folder for the secrets key");
}

// Reads the key file, which must be a regular file of exactly kKeySize bytes owned by this
// user. A wider mode left by hand is narrowed back to 0600.
Result<Key> ReadKey(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link in place of the key. The checks below use the open
  // descriptor, so they describe the very file that is read, even if the path is replaced
  // meanwhile.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return Failf(platform::ErrorKind::kInvalidInput,
                 "the secrets key {} is not a file of this user", path);
  }
  if (static_cast<size_t>(info.st_size) != kKeySize) {
    return Failf(platform::ErrorKind::kInvalidInput, "the secrets key {} is damaged", path);
  }
  // Best effort: a failure to narrow the mode does not stop the key from being read.
  if ((info.st_mode & 0777) != 0600) (void)::fchmod(fd.get(), 0600);
  Key key{};
  size_t done = 0;
  // A read may be interrupted or return fewer bytes than asked, so it repeats until the key is
  // full; an end before that means the file shrank after the size check.
  while (done < key.size()) {
    const ssize_t got = ::read(fd.get(), key.data() + done, key.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SystemError("read", path, errno));
    if (got == 0)
      return Failf(platform::ErrorKind::kInvalidInput, "the secrets key {} is damaged", path);
    done += static_cast<size_t>(got);
  }
  return key;
}

// Publishes a complete key file under `path` without ever replacing one that exists, so that
// processes racing on first use all end up reading the same key. The key is written in full to
// a private temporary file and synced first, then renamed into place: a reader never sees a
// partial key, and the key that won is the one everybody reads.
Result<void> CreateKey(const std::string& path) {
  platform::PendingFile file = TRY(platform::PendingFile::Create(path, 0600));
  TRY(platform::WriteAll(file.fd(), crypto::RandomBytes(kKeySize), path));
  auto published = file.Commit(platform::Replace::kRefused);
  // Finding a key already there counts as success: this one is dropped and the caller reads the
  // other.
  if (!published && published.error().kind != platform::ErrorKind::kExists) return published;
  return {};
}

Result<std::string> PrepareKeyFolder() {
  const std::string folder = TRY(KeyFolder());
  TRY(utils::MakeFolders(folder));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return Fail(SystemError("stat", folder, errno));
  // Unlike the key file's mode, a folder mode that cannot be narrowed is an error.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return Fail(SystemError("chmod", folder, errno));
  }
  return folder;
}

Result<Key> ReadOrCreateKey() {
  const std::string folder = TRY(PrepareKeyFolder());
  const std::string path = platform::JoinPath({folder, kKeyFileName});
  if (::access(path.c_str(), F_OK) != 0) {
    // Only a missing file leads to a new key; any other failure to look is reported.
    if (errno != ENOENT) return Fail(SystemError("access", path, errno));
    TRY(CreateKey(path));
  }
  // Read back even after CreateKey, because the key on disk may be the one another process
  // published.
  return ReadKey(path);
}

}  // namespace

Result<std::string> KeyFolder() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    // "/data" gives "/data/tovaki"; an unset, empty or relative value falls through to the home
    // folder.
    return platform::JoinPath({data_home, "tovaki"});
  }
  const std::string home = TRY(HomeFolder());
  return platform::JoinPath({home, ".local/share/tovaki"});
}

// Works out the path without creating anything, which lets Reveal look for the key without leaving
// a folder behind.
Result<std::string> KeyFilePath() {
  const std::string folder = TRY(KeyFolder());
  return platform::JoinPath({folder, kKeyFileName});
}

// An empty text stays empty and needs no key, so clearing a secret works even when the key cannot
// be read. Anything else becomes the prefix followed by Base64, as settings hold text.
Result<std::string> Protect(std::string_view clear_text) {
  if (clear_text.empty()) return std::string();
  const Key key = TRY(ReadOrCreateKey());
  return std::string(kProtectedPrefix) + crypto::Base64Encode(crypto::Seal(key, clear_text));
}

Result<std::string> Reveal(std::string_view stored) {
  if (!stored.starts_with(kProtectedPrefix)) return std::string(stored);
  const std::vector<uint8_t> sealed =
      TRY(crypto::Base64Decode(stored.substr(kProtectedPrefix.size())));
  const std::string path = TRY(KeyFilePath());
  const Key key = TRY(ReadKey(path));
  return crypto::Open(key, sealed);
}

// A setting never saved loads as "" and passes through Reveal unchanged. A failure is reported on
// standard error by the setting's name, and the caller sees the same empty text as for an unset
// value.
std::string LoadSecretProperty(properties::Store& settings, std::string_view key) {
  auto clear_text = Reveal(properties::LoadProperty(settings, key, ""));
  if (clear_text) return std::move(*clear_text);
  std::fprintf(stderr, "the saved %.*s cannot be read and counts as empty: %s\n",
               static_cast<int>(key.size()), key.data(), clear_text.error().message.c_str());
  return std::string();
}

Result<void> SaveSecretProperty(properties::Store& settings, std::string_view key,
                                std::string_view clear_text) {
  // Sealed before the store is touched, so a failure here leaves the saved value as it was.
  const std::string stored = TRY(Protect(clear_text));
  return properties::SaveProperty(settings, key, stored);
}

}  // namespace tovaki::secrets
