// The exports of finished downloads, checked with real readers: unzip -t and Python's zipfile.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <csignal>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/archive/deflate.h"
#include "platform/archive/zip_reader.h"
#include "platform/base/file.h"
#include "platform/image/image.h"
#include "support/test_images.h"
#include "support/wait.h"
#include "tests/tovaki/export_support.h"
#include "tovaki/cbz.h"
#include "tovaki/export_package.h"
#include "tovaki/jpeg_export.h"

namespace tovaki::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// An ordered_json keeps the keys as they stand in the text, whereas a plain json object would sort
// them and hide a change of order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The keys of a comic in the order the exports write them, shared by data.js and z-cbzs-zip.json.
// The comparison is exact, so a key that is renamed, moved or added fails the tests. Keys that
// only one export writes are added with With.
const std::vector<std::string> kComicKeys = {"id",
                                             "createdAt",
                                             "updatedAt",
                                             "title",
                                             "author",
                                             "pagesCount",
                                             "epsCount",
                                             "finished",
                                             "categories",
                                             "thumbOriginalName",
                                             "thumbFileServer",
                                             "thumbPath",
                                             "description",
                                             "chineseTeam",
                                             "tags",
                                             "selectedEpCount",
                                             "selectedPictureCount",
                                             "downloadEpCount",
                                             "downloadPictureCount",
                                             "downloadFinished",
                                             "downloadFinishedTime",
                                             "downloadFailed",
                                             "deleting",
                                             "thumbFileSize",
                                             "thumbFormat",
                                             "thumbWidth",
                                             "thumbHeight",
                                             "thumbLocalPath",
                                             "pause",
                                             "fromDegenerator",
                                             "customFolder"};
// The spelling is compared as it stands: "updated_at" is the one key in snake case, and
// "downloadFinish" differs from the comic's "downloadFinished".
const std::vector<std::string> kEpisodeKeys = {"comicId",
                                               "id",
                                               "updated_at",
                                               "epOrder",
                                               "title",
                                               "fetchedPictures",
                                               "selectedPictureCount",
                                               "downloadPictureCount",
                                               "downloadFinish",
                                               "downloadFinishTime",
                                               "downloadFailed"};
// "OriginalName" begins with a capital letter, unlike its neighbours, and must stay so.
const std::vector<std::string> kPictureKeys = {"id",
                                               "comicId",
                                               "epId",
                                               "epOrder",
                                               "rankInEp",
                                               "downloadFinish",
                                               "downloadFinishTime",
                                               "downloadFailed",
                                               "OriginalName",
                                               "fileServer",
                                               "path",
                                               "fileSize",
                                               "format",
                                               "width",
                                               "height",
                                               "localPath"};

// The list is taken by value, so the shared constants are not changed by the additions.
std::vector<std::string> With(std::vector<std::string> keys,
                              std::initializer_list<std::string> more) {
  keys.insert(keys.end(), more);
  return keys;
}

TEST(ExportStampTest, MillisecondsAreTruncatedDigitsWithoutTrailingZeros) {
  // 50 ms is .050 and loses its last zero; 500 ms becomes .5. With 0 ms the point goes too, and 7
  // ms keeps its leading zeros as .007.
  EXPECT_EQ(ExportStamp(2024, 3, 9, 7, 5, 2, 50), "2024_03_09_07_05_02.05");
  EXPECT_EQ(ExportStamp(2024, 3, 9, 7, 5, 2, 500), "2024_03_09_07_05_02.5");
  EXPECT_EQ(ExportStamp(2024, 3, 9, 7, 5, 2, 0), "2024_03_09_07_05_02");
  EXPECT_EQ(ExportStamp(2024, 12, 31, 23, 59, 59, 7), "2024_12_31_23_59_59.007");
  // The stamp without arguments depends on when the test runs, so only its shape can be checked: a
  // year, five groups of two digits, and at most three digits after a point.
  EXPECT_THAT(ExportStamp(), MatchesRegex(R"([0-9]{4}(_[0-9]{2}){5}(\.[0-9]{1,3})?)"));
}

TEST(OutputNameTest, NamesAreTrimmedAndMadeSafe) {
  // A name the user gives is trimmed, has "/" and ":" replaced and takes the third argument as its
  // ending.
  EXPECT_EQ(OutputName("  a/b:c ", "T", ".zip", ".zip"), "a_b_c.zip");
  // A blank name gives way to the title, which is cleaned in the same way, then a dash, the stamp
  // and the fourth argument. The two endings differ here to show which one is used.
  EXPECT_THAT(OutputName("   ", "T/1", ".bare.zip", ".zip"), MatchesRegex(R"(T_1-[0-9_.]+\.zip)"));
  // Unicode white space counts as blank too: the ideographic space, the no-break space.
  EXPECT_THAT(OutputName("\u3000", "T", ".zip", ".zip"), MatchesRegex(R"(T-[0-9_.]+\.zip)"));
  // White space is removed at both ends only; the space inside the name stays.
  EXPECT_EQ(OutputName("\u00a0\u3000名字 x\u2003\n", "T", ".zip", ".zip"), "名字 x.zip");
  // Trimming has to go by whole characters: the letter after the ideographic space takes two bytes
  // in UTF-8, and neither may be cut off as white space.
  EXPECT_EQ(OutputName("\u3000\u00e9", "T", ".zip", ".zip"), "\u00e9.zip");
  // Four digits are the least width, not the most: 7 is padded to 0007, while 12345 keeps its five
  // digits.
  EXPECT_EQ(PictureEntryName(12345, 7), "pictures/12345_0007");
}

TEST_F(ExportTest, PackageZipHoldsTheComicPackageForRealReaders) {
  SeededComic seeded = Seed("c1", {2, 1});
  std::string path = Call("exportComicDownload", Params("c1", target_.path()));
  EXPECT_THAT(path, MatchesRegex(target_.path() + R"(/Comic c1-[0-9_.]+\.zip)"));
  ASSERT_TRUE(UnzipTestPasses(path));
  // Entries named in this map are compared byte for byte. The two that are not, data.js and
  // index.html, come back with their sizes and are examined further down.
  std::map<std::string, std::vector<uint8_t>> expected = {
      {"pictures/0001_0001", seeded.files["c1/1/1"]},
      {"pictures/0001_0002", seeded.files["c1/1/2"]},
      {"pictures/0002_0001", seeded.files["c1/2/1"]},
      {"logo", seeded.logo}};
  auto entries = PythonZipEntries(path, expected);
  // Three pictures, the logo, data.js and index.html. The test stops here on another count,
  // because the lines below index into the list.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_THAT(std::vector(entries.begin(), entries.begin() + 4),
              ElementsAre("pictures/0001_0001=OK", "pictures/0001_0002=OK", "pictures/0002_0001=OK",
                          "logo=OK"));
  EXPECT_THAT(entries[4], MatchesRegex("data.js=[0-9]+"));
  EXPECT_THAT(entries[5], MatchesRegex("index.html=[0-9]+"));
  EXPECT_THAT(EventContents(),
              ElementsAre("EXPORT 正在导出 EP:1 PIC:1", "EXPORT 正在导出 EP:1 PIC:2",
                          "EXPORT 正在导出 EP:2 PIC:1"));

  auto archive = platform::ZipReader::OpenFile(path);
  ASSERT_TRUE(archive);
  std::string data = Text(*archive->ReadWhole("data.js", 1 << 20));
  ASSERT_TRUE(data.starts_with("data = {"));
  // The file is a script that assigns an object; dropping the seven characters of "data = " leaves
  // plain JSON.
  auto manifest = nlohmann::ordered_json::parse(data.substr(7));
  // The episode list follows the comic's own keys, the picture list those of the episode, and
  // srcPath those of the picture.
  EXPECT_EQ(Keys(manifest), With(kComicKeys, {"epList"}));
  EXPECT_EQ(Keys(manifest["epList"][0]), With(kEpisodeKeys, {"pictureList"}));
  EXPECT_EQ(Keys(manifest["epList"][0]["pictureList"][0]), With(kPictureKeys, {"srcPath"}));
  // Index 1 is the picture of rank 2. In the package its path has no extension, unlike in the
  // folder export.
  EXPECT_EQ(manifest["epList"][0]["pictureList"][1]["srcPath"], "pictures/0001_0002");
  // The stored text is passed on as a string that holds JSON; it is not turned into an array.
  EXPECT_EQ(manifest["categories"], R"(["a","b"])");
  EXPECT_EQ(manifest["createdAt"], "2023-11-14T23:13:20+01:00");
  // The seeded author is "Author <&>". The raw text is searched because parsing would undo the
  // escapes and hide the difference.
  EXPECT_EQ(data.find("<&>"), std::string::npos) << "text is written in the result JSON form";
  EXPECT_EQ(Text(*archive->ReadWhole("index.html", 1 << 20)), ViewerPage());
  // Method 8 is deflate, so no entry is merely stored, not even the pictures, which are compressed
  // already.
  for (const auto& entry : archive->entries()) EXPECT_EQ(entry.method, 8) << entry.name;
}

TEST_F(ExportTest, FailuresGiveTheirTextsAndLeaveNothingBehind) {
  Seed("done", {1});
  Seed("half", {2}, /*finished=*/false);
  // This export must succeed, for its file is what the "exists" cases below run into.
  ASSERT_EQ(Call("exportComicDownload", Params("done", target_.path(), "taken")),
            target_.Join("taken.zip"));
  struct Case {
    std::string method;
    std::string params;
    // It has to match the whole text, not just a part of it.
    std::string error;  // a regular expression
  };
  std::string dir = target_.path();
  // " taken " is trimmed and given ".zip" before the check, so it meets taken.zip. The folder
  // export adds no ending, so its case has to spell out "taken.zip". Parameters that are not JSON
  // give "not found" from the package export, but from the cbzs export some other error, whose
  // text is left open.
  const std::vector<Case> cases = {
      {"exportComicDownload", Params("none", dir), "ERROR: not found"},
      {"exportComicDownload", Params("half", dir), "ERROR: not download finish"},
      {"exportComicDownload", Params("done", dir, " taken "), "ERROR: exists"},
      {"exportComicDownload", "not json", "ERROR: not found"},
      {"exportComicDownloadToCbzsZip", Params("half", dir), "ERROR: not download finish"},
      {"exportComicDownloadToCbzsZip", "not json", "ERROR: .+"},
      {"exportComicDownloadToJPG", Params("half", dir), "ERROR: not download finish"},
      {"exportComicDownloadToJPG", Params("done", dir, "taken.zip"), "ERROR: exists"},
      {"exportComicJpegsEvenNotFinish", Params("none", dir), "ERROR: not found"},
      {"exportComicDownloadJpegZip", Params("none", dir), "ERROR: not found"},
      {"exportComicDownloadToTvi", Params("half", dir), "ERROR: not download finish"},
      {"exportComicDownloadToTvi", Params("done", dir + "/missing"),
       "ERROR: create " + dir + "/missing/Comic done-[0-9_.]+\\.tvi: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Call(c.method, c.params), MatchesRegex(c.error)) << c.method << " " << c.params;
  }
  // Fourteen exports have failed by now, and only the file made at the start is there.
  EXPECT_THAT(Listing(dir), ElementsAre("taken.zip"));
}

TEST_F(ExportTest, AMissingPictureFailsThePackageAndLeavesNoFile) {
  Seed("c1", {2});
  // The first picture can still be read, so each export fails partway through its work and has to
  // clean up what it began.
  std::filesystem::remove(DownloadFolder() + "/c1/1/2");
  EXPECT_EQ(Call("exportComicDownload", Params("c1", target_.path(), "x")),
            "ERROR: open " + DownloadFolder() + "/c1/1/2: No such file or directory");
  EXPECT_EQ(Call("exportComicDownloadToTvi", Params("c1", target_.path(), "x")),
            "ERROR: open " + DownloadFolder() + "/c1/1/2: No such file or directory");
  EXPECT_TRUE(Call("exportComicDownloadJpegZip", Params("c1", target_.path(), "x"))
                  .starts_with("ERROR: open "));
  EXPECT_THAT(Listing(target_.path()), ElementsAre());
}

TEST_F(ExportTest, AnExportSweepsTheLeftoversOfItsOwnWhoseWriterIsGone) {
  Seed("c1", {1});
  const std::string dir = target_.path();
  using std::chrono::hours;
  using std::chrono::minutes;
  // Makes a file, or a folder with a picture in it, that was last changed `age` ago.
  const auto plant = [&](const std::string& name, std::chrono::seconds age, bool folder) {
    const std::string path = target_.Join(name);
    if (folder) {
      std::filesystem::create_directories(path + "/pictures");
      WriteFileBytes(path + "/pictures/0001_0001.jpeg", {1, 2, 3});
    } else {
      WriteFileBytes(path, {1, 2, 3});
    }
    // This must come after the content is written, because creating something in a folder renews
    // the folder's own time.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    return path;
  };
  // Left by exports killed a while ago: no writer holds them.
  plant(".tovaki-0123456789abcdef.part", minutes(10), false);
  // Folder exports work in a temporary folder, so the sweep has to remove a whole tree as well as
  // a single file.
  plant(".tovaki-00000000000000aa.part", minutes(10), true);
  // A writer at work holds its lock, however old its file is.
  const std::string busy = plant(".tovaki-1111111111111111.part", hours(48), false);
  // A flock lock belongs to the open file and not to the process. The export opens the file anew
  // and finds it locked, although both run in this process.
  platform::UniqueFd held(::open(busy.c_str(), O_RDONLY | O_CLOEXEC));
  // With LOCK_NB a lock that cannot be had fails the test at once instead of blocking it.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Just made: its writer may not have locked it yet.
  plant(".tovaki-2222222222222222.part", std::chrono::seconds(0), false);
  // Names that are not ours.
  for (const std::string name :
       {".tovaki-notours.part", ".tovaki-0123456789ABCDEF.part", "x.part"}) {
    // The names that are swept have the prefix, sixteen lower-case hexadecimal digits and ".part".
    // These have no such digits, capital ones or no prefix, so they stay even at an age of two
    // days.
    plant(name, hours(48), false);
  }
  ASSERT_EQ(Call("exportComicDownload", Params("c1", dir, "out")), target_.Join("out.zip"));
  // The two old leftovers are gone, the file and the folder. The locked file, the new one and the
  // three foreign names remain beside the package.
  EXPECT_THAT(
      Listing(dir),
      ElementsAre(".tovaki-0123456789ABCDEF.part", ".tovaki-1111111111111111.part",
                  ".tovaki-2222222222222222.part", ".tovaki-notours.part", "out.zip", "x.part"));
  // Once its writer is gone, the busy one goes with the next export.
  held.Close();
  // Closing the descriptor gave up the lock, and the file is 48 hours old, so now it is swept. An
  // export of another kind does it, which shows that the sweep is not tied to the package export.
  // The file made just now is still too young.
  ASSERT_TRUE(Call("exportComicDownloadToTvi", Params("c1", dir, "out")).ends_with("out.tvi"));
  EXPECT_THAT(Listing(dir),
              ElementsAre(".tovaki-0123456789ABCDEF.part", ".tovaki-2222222222222222.part",
                          ".tovaki-notours.part", "out.tvi", "out.zip", "x.part"));
}

TEST_F(ExportTest, AStoredFormatThatIsNoFormatNameEndsNoEntryName) {
  Seed("c1", {2});
  const std::string dir = target_.path();
  // A path that climbs out of the folder, one with a backslash, and a known format with a space
  // after it: being close to a format name is not enough.
  for (const std::string format : {"/../../../../../tmp/x/evil", "..\\x", "png "}) {
    library_->Exec("UPDATE comic_download_pictures SET format = '" + format +
                   "' WHERE rank_in_ep = 2");
    // These four put the picture's format at the end of an entry or file name, as in
    // "0001_0002.png", so a slash in it would change where the picture lands.
    for (const std::string method : {"exportComicDownloadToCbzsZip", "exportComicDownloadToCbz",
                                     "exportComicDownloadJpegZip", "exportComicDownloadToJPG"}) {
      EXPECT_EQ(Call(method, Params("c1", dir, "out")), "ERROR: unsafe picture format : " + format)
          << method;
    }
  }
  // The picture's format is put right first; otherwise the export would stop there and not get to
  // the cover, whose format ends the name of the thumb entry.
  library_->Exec(
      "UPDATE comic_download_pictures SET format = 'png' WHERE rank_in_ep = 2; "
      "UPDATE comic_downloads SET thumb_format = '../x'");
  EXPECT_EQ(Call("exportComicDownloadToCbzsZip", Params("c1", dir, "out")),
            "ERROR: unsafe cover format : ../x");
  // Thirteen refused exports, three formats by four methods and the cover, have left nothing
  // behind.
  EXPECT_THAT(Listing(dir), ElementsAre());
}

TEST_F(ExportTest, AWriteThatFailsMidWayLeavesNothingUnderTheFinalName) {
  Seed("c1", {40});
  std::string zip, cbzs, folder;
  // The three calls share the name "big" without meeting each other, since each fails before
  // anything carries its final name. Their results are compared once the limit is lifted.
  UnderFileSizeLimit(8 * 1024, [&] {
    zip = Call("exportComicDownload", Params("c1", target_.path(), "big"));
    cbzs = Call("exportComicDownloadToCbzsZip", Params("c1", target_.path(), "big"));
    folder = Call("exportComicDownloadToJPG", Params("c1", target_.path(), "big"));
  });
  // Each error names the output the user chose; its temporary name is gone.
  EXPECT_EQ(zip, "ERROR: " + target_.Join("big.zip") + ": File too large");
  EXPECT_EQ(cbzs, "ERROR: " + target_.Join("big.cbzs.zip") + ": File too large");
  // The limit counts for each file by itself, so the folder export stops at the first file that
  // grows past 8 KiB. The pattern leaves open which one that is, but requires a path under the
  // final folder name.
  EXPECT_THAT(folder, MatchesRegex("ERROR: write " + target_.Join("big") +
                                   "/[a-z0-9_./]+: File too large"));
  EXPECT_THAT(Listing(target_.path()), ElementsAre());
}

TEST_F(ExportTest, CbzsZipNestsOneCbzPerEpisodeAndEndsWithItsManifest) {
  // The middle episode has no pictures, to show that it still gets an archive and keeps its
  // number.
  SeededComic seeded = Seed("c1", {2, 0, 1});
  std::string name = Call("exportComicDownloadToCbzsZip", Params("c1", target_.path(), "s"));
  // This export returns the bare file name, whereas the package export returns the whole path.
  ASSERT_EQ(name, "s.cbzs.zip");
  std::string path = target_.Join(name);
  ASSERT_TRUE(UnzipTestPasses(path));
  auto entries = PythonZipEntries(path, {{"thumb.jpeg", seeded.logo}});
  // Three episode archives, the cover and the manifest, in that order.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_THAT(entries[0], MatchesRegex("0001.cbz=[0-9]+"));
  EXPECT_EQ(entries[3], "thumb.jpeg=OK");
  EXPECT_THAT(entries[4], MatchesRegex("z-cbzs-zip.json=[0-9]+"));
  // The inner archives have to be unpacked before the tools can open them. The folder "out" stays
  // and turns up in the last listing.
  RunTool({"unzip", "-q", path, "-d", target_.Join("out")});
  ASSERT_TRUE(UnzipTestPasses(target_.Join("out/0001.cbz")));
  EXPECT_THAT(
      PythonZipEntries(target_.Join("out/0001.cbz"), {{"0001.jpeg", seeded.files["c1/1/1"]},
                                                      {"0002.png", seeded.files["c1/1/2"]}}),
      ElementsAre("0001.jpeg=OK", "0002.png=OK"));
  // A failure to read would give an empty list too, but PythonZipEntries reports that as a test
  // failure of its own, so this does mean an archive without entries.
  EXPECT_THAT(PythonZipEntries(target_.Join("out/0002.cbz"), {}), ElementsAre());
  EXPECT_THAT(
      PythonZipEntries(target_.Join("out/0003.cbz"), {{"0001.jpeg", seeded.files["c1/3/1"]}}),
      ElementsAre("0001.jpeg=OK"));
  auto manifest =
      nlohmann::ordered_json::parse(Text(ReadFileBytes(target_.Join("out/z-cbzs-zip.json"))));
  EXPECT_EQ(Keys(manifest), With(kComicKeys, {"epList", "thumbName"}));
  EXPECT_EQ(manifest["thumbName"], "thumb.jpeg");
  // cbzName is written before the picture list, not after it.
  EXPECT_EQ(Keys(manifest["epList"][0]), With(kEpisodeKeys, {"cbzName", "pictureList"}));
  EXPECT_EQ(Keys(manifest["epList"][0]["pictureList"][0]), With(kPictureKeys, {"pictureName"}));
  EXPECT_EQ(manifest["epList"][0]["pictureList"][1]["pictureName"], "0002.png");
  // The archive is numbered by the episode's order, so the empty second episode does not move the
  // third one up.
  EXPECT_EQ(manifest["epList"][2]["cbzName"], "0003.cbz");
  EXPECT_EQ(manifest["epList"][2]["title"], "Episode 3");
  EXPECT_EQ(manifest["epList"][2]["pictureList"].size(), 1u);
  EXPECT_EQ(manifest["epList"][1]["pictureList"].size(), 0u);

  // A picture that cannot be read is the export's error, and nothing is left under a name.
  std::filesystem::remove(DownloadFolder() + "/c1/3/1");
  EXPECT_EQ(Call("exportComicDownloadToCbzsZip", Params("c1", target_.path(), "t")),
            "ERROR: open " + DownloadFolder() + "/c1/3/1: No such file or directory");
  // The first export is untouched, and neither "t.cbzs.zip" nor a temporary file is left.
  EXPECT_THAT(Listing(target_.path()), ElementsAre("out", "s.cbzs.zip"));
}

TEST_F(ExportTest, FolderExportsUnpackThePackageWithExtensions) {
  SeededComic seeded = Seed("c1", {2, 1});
  Seed("half", {4}, /*finished=*/false);
  // An empty text means success; the folder's path is not returned.
  ASSERT_EQ(Call("exportComicDownloadToJPG", Params("c1", target_.path(), "f")), "");
  std::string folder = target_.Join("f");
  EXPECT_THAT(Listing(folder), ElementsAre("data.js", "index.html", "logo", "pictures"));
  // On disk the pictures get an extension from their recorded format, which the entries of the
  // package lack.
  EXPECT_THAT(Listing(folder + "/pictures"),
              ElementsAre("0001_0001.jpeg", "0001_0002.png", "0002_0001.jpeg"));
  EXPECT_EQ(ReadFileBytes(folder + "/pictures/0001_0002.png"), seeded.files["c1/1/2"]);
  std::string data = Text(ReadFileBytes(folder + "/data.js"));
  auto manifest = nlohmann::json::parse(data.substr(7));
  // srcPath has to carry the extension as well, or the viewer page would look for files that are
  // not there.
  EXPECT_EQ(manifest["epList"][1]["pictureList"][0]["srcPath"], "pictures/0002_0001.jpeg");

  ASSERT_EQ(Call("exportComicJpegsEvenNotFinish", Params("half", target_.path(), "h")), "");
  // Of the four seeded pictures only ranks 1 and 3 were stored, and the export copies those
  // without failing on the others.
  EXPECT_THAT(Listing(target_.Join("h/pictures")), ElementsAre("0001_0001.jpeg", "0001_0003.jpeg"));
  manifest = nlohmann::json::parse(Text(ReadFileBytes(target_.Join("h/data.js"))).substr(7));
  // The manifest still lists all four, so its entries can outnumber the files.
  EXPECT_EQ(manifest["epList"][0]["pictureList"].size(), 4u);
}

TEST_F(ExportTest, BareZipHoldsOnlyThePictures) {
  SeededComic seeded = Seed("c1", {2});
  std::string named = Call("exportComicDownloadJpegZip", Params("c1", target_.path(), "b"));
  // A given name takes ".bare.zip", a generated one just ".zip".
  EXPECT_EQ(named, target_.Join("b.bare.zip"));
  std::string unnamed = Call("exportComicDownloadJpegZip", Params("c1", target_.path()));
  EXPECT_THAT(unnamed, MatchesRegex(".*/Comic c1-[0-9_.]+\\.zip"));
  ASSERT_TRUE(UnzipTestPasses(named));
  // The entries lie at the top level without a "pictures/" folder, and there is no cover, manifest
  // or viewer page.
  EXPECT_THAT(PythonZipEntries(named, {{"0001_0001.jpeg", seeded.files["c1/1/1"]},
                                       {"0001_0002.png", seeded.files["c1/1/2"]}}),
              ElementsAre("0001_0001.jpeg=OK", "0001_0002.png=OK"));
}

TEST_F(ExportTest, ConvertImageToJpeg100) {
  WriteFileBytes(target_.Join("page.png"), TestPng(33, 21));
  std::string params =
      nlohmann::json{{"path", target_.Join("page.png")}, {"dir", target_.path()}}.dump();
  ASSERT_EQ(Call("convertImageToJPEG100", params), "");
  ASSERT_EQ(Call("convertImageToJPEG100", params), "") << "a second run replaces the output";
  // ".jpg" is added to the whole name and does not replace ".png".
  auto info = platform::DecodeImage(ReadFileBytes(target_.Join("page.png.jpg")));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (platform::ImageInfo{"jpeg", 33, 21}));
  // Trailing slashes are dropped and the last element is kept. An empty path counts as "." and a
  // path of slashes as "/", which gives the odd names "..jpg" and "/.jpg".
  EXPECT_EQ(ConvertedImageName("a/b/c.webp//"), "c.webp.jpg");
  EXPECT_EQ(ConvertedImageName(""), "..jpg");
  EXPECT_EQ(ConvertedImageName("///"), "/.jpg");

  // A PNG header claiming 20,001 x 20,001 pixels is refused before any pixel is allocated.
  std::vector<uint8_t> huge = TestPng(1, 1);
  // PNG stores its numbers with the highest byte first, so i = 0 takes the top eight bits.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // A PNG begins with 8 bytes of signature, then 4 of length and 4 of type for the header chunk.
  // That puts the width at byte 16 and the height at byte 20.
  put32(16, 20001);
  put32(20, 20001);
  // The checksum covers the chunk's type and its 13 data bytes, 17 bytes from offset 12, and is
  // stored right after them at 29. It is computed anew so that the header is valid and the size is
  // the one reason to refuse it.
  put32(29, platform::Crc32(0, std::span(huge).subspan(12, 17)));
  WriteFileBytes(target_.Join("huge.png"), huge);
  EXPECT_EQ(
      Call("convertImageToJPEG100",
           nlohmann::json{{"path", target_.Join("huge.png")}, {"dir", target_.path()}}.dump()),
      "ERROR: png: image too large (20001x20001)");
  EXPECT_TRUE(Call("convertImageToJPEG100", "{").starts_with("ERROR: "));
  // Neither failed call has written an output.
  EXPECT_THAT(Listing(target_.path()), ElementsAre("huge.png", "page.png", "page.png.jpg"));
}

TEST_F(ExportTest, BatchesExportEveryComicThatCan) {
  Seed("a", {1});
  Seed("b", {1});
  // The unknown id stands between two that exist, so the batch has to go on after a failure to
  // reach "b".
  std::string ids =
      nlohmann::json{{"comicIds", {"a", "missing", "b"}}, {"dir", target_.path()}}.dump();
  // The result is empty although one comic was not found; the return value does not tell which
  // ones were left out.
  EXPECT_EQ(Call("exportAnyComicDownloadsToZip", ids), "");
  EXPECT_EQ(Call("exportAnyComicDownloadsToTvi", ids), "");
  // The names carry the time of each export, which may be the same for two of them.
  EXPECT_THAT(Listing(target_.path()),
              UnorderedElementsAre(MatchesRegex(R"(Comic a-[0-9_.]+\.zip)"),
                                   MatchesRegex(R"(Comic a-[0-9_.]+\.tvi)"),
                                   MatchesRegex(R"(Comic b-[0-9_.]+\.zip)"),
                                   MatchesRegex(R"(Comic b-[0-9_.]+\.tvi)")));
}

TEST_F(ExportTest, ASigkillMidExportLeavesNoFileUnderTheFinalName) {
  // With this many pictures each package takes long enough to write that the search below can
  // catch it unfinished.
  Seed("big", {300});
  std::string params = Params("big", target_.path(), "k");
  // Only this thread is busy here, so the child's copy of the context holds no lock; it never
  // returns into the test.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Many rounds give the parent many chances to see a partial file, so no single export has to
    // be hit at the right moment.
    for (int round = 0; round < 1000; ++round) {
      (void)exportComicDownload(app(), ExportComicParams{"big", target_.path(), "k"});
      // The name must be free again, or the next round would end with "exists" and write nothing.
      std::filesystem::remove(target_.Join("k.zip"));
    }
    // _exit runs no destructors or exit handlers, so the child cannot clear away the scratch
    // folders that the parent still uses.
    _exit(0);
  }
  auto partial = [&] {
    for (const auto& name : Listing(target_.path())) {
      if (name.ends_with(".part")) return true;
    }
    return false;
  };
  // Looked for often: each package is a partial file for a short while only.
  const bool killed_mid_export =
      testing::WaitUntil(partial, std::chrono::seconds(60), std::chrono::microseconds(100));
  // Sent whether or not a partial file was seen, so that the child does not outlive the test;
  // waitpid then collects it before the folder is read.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that got through all its rounds would have exited normally, and nothing would have
  // been interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(killed_mid_export) << "no partial package appeared within a minute";
  for (const auto& name : Listing(target_.path())) {
    // The export may have finished between the last look and the signal, so the final name is
    // allowed, provided that the archive is whole.
    if (name == "k.zip") {
      EXPECT_TRUE(UnzipTestPasses(target_.Join(name))) << "only a complete package is renamed";
    } else {
      EXPECT_TRUE(name.ends_with(".part")) << name;
      std::filesystem::remove(target_.Join(name));
    }
  }
}

}  // namespace
}  // namespace tovaki::testing
