// Archives of stored entries built record by record, read back by Python's zipfile, unzip and
// our reader, with the real CRC-32 in every local header and no data descriptor.
#include "platform/archive/stored_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/deflate.h"
#include "platform/archive/zip_format.h"
#include "platform/archive/zip_reader.h"
#include "tests/platform/archive/archive_support.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;

struct Planned {
  std::string name;
  uint64_t size;
};

// The letter follows the index (0 gives 'a', 27 gives 'b'), so bytes read from a neighbouring
// entry would not compare equal.
std::vector<uint8_t> Content(size_t index, uint64_t size) {
  return std::vector<uint8_t>(size, static_cast<uint8_t>('a' + index % 26));
}

// The archive of `entries`, entry i holding Content(i, size).
std::vector<uint8_t> Build(const std::vector<Planned>& entries) {
  // One object must see the whole archive, since the directory is made from the headers it has
  // appended. The contents are added here, right behind their header and in the announced size, or
  // the recorded offsets would be wrong.
  StoredZipRecords records;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<uint8_t> content = Content(i, entries[i].size);
    EXPECT_TRUE(
        records.AppendLocalHeader({entries[i].name, entries[i].size, Crc32(0, content)}, bytes));
    bytes.insert(bytes.end(), content.begin(), content.end());
  }
  EXPECT_TRUE(records.AppendDirectory(bytes));
  return bytes;
}

TEST(StoredZip, ArchivesOfThePlannedSizeReadBackWithTheirCrcsUpFront) {
  std::vector<Planned> many;  // from 65,535 entries on the ZIP64 end records come
  // 65,535 is 0xffff, the value that the 16-bit entry count of the plain end record reserves to
  // point to ZIP64. The sizes run 0, 1, 2 and round again.
  for (int i = 0; i < 65535; ++i)
    many.push_back({fmt::format("{:05d}", i), static_cast<uint64_t>(i % 3)});
  const std::vector<std::vector<Planned>> cases = {
      {},
      {{"empty", 0}},
      {{"ComicInfo.xml", 812}, {"0001_0001.jpg", 123456}, {"0001_0002.png", 1}},
      {{"标题/图 😀.webp", 70000}, {std::string(300, 'n'), 3}},
      many,
  };
  TempFolder folder;
  for (const auto& entries : cases) {
    SCOPED_TRACE(fmt::format("{} entries", entries.size()));
    std::vector<uint8_t> bytes = Build(entries);
    std::vector<StoredEntry> sizes;
    // Names and sizes are enough to foretell the archive's length: no CRC-32 and no content is
    // given here.
    for (const Planned& entry : entries) sizes.push_back({entry.name, entry.size});
    EXPECT_EQ(StoredZipSize(sizes), bytes.size());

    auto archive = ZipReader::OpenMemory(bytes);
    ASSERT_TRUE(archive.has_value()) << archive.error().message;
    ASSERT_EQ(archive->entries().size(), entries.size());
    // Small archives are checked entry by entry. For 65,535 entries the step is 1 + 1310 = 1311,
    // which samples 50 of them from index 0 to 64,239.
    for (size_t i = 0; i < entries.size(); i += 1 + entries.size() / 50) {
      const ZipEntry& entry = archive->entries()[i];
      EXPECT_EQ(entry.name, entries[i].name);
      EXPECT_EQ(entry.method, 0);
      // What a streaming reader finds first: the flags without a data descriptor, the CRC-32
      // and the sizes.
      auto local = std::span(bytes).subspan(entry.local_header_offset);
      // In a local header the flags lie at byte 6, the CRC-32 at 14, the compressed size at 18 and
      // the plain size at 22. Both sizes are the same because the entry is stored.
      EXPECT_EQ(zip_format::U16At(local, 6) & zip_format::kFlagDataDescriptor, 0);
      EXPECT_EQ(zip_format::U32At(local, 14), entry.crc32);
      EXPECT_EQ(zip_format::U32At(local, 18), entries[i].size);
      EXPECT_EQ(zip_format::U32At(local, 22), entries[i].size);
      auto content = archive->ReadWhole(entry.name, 1 << 20);
      ASSERT_TRUE(content.has_value()) << content.error().message;
      EXPECT_EQ(*content, Content(i, entries[i].size));
    }
    // The outside tools see only the archives of one to nine entries; the empty one and the
    // largest are checked by our reader alone.
    if (entries.size() > 0 && entries.size() < 10) {
      const std::string path = folder.Join("stored.zip");
      tovaki::testing::WriteFileBytes(path, bytes);
      std::string expected;
      for (size_t i = 0; i < entries.size(); ++i) {
        expected += testing::ListingLine(entries[i].name, 0, Content(i, entries[i].size));
      }
      EXPECT_EQ(testing::PythonListing(path), expected);
      EXPECT_EQ(RunTool({"unzip", "-tq", path}).exit_status, 0);
    }
  }
}

// An entry past 4 GiB of zeros in a sparse file, then one whose header lies past 4 GiB.
TEST(StoredZip, AnEntryPast4GiBTakesZip64Records) {
  // 4,294,979,641 bytes, more than a 32-bit size field can hold.
  constexpr uint64_t kBig = (uint64_t{4} << 30) + 12345;
  TempFolder folder;
  const std::string path = folder.Join("big.zip");
  const std::vector<uint8_t> tail = {'e', 'n', 'd'};
  StoredZipRecords records;
  std::vector<uint8_t> head, middle, directory;
  // The CRC-32 is made up, which works because the entry is never read to its end: the value only
  // has to travel into the directory and back.
  ASSERT_TRUE(records.AppendLocalHeader({"big.bin", kBig, 0x12345678}, head));
  ASSERT_TRUE(records.AppendLocalHeader({"tail.txt", tail.size(), Crc32(0, tail)}, middle));
  // `middle` starts out empty, yet the second header's offset must come out past 4 GiB. The
  // records therefore count offsets from the sizes announced, not from the length of the vector
  // they append to.
  middle.insert(middle.end(), tail.begin(), tail.end());
  ASSERT_TRUE(records.AppendDirectory(directory));
  EXPECT_EQ(head.size(), StoredZipRecords::LocalHeaderSize({"big.bin", kBig}));
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t at = 0;
    for (const auto* part : {&head, &middle, &directory}) {
      ASSERT_EQ(pwrite(fd, part->data(), part->size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(part->size()));
      // After the first header the position jumps over the big content without writing it, leaving
      // the hole. At the end `at` is the length of the file, which StoredZipSize must match.
      at += part->size() + (part == &head ? kBig : 0);
    }
    close(fd);
    const StoredEntry sizes[] = {{"big.bin", kBig}, {"tail.txt", tail.size()}};
    EXPECT_EQ(StoredZipSize(sizes), at);
  }
  auto archive = ZipReader::OpenFile(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(archive->entries()[0].size, kBig);
  EXPECT_EQ(archive->entries()[0].crc32, 0x12345678u);
  // The second header follows the first one and all kBig bytes, so its offset needs a 64-bit field
  // in the directory as well.
  EXPECT_GT(archive->entries()[1].local_header_offset, kBig);
  EXPECT_EQ(archive->ReadWhole("tail.txt", 16).value_or(std::vector<uint8_t>{}), tail);
  // The big entry's local header parses: its first bytes are the zeros of the hole.
  auto big = archive->Open("big.bin");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // Filled with ones so that the zeros compared below can only come from the read.
  std::vector<uint8_t> first(4096, 1);
  ASSERT_EQ((*big)->Read(first).value_or(0), first.size());
  EXPECT_EQ(first, std::vector<uint8_t>(4096, 0));
}

TEST(StoredZip, RefusesBadNamesAndRecordsAfterTheEnd) {
  // The same object goes through the whole test, so the order matters: refused entries first, then
  // the directory, then the calls that come too late.
  StoredZipRecords records;
  std::vector<uint8_t> out;
  struct Case {
    StoredEntry entry;
    std::string error;
  };
  // The name length is a 16-bit field, so 65,535 bytes is the limit and this name is one byte
  // over.
  const std::string long_name(65536, 'n');
  const Case cases[] = {
      {{"", 1}, "zip entry name is empty"},
      {{long_name, 1}, "zip entry name is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    auto result = records.AppendLocalHeader(c.entry, out);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message, c.error);
  }
  // A refusal appends nothing and does not spoil the records: the directory can still be written,
  // here for an archive without entries.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(records.AppendDirectory(out));
  EXPECT_EQ(records.AppendLocalHeader({"late", 1}, out).error().message,
            "zip archive written after close");
  EXPECT_EQ(records.AppendDirectory(out).error().message, "zip archive closed twice");
}

}  // namespace
}  // namespace platform
