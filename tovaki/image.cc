#include "tovaki/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "platform/base/path.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/remote_image.h"
#include "tovaki/download_files.h"
#include "tovaki/method_table.h"
#include "tovaki/utils/file.h"
#include "tovaki/utils/mutex.h"

namespace tovaki {
namespace {

using comic_center::RemoteImage;
using platform::Result;

// ---- files ----

platform::Error SystemError(std::string_view operation, const std::string& path) {
  return platform::MakeError(platform::ErrorKind::kIo, "{} {}: {}", operation, path,
                             std::strerror(errno));
}

// Replaces the file's content; an existing file with other permission bits gets 0600 as well.
Result<void> WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SystemError("open", path));
  auto fail = [&](std::string_view operation) {
    auto error = SystemError(operation, path);
    ::close(fd);
    return std::unexpected(error);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t written = 0; written < bytes.size();) {
    ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail("write");
    written += static_cast<size_t>(put);
  }
  if (::close(fd) != 0) return std::unexpected(SystemError("close", path));
  return {};
}

// The image address with every byte that may not stand in a URL (controls, the space, bytes of
// multi-byte UTF-8 characters and the few printable characters URLs exclude) percent-encoded.
// The service's paths are sent as given otherwise: "%", "?" and "#" keep their meaning.
std::string EscapeUrl(std::string_view url) {
  static constexpr std::string_view kExcluded = "\"<>\\^`{|}";
  std::string escaped;
  escaped.reserve(url.size());
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || kExcluded.find(c) != std::string_view::npos) {
      fmt::format_to(std::back_inserter(escaped), "%{:02X}", byte);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// ---- the background stamps of cache hits ----

// One long-lived thread writes the stamps, so that a burst of hits costs neither a thread per hit
// nor a disk write per hit. Each stamp carries the time of its hit; the hits of a row that queue
// up before their batch is written collapse into the latest. After each batch the writer gathers
// hits for a short pause, which bounds the library lock's time spent on stamps while the
// interface scrolls through pictures.
constexpr auto kStampGatherPause = std::chrono::milliseconds(50);

struct StampQueue {
  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable written;
  std::unordered_map<uint64_t, platform::Time> pending;  // last hit of each row
  uint64_t queued_count = 0;                             // stamps queued so far
  uint64_t written_count = 0;  // of those, the ones whose batch has been written
  int waiters = 0;             // callers of WaitForCacheHitStampsForTesting: no pause for them
  std::once_flag start_once;
};

StampQueue& Stamps() {
  static StampQueue* queue = new StampQueue;  // outlives every caller, the writer included
  return *queue;
}

void WriteStamps() {
  StampQueue& queue = Stamps();
  std::unique_lock lock(queue.mutex);
  while (true) {
    queue.queued.wait(lock, [&] { return !queue.pending.empty(); });
    std::vector<comic_center::CacheImageTime> batch;
    batch.reserve(queue.pending.size());
    for (const auto& [id, time] : queue.pending) batch.push_back({id, time});
    queue.pending.clear();
    const uint64_t batch_end = queue.queued_count;
    lock.unlock();
    // A failure raises FatalError, which ends the process: there is no caller to tell.
    comic_center::UpdateTimeCacheImageTimes(batch);
    lock.lock();
    queue.written_count = batch_end;
    queue.written.notify_all();
    queue.queued.wait_for(lock, kStampGatherPause, [&] { return queue.waiters > 0; });
  }
}

void QueueStamp(uint64_t id) {
  const platform::Time now = platform::Time::Now();
  StampQueue& queue = Stamps();
  std::call_once(queue.start_once, [] { platform::RunInBackground(WriteStamps); });
  {
    std::lock_guard lock(queue.mutex);
    queue.pending.insert_or_assign(id, now);
    ++queue.queued_count;
  }
  queue.queued.notify_one();
}

// ---- the interface methods ----

struct RemoteImageParams {
  std::string file_server;
  std::string path;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"fileServer", "", &RemoteImageParams::file_server},
                      platform::Field{"path", "", &RemoteImageParams::path}};
  }
};

std::string DisplayJson(const RemoteImage& row) {
  return platform::ToJson(DisplayImageData{.file_size = row.file_size,
                                           .format = row.format,
                                           .width = row.width,
                                           .height = row.height,
                                           .final_path = remotePath(row.local_path)});
}

}  // namespace

std::string RemoteImageKey(std::string_view file_server, std::string_view path) {
  std::string key;
  key.reserve(file_server.size() + 1 + path.size());
  key.append(file_server).append("$").append(path);
  return key;
}

std::string RemoteImageFileName(std::string_view file_server, std::string_view path) {
  return platform::crypto::Hex(platform::crypto::Md5(RemoteImageKey(file_server, path)));
}

std::string remotePath(std::string_view name) {
  return platform::JoinPath({RemoteImageFolder(), name});
}

std::mutex& takeMutex() {
  static std::array<std::mutex, kImageFetchSlotCount> slots;
  static std::mutex rotation_mutex;
  static size_t index = 0;
  std::lock_guard lock(rotation_mutex);
  index = (index + 1) % kImageFetchSlotCount;
  return slots[index];
}

Result<platform::ImageInfo> decodeInfoFromBuff(std::span<const uint8_t> bytes) {
  return platform::DecodeImage(bytes);
}

Result<DecodedImage> decodeFromUrl(std::string_view file_server, std::string_view path) {
  ImageFetch fetch = ImageAddress(file_server, path);
  std::lock_guard slot(takeMutex());
  platform::http::Request request;
  request.url = EscapeUrl(fetch.url);
  auto response = TRY(fetch.client->Send(request));
  if (response.status != 200)
    return platform::Fail(platform::ErrorKind::kService, "code is not 200");
  const auto* data = reinterpret_cast<const uint8_t*>(response.body.data());
  DecodedImage decoded;
  decoded.bytes.assign(data, data + response.body.size());
  decoded.info = TRY(decodeInfoFromBuff(decoded.bytes));
  return decoded;
}

Result<RemoteImage> decodeAndSaveImage(std::string_view file_server, std::string_view path) {
  auto fetched = decodeFromUrl(file_server, path);
  if (!fetched) {
    fmt::print(stderr, "decode error : {}/static/{} {}\n", file_server, path,
               fetched.error().message);
    return std::unexpected(fetched.error());
  }
  RemoteImage row;
  row.file_server = file_server;
  row.path = path;
  row.local_path = RemoteImageFileName(file_server, path);
  TRY(WriteWholeFile(remotePath(row.local_path), fetched->bytes));
  row.file_size = static_cast<int64_t>(fetched->bytes.size());
  row.format = std::move(fetched->info.format);
  row.width = fetched->info.width;
  row.height = fetched->info.height;
  TRY(comic_center::SaveRemoteImage(row));
  return row;
}

Result<DecodedImage> decodeFromCache(std::string_view file_server, std::string_view path) {
  auto row = comic_center::FindRemoteImage(file_server, path);
  if (!row) return platform::Fail(platform::ErrorKind::kNotFound, "not found");
  return decodeFromFile(remotePath(row->local_path));
}

std::optional<std::string> cachedImagePath(std::string_view file_server, std::string_view path) {
  auto row = comic_center::FindRemoteImage(file_server, path);
  if (!row) return std::nullopt;
  std::string file = remotePath(row->local_path);
  if (!utils::Exists(file).value_or(false)) return std::nullopt;
  return file;
}

Result<DecodedImage> decodeFromFile(const std::string& file_path) {
  DecodedImage decoded;
  decoded.bytes = TRY(ReadFileBytes(file_path));
  decoded.info = TRY(decodeInfoFromBuff(decoded.bytes));
  return decoded;
}

Result<std::string> remoteImageData(std::string_view file_server, std::string_view path) {
  std::lock_guard image_lock(utils::HashLock(RemoteImageKey(file_server, path)));
  if (auto row = comic_center::FindRemoteImage(file_server, path)) {
    QueueStamp(row->id);
    return DisplayJson(*row);
  }
  return DisplayJson(TRY(decodeAndSaveImage(file_server, path)));
}

Result<void> remoteImagePreload(std::string_view file_server, std::string_view path) {
  std::lock_guard image_lock(utils::HashLock(RemoteImageKey(file_server, path)));
  if (comic_center::FindRemoteImage(file_server, path)) return {};
  TRY(decodeAndSaveImage(file_server, path));
  return {};
}

void WaitForCacheHitStampsForTesting() {
  StampQueue& queue = Stamps();
  std::unique_lock lock(queue.mutex);
  const uint64_t target = queue.queued_count;
  ++queue.waiters;
  queue.queued.notify_one();
  queue.written.wait(lock, [&] { return queue.written_count >= target; });
  --queue.waiters;
}

std::vector<MethodRow> ImageMethods() {
  return {
      {"remoteImageData", forms::Json<RemoteImageParams>([](const RemoteImageParams& params) {
         return remoteImageData(params.file_server, params.path);
       })},
      {"remoteImagePreload", forms::Json<RemoteImageParams>([](const RemoteImageParams& params) {
         return remoteImagePreload(params.file_server, params.path);
       })},
  };
}

}  // namespace tovaki
