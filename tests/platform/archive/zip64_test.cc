// An archive past 4 GiB, written to a sparse file so that the test costs neither 4 GiB of memory
// nor of disk: an entry larger than 4 GiB and an entry whose local header lies past 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;
using tovaki::testing::TextBytes;
using tovaki::testing::ToolRun;

constexpr uint64_t kBigSize = (uint64_t{4} << 30) + 12345;

// Skips runs of zeros instead of writing them, leaving holes in the file.
class SparseFileSink final : public ByteSink {
 public:
  explicit SparseFileSink(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~SparseFileSink() override { close(fd_); }

  Result<> Write(std::span<const uint8_t> bytes) override {
    // Every byte equals its successor and the first is zero.
    if (!bytes.empty() && bytes[0] == 0 &&
        std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0) {
      offset_ += bytes.size();
      return {};
    }
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_)) !=
        static_cast<ssize_t>(bytes.size())) {
      return Fail(ErrorKind::kIo, "short write");
    }
    offset_ += bytes.size();
    return {};
  }
  using ByteSink::Write;
  Result<> Close() override {
    if (ftruncate(fd_, static_cast<off_t>(offset_)) != 0)
      return Fail(ErrorKind::kIo, "truncate failed");
    return {};
  }

 private:
  int fd_;
  uint64_t offset_ = 0;
};

TEST(Zip64, EntryAndOffsetsPast4GiB) {
  TempFolder folder;
  const std::string path = folder.Join("big.zip");
  const std::vector<uint8_t> zeros(1 << 20, 0);
  const std::vector<uint8_t> text = TextBytes(5000);
  uint32_t big_crc = 0;
  {
    SparseFileSink sink(path);
    ZipWriter writer(sink);
    ByteSink* big = *writer.Begin("big", Compression::Stored(), kBigSize);
    for (uint64_t left = kBigSize; left > 0;) {
      auto piece = std::span(zeros).first(std::min<uint64_t>(left, zeros.size()));
      ASSERT_TRUE(big->Write(piece).has_value());
      big_crc = Crc32(big_crc, piece);
      left -= piece.size();
    }
    ByteSink* after = *writer.Begin("after.txt", Compression::Deflate(kDeflateDefaultLevel));
    ASSERT_TRUE(after->Write(text).has_value());
    ASSERT_TRUE(writer.Close().has_value());
    ASSERT_TRUE(sink.Close().has_value());
  }

  ToolRun python =
      RunTool({"python3", "-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "for i in z.infolist(): print(i.filename, i.file_size, i.header_offset)\n"
               "print(len(z.read('after.txt')))",
               path});
  EXPECT_EQ(python.output, fmt::format("big {} 0\nafter.txt 5000 {}\n5000\n", kBigSize,
                                       kBigSize + 30 + 3 + 20 + 24));
  // Testing the big entry would take unzip some 20 s; the one past 4 GiB and the listing show
  // that it reads the 64-bit sizes and offsets.
  ToolRun test = RunTool({"unzip", "-t", path, "after.txt"});
  EXPECT_EQ(test.exit_status, 0) << test.output;
  EXPECT_NE(test.output.find("testing: after.txt                OK"), std::string::npos)
      << test.output;
  ToolRun info = RunTool({"zipinfo", path});
  EXPECT_EQ(info.exit_status, 0) << info.output;
  EXPECT_NE(info.output.find(fmt::format("{} bX stor 80-000-00 00:00 big", kBigSize)),
            std::string::npos)
      << info.output;

  Result<ZipReader> reader = ZipReader::OpenFile(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[0].size, kBigSize);
  EXPECT_EQ(reader->entries()[0].crc32, big_crc);
  EXPECT_EQ(reader->entries()[1].local_header_offset, kBigSize + 30 + 3 + 20 + 24);
  EXPECT_EQ(reader->ReadWhole("after.txt", 1 << 20), text);
  Result<std::unique_ptr<ByteSource>> stream = reader->Open("big");
  ASSERT_TRUE(stream.has_value());
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t total = 0;
  while (true) {
    Result<size_t> count = (*stream)->Read(buffer);
    ASSERT_TRUE(count.has_value()) << count.error().message;
    if (*count == 0) break;
    total += *count;
  }
  EXPECT_EQ(total, kBigSize);
}

}  // namespace
}  // namespace platform
