// A streaming ZIP writer.
//
// It is our own, over zlib's raw DEFLATE, because the archives this system writes need what no
// packaged library offers together: entries streamed with data descriptors into any byte stream
// (a file, memory, or an entry of another ZIP being written), DOS time and date fields left at
// zero, and registrable compression methods whose CRC-32 and uncompressed size cover the plain
// content while the method's own transform (say, scrambling before DEFLATE) stays outside.
//
// Memory stays at one entry's buffers plus one small record per entry for the central
// directory, whatever the sizes. ZIP64 records are written where the archive or an entry
// passes 4 GiB or the archive holds 65,535 entries or more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/deflate.h"
#include "platform/archive/stream.h"
#include "platform/archive/zip_format.h"
#include "platform/archive/zip_methods.h"

namespace platform {

// How one entry's content is stored: the ZIP method number and, for Deflate, the level.
struct Compression {
  uint16_t method = kMethodDeflate;
  int level = kDeflateDefaultLevel;

  static constexpr Compression Stored() { return {kMethodStored, 0}; }
  // kDeflateStoredBlocks for pictures and other compressed content (no time spent, still
  // method 8), kDeflateDefaultLevel for text.
  static constexpr Compression Deflate(int level) { return {kMethodDeflate, level}; }
  // A method registered on the writer with RegisterMethod.
  static constexpr Compression Registered(uint16_t method) { return {method, 0}; }
};

// Makes the encoder of a registered method: a sink that takes an entry's plain content and
// writes the method's encoding into `encoded`, ending it on Close without closing `encoded`.
using CompressorFactory = std::function<Result<std::unique_ptr<ByteSink>>(ByteSink& encoded)>;

// Writes one ZIP archive into a sink, entry after entry. Not thread-safe.
class ZipWriter {
 public:
  // `out` must outlive the writer; the writer never closes it.
  explicit ZipWriter(ByteSink& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Lets entries of this writer use `method` (any number but 0 and 8), encoded by what
  // `factory` makes; a later registration of the same number replaces the earlier one.
  void RegisterMethod(uint16_t method, CompressorFactory factory);

  // Finishes the open entry, if any, and begins the entry `name` (stored exactly as given).
  // Returns the entry's stream, valid until the next Begin or Close; closing that stream
  // finishes the entry early. `size_hint` is the content size when the caller knows it: from
  // 4 GiB on, the local header announces ZIP64 so that streaming readers expect 64-bit sizes.
  // Fails on an empty or too long name, an unknown method, a bad level, a failed output, and
  // once anything failed before.
  Result<ByteSink*> Begin(std::string_view name, Compression compression,
                          std::optional<uint64_t> size_hint = std::nullopt);

  // Finishes the open entry and writes the central directory. After an earlier failure it writes
  // nothing and returns that failure. Closing twice is an error.
  Result<> Close();

 private:
  class EntryStream;
  class DataSink;
  using CentralRecord = zip_format::CentralRecord;

  Result<> Emit(std::span<const uint8_t> bytes);
  Result<> WriteToEntry(std::span<const uint8_t> bytes);
  Result<> FinishEntry();
  Result<> WriteCentralDirectory();
  // Remembers the first failure: a writer that failed refuses further work.
  template <typename T>
  Result<T> Check(Result<T> result);

  ByteSink& out_;
  uint64_t offset_ = 0;
  std::map<uint16_t, CompressorFactory> methods_;
  std::vector<CentralRecord> records_;
  std::unique_ptr<EntryStream> entry_stream_;
  std::unique_ptr<DataSink> data_sink_;
  std::unique_ptr<ByteSink> encoder_;  // null for stored entries
  bool entry_open_ = false;
  bool closed_ = false;
  std::optional<Error> failure_;
};

}  // namespace platform
