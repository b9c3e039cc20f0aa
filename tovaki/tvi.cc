#include "tovaki/tvi.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/archive/deflate.h"
#include "platform/base/path.h"
#include "tovaki/import.h"
#include "tvz/scramble.h"

namespace tovaki {
namespace {

using platform::Result;

// Bounds the scratch copy that Write makes: 150,000 bytes go out as pieces of 65,536, 65,536 and
// 18,928.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

TviWriter::TviWriter(std::unique_ptr<platform::ByteSink> deflater)
    : deflater_(std::move(deflater)) {}

Result<> TviWriter::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    size_t count = std::min(bytes.size(), kChunk);
    buffer_.assign(bytes.begin(), bytes.begin() + count);
    // The scramble works in place and the caller's bytes are const, so it runs on the copy.
    tvz::Scramble(buffer_);
    TRY(deflater_->Write(buffer_));
    bytes = bytes.subspan(count);
  }
  return {};
}

Result<> TviWriter::Close() { return deflater_->Close(); }

Result<std::unique_ptr<platform::ByteSink>> NewTviWriter(platform::ByteSink& encoded) {
  auto deflater = TRY(platform::NewRawDeflater(encoded, platform::kDeflateDefaultLevel));
  return std::unique_ptr<platform::ByteSink>(std::make_unique<TviWriter>(std::move(deflater)));
}

TviReader::TviReader(std::unique_ptr<platform::ByteSource> inflater)
    : inflater_(std::move(inflater)) {}

Result<size_t> TviReader::Read(std::span<uint8_t> out) {
  size_t count = TRY(inflater_->Read(out));
  // Only the bytes just read are unscrambled. The inflater may fill less than `out`, and the rest
  // of the caller's buffer must stay as it was.
  tvz::Scramble(out.first(count));
  return count;
}

Result<std::unique_ptr<platform::ByteSource>> NewTviReader(
    std::unique_ptr<platform::ByteSource> encoded) {
  auto inflater = TRY(platform::NewRawInflater(std::move(encoded)));
  return std::unique_ptr<platform::ByteSource>(std::make_unique<TviReader>(std::move(inflater)));
}

void RegisterTviMethod(platform::ZipWriter& writer) {
  writer.RegisterMethod(kMethodTvi, NewTviWriter);
}

void RegisterTviMethod(platform::ZipReader& reader) {
  reader.RegisterMethod(kMethodTvi, NewTviReader);
}

ExportOutcome exportComicDownloadToTvi(App& app, const ExportComicParams& params) {
  ExportDiagnostic(fmt::format("导出 {} 到 {}", params.comic_id, params.dir));
  auto comic = LookUpExportComic(app, params.comic_id, Finished::kRequired);
  if (!comic) return {"", comic.error()};
  std::string path =
      platform::JoinPath({params.dir, OutputName(params.name, comic->title, ".tvi", ".tvi")});
  if (auto free = CheckOutputFree(path); !free) return {path, free.error()};
  ExportDiagnostic(fmt::format("ZIP : {}", path));
  auto output = PendingOutput::Create(path, PendingOutput::Kind::kFile);
  if (!output) return {path, output.error()};
  platform::ZipWriter zip(output->file());
  RegisterTviMethod(zip);
  auto gathered =
      exportComicDownloadFetch(app, comic->id, [&zip](const std::string& name, int64_t) {
        return zip.Begin(name, platform::Compression::Registered(kMethodTvi));
      });
  if (!gathered) return {path, gathered.error()};
  // Closing writes the ZIP's central directory at the end of the file, so it has to succeed before
  // Commit gives the file its final name.
  if (auto closed = zip.Close(); !closed) return {path, closed.error()};
  if (auto committed = output->Commit(); !committed) return {path, committed.error()};
  return {path, std::nullopt};
}

void exportAnyComicDownloadsToTvi(App& app, const ExportComicsParams& params) {
  for (const auto& id : params.comic_ids) {
    (void)exportComicDownloadToTvi(app, ExportComicParams{id, params.dir, ""});
  }
}

Result<void> importComicDownloadTvi(App& app, std::string_view path) {
  platform::ZipReader archive = TRY(platform::ZipReader::OpenFile(std::string(path)));
  RegisterTviMethod(archive);
  return importComicArchive(app, ZipEntryOpener(archive), PackageContentLimit(archive));
}

}  // namespace tovaki
