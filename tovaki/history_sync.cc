// Sharing the reading history between installations through one JSON file, kept on a WebDAV
// server or at a local path: a run merges the file's entries into the local history, newest visit
// winning, then replaces the file with the newest 1000 entries of the merged history.
//
// The file is replaced, never removed first: a run that fails at any step leaves the old file
// where it was (or, the first time, no file), and what was merged stays merged locally.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "platform/net/webdav.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using comic_center::ComicView;
using platform::ErrorKind;
namespace webdav = platform::webdav;

// A history file holds at most 1000 entries of a few kilobytes each; a longer file is refused
// before it is read whole.
constexpr size_t kMaxHistoryFileSize = size_t{64} << 20;

// Entries merged per MergeViews call, so that a file of many small entries never becomes a list
// of records many times its size.
constexpr size_t kMergeBatch = 1000;

struct WebDavParams {
  std::string root;
  std::string username;
  std::string password;
  std::string file;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{
        Field{"root", "", &WebDavParams::root},
        Field{"username", "", &WebDavParams::username},
        Field{"password", "", &WebDavParams::password},
        Field{"file", "", &WebDavParams::file},
    };
  }
};

std::unexpected<platform::Error> SystemFailure(std::string_view operation, std::string_view path,
                                               int error) {
  return platform::Failf(ErrorKind::kIo, "{} {}: {}", operation, path,
                         std::generic_category().message(error));
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, for the error a close can report; -1 with errno set on failure.
  int Close() {
    int closed = ::close(fd_);
    fd_ = -1;
    return closed;
  }

 private:
  int fd_;
};

// Merges the file's bytes into `library`, given as the outcome of reading it: false when the file
// is missing (a 404 answer), true once its entries are merged. Any other read failure, a text
// that is not a JSON array of history records, or the first failing merge is the error; the
// decoding is checked whole before any entry is merged, so a damaged file changes nothing.
platform::Result<bool> webDavMergeDown(comic_center::Store& library,
                                       const webdav::Outcome<std::string>& read) {
  if (!read) {
    if (read.error().status == 404) return false;
    return platform::Fail(read.error());
  }
  constexpr auto kMode = platform::JsonMode::kInterface;
  const auto document = TRY(platform::JsonDocument::Parse(*read));
  const platform::JsonView root = document.Root();
  if (root.kind() != platform::JsonKind::kArray) {
    std::vector<ComicView> none;  // null is an empty list; anything else the codec's error
    TRY(platform::BindJson(root, none, kMode));
    return true;
  }
  platform::Result<void> decoded;
  root.ForEachElement([&](platform::JsonView element) {
    if (!decoded) return;
    ComicView view;
    decoded = platform::BindJson(element, view, kMode);
  });
  TRY(decoded);

  std::vector<ComicView> batch;
  batch.reserve(std::min<size_t>(root.size(), kMergeBatch));
  platform::Result<void> merged;
  root.ForEachElement([&](platform::JsonView element) {
    if (!merged) return;
    batch.emplace_back();
    (void)platform::BindJson(element, batch.back(), kMode);
    if (batch.size() == kMergeBatch) {
      merged = comic_center::MergeViews(library, batch);
      batch.clear();
    }
  });
  TRY(merged);
  if (!batch.empty()) TRY(comic_center::MergeViews(library, batch));
  return true;
}

// The newest 1000 entries in the history file form.
platform::Result<std::string> NewestHistory(comic_center::Store& library) {
  return platform::ToJson(TRY(comic_center::LoadLast1000Log(library)));
}

Result<void> MergeHistoriesFromWebDav(comic_center::Store& library, const WebDavParams& params) {
  webdav::Options options;
  options.max_file_size = kMaxHistoryFileSize;
  const auto client = TRY(webdav::Client::Create(
      webdav::Account{params.root, params.username, params.password}, options));
  // The file is replaced whether its entries were merged or it was not there yet.
  (void)TRY(webDavMergeDown(library, client.Get(params.file)));
  const std::string newest = TRY(NewestHistory(library));
  TRY(client.Put(params.file, newest, webdav::Overwrite::kDeleteAndPutAgain));
  return {};
}

// The bytes of the local history file; a read failure has status 0, never 404.
webdav::Outcome<std::string> ReadHistoryFile(const std::string& path) {
  const auto failed = [&](platform::Error error) {
    return std::unexpected(webdav::Failure{std::move(error)});
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(SystemFailure("open", path, errno).error());
  const auto too_large = [&] {
    return failed(platform::MakeError(ErrorKind::kInvalidInput,
                                      "history file {} is larger than {} bytes", path,
                                      kMaxHistoryFileSize));
  };
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(SystemFailure("stat", path, errno).error());
  if (info.st_size > static_cast<off_t>(kMaxHistoryFileSize)) return too_large();
  std::string bytes;
  bytes.resize(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) + 1 : size_t{1} << 16);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxHistoryFileSize) return too_large();  // it grew, or is no plain file
      bytes.resize(std::min(bytes.size() * 2, kMaxHistoryFileSize + 1));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(SystemFailure("read", path, errno).error());
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > kMaxHistoryFileSize) return too_large();
  bytes.resize(filled);
  return bytes;
}

// Replaces the file at `path` with `bytes` (permission 0600) by writing a temporary file beside it
// and renaming it over the old one, so that the old file stays whole until the new one is.
Result<void> ReplaceFile(const std::string& path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string temporary = folder + (folder.ends_with('/') ? "" : "/") + "." + name + "." +
                                platform::crypto::Hex(platform::crypto::RandomBytes(6)) + ".tmp";
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return SystemFailure("write", path, errno);
  const auto abandon = [&](int error) {
    ::unlink(temporary.c_str());
    return SystemFailure("write", path, error);
  };
  // The creation mode passes through the umask; the file must end exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return abandon(errno);
    done += static_cast<size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.Close() != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
  // The rename itself reaches the disk with the folder; a folder that cannot be synced (some
  // network file systems) still holds the new file.
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) (void)::fsync(folder_fd.get());
  return {};
}

Result<void> MergeHistoriesFromLocal(comic_center::Store& library, std::string_view path_text) {
  const std::string path(path_text);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    (void)TRY(webDavMergeDown(library, ReadHistoryFile(path)));
  } else if (errno != ENOENT) {
    return SystemFailure("stat", path, errno);
  }
  const std::string newest = TRY(NewestHistory(library));
  return ReplaceFile(path, newest);
}

}  // namespace

std::vector<MethodRow> HistorySyncMethods() {
  return {
      {"mergeHistoriesFromWebDav", forms::Json<WebDavParams>(MergeHistoriesFromWebDav)},
      {"mergeHistoriesFromLocal", forms::Text(MergeHistoriesFromLocal)},
  };
}

}  // namespace tovaki
