/*
 * Checks that a cache of archive directories reuses one while its file stays the same, reads it
 * anew once the file changes, and gives right content when several threads share it. The tests
 * write small archives to a temporary folder and read one entry at a time through a helper that
 * pairs the reuse flag with the content or the error text. The order of reads matters: a read can
 * change what the cache holds, and so decides the flag the next one should see.
 */
#include "platform/archive/zip_directory_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/zip_writer.h"
#include "tests/support/archive_tools.h"

namespace platform {
namespace {

using tovaki::testing::TempFolder;
using tovaki::testing::WriteFileBytes;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A ZIP of the entries `contents`, name to content.
std::vector<uint8_t> Archive(const std::map<std::string, std::string>& contents) {
  MemorySink sink;
  ZipWriter writer(sink);
  for (const auto& [name, content] : contents) {
    ByteSink* entry = *writer.Begin(name, Compression::Deflate(kDeflateStoredBlocks));
    EXPECT_TRUE(entry->Write(std::string_view(content)));
  }
  EXPECT_TRUE(writer.Close());
  return sink.Take();
}

// Opens `path` through `cache`; whether the directory was reused, and the entry `name` (or the
// error's text).
std::pair<bool, std::string> Read(ZipDirectoryCache& cache, const std::string& path,
                                  const std::string& name) {
  // A false flag can mean a fresh directory or a failed open; the string beside it tells which.
  // When the open works but the entry cannot be read, the reader's own flag is still returned.
  Result<ZipReader> reader = cache.Open(path);
  if (!reader) return {false, reader.error().message};
  Result<std::vector<uint8_t>> bytes = reader->ReadWhole(name, 1 << 20);
  if (!bytes) return {reader->reused_directory(), bytes.error().message};
  return {reader->reused_directory(), std::string(bytes->begin(), bytes->end())};
}

TEST(ZipDirectoryCacheTest, ReusesADirectoryUntilItsFileChanges) {
  TempFolder folder;
  const std::string path = folder.Join("a.zip");
  WriteFileBytes(path, Archive({{"one", "first"}}));
  ZipDirectoryCache cache(4);
  EXPECT_EQ(Read(cache, path, "one"), std::pair(false, std::string("first")));
  EXPECT_EQ(Read(cache, path, "one"), std::pair(true, std::string("first")));

  // Replaced by another file under the same name.
  WriteFileBytes(folder.Join("b.zip"), Archive({{"two", "second"}}));
  ASSERT_EQ(std::rename(folder.Join("b.zip").c_str(), path.c_str()), 0);
  EXPECT_EQ(Read(cache, path, "two"), std::pair(false, std::string("second")));
  // The open succeeds over the kept directory and only the lookup in it fails, hence true beside
  // an error text.
  EXPECT_EQ(Read(cache, path, "one"), std::pair(true, std::string("zip entry \"one\" not found")));

  // Rewritten in place, larger.
  WriteFileBytes(path, Archive({{"two", "second"}, {"three", "third"}}));
  EXPECT_EQ(Read(cache, path, "three"), std::pair(false, std::string("third")));
  EXPECT_EQ(Read(cache, path, "two"), std::pair(true, std::string("second")));

  // Reopen reads the directory anew and keeps that one.
  Result<ZipReader> fresh = cache.Reopen(path);
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The read just before had reused the directory, so false here shows that Reopen passed over the
  // kept one.
  EXPECT_FALSE(fresh->reused_directory());
  EXPECT_EQ(Read(cache, path, "two"), std::pair(true, std::string("second")));
}

TEST(ZipDirectoryCacheTest, ForgetsTheLeastRecentlyUsedAndKeepsNoFailure) {
  TempFolder folder;
  ZipDirectoryCache cache(2);
  for (const char* name : {"x", "y", "z"}) {
    WriteFileBytes(folder.Join(name), Archive({{name, name}}));
  }
  // With room for two, x and y fill the cache. Reading x again makes y the older, so z pushes y
  // out; the next hit on x makes z the older, so y pushes z out and x survives both times.
  EXPECT_FALSE(Read(cache, folder.Join("x"), "x").first);
  EXPECT_FALSE(Read(cache, folder.Join("y"), "y").first);
  EXPECT_TRUE(Read(cache, folder.Join("x"), "x").first);
  EXPECT_FALSE(Read(cache, folder.Join("z"), "z").first);  // y goes
  EXPECT_TRUE(Read(cache, folder.Join("x"), "x").first);
  EXPECT_FALSE(Read(cache, folder.Join("y"), "y").first);  // z goes
  EXPECT_TRUE(Read(cache, folder.Join("x"), "x").first);

  // Failures read as ZipReader::OpenFile's, every time.
  WriteFileBytes(folder.Join("plain"), Bytes("not an archive"));
  // The second round shows that the first failure left nothing behind that changes the answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const std::string& path : {folder.Join("plain"), folder.Join("missing")}) {
      SCOPED_TRACE(path);
      Result<ZipReader> reader = cache.Open(path);
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message, ZipReader::OpenFile(path).error().message);
    }
  }
}

// Readers on several threads over more files than the cache keeps: directories are added,
// reused and dropped while other readers still read over them.
TEST(ZipDirectoryCacheTest, ReadersOnSeveralThreadsShareIt) {
  TempFolder folder;
  const std::vector<std::string> names = {"x", "y", "z"};
  for (const std::string& name : names) {
    WriteFileBytes(folder.Join(name), Archive({{name, name + " content"}}));
  }
  ZipDirectoryCache cache(2);
  // One list per thread, so the threads can append without a lock.
  std::vector<std::string> failures[4];
  {
    // The jthreads join when this block ends, before the lists are looked at below.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int n = 0; n < 200; ++n) {
          // Threads 0, 1 and 2 start at x, y and z, thread 3 at x again; all step through three
          // names while the cache keeps two.
          const std::string& name = names[(n + t) % names.size()];
          const std::string read = Read(cache, folder.Join(name), name).second;
          if (read != name + " content") failures[t].push_back(name + ": " + read);
        }
      });
    }
  }
  for (const auto& failed : failures) EXPECT_TRUE(failed.empty()) << failed.front();
}

}  // namespace
}  // namespace platform
