// TVZ archives of the library: exporting downloads into one archive and reading it in place
// through the methods, with the reading positions of tvz_center.db.

#include "tovaki/tvz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "platform/net/crypto.h"
#include "support/archive_tools.h"
#include "support/scratch_app.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/tvz_center/tvz_center.h"
#include "tovaki/tovaki.h"
#include "tvz/info_json.h"
#include "tvz/stream.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// kStored has a file and a row marked as downloaded, kGone has the marked row but no file, and
// kNotDownloaded has a row that was listed and not marked.
struct PictureSeed {
  std::string id;
  enum class File { kStored, kGone, kNotDownloaded } file = File::kStored;
};
// `order` is the stored ep order and may differ from the place in the vector; the archive is
// expected to follow `order`.
struct EpisodeSeed {
  std::string id;
  int32_t order;
  std::vector<PictureSeed> pictures;
};
struct ComicSeed {
  std::string id;
  std::string title;
  // Raw text for the database column, not a list, so a test can also store "null" or text that
  // doesn't parse.
  std::string categories = R"(["a","b"])";
  bool cover = true;
  std::vector<EpisodeSeed> episodes;
};

class TvzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the content of EXPORT events in the order they arrive. An event that doesn't decode to
    // a map of strings is passed over without failing the test.
    app().events().SetEventSendFunction([this](const std::string& event) {
      auto decoded = platform::ParseJson<std::map<std::string, std::string>>(
          event, platform::JsonMode::kInterface);
      if (decoded && (*decoded)["function"] == "EXPORT") events_.push_back((*decoded)["content"]);
    });
    fs::create_directories(out_);
  }
  // The function holds `this`, and events_ is destroyed before scratch_ and its app. Taking it out
  // here keeps a late event from reaching a vector that no longer exists.
  void TearDown() override { app().events().SetEventSendFunction(nullptr); }

  App& app() { return scratch_.app(); }

  // The bytes stored for picture `id`: distinct per picture.
  static std::vector<uint8_t> Bytes(const std::string& id) {
    // Made from the id alone, so a test can ask again for what it expects instead of keeping it.
    // An id of four letters such as "p121" gives 100 + 4 * 37 = 248 bytes, and the hash of the id
    // seeds their content.
    return testing::RandomBytes(100 + id.size() * 37, std::hash<std::string>{}(id));
  }

  // Goes through the store's own functions in the order of a download: comic with episodes, cover,
  // list of pictures, then success per picture. It returns void because the ASSERT macros require
  // that; a caller goes on after a failed one.
  void Seed(const ComicSeed& seed) {
    comic_center::Store& store = app().comic_center();
    comic_center::ComicDownload comic;
    comic.id = seed.id;
    comic.title = seed.title;
    comic.author = "author of " + seed.id;
    comic.categories = seed.categories;
    comic.tags = R"(["t"])";
    comic.description = "about " + seed.id;
    comic.chinese_team = "team";
    comic.finished = true;
    comic.created_at = platform::Time::FromUnix(1'600'000'000);
    comic.updated_at = platform::Time::FromUnix(1'700'000'000);
    std::vector<comic_center::ComicDownloadEp> episodes;
    for (const auto& e : seed.episodes) {
      comic_center::ComicDownloadEp ep;
      ep.comic_id = seed.id;
      ep.id = e.id;
      ep.ep_order = e.order;
      ep.title = "title of " + e.id;
      ep.updated_at = platform::Time::FromUnix(1'650'000'000 + e.order);
      episodes.push_back(ep);
    }
    ASSERT_TRUE(comic_center::CreateDownload(store, comic, episodes));
    const std::string folder = app().folders().download + "/" + seed.id;
    fs::create_directories(folder);
    if (seed.cover) {
      WriteFileBytes(folder + "/logo", Bytes("logo of " + seed.id));
      // The path stored is relative to the download folder, such as "c1/logo", while the file
      // itself is written under the full path.
      ASSERT_TRUE(
          comic_center::UpdateDownloadLogo(store, seed.id, 1, "jpeg", 2, 3, seed.id + "/logo"));
    }
    for (const auto& e : seed.episodes) {
      std::vector<comic_center::ComicDownloadPicture> pictures;
      for (const auto& p : e.pictures) {
        comic_center::ComicDownloadPicture picture;
        picture.id = p.id;
        picture.comic_id = seed.id;
        picture.ep_id = e.id;
        picture.ep_order = e.order;
        pictures.push_back(picture);
      }
      // Called for an episode with an empty list too. The rows have to exist before PictureSuccess
      // below can mark them.
      ASSERT_TRUE(comic_center::FetchPictures(store, seed.id, e.id, pictures));
      for (const auto& p : e.pictures) {
        // Skips both the file and the mark, so the row keeps no format or width. That is why the
        // archive test leaves those two fields unchecked for such a picture.
        if (p.file == PictureSeed::File::kNotDownloaded) continue;
        const std::string relative = seed.id + "/" + p.id;
        // A kGone picture gets no file here but is still marked as a success on the next lines,
        // which makes the library claim a file that isn't there.
        if (p.file == PictureSeed::File::kStored) WriteFileBytes(folder + "/" + p.id, Bytes(p.id));
        ASSERT_TRUE(
            comic_center::PictureSuccess(store, seed.id, e.id, p.id, 1, "png", 640, 480, relative));
      }
    }
  }

  Result<std::string> Export(const std::vector<std::string>& ids, const std::string& name) {
    // Hands back the Result unchecked, since several tests expect a failure. ToJson quotes the
    // strings, so a title or name may contain characters that JSON has to escape.
    return FlatInvoke(app(), "exportComicDownloadToTvz",
                      R"({"comicIds":)" + platform::ToJson(ids) + R"(,"dir":)" +
                          platform::ToJson(out_) + R"(,"name":)" + platform::ToJson(name) + "}");
  }

  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory_iterator has no fixed order, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }

  // For calls that must succeed. A failure is recorded with the method's name and "" is returned,
  // so the test runs on; expected errors go through FlatInvoke directly.
  std::string Call(const std::string& method, const std::string& params) {
    auto answer = FlatInvoke(app(), method, params);
    EXPECT_TRUE(answer) << method << ": " << answer.error().message;
    return answer ? *answer : "";
  }

  // Has to stay above out_, whose initializer asks scratch_ for its data folder: members are
  // initialized in the order of their declaration.
  testing::ScratchApp scratch_;
  const std::string out_ = scratch_.data_folder() + "/out";
  std::vector<std::string> events_;
};

// Between them the comics cover a cover and none, filled, empty and null categories, the three
// picture states and an episode without pictures. They add up to 4 chapters and 5 + 3 + 0 = 8
// pictures.
const std::vector<ComicSeed> kThreeComics = {
    {"c1",
     "First",
     R"(["a","b"])",
     true,
     // Stored out of order: chapters follow the ep order.
     {{"e12", 2, {{"p121"}, {"p122"}}}, {"e11", 1, {{"p111"}, {"p112"}, {"p113"}}}}},
    {"c2",
     "Second",
     R"([])",
     false,
     {{"e21",
       1,
       {{"p211"},
        {"p212", PictureSeed::File::kGone},
        {"p213", PictureSeed::File::kNotDownloaded}}}}},
    {"c3", "Third", "null", true, {{"e31", 1, {}}}},
};

TEST_F(TvzTest, ThreeComicsReadBackThroughBothReadersAndTheMethods) {
  for (const auto& seed : kThreeComics) Seed(seed);
  // Fixed times in place of those the writes stamped; the zero time is Unix seconds too.
  testing::SqliteFile(scratch_.databases() + "/comic_center.db")
      .Exec(
          "UPDATE comic_downloads SET updated_at = '2023-11-14 22:13:20+00:00';"
          "UPDATE comic_download_eps SET updated_at = '2022-04-15 05:20:00+00:00';"
          "UPDATE comic_download_eps SET updated_at = '0001-01-01 00:00:00+00:00'"
          " WHERE id = 'e31'");
  // Five ids lead to three comics: the repeated "c1" is written once and the unknown one is passed
  // over without an error.
  ASSERT_EQ(Export({"c3", "c1", "c2", "c1", "unknown"}, "shelf"), "");
  ASSERT_EQ(OutputFiles(), std::vector<std::string>{"shelf.tvz"});
  const std::string path = out_ + "/shelf.tvz";

  // A plain ZIP reader accepts the container: every CRC checks out.
  EXPECT_EQ(testing::RunTool({"unzip", "-tqq", path}).exit_status, 0);

  auto archive = tvz::ReadTvzArchive(path);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(Call("tvzInfo", path), tvz::EncodeArchiveJson(*archive));
  EXPECT_EQ(archive->comic_count, 3);
  EXPECT_EQ(archive->volumes_count, 3);
  EXPECT_EQ(archive->chapter_count, 4);
  // Counts the pictures listed, not those stored: p212 and p213 have no bytes in the archive and
  // are still among the eight.
  EXPECT_EQ(archive->picture_count, 8);
  EXPECT_TRUE(archive->cover_path.empty());

  std::vector<std::string> expected_events;
  std::vector<std::string> entries;
  for (const tvz::Comic& comic : archive->comics) {
    // Looks the seed up by id, so the test doesn't depend on the order in which the archive holds
    // the comics.
    const ComicSeed& seed =
        *std::find_if(kThreeComics.begin(), kThreeComics.end(),
                      [&](const ComicSeed& s) { return s.id == comic.info.id; });
    SCOPED_TRACE(seed.id);
    EXPECT_EQ(comic.info.title, seed.title);
    EXPECT_EQ(comic.info.author, "author of " + seed.id);
    EXPECT_EQ(comic.info.tags, std::vector<std::string>{"t"});
    EXPECT_EQ(comic.info.created_at, 1'600'000'000);
    // 1700000000 is 2023-11-14 22:13:20 UTC, the value set by the UPDATE above; created_at still
    // has the time that Seed gave it.
    EXPECT_EQ(comic.info.updated_at, 1'700'000'000);
    EXPECT_TRUE(comic.info.finished);
    // A column of "null" reads back as no value at all, whereas "[]" is a value that happens to be
    // an empty list.
    EXPECT_EQ(comic.info.categories.has_value(), seed.categories != "null");
    EXPECT_TRUE(comic.author_avatar_path.empty());
    EXPECT_EQ(comic.cover_path.empty(), !seed.cover);
    if (seed.cover) {
      EXPECT_EQ(Call("loadTvzFile", R"({"tvzPath":)" + platform::ToJson(path) + R"(,"path":")" +
                                        comic.cover_path + R"("})"),
                platform::crypto::Base64Encode(Bytes("logo of " + seed.id)));
      entries.push_back(comic.cover_path);
    }
    ASSERT_EQ(comic.volumes.size(), 1u);
    const tvz::Volume& volume = comic.volumes[0];
    // The library has no volumes, so the chapters of a comic come in a single one with default
    // info.
    EXPECT_EQ(volume.info, tvz::VolumeInfo{});
    EXPECT_EQ(comic.volumes_count, 1);
    std::vector<EpisodeSeed> episodes = seed.episodes;
    // Sorts a copy into the expected chapter order. For c1 this puts e11, with order 1, before
    // e12, though the seed lists e12 first.
    std::sort(episodes.begin(), episodes.end(),
              [](const auto& a, const auto& b) { return a.order < b.order; });
    ASSERT_EQ(volume.chapters.size(), episodes.size());
    for (size_t k = 0; k < episodes.size(); ++k) {
      const tvz::Chapter& chapter = volume.chapters[k];
      EXPECT_EQ(chapter.info.id, episodes[k].id);
      EXPECT_EQ(chapter.info.title, "title of " + episodes[k].id);
      // 1650000000 is 2022-04-15 05:20:00 UTC, from the UPDATE above. Episode e31 was set to year
      // 1 instead and must come back as that zero time in seconds.
      EXPECT_EQ(chapter.info.created_at,
                episodes[k].id == "e31" ? platform::Time::kZeroSeconds : 1'650'000'000);
      EXPECT_EQ(chapter.info.updated_at, chapter.info.created_at);
      ASSERT_EQ(chapter.pictures.size(), episodes[k].pictures.size());
      for (size_t l = 0; l < chapter.pictures.size(); ++l) {
        const tvz::Picture& picture = chapter.pictures[l];
        const PictureSeed& p = episodes[k].pictures[l];
        SCOPED_TRACE(p.id);
        EXPECT_EQ(picture.info.id, p.id);
        const bool stored = p.file == PictureSeed::File::kStored;
        // A picture without a file stays in its chapter under its id, with an empty path, so the
        // places of the pictures after it don't shift.
        EXPECT_EQ(picture.picture_path.empty(), !stored);
        if (p.file != PictureSeed::File::kNotDownloaded) {
          EXPECT_EQ(picture.info.format, "png");
          EXPECT_EQ(picture.info.width, 640);
        }
        if (!stored) continue;
        entries.push_back(picture.picture_path);
        auto bytes = tvz::ReadTvzPath(path, picture.picture_path);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, Bytes(p.id));
        // Reached for stored pictures alone, so eight pictures give six events: five of c1 and one
        // of c2. The numbers are taken from the tree and must match what the export announced, in
        // the same order.
        expected_events.push_back(
            fmt::format("正在导出 COM:{} CPT:{} PIC:{}", comic.idx, chapter.idx, picture.idx));
      }
    }
  }
  EXPECT_EQ(events_, expected_events);
  // Only "TVZ-INFO" besides the entries the tree names.
  auto listing = testing::RunTool({"unzip", "-Z1", path});
  std::vector<std::string> listed;
  // Cuts the listing at its newlines; unzip ends the last name with one as well, so no name is
  // lost.
  for (size_t at = 0, end; (end = listing.output.find('\n', at)) != std::string::npos;
       at = end + 1) {
    listed.push_back(listing.output.substr(at, end - at));
  }
  entries.push_back("TVZ-INFO");
  // Both lists are sorted because the tree and the ZIP may order entries differently. Comparing
  // vectors keeps duplicates visible: six pictures, two covers and TVZ-INFO make nine names.
  std::sort(entries.begin(), entries.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, entries);
}

TEST_F(TvzTest, TheOutputIsNamedAfterTheComicsOrTheGivenName) {
  Seed({"c1", "A/B:C", R"([])", false, {}});
  Seed({"c2", "Other", R"([])", false, {}});
  // Date and time joined by underscores, with an optional fraction of up to three digits.
  const std::string stamp = R"(\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}(\.\d{1,3})?)";
  // A blank name falls back to the title of a single comic plus the stamp, or to the stamp alone
  // for several. A given name is trimmed and its special characters become underscores: " a/b;c "
  // gives a_b_c. An unknown id is tolerated as long as one of the ids is found.
  const struct {
    std::vector<std::string> ids;
    std::string name;
    std::string file;  // a regular expression; empty for no file
    std::string error;
  } cases[] = {
      {{"c1"}, "", "A_B_C-" + stamp + R"(\.tvz)", ""},
      {{"c1", "c2"}, "  ", stamp + R"(\.tvz)", ""},
      {{"c1", "c2"}, " a/b;c ", R"(a_b_c\.tvz)", ""},
      {{"c1", "missing"}, "given", R"(given\.tvz)", ""},
      {{"missing"}, "given", "", "not found comics"},
      {{}, "", "", "not found comics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToJson(c.ids) + " name \"" + c.name + "\"");
    // Starts the round with an empty folder, so that OutputFiles shows what this export alone has
    // left.
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto answer = Export(c.ids, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
      EXPECT_TRUE(OutputFiles().empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    const std::vector<std::string> files = OutputFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(c.file))) << files[0];
  }
  // An existing output is left alone.
  WriteFileBytes(out_ + "/taken.tvz", {1, 2, 3});
  // The name is taken, so the export must refuse instead of overwriting or choosing another name,
  // and the three bytes below must still be there.
  auto again = Export({"c1"}, "taken");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "exists");
  EXPECT_EQ(ReadFileBytes(out_ + "/taken.tvz"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(TvzTest, AFailedExportLeavesNoFile) {
  // The first comic is written before the second's categories fail to parse.
  Seed({"c1", "Good", R"(["x"])", true, {{"e1", 1, {{"p1"}}}}});
  // Empty text fails to parse as JSON, while "[1]" parses and then fails because its element is a
  // number where text is wanted.
  const struct {
    std::string categories;
    std::string error;
  } cases[] = {
      {"", "invalid JSON at offset 0"},
      {"[1]", "cannot decode number into text"},
  };
  for (const auto& [categories, error] : cases) {
    SCOPED_TRACE(categories);
    // Takes away the folder and the row of the previous round so that Seed can create c2 anew with
    // the next categories. c1 stays from before the loop.
    fs::remove_all(app().folders().download + "/c2");
    testing::SqliteFile(scratch_.databases() + "/comic_center.db")
        .Exec("DELETE FROM comic_downloads WHERE id = 'c2'");
    Seed({"c2", "Bad", categories, true, {}});
    auto answer = Export({"c1", "c2"}, "broken");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, error);
    // The whole output folder is checked, so a partial file under a temporary name would fail the
    // test as well.
    EXPECT_TRUE(OutputFiles().empty());
  }
}

TEST_F(TvzTest, AnEpisodeIsWrittenAsListedWhenItsTurnCameWithTheFilesAsTheyAreThen) {
  Seed({"c1",
        "Live",
        R"([])",
        false,
        {{"e1", 1, {{"p1"}, {"p2"}, {"p3"}}}, {"e2", 2, {{"q1"}, {"q2"}, {"q3"}}}}});
  const std::string folder = app().folders().download + "/c1";
  // 321 bytes, while Bytes("p3") has 100 + 2 * 37 = 174, so old and new content differ in length
  // too.
  const std::vector<uint8_t> rewritten = testing::RandomBytes(321, 7);
  testing::SqliteFile library(scratch_.databases() + "/comic_center.db");
  // While the first picture of each episode is written, rows go and a file is rewritten.
  app().events().SetEventSendFunction([&](const std::string& event) {
    // The row of p2 goes after its episode was listed, so p2 is still written; its file is
    // untouched. The row of q1 goes before the second episode is listed, so q1 is left out. The
    // new bytes of p3 arrive before its turn and are the ones archived.
    if (event.find("CPT:0 PIC:0") != std::string::npos) {
      library.Exec("DELETE FROM comic_download_pictures WHERE id IN ('p2', 'q1')");
      WriteFileBytes(folder + "/p3", rewritten);
    } else if (event.find("CPT:1 PIC:0") != std::string::npos) {
      // By now q1 is gone and PIC:0 is q2. The second episode is already listed, so q3 keeps its
      // place in spite of the deletion.
      library.Exec("DELETE FROM comic_download_pictures WHERE id = 'q3'");
    }
  });
  ASSERT_EQ(Export({"c1"}, "live"), "");
  const std::string path = out_ + "/live.tvz";
  auto archive = tvz::ReadTvzArchive(path);
  ASSERT_TRUE(archive) << archive.error().message;
  const tvz::Volume& volume = archive->comics[0].volumes[0];
  ASSERT_EQ(volume.chapters.size(), 2u);
  // The episode being written keeps the pictures listed; the next one is counted and listed
  // when its turn comes.
  const struct {
    std::vector<std::string> ids;
    std::vector<std::vector<uint8_t>> bytes;
  } expected[] = {{{"p1", "p2", "p3"}, {Bytes("p1"), Bytes("p2"), rewritten}},
                  {{"q2", "q3"}, {Bytes("q2"), Bytes("q3")}}};
  for (size_t k = 0; k < 2; ++k) {
    const tvz::Chapter& chapter = volume.chapters[k];
    ASSERT_EQ(chapter.pictures.size(), expected[k].ids.size()) << k;
    for (size_t l = 0; l < chapter.pictures.size(); ++l) {
      SCOPED_TRACE(expected[k].ids[l]);
      const tvz::Picture& picture = chapter.pictures[l];
      EXPECT_EQ(picture.info.id, expected[k].ids[l]);
      auto bytes = tvz::ReadTvzPath(path, picture.picture_path);
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, expected[k].bytes[l]);
    }
  }
}

TEST_F(TvzTest, ReadingPositionsUpsertAndReadBack) {
  struct stat info {};
  ASSERT_EQ(::stat((scratch_.databases() + "/tvz_center.db").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits; the database must be readable and
  // writable by its owner and nobody else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  testing::SqliteFile file(scratch_.databases() + "/tvz_center.db");

  // Unknown names.
  EXPECT_EQ(Call("tvzComicViewLogs", "never.tvz"), "[]");
  EXPECT_EQ(Call("tvzComicViewLogByTvzNameAndId", R"({"fileName":"never.tvz","comicId":"c1"})"),
            "null");

  // Puts its arguments into the JSON as they stand, so they must not contain quotes or
  // backslashes.
  const auto position = [](const std::string& path, const std::string& ep, int rank) {
    return R"({"fileName":"a.tvz","filePath":")" + path +
           R"(","comicId":"c1","comicTitle":"One","epId":")" + ep + R"(","epTitle":"Ep )" + ep +
           R"(","pictureRank":)" + std::to_string(rank) + "}";
  };
  Call("viewTvzEpAndPicture", position("/x/a.tvz", "e1", 3));
  // The same file name from another folder, a later chapter: one row, the later values.
  Call("viewTvzEpAndPicture", position("/y/a.tvz", "e2", 9));
  // A second comic in the same archive. It gets a row of its own beside c1, and the archive's row
  // now names c2 as the comic last read.
  Call("viewTvzEpAndPicture",
       R"({"fileName":"a.tvz","filePath":"/y/a.tvz","comicId":"c2","comicTitle":"Two",)"
       R"("epId":"e5","epTitle":"Five","pictureRank":1})");

  auto one = platform::ParseJson<tvz_center::TvzComicViewLog>(
      Call("tvzComicViewLogByTvzNameAndId", R"({"fileName":"a.tvz","comicId":"c1"})"),
      platform::JsonMode::kInterface);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->file_path, "/y/a.tvz");
  EXPECT_EQ(one->last_view_comic_title, "One");
  // The values are those of the second call, e2 and rank 9, not those of the first, e1 and rank 3:
  // a row is found by file name and comic, and the path is just one of the values replaced.
  EXPECT_EQ(one->last_view_ep_id, "e2");
  EXPECT_EQ(one->last_view_ep_name, "Ep e2");
  EXPECT_EQ(one->last_view_picture_rank, 9);
  EXPECT_FALSE(one->last_view_time.IsZero());

  auto all = platform::ParseJson<std::vector<tvz_center::TvzComicViewLog>>(
      Call("tvzComicViewLogs", "a.tvz"), platform::JsonMode::kInterface);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(file.One("SELECT count(*) FROM tvz_comic_view_logs"), "2");
  // One row for the file name, although two paths and two comics were reported: it holds the last
  // of both.
  EXPECT_EQ(file.One("SELECT file_path || '|' || last_view_comic_id FROM tvz_view_logs"),
            "/y/a.tvz|c2");

  // Opening the archive again keeps the comic last read; opening a comic replaces it.
  Call("viewTvz", R"({"fileName":"a.tvz","filePath":"/z/a.tvz"})");
  EXPECT_EQ(file.One("SELECT file_path || '|' || last_view_comic_id || '|' || "
                     "last_view_comic_title FROM tvz_view_logs"),
            "/z/a.tvz|c2|Two");
  Call("viewTvzComic",
       R"({"fileName":"a.tvz","filePath":"/z/a.tvz","comicId":"c1","comicTitle":"One"})");
  EXPECT_EQ(file.One("SELECT last_view_comic_id || '|' || last_view_comic_title FROM "
                     "tvz_view_logs"),
            "c1|One");
  // Malformed parameters read as empty fields.
  Call("viewTvz", "not json");
  EXPECT_EQ(file.One("SELECT count(*) FROM tvz_view_logs WHERE file_name = ''"), "1");
}

TEST_F(TvzTest, ReadingMethodsAnswerTheReadersErrors) {
  Seed({"c1", "One", R"([])", false, {{"e1", 1, {{"p1"}}}}});
  ASSERT_EQ(Export({"c1"}, "one"), "");
  const std::string path = out_ + "/one.tvz";
  WriteFileBytes(out_ + "/plain.txt", {'h', 'i'});
  const auto entry = [&](const std::string& name) {
    return R"({"tvzPath":)" + platform::ToJson(path) + R"(,"path":)" + platform::ToJson(name) + "}";
  };
  // The first four fail on the container, the others on the entry name. A name with a leading
  // slash, a ".." or an empty part is rejected as such: "/TVZ-INFO" is called bad, not missing,
  // although TVZ-INFO exists.
  const struct {
    std::string method;
    std::string params;
    std::string error;
  } cases[] = {
      {"tvzInfo", out_ + "/missing.tvz",
       "open " + out_ + "/missing.tvz: No such file or directory"},
      {"tvzInfo", "/dev/null", "/dev/null is not a regular file"},
      {"tvzInfo", out_, out_ + " is a folder"},
      {"tvzInfo", out_ + "/plain.txt", out_ + "/plain.txt: not a zip file"},
      {"loadTvzFile", entry("no-such-entry"), "zip entry \"no-such-entry\" not found"},
      {"loadTvzFile", entry("/TVZ-INFO"), "bad entry name \"/TVZ-INFO\""},
      {"loadTvzFile", entry("../one.tvz"), "bad entry name \"../one.tvz\""},
      {"loadTvzFile", entry("a//b"), "bad entry name \"a//b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto answer = FlatInvoke(app(), c.method, c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
  }
  // "TVZ-INFO" itself is the JSON text.
  auto info = platform::crypto::Base64Decode(Call("loadTvzFile", entry("TVZ-INFO")));
  ASSERT_TRUE(info);
  // Ties the two methods together: the stored info entry and the answer of tvzInfo are the same
  // text, byte for byte.
  EXPECT_EQ(std::string(info->begin(), info->end()), Call("tvzInfo", path));
}

TEST_F(TvzTest, APictureLoadsOnlyWhenItsTextFitsInOneReply) {
  // 50331600 bytes give 67108800 characters of Base64: the most one reply frame holds.
  constexpr size_t kLargest = 50331600;
  Seed({"c1", "One", R"([])", false, {{"e1", 1, {{"fits"}, {"over"}}}}});
  const std::string folder = app().folders().download + "/c1";
  WriteFileBytes(folder + "/fits", std::vector<uint8_t>(kLargest, 7));
  WriteFileBytes(folder + "/over", std::vector<uint8_t>(kLargest + 1, 7));
  // The limit belongs to the reply and not to the archive, so the export takes both pictures.
  ASSERT_EQ(Export({"c1"}, "big"), "");
  const std::string path = out_ + "/big.tvz";
  auto archive = tvz::ReadTvzArchive(path);
  ASSERT_TRUE(archive);
  const auto& pictures = archive->comics[0].volumes[0].chapters[0].pictures;
  const auto entry = [&](const std::string& name) {
    return R"({"tvzPath":)" + platform::ToJson(path) + R"(,"path":)" + platform::ToJson(name) + "}";
  };
  EXPECT_EQ(Call("loadTvzFile", entry(pictures[0].picture_path)).size(), 67108800u);
  // FlatInvoke instead of Call, as Call would count the expected refusal as a failure. The message
  // names the size of the entry's limit in bytes, not in characters.
  auto over = FlatInvoke(app(), "loadTvzFile", entry(pictures[1].picture_path));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "zip entry \"" + pictures[1].picture_path + "\" is larger than 50331600 bytes");
}

TEST_F(TvzTest, ReadsFollowAnArchiveReplacedUnderTheSamePath) {
  Seed({"c1", "One", R"([])", false, {{"e1", 1, {{"p1"}, {"p2"}}}}});
  Seed({"c2", "Two", R"([])", false, {{"e2", 1, {{"p3"}}}}});
  // "again" holds the same content as "first" under other entry names, at the same places but
  // for the info entry's compressed size.
  ASSERT_EQ(Export({"c1"}, "first"), "");
  ASSERT_EQ(Export({"c1"}, "again"), "");
  ASSERT_EQ(Export({"c2"}, "other"), "");
  const std::string path = scratch_.data_folder() + "/shelf.tvz";
  const auto load = [&](const std::string& entry) {
    return FlatInvoke(app(), "loadTvzFile",
                      R"({"tvzPath":)" + platform::ToJson(path) + R"(,"path":")" + entry + R"("})");
  };
  // One writes new content at the path itself; the other prepares a second file and moves it over
  // the path, so the name then leads to a different file.
  enum class Replace { kCopiedInPlace, kRenamedOver };
  const struct {
    std::string source;
    Replace how;
  } steps[] = {
      {"first", Replace::kCopiedInPlace},
      {"again", Replace::kCopiedInPlace},
      {"other", Replace::kRenamedOver},
      {"first", Replace::kCopiedInPlace},
  };
  // Entry names of the step before, empty on the first round. They are used to prove that nothing
  // of the replaced archive is still answered.
  std::vector<std::string> previous_entries;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.source);
    const std::string source = out_ + "/" + step.source + ".tvz";
    if (step.how == Replace::kCopiedInPlace) {
      WriteFileBytes(path, ReadFileBytes(source));
    } else {
      fs::copy_file(source, path + ".new");
      fs::rename(path + ".new", path);
    }
    // The expected tree is read from the source and not from the shared path, so an outdated view
    // of that path could not supply its own expectation.
    auto archive = tvz::ReadTvzArchive(source);
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(Call("tvzInfo", path), tvz::EncodeArchiveJson(*archive));
    std::vector<std::string> entries;
    for (const tvz::Picture& picture : archive->comics[0].volumes[0].chapters[0].pictures) {
      auto loaded = load(picture.picture_path);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(*loaded, platform::crypto::Base64Encode(Bytes(picture.info.id)));
      entries.push_back(picture.picture_path);
    }
    // The steps have different entry names, even "again", which holds the same comic as "first".
    // The last step brings "first" back, so its names must be found after having been missing.
    for (const std::string& gone : previous_entries) {
      auto loaded = load(gone);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, "zip entry \"" + gone + "\" not found");
    }
    previous_entries = entries;
  }
}

}  // namespace
}  // namespace tovaki
