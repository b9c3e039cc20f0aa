// The remote image cache: pictures of the image servers, downloaded once, kept as files in the
// remote image folder under the MD5 name of their key and indexed in the library database.
//
// A picture is keyed by its image server address (`fileServer`) and its `path` exactly as the
// service gave them; the key text is fileServer + "$" + path. Lock order everywhere: the per-image
// lock (the context's HashLock of the key text), then an image-fetch slot (inside decodeFromUrl),
// then the library lock for one database operation at a time. The operations take the application
// context, whose folders, library store, clients, fetch slots and cache-hit stamper they use.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/data/record.h"
#include "platform/image/image.h"
#include "tovaki/database/comic_center/records.h"

namespace tovaki {

class App;

// A picture's bytes as fetched or read, unchanged, and what decoding all of them told: the format
// name ("jpeg", "png", "gif", "webp") and the size of its bounds. Callers that need the pixels
// decode `bytes` again with platform::DecodeToRgba.
struct DecodedImage {
  std::vector<uint8_t> bytes;
  platform::ImageInfo info;
};

// The answer of `remoteImageData`.
struct DisplayImageData {
  int64_t file_size = 0;
  std::string format;
  int32_t width = 0;
  int32_t height = 0;
  std::string final_path;  // absolute path of the cached file

  static constexpr auto Fields() {
    using platform::Field;
    using D = DisplayImageData;
    return std::tuple{Field{"fileSize", "", &D::file_size}, Field{"format", "", &D::format},
                      Field{"width", "", &D::width}, Field{"height", "", &D::height},
                      Field{"finalPath", "", &D::final_path}};
  }
};

// The key text of a picture: `file_server` + "$" + `path`. It names the per-image lock.
std::string RemoteImageKey(std::string_view file_server, std::string_view path);

// The cache file name of a picture: the MD5 digest of its key text as 32 lower-case hexadecimal
// digits, without extension. It does not depend on which server delivered the bytes.
std::string RemoteImageFileName(std::string_view file_server, std::string_view path);

// The remote image folder joined with `name` by "/". Any thread.
std::string remotePath(App& app, std::string_view name);

// Number of image-fetch slots, which bounds the image downloads in flight in the whole program.
inline constexpr size_t kImageFetchSlotCount = 5;

// The image-fetch slots: a counting semaphore of kImageFetchSlotCount, fair in order of arrival.
// A download holds a slot from its request until its body has arrived, so that at most that many
// image downloads are in flight in the whole program; a download takes whichever slot is free.
// The context holds the one set of a running program.
class ImageFetchSlots {
 public:
  // A slot taken; given back when destroyed.
  class Slot {
   public:
    explicit Slot(ImageFetchSlots& slots) : slots_(&slots) {}
    ~Slot() {
      if (slots_ != nullptr) slots_->Give();
    }
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;

   private:
    ImageFetchSlots* slots_;
  };

  // Waits until a slot is free and every caller that arrived earlier has been served, then takes
  // it. Any thread.
  [[nodiscard]] Slot Take();

 private:
  // A caller in line; the slot it waits for is handed to it by Give().
  struct Waiter {
    std::condition_variable served;
    bool has_slot = false;
  };

  void Give();

  std::mutex mutex_;
  size_t free_ = kImageFetchSlotCount;
  std::deque<Waiter*> line_;  // in order of arrival
};

// Decodes the whole of `bytes` (every frame of an animation), so that a truncated or damaged
// picture fails; the error is the decoder's, as "image: unknown format". Thread-safe.
platform::Result<platform::ImageInfo> decodeInfoFromBuff(std::span<const uint8_t> bytes);

// Downloads the picture and decodes it; stores nothing. The URL and the client follow the image
// address rule (tovaki/client.h ImageAddress: the image server of the image switch key when that
// key is in the table, else `file_server`, then "/static/" and `path`; bytes that may not stand in
// a URL, as spaces and non-ASCII characters, are sent percent-encoded). Holds a fetch slot from the
// request until the body has arrived, and decodes after giving it back. Fails with the transport
// error unchanged, with "code is not 200" for any other status, or with the decoding error. Takes
// no per-image lock: callers that must not fetch one picture twice at once hold it. Any thread.
platform::Result<DecodedImage> decodeFromUrl(App& app, std::string_view file_server,
                                             std::string_view path);

// The picture's bytes from the image server, fetched as decodeFromUrl fetches them (the same
// address, client, fetch slot and errors but the decoding one), not decoded. Any thread.
platform::Result<std::vector<uint8_t>> fetchFromUrl(App& app, std::string_view file_server,
                                                    std::string_view path);

// decodeFromUrl, then writes the bytes to remotePath(RemoteImageFileName(...)) with permission
// 0600 (replacing any file of that name) and upserts the index row, whose `updated_at` becomes
// now; returns the row as built (its `id` and times are not read back). A failed fetch writes
// "decode error : <file_server>/static/<path> <error>" to standard error and is returned; a write
// error ("open <file>: <reason>") or the save error is returned, and a file written before a
// failed save stays. The caller holds the per-image lock.
platform::Result<comic_center::RemoteImage> decodeAndSaveImage(App& app,
                                                               std::string_view file_server,
                                                               std::string_view path);

// Reads and decodes the cached file of the picture. Fails with "not found" when the index has no
// row for it, with the file system's text ("open <file>: No such file or directory") when the
// file is gone, or with the decoding error. Does not stamp the row and takes no per-image lock.
// A database failure of the lookup raises FatalError. Any thread.
platform::Result<DecodedImage> decodeFromCache(App& app, std::string_view file_server,
                                               std::string_view path);

// The bytes of the picture's cached file, not decoded; the errors of decodeFromCache but the
// decoding one. Any thread.
platform::Result<std::vector<uint8_t>> readFromCache(App& app, std::string_view file_server,
                                                     std::string_view path);

// The absolute path of the picture's cached file when the index has a row for it and the file
// exists, else none. Does not stamp the row and takes no per-image lock. A database failure of the
// lookup raises FatalError. Any thread.
std::optional<std::string> cachedImagePath(App& app, std::string_view file_server,
                                           std::string_view path);

// Reads the file at `file_path` and decodes it. Fails with the file system's text
// ("open <file>: <reason>") or the decoding error. Thread-safe.
platform::Result<DecodedImage> decodeFromFile(const std::string& file_path);

// `remoteImageData`: under the per-image lock, the indexed picture, or else the picture
// downloaded and stored by decodeAndSaveImage (whose error is returned), as DisplayImageData
// JSON. A hit is answered from the row without touching the file and queues a stamp of the row's
// `created_at` and `updated_at` with the time of the hit, written by the context's
// CacheHitStamper in batches (a write failure there ends the process); the answer never waits for
// it. Any thread.
platform::Result<std::string> remoteImageData(App& app, std::string_view file_server,
                                              std::string_view path);

// `remoteImagePreload`: as remoteImageData, but a hit returns at once without a stamp and a miss
// answers only decodeAndSaveImage's error. Any thread.
platform::Result<void> remoteImagePreload(App& app, std::string_view file_server,
                                          std::string_view path);

}  // namespace tovaki
