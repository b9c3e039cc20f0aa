/*
 * Damages a small archive one field at a time and checks the exact error each change gives, then
 * reads archives made by Python and shares one reader among threads. MakeSmallArchive writes two
 * entries and records where their data and directory records lie; the damage functions patch bytes
 * at those offsets, and the result is opened from memory. Offsets follow the ZIP layout: a local
 * header has 30 fixed bytes, a directory record 46 and the end record 22, with all numbers
 * little-endian. Both entry contents are constants of the file, so each test can compare with
 * them.
 */
#include "platform/archive/zip_reader.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive_support.h"
#include "platform/archive/zip_format.h"
#include "platform/archive/zip_writer.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using tovaki::testing::RandomBytes;
using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;
using tovaki::testing::TextBytes;
using tovaki::testing::ToolRun;
using zip_format::U32At;

// The lengths, 5000 here and 20000 below, recur as numbers in the tests: 4999, 20001 and 19999 are
// each one off.
const std::vector<uint8_t> kStoredContent = RandomBytes(5000, 21);
const std::vector<uint8_t> kDeflatedContent = TextBytes(20000);

// "stored" then "deflated", with the offsets of their records for the damage below.
struct SmallArchive {
  // The offsets below index into this vector and hold only for the bytes as written; a test that
  // removes bytes must not use them afterwards.
  std::vector<uint8_t> bytes;
  size_t stored_data = 0;    // first content byte of "stored"
  size_t deflated_data = 0;  // first byte of the Deflate stream of "deflated"
  // The central fields are the offsets of the directory records, which hold the sizes, CRC-32 and
  // method that the tests alter.
  size_t stored_central = 0;
  size_t deflated_central = 0;
  // Offset of the end of central directory record.
  size_t end = 0;
};

// Takes the local header offsets from the reader under test and computes the rest. This relies on
// the writer adding no extra fields or comments to these entries.
SmallArchive MakeSmallArchive() {
  MemorySink sink;
  ZipWriter writer(sink);
  EXPECT_TRUE((*writer.Begin("stored", Compression::Stored()))->Write(kStoredContent));
  EXPECT_TRUE((*writer.Begin("deflated", Compression::Deflate(kDeflateDefaultLevel)))
                  ->Write(kDeflatedContent));
  EXPECT_TRUE(writer.Close());
  SmallArchive archive;
  archive.bytes = sink.Take();
  Result<ZipReader> reader = ZipReader::OpenMemory(archive.bytes);
  const ZipEntry& stored = reader->entries()[0];
  const ZipEntry& deflated = reader->entries()[1];
  // Content starts after the fixed header and the name: 0 + 30 + 6 = 36 for "stored", the first
  // entry.
  archive.stored_data = stored.local_header_offset + 30 + stored.name.size();
  archive.deflated_data = deflated.local_header_offset + 30 + deflated.name.size();
  // The end record is exactly 22 bytes because the archive has no comment.
  archive.end = archive.bytes.size() - 22;
  // Bytes 16 to 19 of the end record hold the offset of the directory, where the record of the
  // first entry begins.
  archive.stored_central = U32At(archive.bytes, archive.end + 16);
  // The second record follows the first, 46 + 6 = 52 bytes on.
  archive.deflated_central = archive.stored_central + 46 + stored.name.size();
  return archive;
}

// Overwrites four bytes, lowest first: 4999 is 0x1387 and becomes 87 13 00 00. The four bytes must
// already exist, as the vector does not grow.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ZipReader, ReportsDamageWithExactTexts) {
  struct Case {
    std::string what;
    std::function<void(SmallArchive&)> damage;
    // The entry to read after the damage; irrelevant where the archive does not even open.
    std::string entry;
    std::string error;
  };
  // Offsets within a directory record: 8 flags, 10 method, 16 CRC-32, 20 compressed size, 24 size,
  // 42 local header offset. The value 0x07 at the start of the Deflate stream sets the last-block
  // bit and block type 3, which Deflate reserves.
  const Case cases[] = {
      {"flipped content byte", [](SmallArchive& a) { a.bytes[a.stored_data + 100] ^= 1; }, "stored",
       "zip entry \"stored\": CRC-32 mismatch"},
      {"reserved block type", [](SmallArchive& a) { a.bytes[a.deflated_data] = 0x07; }, "deflated",
       "zip entry \"deflated\": damaged deflate data"},
      {"recorded CRC-32 wrong", [](SmallArchive& a) { a.bytes[a.deflated_central + 16] ^= 0x80; },
       "deflated", "zip entry \"deflated\": CRC-32 mismatch"},
      {"recorded size too small",
       [](SmallArchive& a) { Put32(a.bytes, a.stored_central + 24, 4999); }, "stored",
       "zip entry \"stored\": larger than its recorded size"},
      {"recorded size too large",
       [](SmallArchive& a) { Put32(a.bytes, a.deflated_central + 24, 20001); }, "deflated",
       "zip entry \"deflated\": smaller than its recorded size"},
      {"deflate stream cut short",
       [](SmallArchive& a) { Put32(a.bytes, a.deflated_central + 20, 10); }, "deflated",
       "zip entry \"deflated\": truncated deflate data"},
      {"stored entry cut short",
       [](SmallArchive& a) { Put32(a.bytes, a.stored_central + 20, 4000); }, "stored",
       "zip entry \"stored\": smaller than its recorded size"},
      {"local header overwritten", [](SmallArchive& a) { Put32(a.bytes, 0, 0x12345678); }, "stored",
       "zip entry \"stored\": damaged local header"},
      {"local header offset past the directory",
       [](SmallArchive& a) { Put32(a.bytes, a.deflated_central + 42, 0x00ffffff); }, "deflated",
       "zip entry \"deflated\": damaged local header"},
      {"compressed size past the directory",
       [](SmallArchive& a) { Put32(a.bytes, a.stored_central + 20, 0x00ffffff); }, "stored",
       "zip entry \"stored\": damaged local header"},
      {"encrypted", [](SmallArchive& a) { a.bytes[a.stored_central + 8] |= 1; }, "stored",
       "zip entry \"stored\": encrypted entries are not supported"},
      {"unknown method", [](SmallArchive& a) { a.bytes[a.stored_central + 10] = 12; }, "stored",
       "zip entry \"stored\": unsupported compression method 12"},
      {"missing entry", [](SmallArchive&) {}, "Stored", "zip entry \"Stored\" not found"},
      {"last byte cut", [](SmallArchive& a) { a.bytes.pop_back(); }, "stored", "not a zip file"},
      {"half cut", [](SmallArchive& a) { a.bytes.resize(a.bytes.size() / 2); }, "stored",
       "not a zip file"},
      {"empty", [](SmallArchive& a) { a.bytes.clear(); }, "stored", "not a zip file"},
      {"directory offset past its end",
       [](SmallArchive& a) { Put32(a.bytes, a.end + 16, a.stored_central + 1); }, "stored",
       "damaged zip central directory"},
      {"directory record overwritten",
       [](SmallArchive& a) { Put32(a.bytes, a.deflated_central, 0); }, "stored",
       "damaged zip central directory"},
      {"more entries counted than recorded",
       [](SmallArchive& a) {
         // The end record counts entries twice, for this disk and in total. Both are raised from 2
         // to 3, so that they agree with each other and only the directory contradicts them.
         a.bytes[a.end + 8] = 3;
         a.bytes[a.end + 10] = 3;
       },
       "stored", "damaged zip central directory"},
      {"second disk", [](SmallArchive& a) { a.bytes[a.end + 4] = 1; }, "stored",
       "multi-disk zip archives are not supported"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A fresh archive for each case, so that damage does not add up.
    SmallArchive archive = MakeSmallArchive();
    test.damage(archive);
    Result<ZipReader> reader = ZipReader::OpenMemory(archive.bytes);
    // Some damage stops the archive from opening, some only the entry from being read. Both errors
    // end up in one result, so a case need not say which it expects.
    Result<std::vector<uint8_t>> content =
        reader ? reader->ReadWhole(test.entry, 1 << 20) : Fail(reader.error());
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().message, test.error);
  }
}

TEST(ZipReader, NamesTheFileItCannotOpen) {
  TempFolder folder;
  const std::string not_zip = folder.Join("notes.txt");
  tovaki::testing::WriteFileBytes(not_zip, TextBytes(100));
  const std::tuple<std::string, ErrorKind, std::string> cases[] = {
      {folder.Join("missing.zip"), ErrorKind::kNotFound,
       "open " + folder.Join("missing.zip") + ": No such file or directory"},
      {folder.path(), ErrorKind::kInvalidInput, folder.path() + " is a folder"},
      {"/dev/null", ErrorKind::kInvalidInput, "/dev/null is not a regular file"},
      {not_zip, ErrorKind::kInvalidInput, not_zip + ": not a zip file"},
  };
  for (const auto& [path, kind, error] : cases) {
    SCOPED_TRACE(path);
    Result<ZipReader> reader = ZipReader::OpenFile(path);
    ASSERT_FALSE(reader.has_value());
    // Compares the kind as well as the text.
    EXPECT_EQ(reader.error(), (Error{kind, error}));
  }
  // Code tells a missing entry and a missing method from damage by the kind.
  Result<ZipReader> reader = ZipReader::OpenMemory(MakeSmallArchive().bytes);
  EXPECT_EQ(reader->Open("nothing").error().kind, ErrorKind::kNotFound);
}

TEST(ZipReader, StopsAtTheRecordedSizeAndTheCallersLimit) {
  // A stored entry claiming 10 bytes whose data goes on: reading stops one byte past the claim.
  SmallArchive archive = MakeSmallArchive();
  // The data still has its 5000 bytes; only the size in the directory is lowered.
  Put32(archive.bytes, archive.stored_central + 24, 10);
  Result<ZipReader> reader = ZipReader::OpenMemory(archive.bytes);
  ASSERT_TRUE(reader.has_value());
  std::unique_ptr<ByteSource> stream = *reader->Open("stored");
  std::vector<uint8_t> buffer(4096);
  // The buffer has room for far more than 10 bytes, so the first Read already passes the claim. It
  // fails as a whole instead of handing out the 10 bytes first.
  Result<size_t> first = stream->Read(buffer);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "zip entry \"stored\": larger than its recorded size");

  Result<ZipReader> intact = ZipReader::OpenMemory(MakeSmallArchive().bytes);
  // The limit is inclusive: 19999 refuses the 20000 bytes of the entry, while 20000 lets them
  // through below.
  Result<std::vector<uint8_t>> limited = intact->ReadWhole("deflated", 19999);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message, "zip entry \"deflated\" is larger than 19999 bytes");
  EXPECT_EQ(intact->ReadWhole("deflated", 20000), kDeflatedContent);

  // A recorded size of 1 GiB is only a claim: what is held grows with what comes.
  SmallArchive claiming = MakeSmallArchive();
  Put32(claiming.bytes, claiming.deflated_central + 24, uint32_t{1} << 30);
  Result<ZipReader> boastful = ZipReader::OpenMemory(claiming.bytes);
  ASSERT_TRUE(boastful.has_value());
  // On Linux ru_maxrss is the peak of the process in kB and does not fall when memory is freed, so
  // a large buffer that was released before the second call would still show.
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  // The limit of 2 GiB lies above the claimed 1 GiB, so the limit is not what ends the read; the
  // data runs out after 20000 bytes.
  Result<std::vector<uint8_t>> claimed = boastful->ReadWhole("deflated", uint64_t{1} << 31);
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().message, "zip entry \"deflated\": smaller than its recorded size");
  // 64 * 1024 kB is 64 MiB, far below the 1 GiB that reserving the claimed size and filling it
  // would take.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB of peak memory";
}

TEST(ZipReader, ReadsWhatPythonWrites) {
  TempFolder folder;
  const std::string path = folder.Join("python.zip");
  // Seekable entries, streamed ones with data descriptors (the output cannot seek back), one
  // with ZIP64 sizes announced in its local header, and one in a method we do not know.
  ToolRun python = RunTool({"python3", "-c", R"(
import io, sys, zipfile
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
text = b''.join(b'line %d of the text that compresses well\n' % i for i in range(2000))
binary = bytes((i * 7919 >> 3) & 255 for i in range(70000))
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(Unseekable(f), 'w') as z:
        z.writestr('text.txt', text, zipfile.ZIP_DEFLATED)
        z.writestr('binary.bin', binary, zipfile.ZIP_STORED)
        with z.open('streamed/zip64.txt', 'w', force_zip64=True) as e:
            e.write(text)
        z.writestr('dir/', b'')
        z.writestr('\u56fe\u7247.txt', 'utf-8 name'.encode())
        z.writestr('bzip2', text, zipfile.ZIP_BZIP2)
)",
                            path});
  ASSERT_EQ(python.exit_status, 0) << python.output;
  // Rebuilds the script's text byte for byte; a change to the line or the count there must be made
  // here too.
  std::vector<uint8_t> text;
  for (int i = 0; i < 2000; ++i) {
    std::string line = fmt::format("line {} of the text that compresses well\n", i);
    text.insert(text.end(), line.begin(), line.end());
  }
  std::vector<uint8_t> binary(70000);
  // The cast keeps the low eight bits, as "& 255" does in the script: for i = 2, 15838 >> 3 is
  // 1979, which gives 187.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>((i * 7919) >> 3);

  Result<ZipReader> reader = ZipReader::OpenFile(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  std::vector<std::string> names;
  for (const ZipEntry& entry : reader->entries()) names.push_back(entry.name);
  // Entries come in the order they were written, the folder entry keeps its slash, and the name
  // that Python wrote with escapes comes back as UTF-8.
  EXPECT_EQ(names, (std::vector<std::string>{"text.txt", "binary.bin", "streamed/zip64.txt", "dir/",
                                             "图片.txt", "bzip2"}));
  EXPECT_EQ(reader->ReadWhole("text.txt", 1 << 20), text);
  EXPECT_EQ(reader->ReadWhole("binary.bin", 1 << 20), binary);
  // Opened for writing without a method, this entry takes Python's default and is stored, so
  // nothing in its data marks the end; the length must come from the recorded sizes.
  EXPECT_EQ(reader->ReadWhole("streamed/zip64.txt", 1 << 20), text);
  // A folder entry reads as empty content, not as an error.
  EXPECT_EQ(reader->ReadWhole("dir/", 1 << 20), std::vector<uint8_t>());
  const std::string utf8 = "utf-8 name";
  EXPECT_EQ(reader->ReadWhole("图片.txt", 1 << 20), std::vector<uint8_t>(utf8.begin(), utf8.end()));
  // An unknown method spoils only its own entry: the archive opened, and the entries before it
  // were read.
  Result<std::vector<uint8_t>> bzip2 = reader->ReadWhole("bzip2", 1 << 20);
  ASSERT_FALSE(bzip2.has_value());
  EXPECT_EQ(bzip2.error().message, "zip entry \"bzip2\": unsupported compression method 12");
}

TEST(ZipReader, ServesSeveralThreadsAndOutlivesItsStreams) {
  TempFolder folder;
  const std::string path = folder.Join("small.zip");
  tovaki::testing::WriteFileBytes(path, MakeSmallArchive().bytes);
  // Declared outside the block so that the stream lives on when the reader is destroyed at its
  // end.
  std::unique_ptr<ByteSource> kept;
  {
    Result<ZipReader> reader = ZipReader::OpenFile(path);
    ASSERT_TRUE(reader.has_value());
    std::vector<std::thread> threads;
    // Atomic because four threads count at once. A failed read compares unequal to the content, so
    // it shows as a missing count.
    std::atomic<int> good = 0;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // All threads use the same reader without a lock, and mix both entries so that reads at
          // different places of the file overlap.
          if (reader->ReadWhole("stored", 1 << 20) == kStoredContent &&
              reader->ReadWhole("deflated", 1 << 20) == kDeflatedContent) {
            ++good;
          }
        }
      });
    }
    // The threads hold references to the reader and the counter, so they must end before the count
    // is read and before the block is left.
    for (std::thread& thread : threads) thread.join();
    // 4 threads times 20 rounds.
    EXPECT_EQ(good, 80);
    kept = *reader->Open("deflated");
  }
  // The reader is gone by now, and not a byte of this stream was read before. The stream itself
  // must therefore keep the open file and whatever else it needs from the reader.
  EXPECT_EQ(ReadToEnd(*kept, 1 << 20, "deflated"), kDeflatedContent);
}

}  // namespace
}  // namespace platform
