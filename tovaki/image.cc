#include "tovaki/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "platform/base/file.h"
#include "platform/base/path.h"
#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "tovaki/app.h"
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

// The image address with every byte that may not stand in a URL (controls, the space, bytes of
// multi-byte UTF-8 characters and the few printable characters URLs exclude) percent-encoded.
// The service's paths are sent as given otherwise: "%", "?" and "#" keep their meaning.
std::string EscapeUrl(std::string_view url) {
  static constexpr std::string_view kExcluded = "\"<>\\^`{|}";
  std::string escaped;
  escaped.reserve(url.size());
  for (char c : url) {
    // Unsigned, so that the byte 0xC3 compares as 195 and prints as "C3" instead of as a negative
    // number.
    auto byte = static_cast<unsigned char>(c);
    // A space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
    if (byte <= 0x20 || byte >= 0x7F || kExcluded.find(c) != std::string_view::npos) {
      fmt::format_to(std::back_inserter(escaped), "%{:02X}", byte);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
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

// The row holds a bare file name; the full path is put together for each answer, so rows do not
// depend on where the folder lies.
std::string DisplayJson(App& app, const RemoteImage& row) {
  return platform::ToJson(DisplayImageData{.file_size = row.file_size,
                                           .format = row.format,
                                           .width = row.width,
                                           .height = row.height,
                                           .final_path = remotePath(app, row.local_path)});
}

}  // namespace

// Serves as the lock key and as the input of the file name. With another form, new fetches would
// use other names than the rows already stored.
std::string RemoteImageKey(std::string_view file_server, std::string_view path) {
  std::string key;
  key.reserve(file_server.size() + 1 + path.size());
  key.append(file_server).append("$").append(path);
  return key;
}

std::string RemoteImageFileName(std::string_view file_server, std::string_view path) {
  // An MD5 digest gives 32 hex digits, so slashes in the image's path cannot lead to subfolders
  // and long paths do not lengthen the name.
  return platform::crypto::Hex(platform::crypto::Md5(RemoteImageKey(file_server, path)));
}

std::string remotePath(App& app, std::string_view name) {
  return platform::JoinPath({app.folders().remote_image, name});
}

// Takes a free slot at once or waits in line for Give to hand one over. A handed slot is never
// counted as free: with one slot in use and two callers waiting, free_ stays 0 through two calls
// of Give and rises to 1 at the third.
ImageFetchSlots::Slot ImageFetchSlots::Take() {
  std::unique_lock lock(mutex_);
  // The second test keeps a newcomer behind the callers already in line.
  if (free_ > 0 && line_.empty()) {
    --free_;
    return Slot(*this);
  }
  // The waiter lives on this thread's stack while line_ holds its address. Give removes that
  // address before it sets has_slot, so none is left behind when this call returns.
  Waiter waiter;
  line_.push_back(&waiter);
  // Waiting releases the mutex, which Give needs. The flag, not the wake-up itself, proves that a
  // slot was handed over, since a condition variable can wake without cause.
  waiter.served.wait(lock, [&] { return waiter.has_slot; });
  return Slot(*this);
}

// A slot given back goes straight to the first caller in line: several slots given back at once
// wake their callers together, rather than each caller waking in turn to learn whether its turn
// has come.
void ImageFetchSlots::Give() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    ++free_;
    return;
  }
  Waiter* first = line_.front();
  line_.pop_front();
  first->has_slot = true;
  // Under the lock: the waiter may return, and its condition variable end, once the lock is free.
  first->served.notify_one();
}

Result<platform::ImageInfo> decodeInfoFromBuff(std::span<const uint8_t> bytes) {
  return platform::DecodeImage(bytes);
}

Result<std::vector<uint8_t>> fetchFromUrl(App& app, std::string_view file_server,
                                          std::string_view path) {
  // The transport chooses the address and the client together, so the request must go out through
  // this client.
  ImageFetch fetch = app.transport().ImageAddress(file_server, path);
  platform::http::Request request;
  request.url = EscapeUrl(fetch.url);
  platform::http::Response response;
  {
    // The slot bounds the transfers in flight; decoding needs none.
    auto slot = app.fetch_slots().Take();
    response = TRY(fetch.client->Send(request));
  }
  // Success means exactly 200; a partial answer with 206 is refused too.
  if (response.status != 200)
    return platform::Fail(platform::ErrorKind::kService, "code is not 200");
  const auto* data = reinterpret_cast<const uint8_t*>(response.body.data());
  return std::vector<uint8_t>(data, data + response.body.size());
}

Result<DecodedImage> decodeFromUrl(App& app, std::string_view file_server, std::string_view path) {
  DecodedImage decoded;
  decoded.bytes = TRY(fetchFromUrl(app, file_server, path));
  // Bytes the decoder refuses end here, before decodeAndSaveImage writes a file or a row.
  decoded.info = TRY(decodeInfoFromBuff(decoded.bytes));
  return decoded;
}

Result<RemoteImage> decodeAndSaveImage(App& app, std::string_view file_server,
                                       std::string_view path) {
  auto fetched = decodeFromUrl(app, file_server, path);
  if (!fetched) {
    fmt::print(stderr, "decode error : {}/static/{} {}\n", file_server, path,
               fetched.error().message);
    return std::unexpected(fetched.error());
  }
  RemoteImage row;
  row.file_server = file_server;
  row.path = path;
  row.local_path = RemoteImageFileName(file_server, path);
  TRY(platform::ReplaceFileDurably(remotePath(app, row.local_path), fetched->bytes));
  row.file_size = static_cast<int64_t>(fetched->bytes.size());
  row.format = std::move(fetched->info.format);
  row.width = fetched->info.width;
  row.height = fetched->info.height;
  TRY(comic_center::SaveRemoteImage(app.comic_center(), row));
  return row;
}

// Uses no network. An image without a row is "not found", while a row whose file cannot be read
// gives the file error.
Result<std::vector<uint8_t>> readFromCache(App& app, std::string_view file_server,
                                           std::string_view path) {
  auto row = comic_center::FindRemoteImage(app.comic_center(), file_server, path);
  if (!row) return platform::Fail(platform::ErrorKind::kNotFound, "not found");
  return ReadFileBytes(remotePath(app, row->local_path));
}

Result<DecodedImage> decodeFromCache(App& app, std::string_view file_server,
                                     std::string_view path) {
  DecodedImage decoded;
  decoded.bytes = TRY(readFromCache(app, file_server, path));
  decoded.info = TRY(decodeInfoFromBuff(decoded.bytes));
  return decoded;
}

std::optional<std::string> cachedImagePath(App& app, std::string_view file_server,
                                           std::string_view path) {
  auto row = comic_center::FindRemoteImage(app.comic_center(), file_server, path);
  if (!row) return std::nullopt;
  std::string file = remotePath(app, row->local_path);
  // A row alone is not enough: a missing file, or an existence test that fails, counts as not
  // cached.
  if (!utils::Exists(file).value_or(false)) return std::nullopt;
  return file;
}

Result<DecodedImage> decodeFromFile(const std::string& file_path) {
  DecodedImage decoded;
  decoded.bytes = TRY(ReadFileBytes(file_path));
  decoded.info = TRY(decodeInfoFromBuff(decoded.bytes));
  return decoded;
}

Result<std::string> remoteImageData(App& app, std::string_view file_server, std::string_view path) {
  RemoteImage row;
  {
    // The lock covers the look-up, the download and the queueing of a hit's stamp only: the
    // stripe is shared with other images, whose callers should not wait while this one's answer
    // is written.
    std::lock_guard image_lock(app.image_locks().HashLock(RemoteImageKey(file_server, path)));
    auto hit = comic_center::FindRemoteImage(app.comic_center(), file_server, path);
    if (hit) {
      // Queued before the lock goes: a trim that takes the lock next flushes the queue before it
      // deletes, so the stamp keeps the row, and the file, of a picture answered here.
      app.cache_hit_stamper().Queue(hit->id);
      row = std::move(*hit);
    } else {
      row = TRY(decodeAndSaveImage(app, file_server, path));
    }
  }
  return DisplayJson(app, row);
}

Result<void> remoteImagePreload(App& app, std::string_view file_server, std::string_view path) {
  std::lock_guard image_lock(app.image_locks().HashLock(RemoteImageKey(file_server, path)));
  // An image already stored ends the work, and no hit is queued for it.
  if (comic_center::FindRemoteImage(app.comic_center(), file_server, path)) return {};
  TRY(decodeAndSaveImage(app, file_server, path));
  return {};
}

// The lambdas unpack the one struct that the form decodes into the two texts the functions take.
std::vector<MethodRow> ImageMethods() {
  return {
      {"remoteImageData",
       forms::Json<RemoteImageParams>([](App& app, const RemoteImageParams& params) {
         return remoteImageData(app, params.file_server, params.path);
       })},
      {"remoteImagePreload",
       forms::Json<RemoteImageParams>([](App& app, const RemoteImageParams& params) {
         return remoteImagePreload(app, params.file_server, params.path);
       })},
  };
}

}  // namespace tovaki
