/*
 * Tests the archive writer from both sides: its output is read back by our reader and by unzip,
 * zipinfo and Python, and its refusals and failures are compared with exact texts. Shared helpers
 * build one archive of mixed methods and sizes with a second archive nested in it. A writer is
 * used by beginning an entry, writing to the stream it returns, then beginning the next one or
 * closing the writer, which also ends the last entry. Further tests cover failing output, bounded
 * buffering and the switch to ZIP64 records.
 */
#include "platform/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_support.h"
#include "platform/archive/zip_reader.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using testing::kScrambleMethod;
using tovaki::testing::RandomBytes;
using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;
using tovaki::testing::TextBytes;
using tovaki::testing::ToolRun;

struct EntryCase {
  std::string name;
  Compression compression;
  std::vector<uint8_t> content;
};

// Stored, Deflate at the picture and the text level and a fast level, around the 65,535-byte
// block of stored Deflate, empty, one byte, a UTF-8 name.
std::vector<EntryCase> MixedEntries() {
  return {
      {"text/empty.txt", Compression::Deflate(kDeflateDefaultLevel), {}},
      {"text/one", Compression::Deflate(kDeflateDefaultLevel), {'x'}},
      {"text/lines.txt", Compression::Deflate(kDeflateDefaultLevel), TextBytes(1 << 20)},
      {"pictures/0001_0001", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(300000, 1)},
      {"pictures/0001_0002", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(65535, 2)},
      {"pictures/0001_0003", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(65536, 3)},
      {"pictures/empty", Compression::Deflate(kDeflateStoredBlocks), {}},
      {"stored/random", Compression::Stored(), RandomBytes(100000, 4)},
      {"stored/empty", Compression::Stored(), {}},
      {"fast/random", Compression::Deflate(1), RandomBytes(70000, 5)},
      {"图片/第1话.jpg", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(999, 6)},
  };
}

std::vector<EntryCase> InnerEntries() {
  return {{"0001.jpeg", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(200000, 7)},
          {"0002.jpeg", Compression::Deflate(kDeflateStoredBlocks), RandomBytes(1234, 8)}};
}

// Stops at the first error and passes it on. Entries are not closed here: the next Begin ends the
// one before, and the last is left open until the caller closes the writer.
Result<> WriteEntries(ZipWriter& writer, const std::vector<EntryCase>& entries) {
  for (const EntryCase& entry : entries) {
    ByteSink* stream = TRY(writer.Begin(entry.name, entry.compression));
    TRY(testing::WriteInPieces(*stream, entry.content));
  }
  return {};
}

// The same entries that are nested in the mixed archive, written on their own, so that the nested
// copy can be compared with this one.
std::vector<uint8_t> InnerArchive() {
  MemorySink sink;
  ZipWriter writer(sink);
  EXPECT_TRUE(WriteEntries(writer, InnerEntries()).has_value());
  EXPECT_TRUE(writer.Close().has_value());
  return sink.Take();
}

// The mixed entries, then an inner archive written straight into an entry of the outer one.
std::vector<uint8_t> MixedArchive() {
  MemorySink sink;
  ZipWriter writer(sink);
  EXPECT_TRUE(WriteEntries(writer, MixedEntries()).has_value());
  Result<ByteSink*> nested = writer.Begin("episodes/0001.zip", Compression::Deflate(0));
  EXPECT_TRUE(nested.has_value());
  // The inner writer takes the outer entry's stream as its output, so the inner archive is never
  // held whole as a separate buffer.
  ZipWriter inner(**nested);
  EXPECT_TRUE(WriteEntries(inner, InnerEntries()).has_value());
  // The inner archive must be closed first: its directory is still part of the outer entry's
  // content, and closing the outer writer ends that entry.
  EXPECT_TRUE(inner.Close().has_value());
  EXPECT_TRUE(writer.Close().has_value());
  return sink.Take();
}

TEST(ZipWriter, RoundTripsEveryMethodThroughOurReader) {
  Result<ZipReader> reader = ZipReader::OpenMemory(MixedArchive());
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  std::vector<EntryCase> expected = MixedEntries();
  // The nested archive must equal one written alone, byte for byte. That works because the output
  // depends on neither the time nor where the archive is written.
  expected.push_back({"episodes/0001.zip", Compression::Deflate(0), InnerArchive()});
  ASSERT_EQ(reader->entries().size(), expected.size());
  // Compares by position as well as by name, so the directory must keep the order of writing.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const ZipEntry& entry = reader->entries()[i];
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.method, expected[i].compression.method);
    EXPECT_EQ(entry.size, expected[i].content.size());
    // The checksum covers the content before compression, whatever the method.
    EXPECT_EQ(entry.crc32, Crc32(0, expected[i].content));
    Result<std::vector<uint8_t>> content = reader->ReadWhole(entry.name, 1 << 30);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(*content, expected[i].content);
  }
  // Pictures cost five bytes per stored block and five for the end, text shrinks.
  EXPECT_LE(reader->Find("pictures/0001_0001")->compressed_size, 300000 + 300000 / 1000);
  // An empty Deflate stream of stored blocks is a single final block: one byte for the header bits
  // and padding, then two bytes each for the length and its complement.
  EXPECT_EQ(reader->Find("pictures/empty")->compressed_size, 5u);
  // The limit is a fifth of 1 MiB, 209715 bytes.
  EXPECT_LT(reader->Find("text/lines.txt")->compressed_size, (1 << 20) / 5);
}

TEST(ZipWriter, OutsideReadersReadWhatItWrites) {
  TempFolder folder;
  const std::string path = folder.Join("mixed.zip");
  tovaki::testing::WriteFileBytes(path, MixedArchive());

  ToolRun test = RunTool({"unzip", "-t", path});
  EXPECT_EQ(test.exit_status, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected in compressed data"), std::string::npos);

  // Builds the listing expected from Python out of the same entry lists, in order. Entries of the
  // nested archive follow their container, indented by two spaces.
  std::string expected;
  for (const EntryCase& entry : MixedEntries()) {
    expected += testing::ListingLine(entry.name, entry.compression.method, entry.content);
  }
  expected += testing::ListingLine("episodes/0001.zip", kMethodDeflate, InnerArchive());
  for (const EntryCase& entry : InnerEntries()) {
    expected += "  " + testing::ListingLine(entry.name, entry.compression.method, entry.content);
  }
  EXPECT_EQ(testing::PythonListing(path), expected);

  // Every entry: zero DOS time and date, sizes in a data descriptor.
  ToolRun info = RunTool({"zipinfo", "-v", path});
  EXPECT_EQ(info.exit_status, 0) << info.output;
  // Counts how often a text occurs, searching on from one character past each hit.
  auto count = [&](const std::string& needle) {
    size_t found = 0;
    for (size_t at = info.output.find(needle); at != std::string::npos;
         at = info.output.find(needle, at + 1)) {
      ++found;
    }
    return found;
  };
  // Eleven mixed entries and the nested archive make 12; zipinfo does not look inside the nested
  // one. A zero date field shows as 1980 with month and day 0.
  EXPECT_EQ(count("file last modified on (DOS date/time):          1980 000 0 00:00:00"), 12u);
  EXPECT_EQ(count("extended local header:                          yes"), 12u);
}

TEST(ZipWriter, RegisteredMethodChecksumsThePlainContent) {
  const std::vector<uint8_t> plain = TextBytes(100000);
  MemorySink sink;
  ZipWriter writer(sink);
  // Before registration the method is refused. The writer is not harmed by that, since the same
  // writer goes on to produce the archive.
  Result<ByteSink*> unknown = writer.Begin("secret.txt", Compression::Registered(kScrambleMethod));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "compression method 30069 is not registered");
  writer.RegisterMethod(kScrambleMethod, testing::NewScrambleEncoder);
  // The second entry is begun and never written to, so the encoder also has to finish properly on
  // no input.
  for (const char* name : {"secret.txt", "empty"}) {
    Result<ByteSink*> stream = writer.Begin(name, Compression::Registered(kScrambleMethod));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    if (std::string_view(name) == "secret.txt") {
      ASSERT_TRUE(testing::WriteInPieces(**stream, plain).has_value());
    }
  }
  ASSERT_TRUE(writer.Close().has_value());

  TempFolder folder;
  const std::string path = folder.Join("scrambled.zip");
  // Uses the bytes in place, as the same archive is taken out of the sink for our reader further
  // down.
  tovaki::testing::WriteFileBytes(path, sink.bytes());
  // Listed by ordinary tools, with the CRC-32 of the plain text, but not extracted by them.
  ToolRun listing = RunTool({"python3", "-c",
                             "import sys, zipfile\n"
                             "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                             "    print(i.filename, i.compress_type, '%08x' % i.CRC, i.file_size)",
                             path});
  // The CRC-32 of no data is 0, hence the zeros for the empty entry.
  EXPECT_EQ(listing.output, fmt::format("secret.txt 30069 {:08x} 100000\nempty 30069 00000000 0\n",
                                        Crc32(0, plain)));
  ToolRun info = RunTool({"zipinfo", path});
  EXPECT_EQ(info.exit_status, 0) << info.output;
  // For a method it does not know, zipinfo prints the number in hexadecimal: 30069 is 0x7575.
  EXPECT_NE(info.output.find("7575 80-000-00 00:00 secret.txt"), std::string::npos) << info.output;
  ToolRun test = RunTool({"unzip", "-t", path});
  EXPECT_NE(test.exit_status, 0);
  EXPECT_NE(test.output.find("unsupported compression method 30069"), std::string::npos);

  Result<ZipReader> reader = ZipReader::OpenMemory(sink.Take());
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  // The archive opens without the decoder; the missing method shows only when the entry is read.
  Result<std::vector<uint8_t>> unregistered = reader->ReadWhole("secret.txt", 1 << 20);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().message,
            "zip entry \"secret.txt\": unsupported compression method 30069");
  // Registering after the open is enough: the same reader that just refused the entry now decodes
  // it.
  reader->RegisterMethod(kScrambleMethod, testing::NewScrambleDecoder);
  EXPECT_EQ(reader->ReadWhole("secret.txt", 1 << 20), plain);
  EXPECT_EQ(reader->ReadWhole("empty", 1 << 20), std::vector<uint8_t>());
}

TEST(ZipWriter, RefusesBadRequestsWithClearTexts) {
  struct Case {
    std::string what;
    std::function<Result<>(ZipWriter&)> act;
    std::string error;
  };
  // Makes a case that just begins an entry. The inner lambda copies name and compression, because
  // it runs long after this call has returned and its parameters are gone.
  auto begin = [](std::string name, Compression compression) {
    return [=](ZipWriter& writer) -> Result<> {
      TRY(writer.Begin(name, compression));
      return {};
    };
  };
  // The values sit just outside what is allowed: a name of 65536 bytes is one more than a 16-bit
  // length can hold, and levels -1 and 10 lie on either side of 0 to 9.
  const Case cases[] = {
      {"empty name", begin("", Compression::Stored()), "zip entry name is empty"},
      {"long name", begin(std::string(65536, 'n'), Compression::Stored()),
       "zip entry name is longer than 65535 bytes"},
      {"level", begin("a", Compression::Deflate(10)), "deflate level 10 is not between 0 and 9"},
      {"negative level", begin("a", Compression::Deflate(-1)),
       "deflate level -1 is not between 0 and 9"},
      {"method", begin("a", Compression::Registered(99)),
       "compression method 99 is not registered"},
      {"closed twice",
       [](ZipWriter& writer) -> Result<> {
         // If this first Close failed, its own error would be returned and the text would not
         // match.
         TRY(writer.Close());
         return writer.Close();
       },
       "zip archive closed twice"},
      {"begun after close",
       [](ZipWriter& writer) -> Result<> {
         TRY(writer.Close());
         TRY(writer.Begin("a", Compression::Stored()));
         return {};
       },
       "zip archive written after close"},
      {"written after the entry ended",
       [](ZipWriter& writer) -> Result<> {
         ByteSink* stream = TRY(writer.Begin("a", Compression::Stored()));
         // Ends the entry through its stream while the writer stays open, so the refusal comes
         // from the entry and not from a closed archive.
         TRY(stream->Close());
         return stream->Write(std::string_view("late"));
       },
       "zip entry written after it ended"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    MemorySink sink;
    // A new writer for each case, as some of them close it.
    ZipWriter writer(sink);
    Result<> result = test.act(writer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, test.error);
  }
  // A refused request leaves the writer usable.
  MemorySink sink;
  ZipWriter writer(sink);
  EXPECT_FALSE(writer.Begin("", Compression::Stored()).has_value());
  ASSERT_TRUE(writer.Begin("a", Compression::Stored()).has_value());
  ASSERT_TRUE(writer.Close().has_value());
  // The refused Begin left no trace in the directory: just "a" is listed.
  EXPECT_EQ(ZipReader::OpenMemory(sink.Take())->entries().size(), 1u);
}

TEST(ZipWriter, FailedOutputStopsEveryLaterStep) {
  // Count the writes of a complete run, then fail each of them in turn.
  auto run = [](ByteSink& out) -> Result<> {
    ZipWriter writer(out);
    // The inner lambda lets TRY leave the writing part early without also skipping the Close
    // below.
    Result<> written = [&]() -> Result<> {
      // Two entries of the same name, which the writer accepts, take the failure through both a
      // compressing level and stored blocks.
      for (Compression compression : {Compression::Deflate(kDeflateDefaultLevel),
                                      Compression::Deflate(kDeflateStoredBlocks)}) {
        ByteSink* stream = TRY(writer.Begin("entry", compression));
        TRY(stream->Write(RandomBytes(200000, 9)));
      }
      return {};
    }();
    // Close is called even after a failed write. It must then report the first error again instead
    // of success, so a caller who checks just Close still learns of the failure.
    Result<> closed = writer.Close();
    if (!written) {
      EXPECT_EQ(closed, written);
    }
    return closed;
  };
  // With 0 no write fails, so this run counts how many writes a whole archive takes.
  testing::FailingSink counter(0);
  ASSERT_TRUE(run(counter).has_value());
  // Relies on each run making the same writes in the same order, so failing at the last number
  // still hits a write, the end of the directory included.
  for (int fail_at = 1; fail_at <= counter.writes(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    testing::FailingSink sink(fail_at);
    Result<> result = run(sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "disk full");
    // Only the failed write reached the sink: nothing was tried after it.
    EXPECT_EQ(sink.writes(), fail_at);
  }
}

TEST(ZipWriter, StreamsWithoutHoldingTheContent) {
  // Random bytes hardly compress, so the output should grow as fast as the input at any level.
  const std::vector<uint8_t> block = RandomBytes(1 << 20, 10);
  for (Compression compression : {Compression::Stored(), Compression::Deflate(0),
                                  Compression::Deflate(kDeflateDefaultLevel)}) {
    SCOPED_TRACE(compression.level);
    MemorySink sink;
    ZipWriter writer(sink);
    ByteSink* stream = *writer.Begin("big", compression);
    // After the fourth block 4194304 bytes are in, so more than 3887104 must already have reached
    // the sink; 300 KiB is the slack allowed for buffering.
    for (int i = 1; i <= 4; ++i) {
      ASSERT_TRUE(stream->Write(block).has_value());
      // What was written is in the output but for what the compressor keeps in its window.
      EXPECT_GT(sink.bytes().size() + 300 * 1024, static_cast<size_t>(i) * block.size());
    }
    ASSERT_TRUE(writer.Close().has_value());
  }
}

// 65,535 entries is where the end record's 16-bit count runs out.
TEST(ZipWriter, WritesZip64RecordsFrom65535Entries) {
  // One below the limit and the limit itself. In ZIP a 16-bit count of 65535 means that the real
  // count is in the ZIP64 record, so 65535 entries cannot be told by the plain record.
  for (const int count : {65534, 65535}) {
    SCOPED_TRACE(count);
    MemorySink sink;
    ZipWriter writer(sink);
    for (int i = 0; i < count; ++i) {
      // Names are zero-padded to five digits, and odd entries hold "a", even ones "b", so reading
      // the wrong neighbour would show.
      ByteSink* stream = *writer.Begin(fmt::format("{:05}", i), Compression::Stored());
      ASSERT_TRUE(stream->Write(std::string_view(i % 2 ? "a" : "b")).has_value());
    }
    ASSERT_TRUE(writer.Close().has_value());
    const std::vector<uint8_t> bytes = sink.Take();
    // The signature that opens the ZIP64 end record, searched for in the whole archive.
    const std::string zip64_end_signature = "PK\x06\x06";
    const bool has_zip64_end = std::search(bytes.begin(), bytes.end(), zip64_end_signature.begin(),
                                           zip64_end_signature.end()) != bytes.end();
    EXPECT_EQ(has_zip64_end, count >= 65535);

    TempFolder folder;
    const std::string path = folder.Join("many.zip");
    tovaki::testing::WriteFileBytes(path, bytes);
    ToolRun test = RunTool({"unzip", "-tq", path});
    EXPECT_EQ(test.exit_status, 0) << test.output;
    ToolRun python = RunTool({"python3", "-c",
                              "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "print(len(z.namelist()), z.read(z.namelist()[-1]).decode())",
                              path});
    // The last index is count - 1: 65533 is odd and gives "a", 65534 is even and gives "b".
    EXPECT_EQ(python.output, fmt::format("{} {}\n", count, (count - 1) % 2 ? "a" : "b"));
    Result<ZipReader> reader = ZipReader::OpenFile(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    // Our reader must take the count from the ZIP64 record in the second round.
    ASSERT_EQ(reader->entries().size(), static_cast<size_t>(count));
    EXPECT_EQ(reader->ReadWhole(fmt::format("{:05}", count - 1), 10),
              std::vector<uint8_t>{static_cast<uint8_t>((count - 1) % 2 ? 'a' : 'b')});
  }
}

}  // namespace
}  // namespace platform
