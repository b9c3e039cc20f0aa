// TVI files and the imports of packages: round trips through the library, checked package input
// and failures that leave the library as it was.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/archive/zip_reader.h"
#include "platform/archive/zip_writer.h"
#include "tests/tovaki/export_support.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/import.h"
#include "tovaki/import_swap.h"
#include "tovaki/tvi.h"

namespace tovaki::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Builds the JSON argument that both export methods take. dump() escapes quotes and backslashes,
// so a folder path may hold them without breaking the text.
std::string Params(const std::string& id, const std::string& dir, const std::string& name) {
  return nlohmann::json{{"comicId", id}, {"dir", dir}, {"name", name}}.dump();
}

// Every file under `folder` with its bytes, by relative path.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& folder) {
  // Keys are relative to `folder`, so two snapshots compare with ==. Folders get no key: an empty
  // folder left behind does not show here, which is why the tests on failures look at Listing as
  // well.
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] =
          ReadFileBytes(entry.path().string());
    }
  }
  return files;
}

// Writes a package ZIP whose entries are `entries` in order.
void WritePackage(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  // ASSERT_* leaves just this helper, not the calling test, which goes on with the failure
  // recorded. Each entry handle goes out of scope before the next Begin, and the ZIP is closed
  // before the file it writes to.
  auto file = platform::FileSink::Create(path);
  ASSERT_TRUE(file);
  platform::ZipWriter zip(*file);
  for (const auto& [name, content] : entries) {
    auto entry = zip.Begin(name, platform::Compression::Deflate(6));
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->Write(content));
  }
  ASSERT_TRUE(zip.Close());
  ASSERT_TRUE(file->Close());
}

// Works on the app, target folder and Seed, Call and event helpers of ExportTest. Call answers
// with an empty text for an import that worked and with "ERROR: " plus the message for one that
// failed, so the tests compare plain strings.
class ImportTest : public ExportTest {
 protected:
  // The package of `id` exported as `name` + ".zip" (or ".tvi"), then the download removed from
  // the library and the download folder.
  std::string ExportedThenForgotten(const std::string& id, const std::string& method,
                                    const std::string& name) {
    // Exports and returns the path answered. The rows and the folder are still there afterwards:
    // tests that need the comic gone run TrueDelete and remove_all on its folder themselves.
    std::string path = Call(method, Params(id, target_.path(), name));
    EXPECT_THAT(path, MatchesRegex(".*/" + name + "\\.(zip|tvi)"));
    return path;
  }

  std::string Rows(const std::string& id) {
    std::string rows;
    // Each item carries its own key column, because the comic is found by `id` in the first table
    // and by `comic_id` in the other two. The result is three counts with a blank after each: one
    // comic with two episodes and three pictures gives "1 2 3 ". `id` goes into the SQL unescaped,
    // so it must hold no quote.
    for (const auto& table : {"comic_downloads WHERE id", "comic_download_eps WHERE comic_id",
                              "comic_download_pictures WHERE comic_id"}) {
      for (const auto& row : Column(fmt::format("SELECT count(*) FROM {} = '{}'", table, id))) {
        rows += row + " ";
      }
    }
    return rows;
  }
};

TEST_F(ImportTest, TviListsWithZipinfoButNeedsOurMethodToRead) {
  // The list gives the number of pictures per episode: {2} is one episode of two pictures, {2, 1}
  // is two episodes with three pictures in all.
  SeededComic seeded = Seed("c1", {2});
  std::string zip = Call("exportComicDownload", Params("c1", target_.path(), "p"));
  std::string tvi = Call("exportComicDownloadToTvi", Params("c1", target_.path(), "p"));
  ASSERT_EQ(tvi, target_.Join("p.tvi"));
  ToolRun listing = RunTool({"zipinfo", tvi});
  EXPECT_EQ(listing.exit_status, 0) << listing.output;
  EXPECT_NE(listing.output.find("pictures/0001_0001"), std::string::npos) << listing.output;
  // zipinfo lists the ZIP directory without unpacking anything, so it copes with a TVI. unzip -t
  // has to unpack the entries to test them and fails on a method it does not know.
  EXPECT_NE(RunTool({"unzip", "-tq", tvi}).exit_status, 0);

  auto plain = platform::ZipReader::OpenFile(zip);
  auto scrambled = platform::ZipReader::OpenFile(tvi);
  ASSERT_TRUE(plain && scrambled);
  ASSERT_EQ(plain->entries().size(), scrambled->entries().size());
  // The CRC in a ZIP is taken over the unpacked bytes, so equal values mean equal content whatever
  // method packed it. Comparing by index also requires both exports to write their entries in the
  // same order.
  for (size_t i = 0; i < plain->entries().size(); ++i) {
    const auto& a = plain->entries()[i];
    const auto& b = scrambled->entries()[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.crc32, b.crc32) << a.name;
    EXPECT_EQ(a.size, b.size) << a.name;
    EXPECT_EQ(b.method, kMethodTvi) << b.name;
  }
  // This read has to come before RegisterTviMethod, since the same call on the same reader
  // succeeds once the method is registered. The error must name the entry that could not be read.
  EXPECT_THAT(scrambled->ReadWhole("logo", 1 << 20).error().message, MatchesRegex(".*logo.*"));
  RegisterTviMethod(*scrambled);
  EXPECT_EQ(*scrambled->ReadWhole("pictures/0001_0002", 1 << 20), seeded.files["c1/1/2"]);
  EXPECT_EQ(*scrambled->ReadWhole("logo", 1 << 20), seeded.logo);

  // An empty entry is a valid, nearly empty DEFLATE stream.
  platform::MemorySink memory;
  platform::ZipWriter writer(memory);
  RegisterTviMethod(writer);
  // The entry handle is a temporary that dies at once without a Write, which leaves the entry
  // empty. Writer and reader are separate objects, so the method is registered on both.
  ASSERT_TRUE(writer.Begin("empty", platform::Compression::Registered(kMethodTvi)));
  ASSERT_TRUE(writer.Close());
  auto reader = platform::ZipReader::OpenMemory(memory.Take());
  ASSERT_TRUE(reader);
  RegisterTviMethod(*reader);
  EXPECT_EQ(reader->ReadWhole("empty", 10)->size(), 0u);
}

TEST_F(ImportTest, ExportedPackagesImportBackAsTheSameDownload) {
  // Both passes use comic c1 and remove its rows, folder and package at the end, so the second
  // Seed does not meet leftovers of the first.
  for (const std::string method : {"exportComicDownload", "exportComicDownloadToTvi"}) {
    SCOPED_TRACE(method);
    SeededComic seeded = Seed("c1", {2, 1});
    auto files_before = Tree(DownloadFolder());
    // Joined into one text so that a single comparison covers five columns. In SQL a NULL in one
    // of them makes the whole text NULL, so the columns need values for the comparison to tell
    // anything.
    std::string comic_row =
        One("SELECT title || author || tags || custom_folder || "
            "download_finished FROM comic_downloads WHERE id = 'c1'");
    std::string path = ExportedThenForgotten("c1", method, "p");
    ASSERT_TRUE(comic_center::ViewEpAndPicture(app().comic_center(), "c1", 0, "", 0));
    // Rows and folder are removed separately. With both gone, the checks below can be met just by
    // what the import brings back, and clearing the events leaves only those the import sends.
    ASSERT_TRUE(comic_center::TrueDelete(app().comic_center(), "c1"));
    std::filesystem::remove_all(DownloadFolder() + "/c1");
    ClearEvents();

    std::string import =
        method == "exportComicDownload" ? "importComicDownload" : "importComicDownloadTvi";
    ASSERT_EQ(Call(import, path), "");
    EXPECT_EQ(Tree(DownloadFolder()), files_before);
    EXPECT_EQ(Rows("c1"), "1 2 3 ");
    EXPECT_EQ(One("SELECT title || author || tags || custom_folder || download_finished FROM "
                  "comic_downloads WHERE id = 'c1'"),
              comic_row);
    EXPECT_EQ(One("SELECT tags FROM comic_views WHERE id = 'c1'"), R"(["t1"])");
    // The order is part of the check: the 事务 (transaction) events for all three pictures come
    // before the first 写入 (write) event, and both groups run by episode, then rank. "c1/2/1" is
    // the first picture of the second episode.
    EXPECT_THAT(EventContents(), ElementsAre("EXPORT 事务 : c1/1/1", "EXPORT 事务 : c1/1/2",
                                             "EXPORT 事务 : c1/2/1", "EXPORT 写入 : c1/1/1",
                                             "EXPORT 写入 : c1/1/2", "EXPORT 写入 : c1/2/1"));
    // Twice leaves the same library.
    ASSERT_EQ(Call(import, path), "");
    // The second import meets the rows of the first. The counts stay at 1, 2 and 3 instead of
    // doubling, so existing rows are replaced, not added to.
    EXPECT_EQ(Rows("c1"), "1 2 3 ");
    EXPECT_EQ(Tree(DownloadFolder()), files_before);
    std::filesystem::remove(path);
    ASSERT_TRUE(comic_center::TrueDelete(app().comic_center(), "c1"));
    std::filesystem::remove_all(DownloadFolder() + "/c1");
  }
}

TEST_F(ImportTest, AFolderImportTakesZipAndTviFilesInNameOrder) {
  Seed("a", {1});
  Seed("b", {1});
  ExportedThenForgotten("a", "exportComicDownload", "a");
  ExportedThenForgotten("b", "exportComicDownloadToTvi", "b");
  for (const std::string id : {"a", "b"}) {
    ASSERT_TRUE(comic_center::TrueDelete(app().comic_center(), id));
    std::filesystem::remove_all(DownloadFolder() + "/" + id);
  }
  // C.ZIP is a second package of comic a. A folder may hold the same comic twice and still end
  // with one comic, one episode and one picture.
  std::filesystem::copy_file(target_.Join("a.zip"), target_.Join("C.ZIP"));
  // Neither a ZIP nor a TVI by its extension, and not readable as one. Its presence must not turn
  // the answer of the folder import into an error.
  WriteFileBytes(target_.Join("c.txt"), {1, 2, 3});
  EXPECT_EQ(Call("importComicDownloadDir", target_.path()), "");
  EXPECT_EQ(Rows("a"), "1 1 1 ");
  EXPECT_EQ(Rows("b"), "1 1 1 ");
  EXPECT_THAT(Call("importComicDownloadDir", target_.Join("none")),
              MatchesRegex("ERROR: .*No such file or directory"));
  // A TVI is not a plain package.
  EXPECT_THAT(Call("importComicDownload", target_.Join("b.tvi")),
              MatchesRegex("ERROR: zip entry \"data.js\".*"));
}

// A manifest of one picture with the given fields; the picture's entry holds `picture`.
std::string Manifest(const std::string& id, const std::string& local_path,
                     const std::string& src_path, int64_t file_size,
                     const std::string& thumb_local_path = "") {
  // `file_size` is what the manifest declares, not the size of the entry, so a test can make the
  // two disagree. In the JSON below, braces around a single object, as in {picture}, make an array
  // of one element.
  nlohmann::json picture = {{"id", "p1"},
                            {"comicId", id},
                            {"epId", "e1"},
                            {"epOrder", 1},
                            {"rankInEp", 1},
                            {"fileSize", file_size},
                            {"localPath", local_path},
                            {"srcPath", src_path}};
  nlohmann::json episode = {
      {"comicId", id}, {"id", "e1"}, {"epOrder", 1}, {"pictureList", {picture}}};
  // The prefix "data = " is seven characters long. BareJsonWithoutThePrefixImportsToo cuts exactly
  // that many, so a change here has to be made there too.
  return "data = " + nlohmann::json{{"id", id},
                                    {"title", "T"},
                                    {"thumbLocalPath", thumb_local_path},
                                    {"epList", {episode}}}
                         .dump();
}

TEST_F(ImportTest, HostilePackagesFailBeforeAnythingChanges) {
  SeededComic seeded = Seed("c1", {1});
  auto files_before = Tree(DownloadFolder());
  // 1000 bytes, the size most manifests below declare, so that in those cases the size gives no
  // reason to refuse and the error comes from the field under test.
  std::string picture(1000, 'x');
  struct Case {
    std::string manifest;
    std::string picture;
    std::string error;
  };
  // A picture path has to be the comic id, episode order and rank: "c1/2/1" stays inside the
  // comic's folder but is refused because the picture has epOrder 1. For the size case, the limit
  // is the declared 10 bytes plus 65536, which gives the 65546 in the message; the entry holds
  // 200000.
  const std::vector<Case> cases = {
      {Manifest("../c1", "../c1/1/1", "pictures/0001_0001", 1000), picture,
       "unsafe comic id : ../c1"},
      {Manifest("c1", "c1/../../x", "pictures/0001_0001", 1000), picture,
       "unsafe picture path : c1/../../x"},
      {Manifest("c1", "c1/2/1", "pictures/0001_0001", 1000), picture,
       "unsafe picture path : c1/2/1"},
      {Manifest("c1", "/etc/x", "pictures/0001_0001", 1000), picture,
       "unsafe picture path : /etc/x"},
      {Manifest("c1", "c1/1/1", "../pictures/0001_0001", 1000), picture,
       "unsafe entry name : ../pictures/0001_0001"},
      {Manifest("c1", "c1/1/1", "pictures/0001_0001", 1000, "../../x"), picture,
       "unsafe cover path : ../../x"},
      {Manifest("c1", "c1/1/1", "pictures/0001_0001", 10), std::string(200000, 'x'),
       "pictures/0001_0001 is larger than 65546 bytes"},
      {Manifest("c1", "c1/1/1", "pictures/0001_0002", 1000), picture,
       "zip entry \"pictures/0001_0002\" not found"},
      {"data = {\"id\": 5}", picture, "?"},
  };
  for (const auto& c : cases) {
    WritePackage(target_.Join("p.zip"),
                 {{"pictures/0001_0001", c.picture}, {"data.js", c.manifest}});
    std::string result = Call("importComicDownload", target_.Join("p.zip"));
    // "?" marks a case whose message is not pinned down, here an id that is a number where text
    // belongs. It must still be reported as an error.
    if (c.error == "?") {
      EXPECT_TRUE(result.starts_with("ERROR: ")) << c.manifest << ": " << result;
    } else {
      EXPECT_EQ(result, "ERROR: " + c.error) << c.manifest;
    }
    EXPECT_EQ(Tree(DownloadFolder()), files_before) << c.manifest;
    EXPECT_EQ(Rows("c1"), "1 1 1 ") << c.manifest;
    // Tree does not see empty folders, so the names directly under the download folder are
    // compared too. A staging folder left by a refused import would appear beside "c1".
    EXPECT_THAT(Listing(DownloadFolder()), ElementsAre("c1")) << c.manifest;
  }
  // Events are not cleared between the cases, so this one check covers them all: a refused package
  // sends none.
  EXPECT_THAT(EventContents(), ElementsAre());
  EXPECT_THAT(Call("importComicDownload", target_.Join("missing.zip")),
              MatchesRegex("ERROR: .*missing.zip.*"));
}

// A manifest of comic `id` with `pictures` pictures in each of two episodes (orders 1 and 2),
// each picture of `size` bytes at its entry "pictures/%04d_%04d".
nlohmann::json ManifestOf(const std::string& id, int pictures, int64_t size) {
  // Ids and paths are built from order and rank, which keeps them unique until a test edits them.
  // With `pictures` = 2 the ids are p1-1, p1-2, p2-1 and p2-2, and p2-1 has its bytes at
  // "pictures/0002_0001".
  nlohmann::json episodes = nlohmann::json::array();
  for (int order = 1; order <= 2; ++order) {
    nlohmann::json list = nlohmann::json::array();
    for (int rank = 1; rank <= pictures; ++rank) {
      list.push_back({{"id", fmt::format("p{}-{}", order, rank)},
                      {"comicId", id},
                      {"epId", fmt::format("e{}", order)},
                      {"epOrder", order},
                      {"rankInEp", rank},
                      {"fileSize", size},
                      {"format", "jpeg"},
                      {"localPath", fmt::format("{}/{}/{}", id, order, rank)},
                      {"srcPath", fmt::format("pictures/{:04d}_{:04d}", order, rank)}});
    }
    episodes.push_back({{"comicId", id},
                        {"id", fmt::format("e{}", order)},
                        {"epOrder", order},
                        {"pictureList", list}});
  }
  // No thumbLocalPath is set and EntriesOf adds no logo. The import accepts a comic without a
  // cover, as the longest id below shows.
  return {{"id", id}, {"title", "T"}, {"thumbFormat", "jpeg"}, {"epList", episodes}};
}

// The package of `manifest` with an entry of `size` bytes for every `srcPath` it names.
std::vector<std::pair<std::string, std::string>> EntriesOf(const nlohmann::json& manifest,
                                                           size_t size) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::set<std::string> named;
  for (const auto& episode : manifest["epList"]) {
    for (const auto& picture : episode["pictureList"]) {
      std::string name = picture["srcPath"];
      // A name used by two pictures is written once. The ZIP then has no duplicate entries, and
      // the manifest alone is to blame when two pictures share a `srcPath`.
      if (named.insert(name).second) entries.emplace_back(name, std::string(size, 'x'));
    }
  }
  entries.emplace_back("data.js", "data = " + manifest.dump());
  return entries;
}

TEST_F(ImportTest, ManifestsThatWouldFailHalfwayOrOutgrowTheArchiveChangeNothing) {
  Seed("c1", {1});
  auto files_before = Tree(DownloadFolder());
  using Edit = std::function<void(nlohmann::json&)>;
  // `episode` and `index` count from 0 while orders and ranks count from 1: picture(m, 0, 1) is
  // episode 1, rank 2, with the path "c1/1/2".
  auto picture = [](nlohmann::json& manifest, int episode, int index) -> nlohmann::json& {
    return manifest["epList"][episode]["pictureList"][index];
  };
  struct Case {
    Edit edit;
    std::string error;
  };
  // Each edit breaks one rule of an otherwise good manifest. "jpegjpegjpegjpegj" has nothing but
  // letters and is refused for its 17 characters. 1 << 30 bytes is above the limit for one
  // picture, 268435456 bytes or 256 MiB.
  const std::vector<Case> cases = {
      // Two pictures of one episode at one rank: the second would overwrite the first's file.
      {[&](auto& m) {
         // Rank and path change together, so the path still fits its episode and rank, and what is
         // left to refuse is the clash with the first picture.
         picture(m, 0, 1)["rankInEp"] = 1;
         picture(m, 0, 1)["localPath"] = "c1/1/1";
       },
       "duplicate picture path : c1/1/1"},
      {[&](auto& m) { picture(m, 1, 0)["id"] = "p1-1"; }, "duplicate picture id : p1-1"},
      {[&](auto& m) { m["epList"][1]["id"] = "e1"; }, "duplicate episode id : e1"},
      {[&](auto& m) { picture(m, 1, 1)["srcPath"] = "pictures/0001_0001"; },
       "entry named by two pictures : pictures/0001_0001"},
      {[&](auto& m) { picture(m, 0, 0)["format"] = "/../../../../../tmp/x/evil"; },
       "unsafe picture format : /../../../../../tmp/x/evil"},
      {[&](auto& m) { picture(m, 0, 0)["format"] = "..\\..\\x"; },
       "unsafe picture format : ..\\..\\x"},
      {[&](auto& m) { picture(m, 0, 0)["format"] = "jpegjpegjpegjpegj"; },
       "unsafe picture format : jpegjpegjpegjpegj"},
      {[&](auto& m) { m["thumbFormat"] = "x/y"; }, "unsafe cover format : x/y"},
      {[&](auto& m) { picture(m, 0, 0)["fileSize"] = int64_t{1} << 30; },
       "picture c1/1/1 is larger than 268435456 bytes"},
      // Within the cap each, but more than a few kilobytes of Deflate can make.
      {[&](auto& m) {
         // 200 << 20 is 209715200 bytes, under the limit of 268435456 for one picture. Four of
         // them make the 838860800 in the message, so it is the sum that fails.
         for (int e = 0; e < 2; ++e) {
           for (int i = 0; i < 2; ++i) picture(m, e, i)["fileSize"] = 200 << 20;
         }
       },
       "the package declares 838860800 bytes, more than its entries can hold"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that edits do not add up. The declared size of 100 matches the
    // entries written below.
    nlohmann::json manifest = ManifestOf("c1", 2, 100);
    c.edit(manifest);
    WritePackage(target_.Join("p.zip"), EntriesOf(manifest, 100));
    EXPECT_EQ(Call("importComicDownload", target_.Join("p.zip")), "ERROR: " + c.error);
    EXPECT_EQ(Tree(DownloadFolder()), files_before) << c.error;
    EXPECT_EQ(Rows("c1"), "1 1 1 ") << c.error;
    EXPECT_THAT(Listing(DownloadFolder()), ElementsAre("c1")) << c.error;
  }

  // Ids the file system cannot hold as a folder name fail before any row is written.
  for (size_t length : {256, 300}) {
    // Common Linux file systems take names of up to 255 bytes, so 256 is the first length that has
    // to fail.
    const std::string id(length, 'i');
    nlohmann::json manifest = ManifestOf(id, 1, 100);
    WritePackage(target_.Join("p.zip"), EntriesOf(manifest, 100));
    EXPECT_EQ(Call("importComicDownload", target_.Join("p.zip")),
              fmt::format("ERROR: comic id of {} bytes is longer than a file name can be", length));
    EXPECT_EQ(Rows(id), "0 0 0 ");
    // Counts the whole table, not one id. Neither Seed nor the refused imports above may have left
    // a row in it.
    EXPECT_EQ(One("SELECT count(*) FROM comic_views"), "0");
  }
  EXPECT_THAT(Listing(DownloadFolder()), ElementsAre("c1"));
  EXPECT_THAT(EventContents(), ElementsAre());

  // The longest id that can be a folder name imports.
  const std::string longest(255, 'i');
  WritePackage(target_.Join("p.zip"), EntriesOf(ManifestOf(longest, 1, 100), 100));
  EXPECT_EQ(Call("importComicDownload", target_.Join("p.zip")), "");
  // One comic, two episodes and one picture in each, since ManifestOf makes two episodes whatever
  // `pictures` is.
  EXPECT_EQ(Rows(longest), "1 2 2 ");
  EXPECT_EQ(ReadFileBytes(DownloadFolder() + "/" + longest + "/2/1").size(), 100u);
}

TEST_F(ImportTest, AReimportReplacesTheWholeComicFolder) {
  Seed("c1", {3, 2});
  // Makes sure there is a file the new package does not name; without it the test could pass on an
  // import that merely overwrites.
  ASSERT_TRUE(std::filesystem::exists(DownloadFolder() + "/c1/1/3"));
  nlohmann::json manifest = ManifestOf("c1", 1, 7);
  WritePackage(target_.Join("p.zip"), EntriesOf(manifest, 7));
  ASSERT_EQ(Call("importComicDownload", target_.Join("p.zip")), "");
  // No picture of the earlier download stays beside the new ones: every file is the package's.
  auto tree = Tree(DownloadFolder());
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) {
    names.push_back(name);
    // Seven times 'x' is the content of the package's entries, so a picture kept from Seed would
    // show by its bytes even if its name is used again.
    EXPECT_EQ(Text(bytes), std::string(7, 'x')) << name;
  }
  EXPECT_THAT(names, ElementsAre("c1/1/1", "c1/2/1"));
  EXPECT_EQ(Rows("c1"), "1 2 2 ");
}

// Writes `files` (relative path, content) under `folder`.
void WriteTree(const std::string& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [relative, content] : files) {
    // A relative path such as "1/1" needs its folder first, so the parents are created before the
    // file is written.
    std::filesystem::path path = std::filesystem::path(folder) / relative;
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path.string(), std::vector<uint8_t>(content.begin(), content.end()));
  }
}

TEST_F(ImportTest, StartUpSettlesASwapCutAtAnyStepByWhatTheLibraryCommitted) {
  // The journal is a file in the staging folder with the comic id and an updatedAt stamp. kNone
  // writes no such file, kCommitted writes the stamp the library row has, and kUncommitted writes
  // a different one. That comparison is how a start can tell whether the rows of the new download
  // were saved.
  enum class Journal { kNone, kUncommitted, kCommitted };
  // Where the process ended: before the old folder moved aside, between the two renames, or
  // after both.
  enum class Step { kStaged, kAside, kSwapped };
  struct Case {
    std::string what;
    std::string id;  // "c1" is in the library, "c2" is not
    Journal journal;
    Step step;
    bool new_stays;
  };
  // Without a journal, whatever stands in the comic's place stays and staging goes: the old folder
  // at kStaged, the new one at kSwapped. With an uncommitted journal the old folder has to be back
  // at each step, and for c2, which had none, the new folder has to vanish. A committed journal
  // keeps the new one.
  const std::vector<Case> cases = {
      {"staging cut short", "c1", Journal::kNone, Step::kStaged, false},
      {"cleaning after the commit", "c1", Journal::kNone, Step::kSwapped, true},
      {"journal written", "c1", Journal::kUncommitted, Step::kStaged, false},
      {"old folder aside", "c1", Journal::kUncommitted, Step::kAside, false},
      {"swapped, not committed", "c1", Journal::kUncommitted, Step::kSwapped, false},
      {"swapped and committed", "c1", Journal::kCommitted, Step::kSwapped, true},
      {"a new comic swapped in, not committed", "c2", Journal::kUncommitted, Step::kSwapped, false},
  };
  const std::map<std::string, std::string> fresh = {{"logo", "new logo"}, {"1/1", "new picture"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seed("c1", {2});
    const std::string download = DownloadFolder();
    auto old_tree = Tree(download);
    // Staging lies inside the download folder, so moving a comic in or out is a rename within one
    // file system and not a copy.
    const std::string staging = download + "/.import-0123456789abcdef";
    const std::string comic = download + "/" + c.id;
    std::filesystem::create_directories(staging);
    // Rebuilds the disk as each step leaves it. At kStaged the old folder is still in place and
    // the new one waits in staging/comic. At kAside the old one is in staging/old and nothing
    // stands in the comic's place.
    if (c.step == Step::kStaged) {
      WriteTree(staging + "/comic", fresh);
    } else if (c.step == Step::kAside) {
      WriteTree(staging + "/comic", fresh);
      std::filesystem::rename(comic, staging + "/old");
    } else {
      // c2 has no folder yet, so there is nothing to move aside and staging gets no "old". Writing
      // `fresh` straight into place gives the same result as the second rename.
      if (std::filesystem::exists(comic)) std::filesystem::rename(comic, staging + "/old");
      WriteTree(comic, fresh);
    }
    std::map<std::string, std::vector<uint8_t>> new_tree;
    for (const auto& [relative, content] : fresh) {
      // Keyed as Tree keys its files, with the comic's folder in front: "1/1" becomes "c1/1/1".
      new_tree[c.id + "/" + relative] = std::vector<uint8_t>(content.begin(), content.end());
    }
    if (c.journal != Journal::kNone) {
      auto row = comic_center::FindComicDownloadById(app().comic_center(), "c1");
      ASSERT_TRUE(row && *row);
      // The row of c1 supplies the committed stamp. The uncommitted one only has to differ from
      // it, so it is a fixed time in 2001.
      std::string stamp = c.journal == Journal::kCommitted
                              ? (*row)->updated_at.Rfc3339()
                              : platform::Time::FromUnix(978307200).Rfc3339();
      WriteTree(staging,
                {{"journal", nlohmann::json{{"comicId", c.id}, {"updatedAt", stamp}}.dump()}});
    }

    RecoverComicFolderSwaps(app().comic_center(), download);
    if (c.new_stays) {
      EXPECT_EQ(Tree(download), new_tree);
    } else {
      EXPECT_EQ(Tree(download), old_tree);
    }
    // Staging has to be gone in each case, and so does the folder of c2.
    EXPECT_THAT(Listing(download), ElementsAre("c1"));
    // The same in each case, even where the new folder stays: settling a swap moves folders and
    // leaves the rows alone.
    EXPECT_EQ(Rows("c1"), "1 1 2 ");
    ASSERT_TRUE(comic_center::TrueDelete(app().comic_center(), "c1"));
    std::filesystem::remove_all(download + "/c1");
  }
}

TEST_F(ImportTest, BareJsonWithoutThePrefixImportsToo) {
  // substr(7) drops "data = " and leaves the bare object. The declared size 3 is the length of
  // "abc".
  std::string manifest = Manifest("n1", "n1/1/1", "pictures/0001_0001", 3).substr(7);
  WritePackage(target_.Join("p.zip"), {{"pictures/0001_0001", "abc"}, {"data.js", manifest}});
  ASSERT_EQ(Call("importComicDownload", target_.Join("p.zip")), "");
  EXPECT_EQ(Text(ReadFileBytes(DownloadFolder() + "/n1/1/1")), "abc");
  EXPECT_THAT(Listing(DownloadFolder() + "/n1"), ElementsAre("1")) << "no logo entry, no logo";
}

}  // namespace
}  // namespace tovaki::testing
