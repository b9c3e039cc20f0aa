// Sharing the reading history between installations through one JSON file, kept on a WebDAV
// server or at a local path: a run merges the file's entries into the local history, newest visit
// winning, then replaces the file with the newest 1000 entries of the merged history.
//
// The file is replaced, never removed first: a run that fails at any step leaves the old file
// where it was (or, the first time, no file), and what was merged stays merged locally.
#include "tovaki/history_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/data/json.h"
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

// Merges the file's bytes into `library`, given as the outcome of reading it: false when the file
// is missing (a 404 answer), true once its entries are merged; entries without an id are skipped
// with a line on standard error. Any other read failure, a text that is not a JSON array of
// history records ("history file <name>: invalid JSON at offset 0"), or the first failing merge
// is the error; the decoding is checked whole before any entry is merged, so a damaged file
// changes nothing.
platform::Result<bool> webDavMergeDown(comic_center::Store& library,
                                       const webdav::Outcome<std::string>& read,
                                       std::string_view name) {
  if (!read) {
    if (read.error().status == 404) return false;
    return platform::Fail(read.error());
  }
  const auto naming_file = [name](platform::Error error) {
    error.message = fmt::format("history file {}: {}", name, error.message);
    return std::unexpected(std::move(error));
  };
  constexpr auto kMode = platform::JsonMode::kInterface;
  auto parsed = platform::JsonDocument::Parse(*read);
  if (!parsed) return naming_file(parsed.error());
  const platform::JsonView root = parsed->Root();
  if (root.kind() != platform::JsonKind::kArray) {
    std::vector<ComicView> none;  // null is an empty list; anything else the codec's error
    if (auto bound = platform::BindJson(root, none, kMode); !bound)
      return naming_file(bound.error());
    return true;
  }
  platform::Result<void> decoded;
  root.ForEachElement([&](platform::JsonView element) {
    if (!decoded) return;
    ComicView view;
    decoded = platform::BindJson(element, view, kMode);
  });
  if (!decoded) return naming_file(decoded.error());

  std::vector<ComicView> batch;
  batch.reserve(std::min<size_t>(root.size(), kMergeBatch));
  platform::Result<void> merged;
  size_t index = 0;
  root.ForEachElement([&](platform::JsonView element) {
    if (!merged) return;
    ComicView view;
    (void)platform::BindJson(element, view, kMode);
    // An entry without an id names no comic: stored, it would be a row nobody can open.
    if (view.id.empty()) {
      fmt::print(stderr, "history file {}: entry {} skipped: it has no id\n", name, index);
    } else {
      batch.push_back(std::move(view));
    }
    ++index;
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

// The bytes of the local history file; a read failure has status 0, never 404.
webdav::Outcome<std::string> ReadHistoryFile(const std::string& path) {
  const auto failed = [&](platform::Error error) {
    return std::unexpected(webdav::Failure{std::move(error)});
  };
  auto opened = platform::OpenRegularFile(path);
  if (!opened) return failed(opened.error());
  const platform::UniqueFd fd = std::move(*opened);
  const auto too_large = [&] {
    return failed(platform::MakeError(ErrorKind::kInvalidInput,
                                      "history file {} is larger than {} bytes", path,
                                      kMaxHistoryFileSize));
  };
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(platform::SystemError("stat", path, errno));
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
    if (got < 0) return failed(platform::SystemError("read", path, errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > kMaxHistoryFileSize) return too_large();
  bytes.resize(filled);
  return bytes;
}

Result<void> MergeHistoriesFromLocal(comic_center::Store& library, std::string_view path_text) {
  const std::string path(path_text);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    (void)TRY(webDavMergeDown(library, ReadHistoryFile(path), path));
  } else if (errno != ENOENT) {
    return platform::Fail(platform::SystemError("stat", path, errno));
  }
  const std::string newest = TRY(NewestHistory(library));
  return platform::ReplaceFileDurably(path, newest, 0600);
}

}  // namespace

Result<void> MergeHistoriesFromWebDav(comic_center::Store& library,
                                      const WebDavHistoryFile& account) {
  webdav::Options options;
  options.max_file_size = kMaxHistoryFileSize;
  const auto client = TRY(webdav::Client::Create(
      webdav::Account{account.root, account.username, account.password}, options));
  // The file is replaced whether its entries were merged or it was not there yet.
  (void)TRY(webDavMergeDown(library, client.Get(account.file), account.file));
  const std::string newest = TRY(NewestHistory(library));
  TRY(client.Replace(account.file, newest));
  return {};
}

std::vector<MethodRow> HistorySyncMethods() {
  return {
      {"mergeHistoriesFromWebDav", forms::Json<WebDavHistoryFile>(MergeHistoriesFromWebDav)},
      {"mergeHistoriesFromLocal", forms::Text(MergeHistoriesFromLocal)},
  };
}

}  // namespace tovaki
