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
