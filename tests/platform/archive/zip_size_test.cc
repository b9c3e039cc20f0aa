/*
 * Checks that the size predicted for an archive of stored entries equals, byte for byte, what the
 * writer puts out for the same names and sizes. Both sides start from one list of planned entries.
 */
#include "platform/archive/zip_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/zip_writer.h"

namespace platform {
namespace {

// Counts what the writer writes without keeping it.
class CountingSink final : public ByteSink {
 public:
  Result<> Write(std::span<const uint8_t> bytes) override {
    count_ += bytes.size();
    return {};
  }
  using ByteSink::Write;
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

struct Planned {
  std::string name;
  uint64_t size;
};

// Writes real archives into the counting sink. Content is fed in pieces of at most 65536 bytes, so
// 123456 goes as 65536 and 57920, and memory use stays small.
uint64_t WrittenSize(const std::vector<Planned>& entries) {
  CountingSink sink;
  ZipWriter writer(sink);
  const std::vector<uint8_t> chunk(1 << 16, 'x');
  for (const Planned& entry : entries) {
    // The size is given up front, since the prediction knows it too.
    ByteSink* stream = *writer.Begin(entry.name, Compression::Stored(), entry.size);
    for (uint64_t left = entry.size; left > 0;) {
      auto piece = std::span(chunk).first(std::min<uint64_t>(left, chunk.size()));
      EXPECT_TRUE(stream->Write(piece).has_value());
      left -= piece.size();
    }
  }
  EXPECT_TRUE(writer.Close().has_value());
  return sink.count();
}

uint64_t PlannedSize(const std::vector<Planned>& entries) {
  std::vector<StoredEntrySize> sizes;
  for (const Planned& entry : entries) sizes.push_back({entry.name, entry.size});
  return StoredZipSize(sizes);
}

TEST(StoredZipSize, EqualsWhatTheWriterWrites) {
  std::vector<Planned> many;  // from 65,535 entries on the writer adds the ZIP64 end records
  for (int i = 0; i < 65535; ++i) many.push_back({fmt::format("{:05d}", i), 0});
  // Covers no entries, empty content, and names whose UTF-8 length in bytes differs from their
  // number of characters.
  const std::vector<std::vector<Planned>> cases = {
      {},
      {{"empty", 0}},
      {{"ComicInfo.xml", 812}, {"0001_0001.jpg", 123456}, {"0001_0002.png", 1}},
      {{"标题/图 😀.webp", 70000}, {std::string(300, 'n'), 3}},
      many,
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(fmt::format("{} entries", entries.size()));
    EXPECT_EQ(PlannedSize(entries), WrittenSize(entries));
  }
}

}  // namespace
}  // namespace platform
