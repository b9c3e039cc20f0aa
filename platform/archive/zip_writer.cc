/*
 * Writes an archive front to back without seeking. Begin emits a local header, plain bytes are
 * checksummed and pass through an optional encoder to the output, and FinishEntry appends the data
 * descriptor; Close writes the central directory from the collected records. At most one entry is
 * open, and it is the last record. The first encoder or output failure is kept and stops further
 * writing, because the bytes already sent cannot be taken back.
 */
#include "platform/archive/zip_writer.h"

#include <algorithm>

#include "platform/archive/zip_format.h"

namespace platform {

using namespace zip_format;

namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

// The stream handed out by Begin: it checksums the plain content on its way to the encoder.
class ZipWriter::EntryStream final : public ByteSink {
 public:
  // One instance serves the entries in turn and holds no state of its own, so a call acts on
  // whichever entry is open. Closing when none is open succeeds without writing.
  explicit EntryStream(ZipWriter& writer) : writer_(writer) {}
  Result<> Write(std::span<const uint8_t> bytes) override { return writer_.WriteToEntry(bytes); }
  using ByteSink::Write;
  Result<> Close() override { return writer_.FinishEntry(); }

 private:
  ZipWriter& writer_;
};

// Where an entry's encoded bytes go: the archive's output, counted as the compressed size.
class ZipWriter::DataSink final : public ByteSink {
 public:
  explicit DataSink(ZipWriter& writer) : writer_(writer) {}
  Result<> Write(std::span<const uint8_t> bytes) override {
    TRY(writer_.Emit(bytes));
    // The last record is the open entry because Begin adds it before making the encoder, so even
    // bytes an encoder writes on creation are counted.
    writer_.records_.back().compressed_size += bytes.size();
    return {};
  }
  using ByteSink::Write;

 private:
  ZipWriter& writer_;
};

ZipWriter::ZipWriter(ByteSink& out)
    : out_(out),
      entry_stream_(std::make_unique<EntryStream>(*this)),
      data_sink_(std::make_unique<DataSink>(*this)) {}

ZipWriter::~ZipWriter() = default;

void ZipWriter::RegisterMethod(uint16_t method, CompressorFactory factory) {
  methods_[method] = std::move(factory);
}

// Remembers only the first failure. Rejected arguments, such as an empty name, do not pass through
// here, so the writer stays usable after them.
template <typename T>
Result<T> ZipWriter::Check(Result<T> result) {
  if (!result && !failure_) failure_ = result.error();
  return result;
}

Result<> ZipWriter::Emit(std::span<const uint8_t> bytes) {
  TRY(out_.Write(bytes));
  // Headers and the directory take their positions from this count, so output must go through
  // Emit.
  offset_ += bytes.size();
  return {};
}

Result<ByteSink*> ZipWriter::Begin(std::string_view name, Compression compression,
                                   std::optional<uint64_t> size_hint) {
  if (closed_) return Fail(ErrorKind::kInvalidInput, "zip archive written after close");
  // The previous entry's descriptor has to be out before offset_ is recorded as the start of the
  // new entry.
  TRY(FinishEntry());
  if (failure_) return Fail(*failure_);
  if (name.empty()) return Fail(ErrorKind::kInvalidInput, "zip entry name is empty");
  if (name.size() > kMax16)
    return Failf(ErrorKind::kInvalidInput, "zip entry name is longer than {} bytes", kMax16);

  // The method is settled before a record is added or a byte written, so a refused one leaves no
  // half-begun entry.
  CompressorFactory factory;
  if (compression.method == kMethodDeflate) {
    if (compression.level < 0 || compression.level > 9) {
      return Failf(ErrorKind::kInvalidInput, "deflate level {} is not between 0 and 9",
                   compression.level);
    }
  } else if (compression.method != kMethodStored) {
    auto found = methods_.find(compression.method);
    if (found == methods_.end()) {
      return Failf(ErrorKind::kInvalidInput, "compression method {} is not registered",
                   compression.method);
    }
    factory = found->second;
  }

  CentralRecord& record = records_.emplace_back();
  record.name = std::string(name);
  record.method = compression.method;
  record.flags = kFlagDataDescriptor | (IsAscii(name) ? 0 : kFlagUtf8Name);
  // Decided now because the header cannot be revisited: a hint of 4294967295 or more reserves the
  // ZIP64 field, 4 + 16 = 20 bytes.
  record.zip64_local = size_hint && *size_hint >= kMax32;
  record.offset = offset_;

  // Sizes and CRC follow in the data descriptor; the time and date fields stay zero.
  RecordBuilder header;
  header.U32(kLocalHeaderSignature)
      .U16(record.zip64_local ? kVersionZip64 : kVersionDeflate)
      .U16(record.flags)
      .U16(record.method)
      .U16(0)
      .U16(0)
      .U32(0)
      .U32(record.zip64_local ? kMax32 : 0)
      .U32(record.zip64_local ? kMax32 : 0)
      .U16(static_cast<uint16_t>(name.size()))
      .U16(record.zip64_local ? 20 : 0)
      .Bytes(name);
  if (record.zip64_local) header.U16(kZip64ExtraId).U16(16).U64(0).U64(0);
  if (Result<> written = Check(Emit(header.bytes())); !written) {
    records_.pop_back();
    return std::unexpected(written.error());
  }

  // Set before the encoder is made: if that fails, the next FinishEntry still ends the entry and
  // reports the kept failure. A stored entry has no encoder and writes straight to the data sink.
  entry_open_ = true;
  if (compression.method == kMethodDeflate) {
    encoder_ = TRY(Check(NewRawDeflater(*data_sink_, compression.level)));
  } else if (factory) {
    encoder_ = TRY(Check(factory(*data_sink_)));
  }
  return entry_stream_.get();
}

Result<> ZipWriter::WriteToEntry(std::span<const uint8_t> bytes) {
  if (!entry_open_) return Fail(ErrorKind::kInvalidInput, "zip entry written after it ended");
  if (failure_) return Fail(*failure_);
  CentralRecord& record = records_.back();
  // Counted before the write succeeds; a failed write is kept in failure_, so the wrong totals
  // never reach a descriptor or the directory.
  record.crc = Crc32(record.crc, bytes);
  record.size += bytes.size();
  return Check(encoder_ ? encoder_->Write(bytes) : data_sink_->Write(bytes));
}

Result<> ZipWriter::FinishEntry() {
  if (!entry_open_) return {};
  // Cleared first, so the entry is not finished twice even when a step below fails.
  entry_open_ = false;
  std::unique_ptr<ByteSink> encoder = std::move(encoder_);
  if (failure_) return Fail(*failure_);
  // Closing flushes what the encoder still holds, so the compressed size is final only after this.
  if (encoder) TRY(Check(encoder->Close()));
  encoder.reset();

  // Sizes that do not fit 32 bits are written as 64-bit values, as the central directory's ZIP64
  // record then tells a reader.
  const CentralRecord& record = records_.back();
  RecordBuilder descriptor;
  descriptor.U32(kDataDescriptorSignature).U32(record.crc);
  // A reserved ZIP64 field calls for the long form even if the content turned out small: 24 bytes
  // instead of 16.
  if (record.zip64_local || record.compressed_size >= kMax32 || record.size >= kMax32) {
    descriptor.U64(record.compressed_size).U64(record.size);
  } else {
    descriptor.U32(static_cast<uint32_t>(record.compressed_size))
        .U32(static_cast<uint32_t>(record.size));
  }
  return Check(Emit(descriptor.bytes()));
}

Result<> ZipWriter::Close() {
  if (closed_) return Fail(ErrorKind::kInvalidInput, "zip archive closed twice");
  Result<> finished = FinishEntry();
  // Set even if finishing failed, so a failed Close cannot be repeated.
  closed_ = true;
  if (!finished) return finished;
  if (failure_) return Fail(*failure_);
  return Check(WriteCentralDirectory());
}

Result<> ZipWriter::WriteCentralDirectory() {
  const uint64_t directory_offset = offset_;
  for (const CentralRecord& record : records_) {
    RecordBuilder header;
    AppendCentralHeader(record, header);
    TRY(Emit(header.bytes()));
  }
  RecordBuilder end;
  // offset_ now stands behind the last header, so the difference is the directory's size: 1000 to
  // 1100 gives 100.
  AppendDirectoryEnd(records_.size(), offset_ - directory_offset, directory_offset, end);
  TRY(Emit(end.bytes()));
  records_.clear();
  return {};
}

}  // namespace platform
