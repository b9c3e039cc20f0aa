/*
 * Runs WriteTvz over fixed in-memory trees and checks the result: the order of calls to the
 * source, the ZIP entries, the JSON text and the reported failures. A TreeSource serves a tree to
 * the writer, logs the calls it gets and can be told to fail at a chosen one. The output goes to a
 * memory sink, or to a temporary file where a reader needs a path. SmallTree is small enough to
 * spell out its whole log and JSON; ThreeComics is read back and compared field by field. The
 * expected totals and call numbers follow from the trees, so changing a tree means recounting
 * them.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/archive/zip_reader.h"
#include "tests/support/archive_tools.h"
#include "tvz/info_json.h"
#include "tvz/scramble.h"
#include "tvz/stream.h"
#include "tvz_support.h"

namespace tvz {
namespace {

using testing::BytesOf;
using testing::Tree;
using testing::TreeSource;
using testing::WithoutUuids;
using tovaki::testing::RandomBytes;
using tovaki::testing::RunTool;
using tovaki::testing::TempFolder;
using tovaki::testing::ToolRun;

// One comic, one volume, a chapter with a picture that has bytes and one that has none, and a
// chapter without pictures; an archive cover, a comic cover.
Tree SmallTree() {
  Tree tree;
  // The quotes and the newline in the description must come out escaped in the JSON.
  tree.info = {"Shelf", "Someone", "A \"small\" shelf\n"};
  tree.cover = BytesOf("archive cover");
  // Absent categories beside present tags show both forms in the JSON, null and an array. The
  // negative created_at also needs more than 32 bits, so a narrower or unsigned conversion would
  // show.
  ComicInfo comic{.id = "c0",
                  .title = "第一部",
                  .categories = std::nullopt,
                  .tags = std::vector<std::string>{"a", "b"},
                  .author_id = "",
                  .author = "A",
                  .updated_at = 1700000000,
                  .created_at = -62135596800,
                  .description = "",
                  .chinese_team = "team",
                  .finished = true};
  // The comic has a cover but no avatar, so the expected JSON has a UUID in cover_path and an
  // empty author_avatar_path.
  tree.comics.push_back({comic, BytesOf("comic cover"), std::nullopt, {}});
  tree.comics[0].volumes.push_back({{"v0", "", 0, 0}, std::nullopt, {}});
  auto& chapters = tree.comics[0].volumes[0].chapters;
  chapters.push_back({{"h0", "Ch 1", 5, 6}, {}});
  chapters[0].pictures.push_back({{"p0", "", 800, 1200, "jpeg"}, BytesOf("jpeg bytes")});
  // Without bytes p1 gets no ZIP entry and an empty picture_path, but it still takes idx 1 and
  // counts in picture_count.
  chapters[0].pictures.push_back({{"p1", "", 10, 20, "png"}, std::nullopt});
  chapters.push_back({{"h1", "Ch 2", 7, 8}, {}});
  return tree;
}

// Three comics of different shapes: several volumes, empty chapters, an empty picture block,
// avatars and volume covers, a comic without volumes.
Tree ThreeComics() {
  Tree tree;
  tree.info = {"Three", "", ""};
  tree.avatar = RandomBytes(3000, 1);
  // A fresh seed for each random block gives the blocks different contents, so an entry stored
  // under another image's path would fail the comparison.
  uint32_t seed = 2;
  for (int i = 0; i < 3; ++i) {
    testing::TreeComic comic;
    comic.info.id = "comic" + std::to_string(i);
    comic.info.title = "Comic " + std::to_string(i);
    comic.info.categories = std::vector<std::string>{"cat"};
    comic.cover = RandomBytes(1000 + i, seed++);
    if (i == 1) comic.avatar = RandomBytes(500, seed++);
    // Gives 1, 2 and 0 volumes for the three comics: 3 volumes in all, and with three chapters
    // each, 9 chapters.
    for (int j = 0; j < (i == 2 ? 0 : i + 1); ++j) {
      testing::TreeVolume volume;
      volume.info.id = "v" + std::to_string(j);
      if (j == 1) volume.cover = RandomBytes(700, seed++);
      for (int k = 0; k < 3; ++k) {
        testing::TreeChapter chapter;
        chapter.info.id = "ch" + std::to_string(k);
        // The chapters of a volume get 0, 2 and 4 pictures, so 6 per volume and 18 over the 3
        // volumes.
        for (int l = 0; l < k * 2; ++l) {
          testing::TreePicture picture;
          picture.info = {"pic" + std::to_string(l), "", 100 + l, 200 + l, "jpeg"};
          // An empty block and no block are different cases: l == 1 has bytes of length zero and
          // must get an entry of its own, while l == 2 has none and must get an empty path.
          if (l == 1) {
            picture.bytes = Bytes();
          } else if (l != 2) {
            picture.bytes = RandomBytes(20000 + l, seed++);
          }
          chapter.pictures.push_back(std::move(picture));
        }
        volume.chapters.push_back(std::move(chapter));
      }
      comic.volumes.push_back(std::move(volume));
    }
    tree.comics.push_back(std::move(comic));
  }
  return tree;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros of GoogleTest work only in functions that
// return void.
Bytes Write(const Tree& tree) {
  platform::MemorySink sink;
  TreeSource source(tree);
  platform::Result<> written = WriteTvz(sink, source);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return sink.Take();
}

std::string WriteFile(const TempFolder& folder, const std::string& name, const Tree& tree) {
  const std::string path = folder.Join(name);
  tovaki::testing::WriteFileBytes(path, Write(tree));
  return path;
}

// Pins down the exact sequence of source calls, then takes the resulting ZIP apart entry by entry.
// An info call comes before the calls for the same item's images and children, which carry the id
// it returned.
TEST(WriteTvz, AsksTheSourceInOrderAndWritesCompactJson) {
  TempFolder folder;
  const Tree tree = SmallTree();
  platform::MemorySink sink;
  TreeSource source(tree);
  ASSERT_TRUE(WriteTvz(sink, source).has_value());
  // 19 calls in all. The source is asked for the avatar and the volume cover even though the tree
  // has none, and the second chapter ends at its picture count of 0.
  // SourceFailureStopsAtOnceAndLeavesAReadableZip relies on these positions.
  EXPECT_EQ(source.log(), (std::vector<std::string>{
                              "LoadArchiveInfo",
                              "CountComics",
                              "LoadArchiveCover",
                              "LoadArchiveAuthorAvatar",
                              "LoadComicInfo 0",
                              "LoadComicCover 0 c0",
                              "LoadComicAuthorAvatar 0 c0",
                              "CountVolumes 0 c0",
                              "LoadVolumeInfo 0 c0 0",
                              "LoadVolumeCover 0 c0 0 v0",
                              "CountChapters 0 c0 0 v0",
                              "LoadChapterInfo 0 c0 0 v0 0",
                              "CountPictures 0 c0 0 v0 0 h0",
                              "LoadPictureInfo 0 c0 0 v0 0 h0 0",
                              "LoadPictureData 0 c0 0 v0 0 h0 0 p0",
                              "LoadPictureInfo 0 c0 0 v0 0 h0 1",
                              "LoadPictureData 0 c0 0 v0 0 h0 1 p1",
                              "LoadChapterInfo 0 c0 0 v0 1",
                              "CountPictures 0 c0 0 v0 1 h1",
                          }));

  platform::Result<platform::ZipReader> zip = platform::ZipReader::OpenMemory(sink.Take());
  ASSERT_TRUE(zip.has_value());
  // Three images and the info entry; p1 has no bytes and so adds nothing. The info entry is last,
  // after the images whose names it lists.
  ASSERT_EQ(zip->entries().size(), 4u);
  EXPECT_EQ(zip->entries().back().name, "TVZ-INFO");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The ZIP layer sees scrambled bytes, and images come in the order they were asked for.
  const std::vector<std::string> images = {"archive cover", "comic cover", "jpeg bytes"};
  for (size_t i = 0; i < images.size(); ++i) {
    const platform::ZipEntry& entry = zip->entries()[i];
    EXPECT_TRUE(std::regex_match(entry.name, uuid)) << entry.name;
    Bytes stored = *zip->ReadWhole(entry.name, 1 << 20);
    // Undoes the scrambling by hand with XOR, so that this check does not depend on Scramble
    // itself.
    for (uint8_t& byte : stored) byte ^= kScrambleByte;
    EXPECT_EQ(stored, BytesOf(images[i]));
  }
  Bytes info = *zip->ReadWhole("TVZ-INFO", 1 << 20);
  Scramble(info);
  // Entry names are random, so both sides carry <uuid> in their place and the rest must match byte
  // for byte. Each idx counts from 0 within its own parent, and the counts at each level sum up
  // what lies below: picture_count is 2 for the first chapter, 0 for the second, and 2 again for
  // the volume, the comic and the archive.
  EXPECT_EQ(
      WithoutUuids(std::string(info.begin(), info.end())),
      R"({"name":"Shelf","author":"Someone","description":"A \"small\" shelf\n",)"
      R"("cover_path":"<uuid>","author_avatar_path":"","comics":[{"id":"c0","title":"第一部",)"
      R"("categories":null,"tags":["a","b"],"author_id":"","author":"A","updated_at":1700000000,)"
      R"("created_at":-62135596800,"description":"","chinese_team":"team","finished":true,)"
      R"("cover_path":"<uuid>","author_avatar_path":"","volumes":[{"id":"v0","title":"",)"
      R"("updated_at":0,"created_at":0,"cover_path":"","chapters":[{"id":"h0","title":"Ch 1",)"
      R"("updated_at":5,"created_at":6,"cover_path":"","pictures":[{"id":"p0","title":"",)"
      R"("width":800,"height":1200,"format":"jpeg","picture_path":"<uuid>","idx":0},)"
      R"({"id":"p1","title":"","width":10,"height":20,"format":"png","picture_path":"","idx":1}],)"
      R"("picture_count":2,"idx":0},{"id":"h1","title":"Ch 2","updated_at":7,"created_at":8,)"
      R"("cover_path":"","pictures":[],"picture_count":0,"idx":1}],"chapter_count":2,)"
      R"("picture_count":2,"idx":0}],"volumes_count":1,"chapter_count":2,"picture_count":2,)"
      R"("idx":0}],"comic_count":1,"volumes_count":1,"chapter_count":2,"picture_count":2})");
}

// With no comics and no images the writer must still produce a complete index, with an empty
// comics array and zero counts, which the reader turns into a default Archive.
TEST(WriteTvz, EmptySourceGivesTheInfoEntryAlone) {
  TempFolder folder;
  const std::string path = WriteFile(folder, "empty.tvz", Tree{});
  platform::Result<platform::ZipReader> zip = platform::ZipReader::OpenFile(path);
  ASSERT_EQ(zip->entries().size(), 1u);
  EXPECT_EQ(ReadTvzPath(path, "TVZ-INFO"),
            BytesOf(R"({"name":"","author":"","description":"","cover_path":"",)"
                    R"("author_avatar_path":"","comics":[],"comic_count":0,"volumes_count":0,)"
                    R"("chapter_count":0,"picture_count":0})"));
  EXPECT_EQ(ReadTvzArchive(path), Archive{});
}

// Writes the larger tree to a file, reads it back through ReadTvzArchive and ReadTvzPath, and
// lastly lets the unzip tools judge the same file.
TEST(WriteTvz, ThreeComicsReadBackWithTheirInvariantsAndBytes) {
  TempFolder folder;
  const Tree tree = ThreeComics();
  const std::string path = WriteFile(folder, "three.tvz", tree);
  platform::Result<Archive> archive = ReadTvzArchive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  EXPECT_EQ(archive->info, tree.info);
  // Only the first two comics have volumes, 1 + 2 = 3. That makes 3 * 3 = 9 chapters and 3 * (0 +
  // 2 + 4) = 18 pictures, including those without bytes.
  EXPECT_EQ(archive->comic_count, 3);
  EXPECT_EQ(archive->volumes_count, 3);
  EXPECT_EQ(archive->chapter_count, 9);
  EXPECT_EQ(archive->picture_count, 18);
  EXPECT_EQ(archive->cover_path, "");
  EXPECT_EQ(ReadTvzPath(path, archive->author_avatar_path), *tree.avatar);

  std::set<std::string> names;
  // Checks one image path against the tree: no bytes means an empty path; otherwise the name must
  // not have been seen before and its entry must hold the expected bytes. The names gathered here
  // also give the entry count checked at the end.
  auto image = [&](const std::string& entry, const OptionalBytes& expected) {
    SCOPED_TRACE(entry);
    if (!expected) {
      EXPECT_EQ(entry, "");
      return;
    }
    EXPECT_TRUE(names.insert(entry).second);
    EXPECT_EQ(ReadTvzPath(path, entry), *expected);
  };
  for (size_t i = 0; i < tree.comics.size(); ++i) {
    const Comic& comic = archive->comics[i];
    const testing::TreeComic& source = tree.comics[i];
    EXPECT_EQ(comic.info, source.info);
    EXPECT_EQ(comic.idx, static_cast<int64_t>(i));
    image(comic.cover_path, source.cover);
    image(comic.author_avatar_path, source.avatar);
    EXPECT_EQ(comic.volumes_count, static_cast<int64_t>(source.volumes.size()));
    int64_t pictures = 0;
    for (size_t j = 0; j < source.volumes.size(); ++j) {
      const Volume& volume = comic.volumes[j];
      EXPECT_EQ(volume.info, source.volumes[j].info);
      EXPECT_EQ(volume.idx, static_cast<int64_t>(j));
      image(volume.cover_path, source.volumes[j].cover);
      EXPECT_EQ(volume.chapter_count, 3);
      for (size_t k = 0; k < 3; ++k) {
        const Chapter& chapter = volume.chapters[k];
        const testing::TreeChapter& source_chapter = source.volumes[j].chapters[k];
        EXPECT_EQ(chapter.info, source_chapter.info);
        EXPECT_EQ(chapter.cover_path, "");
        EXPECT_EQ(chapter.picture_count, static_cast<int64_t>(k * 2));
        pictures += chapter.picture_count;
        for (size_t l = 0; l < chapter.pictures.size(); ++l) {
          EXPECT_EQ(chapter.pictures[l].info, source_chapter.pictures[l].info);
          EXPECT_EQ(chapter.pictures[l].idx, static_cast<int64_t>(l));
          image(chapter.pictures[l].picture_path, source_chapter.pictures[l].bytes);
        }
      }
    }
    // The comic's own total must equal the sum over its chapters, which for the comic without
    // volumes is 0.
    EXPECT_EQ(comic.picture_count, pictures);
  }

  // Outside readers see a sound ZIP of Deflate entries with zero times.
  ToolRun test = RunTool({"unzip", "-tq", path});
  EXPECT_EQ(test.exit_status, 0) << test.output;
  ToolRun info = RunTool({"zipinfo", path});
  size_t lines = 0;
  // Each match is one entry line of the listing; searching on from at + 1 keeps the loop from
  // finding the same one again.
  for (size_t at = info.output.find("defN 80-000-00 00:00 "); at != std::string::npos;
       at = info.output.find("defN 80-000-00 00:00 ", at + 1)) {
    ++lines;
  }
  // The names are 15 pictures, 3 comic covers, 1 comic avatar and 1 volume cover, 20 in all, so 22
  // lines are expected. The archive avatar was compared directly and never went into the set.
  EXPECT_EQ(lines, names.size() + 2) << info.output;  // and the archive avatar and the info
}

// Writing the same tree twice must give fresh names each time, while all else in the index stays
// the same.
TEST(WriteTvz, TwoWritesShareNoEntryNames) {
  const Tree tree = ThreeComics();
  platform::Result<platform::ZipReader> first = platform::ZipReader::OpenMemory(Write(tree));
  platform::Result<platform::ZipReader> second = platform::ZipReader::OpenMemory(Write(tree));
  std::set<std::string> names;
  for (const auto* zip : {&*first, &*second}) {
    for (const platform::ZipEntry& entry : zip->entries()) {
      if (entry.name != "TVZ-INFO") {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
      }
    }
  }
  // The info entry is the one name both archives share, hence the minus one: 22 entries give 21
  // image names each, 42 together.
  EXPECT_EQ(names.size(), 2 * (first->entries().size() - 1));
  auto info = [](const platform::ZipReader& zip) {
    Bytes bytes = *zip.ReadWhole("TVZ-INFO", 1 << 20);
    Scramble(bytes);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_NE(info(*first), info(*second));
  EXPECT_EQ(WithoutUuids(info(*first)), WithoutUuids(info(*second)));
}

TEST(WriteTvz, SourceFailureStopsAtOnceAndLeavesAReadableZip) {
  const Tree tree = SmallTree();
  // SmallTree causes 19 source calls, so each of them gets its turn to fail.
  for (int fail_at = 1; fail_at <= 19; ++fail_at) {
    SCOPED_TRACE(fail_at);
    platform::MemorySink sink;
    TreeSource source(tree, fail_at);
    platform::Result<> written = WriteTvz(sink, source);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, fmt::format("source failed at {}", fail_at));
    // The failing call is logged too, so a log of exactly fail_at lines shows that nothing was
    // asked after it.
    EXPECT_EQ(source.log().size(), static_cast<size_t>(fail_at));
    platform::Result<platform::ZipReader> zip = platform::ZipReader::OpenMemory(sink.Take());
    ASSERT_TRUE(zip.has_value()) << zip.error().message;
    // The index is missing after a failure, but the ZIP must still open, even with no entries at
    // all when the first call fails.
    EXPECT_EQ(zip->Find("TVZ-INFO"), nullptr);
    // The archive cover is written once asked (3rd), the comic cover 6th, the picture 15th.
    const size_t images = (fail_at > 3) + (fail_at > 6) + (fail_at > 15);
    // An image counts only if its load succeeded: with fail_at 6 the comic cover itself fails and
    // just the archive cover is there; with fail_at 7 there are two entries.
    EXPECT_EQ(zip->entries().size(), images);
  }
}

TEST(WriteTvz, OutputFailureIsReportedUpToTheCentralDirectory) {
  const Tree tree = SmallTree();
  // Built with 0 the sink lets the whole run succeed and just counts the writes, so the loop below
  // needs no fixed number.
  testing::FailingSink counter(0);
  TreeSource counting(tree);
  ASSERT_TRUE(WriteTvz(counter, counting).has_value());
  // Relies on the writer making the same number of writes in each run, so that the last value hits
  // the very last write, after the entries themselves.
  for (int fail_at = 1; fail_at <= counter.writes(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    testing::FailingSink sink(fail_at);
    TreeSource source(tree);
    platform::Result<> written = WriteTvz(sink, source);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "disk full");
  }
}

}  // namespace
}  // namespace tvz
