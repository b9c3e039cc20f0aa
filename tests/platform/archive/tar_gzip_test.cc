/*
 * Writes tar.gz streams into memory and judges them from two sides: gzip and GNU tar as outside
 * tools, and the project's own reader. Stream turns a list of entries into bytes and ReadAll turns
 * bytes back into header lines, contents and the first error, so a round trip is one call inside
 * the other. Later tests drive the writer directly to break its rules: an entry holds exactly the
 * size announced for it, and a failure of the sink comes back unchanged. The last test cuts
 * finished streams short and expects the reader to say so.
 */
#include "platform/archive/tar_gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_support.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using testing::FailingSink;
using tovaki::testing::RandomBytes;
using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;
using tovaki::testing::TextBytes;
using tovaki::testing::ToolRun;

struct Entry {
  std::string name;
  std::vector<uint8_t> content;
};

// The sizes cover the padding of content to 512-byte blocks: 300000 leaves 480 bytes in its last
// block, 512 fills one exactly, 0 has a header and no block, 1 needs 511 bytes of padding and 5000
// needs 120.
std::vector<Entry> PackageLike() {
  return {{"pictures/0001_0001", RandomBytes(300000, 1)},
          {"pictures/0001_0002", RandomBytes(512, 2)},
          {"pictures/12345_0007", {}},
          {"logo", RandomBytes(1, 3)},
          {"data.js", TextBytes(5000)}};
}

// An entry has no close of its own: the next Begin, or Close after the last one, ends it. The
// checks are EXPECT because ASSERT works only in functions that return void.
std::vector<uint8_t> Stream(const std::vector<Entry>& entries, int level = kGzipDefaultLevel) {
  MemorySink out;
  auto writer = TarGzWriter::Open(out, level);
  EXPECT_TRUE(writer) << writer.error().message;
  for (const auto& entry : entries) {
    // The size is given before the content because a tar header precedes its data and carries the
    // size.
    auto stream = (*writer)->Begin(entry.name, static_cast<int64_t>(entry.content.size()));
    EXPECT_TRUE(stream) << stream.error().message;
    EXPECT_TRUE(testing::WriteInPieces(**stream, entry.content));
  }
  EXPECT_TRUE((*writer)->Close());
  return out.Take();
}

// Every entry of `stream` as "<name> <type> <size>" with its content, or the first error.
struct ReadBack {
  std::vector<std::string> headers;
  std::vector<std::vector<uint8_t>> contents;
  // Empty when the stream read through to its end.
  std::string error;
};

// What was read before a failure is kept. When the content of an entry fails, its header is
// already listed, so headers is then one longer than contents.
ReadBack ReadAll(const std::vector<uint8_t>& stream) {
  ReadBack back;
  MemorySource source(stream);
  auto reader = TarGzReader::Open(source);
  if (!reader) {
    back.error = reader.error().message;
    return back;
  }
  while (true) {
    auto header = (*reader)->Next();
    // Next answers on two levels: the outer result is a failure, the inner value is empty at the
    // regular end of the archive.
    if (!header) {
      back.error = header.error().message;
      return back;
    }
    if (!*header) return back;
    back.headers.push_back(fmt::format(
        "{} {} {}", (*header)->name,
        (*header)->type == TarEntryType::kRegularFile ? "file" : "other", (*header)->size));
    // The content is drained before the next call of Next, and also for entries that are no
    // regular files; those are expected to give no bytes.
    auto content = ReadToEnd((*reader)->content(), 1 << 30, (*header)->name);
    if (!content) {
      back.error = content.error().message;
      return back;
    }
    back.contents.push_back(*content);
  }
}

TEST(TarGzip, RealToolsReadTheHeaderFieldsAsWritten) {
  TempFolder folder;
  std::string path = folder.Join("stream.tar.gz");
  auto entries = PackageLike();
  auto stream = Stream(entries);
  tovaki::testing::WriteFileBytes(path, stream);

  // One gzip member: no file name, no time stamp.
  ASSERT_GE(stream.size(), 10u);
  EXPECT_EQ(stream[0], 0x1f);
  EXPECT_EQ(stream[1], 0x8b);
  EXPECT_EQ(stream[2], 8) << "deflate";
  EXPECT_EQ(stream[3], 0) << "no flags: no file name";
  // The bitwise OR is 0 only if all four bytes are 0.
  EXPECT_EQ(stream[4] | stream[5] | stream[6] | stream[7], 0) << "modification time 0";
  EXPECT_EQ(RunTool({"gzip", "-t", path}).exit_status, 0);

  // The path goes in as $1, so it needs no quoting inside the script. TZ=UTC keeps the listed
  // times independent of the machine. The pipeline returns the status of tar alone, which is why
  // gzip -t has its own check above.
  ToolRun listing =
      RunTool({"sh", "-c", "gzip -dc \"$1\" | TZ=UTC tar -tv --full-time", "sh", path});
  ASSERT_EQ(listing.exit_status, 0) << listing.output;
  EXPECT_EQ(listing.output,
            "---------- 0/0          300000 1970-01-01 00:00:00 pictures/0001_0001\n"
            "---------- 0/0             512 1970-01-01 00:00:00 pictures/0001_0002\n"
            "---------- 0/0               0 1970-01-01 00:00:00 pictures/12345_0007\n"
            "---------- 0/0               1 1970-01-01 00:00:00 logo\n"
            "---------- 0/0            5000 1970-01-01 00:00:00 data.js\n");
  // ustar headers with empty owner and group names, and nothing after the two zero blocks.
  ASSERT_EQ(RunTool({"sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh", path, folder.Join("t.tar")})
                .exit_status,
            0);
  std::vector<uint8_t> tar = tovaki::testing::ReadFileBytes(folder.Join("t.tar"));
  ASSERT_GE(tar.size(), 512u);
  // Magic and version, 8 bytes from offset 257. The length is passed because the text contains a
  // NUL, and the literal is split because "\000" would be read as a single octal escape.
  EXPECT_EQ(std::string(tar.begin() + 257, tar.begin() + 265), std::string("ustar\0"
                                                                           "00",
                                                                           8));
  // Two fields of 32 bytes each, owner name and group name.
  EXPECT_EQ(std::string(tar.begin() + 265, tar.begin() + 329), std::string(64, '\0'));
  // Starts with the two zero blocks, then adds a header and the rounded-up content for each entry:
  // 5000 bytes count as 512 + 5120. The sum is 309760, not a multiple of 10240, so padding to
  // tar's usual record size would be noticed.
  size_t tar_size = 1024;
  for (const auto& entry : entries) tar_size += 512 + (entry.content.size() + 511) / 512 * 512;
  EXPECT_EQ(tar.size(), tar_size);

  // Unpacked by tar, the bytes are the same.
  ToolRun unpacked = RunTool({"tar", "-xzf", path, "-C", folder.path()});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.output;
  for (const auto& entry : entries) {
    // The headers carry mode 0, so tar creates files that an ordinary user cannot open until the
    // mode is changed.
    std::string file = folder.Join(entry.name);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(tovaki::testing::ReadFileBytes(file), entry.content) << entry.name;
  }
}

TEST(TarGzip, ReadsBackWhatItWroteAtEveryLevel) {
  auto entries = PackageLike();
  for (int level : {1, kGzipDefaultLevel, 9}) {
    ReadBack back = ReadAll(Stream(entries, level));
    EXPECT_EQ(back.error, "") << level;
    EXPECT_THAT(back.headers,
                ElementsAre("pictures/0001_0001 file 300000", "pictures/0001_0002 file 512",
                            "pictures/12345_0007 file 0", "logo file 1", "data.js file 5000"));
    // Stops here on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(back.contents.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(back.contents[i], entries[i].content);
  }
  MemorySink sink;
  EXPECT_EQ(TarGzWriter::Open(sink, 0).error().message, "gzip level 0");
}

// A regular file is the only kind with content here. The order of the arguments matters: the first
// name of a file carries its 2 bytes, and later names of the same file are links of size 0.
TEST(TarGzip, ReadsWhatGnuTarWritesAndTellsFilesFromTheRest) {
  TempFolder folder;
  std::filesystem::create_directories(folder.Join("in/sub"));
  tovaki::testing::WriteFileBytes(folder.Join("in/sub/a"), {'a', 'b'});
  std::filesystem::create_symlink("sub/a", folder.Join("in/link"));
  ::mkfifo(folder.Join("in/fifo").c_str(), 0600);
  std::filesystem::create_hard_link(folder.Join("in/sub/a"), folder.Join("in/hard"));
  ToolRun packed = RunTool({"tar", "-czf", folder.Join("t.tgz"), "-C", folder.Join("in"), "sub",
                            "sub/a", "link", "fifo", "hard"});
  ASSERT_EQ(packed.exit_status, 0) << packed.output;
  ReadBack back = ReadAll(tovaki::testing::ReadFileBytes(folder.Join("t.tgz")));
  EXPECT_EQ(back.error, "");
  // Named twice, "sub/a" comes the second time as a hard link to the first.
  EXPECT_THAT(back.headers, ElementsAre("sub/ other 0", "sub/a file 2", "sub/a other 0",
                                        "link other 0", "fifo other 0", "hard other 0"));
}

TEST(TarGzip, EntriesMustHoldExactlyTheirSize) {
  {
    MemorySink out;
    auto writer = *TarGzWriter::Open(out);
    ByteSink* entry = *writer->Begin("a", 3);
    // The fourth byte breaks the promise of 3. The writer remembers the failure, so Close repeats
    // it instead of finishing the archive.
    EXPECT_EQ(entry->Write("abcd").error().message, "tar entry \"a\" is longer than its 3 bytes");
    EXPECT_EQ(writer->Close().error().message, "tar entry \"a\" is longer than its 3 bytes");
  }
  {
    MemorySink out;
    auto writer = *TarGzWriter::Open(out);
    ASSERT_TRUE((*writer->Begin("a", 3))->Write("ab"));
    // A short entry can only be noticed once it ends, here at the next Begin: 2 of 3 bytes came,
    // so 1 is missing.
    EXPECT_EQ(writer->Begin("b", 1).error().message,
              "tar entry \"a\" is 1 bytes short of its 3 bytes");
    EXPECT_FALSE(writer->Close());
    // What went out reads as a stream cut short, not as an entry padded out.
    EXPECT_NE(ReadAll(out.Take()).error, "");
  }
  {
    MemorySink out;
    auto writer = *TarGzWriter::Open(out);
    ASSERT_TRUE(writer->Begin("a", 2));
    EXPECT_EQ(writer->Close().error().message, "tar entry \"a\" is 2 bytes short of its 2 bytes");
  }
  MemorySink out;
  auto writer = *TarGzWriter::Open(out);
  EXPECT_EQ(writer->Begin("a", -1).error().message, "tar entry \"a\": size -1 out of range");
}

TEST(TarGzip, FailuresOfTheSinkAreTheWritersOwn) {
  // The writer hands the sink 64 KiB at a time: each write, from the first, fails in turn.
  auto entries = PackageLike();
  int writes = 0;
  {
    // A first run that never fails counts the writes. The same entries give the same writes again,
    // so the loop below reaches each of them.
    FailingSink counting(0);
    auto writer = *TarGzWriter::Open(counting);
    for (const auto& entry : entries) {
      ASSERT_TRUE((*writer->Begin(entry.name, entry.content.size()))->Write(entry.content));
    }
    ASSERT_TRUE(writer->Close());
    writes = counting.writes();
  }
  ASSERT_GE(writes, 2);
  for (int fail_at = 1; fail_at <= writes; ++fail_at) {
    FailingSink sink(fail_at);
    auto writer = *TarGzWriter::Open(sink);
    // Starts out as success, so Close is reached only if no entry failed.
    Result<void> outcome;
    for (const auto& entry : entries) {
      auto stream = writer->Begin(entry.name, entry.content.size());
      // As output is gathered, a failed write may surface in Begin, in Write or only in Close. The
      // first failure is kept, whichever call reports it.
      if (!stream) {
        outcome = std::unexpected(stream.error());
        break;
      }
      outcome = (*stream)->Write(entry.content);
      if (!outcome) break;
    }
    if (outcome) outcome = writer->Close();
    ASSERT_FALSE(outcome) << fail_at;
    EXPECT_EQ(outcome.error().message, "disk full") << fail_at;
  }
}

TEST(TarGzip, DamagedOrForeignStreamsFail) {
  auto stream = Stream(PackageLike());
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // The trailer is 8 bytes long: cutting 20 also removes 12 bytes of compressed data, cutting 1
  // leaves 7 trailer bytes. Only a stream without a single byte is reported as lacking its header;
  // 5 of the 10 header bytes already count as a missing trailer.
  std::vector<Case> cases = {
      {"empty", {}, "the stream ends before its gzip header"},
      {"plain tar", TextBytes(2048), "not a gzip stream"},
      {"cut in the gzip header",
       {stream.begin(), stream.begin() + 5},
       "the stream ends before its gzip trailer"},
      {"cut inside an entry",
       {stream.begin(), stream.begin() + 1000},
       "the stream ends before its gzip trailer"},
      {"cut before the end blocks",
       {stream.begin(), stream.end() - 20},
       "the stream ends before its gzip trailer"},
      {"cut inside the trailer",
       {stream.begin(), stream.end() - 1},
       "the stream ends before its gzip trailer"},
  };
  for (const auto& c : cases) {
    ReadBack back = ReadAll(c.bytes);
    EXPECT_EQ(back.error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace platform
