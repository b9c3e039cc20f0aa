// TVI: the comic package in a ZIP whose every entry uses the method 30069, which scrambles the
// content (each byte exclusive-or the archive scramble byte shared with TVZ) and then deflates it
// raw. The ZIP layer's CRC-32 and sizes cover the plain content, so ordinary tools list a TVI but
// cannot extract it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/stream.h"
#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "platform/base/result.h"
#include "tovaki/export_package.h"

namespace tovaki {

class App;

inline constexpr uint16_t kMethodTvi = 30069;

// Scrambles what is written and deflates it raw at the default level into the stream it was made
// over; Close ends the DEFLATE stream without closing that stream. Not thread-safe.
class TviWriter final : public platform::ByteSink {
 public:
  explicit TviWriter(std::unique_ptr<platform::ByteSink> deflater);
  platform::Result<> Write(std::span<const uint8_t> bytes) override;
  using platform::ByteSink::Write;
  platform::Result<> Close() override;

 private:
  std::unique_ptr<platform::ByteSink> deflater_;
  std::vector<uint8_t> buffer_;
};

// A TviWriter over `encoded`; fails when the compressor cannot be set up.
platform::Result<std::unique_ptr<platform::ByteSink>> NewTviWriter(platform::ByteSink& encoded);

// Inflates raw DEFLATE data and unscrambles it. Reads fail with the inflater's errors. Not
// thread-safe.
class TviReader final : public platform::ByteSource {
 public:
  explicit TviReader(std::unique_ptr<platform::ByteSource> inflater);
  platform::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::unique_ptr<platform::ByteSource> inflater_;
};

// A TviReader over an entry's stored bytes.
platform::Result<std::unique_ptr<platform::ByteSource>> NewTviReader(
    std::unique_ptr<platform::ByteSource> encoded);

// Lets `writer` write, and `reader` read, entries of method 30069.
void RegisterTviMethod(platform::ZipWriter& writer);
void RegisterTviMethod(platform::ZipReader& reader);

// Writes the finished download as the TVI `dir`/<name>.tvi. The outcome's text is the path, also
// with the failures "exists", of creating the file and of gathering; other failures are the
// database's, "not found" and "not download finish". The calling thread.
ExportOutcome exportComicDownloadToTvi(App& app, const ExportComicParams& params);

// exportComicDownloadToTvi for each id in turn with an empty name; failures are passed over.
void exportAnyComicDownloadsToTvi(App& app, const ExportComicsParams& params);

// Imports the TVI file (or a plain package ZIP) at `path` with importComicArchive. Fails with
// the archive's error or the import's.
platform::Result<void> importComicDownloadTvi(App& app, std::string_view path);

}  // namespace tovaki
