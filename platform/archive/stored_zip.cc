#include "platform/archive/stored_zip.h"

#include <algorithm>

#include "platform/archive/zip_format.h"
#include "platform/archive/zip_methods.h"

namespace platform {

using namespace zip_format;

namespace {

// The ZIP64 extra field of a local header: its id, its length and the two sizes.
constexpr uint64_t kZip64LocalExtra = 4 + 16;

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

uint16_t Flags(std::string_view name) { return IsAscii(name) ? 0 : kFlagUtf8Name; }

void Append(std::vector<uint8_t>& out, const RecordBuilder& record) {
  out.insert(out.end(), record.bytes().begin(), record.bytes().end());
}

}  // namespace

uint64_t StoredZipRecords::LocalHeaderSize(const StoredEntry& entry) {
  return kLocalHeaderSize + entry.name.size() + (entry.size >= kMax32 ? kZip64LocalExtra : 0);
}

Result<> StoredZipRecords::AppendLocalHeader(const StoredEntry& entry, std::vector<uint8_t>& out) {
  if (finished_) return Fail(ErrorKind::kInvalidInput, "zip archive written after close");
  if (entry.name.empty()) return Fail(ErrorKind::kInvalidInput, "zip entry name is empty");
  if (entry.name.size() > kMax16)
    return Failf(ErrorKind::kInvalidInput, "zip entry name is longer than {} bytes", kMax16);
  const bool big = entry.size >= kMax32;
  // The time and date fields stay zero, as in every archive this system writes.
  RecordBuilder header;
  header.U32(kLocalHeaderSignature)
      .U16(big ? kVersionZip64 : kVersionDeflate)
      .U16(Flags(entry.name))
      .U16(kMethodStored)
      .U16(0)
      .U16(0)
      .U32(entry.crc)
      .U32(big ? kMax32 : static_cast<uint32_t>(entry.size))
      .U32(big ? kMax32 : static_cast<uint32_t>(entry.size))
      .U16(static_cast<uint16_t>(entry.name.size()))
      .U16(big ? kZip64LocalExtra : 0)
      .Bytes(entry.name);
  if (big) header.U16(kZip64ExtraId).U16(16).U64(entry.size).U64(entry.size);
  Append(out, header);
  records_.push_back({std::string(entry.name), entry.size, entry.crc, offset_});
  offset_ += header.size() + entry.size;
  return {};
}

Result<> StoredZipRecords::AppendDirectory(std::vector<uint8_t>& out) {
  if (finished_) return Fail(ErrorKind::kInvalidInput, "zip archive closed twice");
  finished_ = true;
  const uint64_t directory_offset = offset_;
  uint64_t directory_size = 0;
  for (const Record& record : records_) {
    const bool big_size = record.size >= kMax32;
    const bool big_offset = record.offset >= kMax32;
    RecordBuilder extra;
    if (big_size || big_offset) {
      extra.U16(kZip64ExtraId)
          .U16(static_cast<uint16_t>(8 * ((big_size ? 2 : 0) + (big_offset ? 1 : 0))));
      if (big_size) extra.U64(record.size).U64(record.size);
      if (big_offset) extra.U64(record.offset);
    }
    const uint16_t version = big_size || big_offset ? kVersionZip64 : kVersionDeflate;
    RecordBuilder header;
    header.U32(kCentralHeaderSignature)
        .U16(version)  // made by MS-DOS: no host permissions, extractors apply their defaults
        .U16(version)
        .U16(Flags(record.name))
        .U16(kMethodStored)
        .U16(0)
        .U16(0)
        .U32(record.crc)
        .U32(big_size ? kMax32 : static_cast<uint32_t>(record.size))
        .U32(big_size ? kMax32 : static_cast<uint32_t>(record.size))
        .U16(static_cast<uint16_t>(record.name.size()))
        .U16(static_cast<uint16_t>(extra.size()))
        .U16(0)  // comment
        .U16(0)  // disk
        .U16(0)  // internal attributes
        .U32(0)  // external attributes
        .U32(big_offset ? kMax32 : static_cast<uint32_t>(record.offset))
        .Bytes(record.name);
    Append(out, header);
    Append(out, extra);
    directory_size += header.size() + extra.size();
  }
  const uint64_t count = records_.size();
  if (count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
    const uint64_t zip64_end_offset = directory_offset + directory_size;
    RecordBuilder zip64_end;
    zip64_end.U32(kZip64EndSignature)
        .U64(kZip64EndSize - 12)
        .U16(kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directory_size)
        .U64(directory_offset);
    RecordBuilder locator;
    locator.U32(kZip64LocatorSignature).U32(0).U64(zip64_end_offset).U32(1);
    Append(out, zip64_end);
    Append(out, locator);
  }
  const auto count16 = static_cast<uint16_t>(std::min<uint64_t>(count, kMax16));
  RecordBuilder end;
  end.U32(kEndSignature)
      .U16(0)
      .U16(0)
      .U16(count16)
      .U16(count16)
      .U32(static_cast<uint32_t>(std::min<uint64_t>(directory_size, kMax32)))
      .U32(static_cast<uint32_t>(std::min<uint64_t>(directory_offset, kMax32)))
      .U16(0);
  Append(out, end);
  records_.clear();
  return {};
}

Result<uint64_t> StoredZipSize(std::span<const StoredEntry> entries) {
  StoredZipRecords records;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  for (const StoredEntry& entry : entries) {
    TRY(records.AppendLocalHeader(entry, bytes));
    size += bytes.size() + entry.size;
    bytes.clear();
  }
  TRY(records.AppendDirectory(bytes));
  return size + bytes.size();
}

}  // namespace platform
