/*
 * Builds the headers and the directory of a ZIP archive as bytes, while the caller sends the
 * contents in between. Each appended local header leaves a record with its offset, and the
 * directory step turns these records into central headers, so it comes once, after the last entry.
 * The running offset counts headers and contents together, though content never passes through
 * here. The size function runs the same steps on a scratch buffer, so its result follows from the
 * same record bytes an archive would get.
 */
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
  // The comparison includes kMax32 itself, because that value in a 32-bit size field means that
  // the real size is in the ZIP64 extra field.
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
  // The 16 counts the two 8-byte sizes alone; with the id and length before them the field takes
  // 20 bytes. Both sizes are equal because stored content is not compressed.
  if (big) header.U16(kZip64ExtraId).U16(16).U64(entry.size).U64(entry.size);
  Append(out, header);
  // The record needs the offset where this header begins, so it is taken before offset_ moves past
  // the header and content. The name is copied, since entry.name is only a view.
  records_.push_back({std::string(entry.name), entry.size, entry.crc, offset_});
  offset_ += header.size() + entry.size;
  return {};
}

Result<> StoredZipRecords::AppendDirectory(std::vector<uint8_t>& out) {
  if (finished_) return Fail(ErrorKind::kInvalidInput, "zip archive closed twice");
  finished_ = true;
  const uint64_t directory_offset = offset_;
  RecordBuilder directory;
  for (const Record& record : records_) {
    AppendCentralHeader({.name = record.name,
                         .method = kMethodStored,
                         .flags = Flags(record.name),
                         .zip64_local = record.size >= kMax32,
                         .crc = record.crc,
                         .compressed_size = record.size,
                         .size = record.size,
                         .offset = record.offset},
                        directory);
  }
  // Measured before the end records go into the same builder, as they are not part of the
  // directory's size.
  const uint64_t directory_size = directory.size();
  AppendDirectoryEnd(records_.size(), directory_size, directory_offset, directory);
  Append(out, directory);
  records_.clear();
  return {};
}

Result<uint64_t> StoredZipSize(std::span<const StoredEntry> entries) {
  StoredZipRecords records;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  for (const StoredEntry& entry : entries) {
    TRY(records.AppendLocalHeader(entry, bytes));
    // The buffer is cleared each round, so it holds one header here: a 5-byte name and 100 bytes
    // of content add 35 + 100 = 135.
    size += bytes.size() + entry.size;
    bytes.clear();
  }
  TRY(records.AppendDirectory(bytes));
  return size + bytes.size();
}

}  // namespace platform
