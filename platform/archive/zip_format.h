// The record layouts the ZIP writer and reader share: signatures, limits and little-endian
// field access. Internal to the archive facility.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace platform::zip_format {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

inline constexpr uint16_t kZip64ExtraId = 0x0001;

// General purpose flags.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;

// "Version needed": 2.0 for Deflate and folders, 4.5 for ZIP64 records.
inline constexpr uint16_t kVersionDeflate = 20;
inline constexpr uint16_t kVersionZip64 = 45;

// A 32-bit field at this value (a 16-bit count at 0xffff) means "see the ZIP64 record".
inline constexpr uint32_t kMax32 = 0xffffffff;
inline constexpr uint16_t kMax16 = 0xffff;

// Appends little-endian fields to a record being built.
class RecordBuilder {
 public:
  RecordBuilder& U16(uint16_t value) { return Put(value, 2); }
  RecordBuilder& U32(uint32_t value) { return Put(value, 4); }
  RecordBuilder& U64(uint64_t value) { return Put(value, 8); }
  RecordBuilder& Bytes(std::string_view bytes) {
    record_.append(bytes);
    return *this;
  }
  std::span<const uint8_t> bytes() const {
    return std::span(reinterpret_cast<const uint8_t*>(record_.data()), record_.size());
  }
  size_t size() const { return record_.size(); }

 private:
  RecordBuilder& Put(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) record_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }

  std::string record_;
};

// What the central directory says of one entry.
struct CentralRecord {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  bool zip64_local = false;  // the local header carries a ZIP64 extra field
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Appends the central header of `record` to `out`, with a ZIP64 extra field holding each value
// that does not fit its 32-bit field.
inline void AppendCentralHeader(const CentralRecord& record, RecordBuilder& out) {
  const bool big_size = record.size >= kMax32;
  const bool big_compressed = record.compressed_size >= kMax32;
  const bool big_offset = record.offset >= kMax32;
  const uint16_t fields = (big_size ? 1 : 0) + (big_compressed ? 1 : 0) + (big_offset ? 1 : 0);
  const uint16_t version = fields > 0 || record.zip64_local ? kVersionZip64 : kVersionDeflate;
  out.U32(kCentralHeaderSignature)
      .U16(version)  // made by MS-DOS: no host permissions, extractors apply their defaults
      .U16(version)
      .U16(record.flags)
      .U16(record.method)
      .U16(0)
      .U16(0)
      .U32(record.crc)
      .U32(big_compressed ? kMax32 : static_cast<uint32_t>(record.compressed_size))
      .U32(big_size ? kMax32 : static_cast<uint32_t>(record.size))
      .U16(static_cast<uint16_t>(record.name.size()))
      .U16(static_cast<uint16_t>(fields > 0 ? 4 + 8 * fields : 0))
      .U16(0)  // comment
      .U16(0)  // disk
      .U16(0)  // internal attributes
      .U32(0)  // external attributes
      .U32(big_offset ? kMax32 : static_cast<uint32_t>(record.offset))
      .Bytes(record.name);
  if (fields == 0) return;
  out.U16(kZip64ExtraId).U16(static_cast<uint16_t>(8 * fields));
  if (big_size) out.U64(record.size);
  if (big_compressed) out.U64(record.compressed_size);
  if (big_offset) out.U64(record.offset);
}

// Appends the end of a central directory of `count` headers, `directory_size` bytes from
// `directory_offset`, to `out`: the ZIP64 end record and its locator first when a value needs
// them.
inline void AppendDirectoryEnd(uint64_t count, uint64_t directory_size, uint64_t directory_offset,
                               RecordBuilder& out) {
  if (count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
    const uint64_t zip64_end_offset = directory_offset + directory_size;
    out.U32(kZip64EndSignature)
        .U64(kZip64EndSize - 12)
        .U16(kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directory_size)
        .U64(directory_offset);
    out.U32(kZip64LocatorSignature).U32(0).U64(zip64_end_offset).U32(1);
  }
  const auto count16 = static_cast<uint16_t>(count < kMax16 ? count : kMax16);
  out.U32(kEndSignature)
      .U16(0)
      .U16(0)
      .U16(count16)
      .U16(count16)
      .U32(static_cast<uint32_t>(directory_size < kMax32 ? directory_size : kMax32))
      .U32(static_cast<uint32_t>(directory_offset < kMax32 ? directory_offset : kMax32))
      .U16(0);
}

// Reads little-endian fields from a record whose length the caller checked.
inline uint64_t ReadLittleEndian(const uint8_t* at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
inline uint16_t U16At(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(ReadLittleEndian(bytes.data() + offset, 2));
}
inline uint32_t U32At(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(ReadLittleEndian(bytes.data() + offset, 4));
}
inline uint64_t U64At(std::span<const uint8_t> bytes, size_t offset) {
  return ReadLittleEndian(bytes.data() + offset, 8);
}

}  // namespace platform::zip_format
