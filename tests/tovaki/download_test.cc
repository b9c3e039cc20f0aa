// The download records through FlatInvoke: creating, extending, listing, filing and deleting
// downloads, their covers and the worker's settings rows. The worker itself stays stopped here.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "qiro/client.h"
#include "tests/support/test_images.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/download_support.h"
#include "tovaki/download_worker.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using comic_center::ComicDownload;
using comic_center::ComicDownloadEp;
using nlohmann::json;
using testing::CatalogueComic;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The permission bits of a file, or -1 when stat fails, a value no expected mode can equal.
int Mode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_mode & 0777;
}

// Helpers for tests that work on the stored records and leave the worker stopped. They go through
// FlatInvoke, so the parsing of parameters and the wording of errors are tested along with the
// stores.
class DownloadRecordsTest : public testing::DownloadTest {
 protected:
  // The "id" of each item of a JSON list, in list order. The text "null" gives an empty list,
  // while text that is not JSON throws and so fails the test.
  std::vector<std::string> Ids(const std::string& json_text) {
    std::vector<std::string> ids;
    for (const auto& item : json::parse(json_text)) ids.push_back(item["id"]);
    return ids;
  }

  // The counterpart of Invoke for calls that must be refused. If the call succeeds, the test fails
  // here and "<success>" is returned, which matches no expected message either.
  std::string Failure(const std::string& method, const std::string& params) {
    auto result = FlatInvoke(app(), method, params);
    EXPECT_FALSE(result) << method << " " << params << " gave " << result.value_or("");
    return result ? "<success>" : result.error().message;
  }

  // A stored download with the given id, title and folder, created through the interface.
  void Create(const std::string& id, const std::string& title, const std::string& folder = "") {
    // One episode with one picture, turned straight into a request. Nothing is published to the
    // servers here, so tests that use this should not count on a cover.
    CatalogueComic comic = testing::MakeCatalogueComic(id, 1, 1, images().url());
    comic.title = title;
    Invoke("createDownload", DownloadRequestOf(comic));
    // A new download is in no folder, so filing it takes a second request.
    if (!folder.empty()) {
      Invoke("moveDownloadComic",
             json{{"comicIdList", json::array({id})}, {"customFolder", folder}}.dump());
    }
  }
};

TEST_F(DownloadRecordsTest, CreateDownloadStoresTheComicItsEpisodesItsFolderAndItsCover) {
  CatalogueComic comic = PublishComic("c1", 3, 2);
  // The request names episodes 3 and 1 out of three, in descending order; the count of 2 and the
  // listing further down rely on this.
  EXPECT_EQ(Invoke("createDownload", DownloadRequestOf(comic, {3, 1})), "");

  auto stored = comic_center::FindComicDownloadById(app().comic_center(), "c1");
  // Two checks in one: the query worked, and it found a row.
  ASSERT_TRUE(stored && *stored);
  const ComicDownload& row = **stored;
  EXPECT_EQ(row.title, "Comic c1");
  EXPECT_EQ(row.from_degenerator, "TV");
  EXPECT_EQ(row.selected_ep_count, 2);
  EXPECT_EQ(row.created_at.Rfc3339(), "2023-01-02T03:04:05Z");
  EXPECT_EQ(row.categories, R"(["Romance","Comedy"])");
  EXPECT_FALSE(row.download_finished || row.download_failed || row.deleting || row.pause);

  // The cover is fetched at once and kept beside the pictures.
  const std::string folder = DownloadFolderPath() + "/c1";
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(Mode(folder + "/logo"), 0600);
  // The published cover comes from the same generator call, so equal bytes mean that the file was
  // stored unchanged.
  EXPECT_EQ(FileBytes(folder + "/logo"), testing::TestJpeg(60, 80));
  EXPECT_EQ(row.thumb_local_path, "c1/logo");
  EXPECT_EQ(row.thumb_format, "jpeg");
  EXPECT_EQ(row.thumb_width, 60);
  EXPECT_EQ(row.thumb_height, 80);
  EXPECT_EQ(row.thumb_file_size, static_cast<int64_t>(testing::TestJpeg(60, 80).size()));
  EXPECT_EQ(images().RequestCount("c1/cover.jpg"), 1u);

  // The row was read after the cover was recorded, so it already holds the thumb values, and the
  // interface must give exactly its JSON form.
  EXPECT_EQ(Invoke("loadDownloadComic", "c1"), platform::ToJson(row));
  // Episodes come by episode order, whatever order the request had.
  const std::string episodes = Invoke("downloadEpList", "c1");
  EXPECT_THAT(Ids(episodes), ElementsAre("c1-ep1", "c1-ep3"));
  // Comparing the start of the text also fixes the key names and their order, which parsing the
  // JSON would hide.
  EXPECT_TRUE(episodes.starts_with(
      R"([{"comicId":"c1","id":"c1-ep1","updated_at":"2024-03-09T07:05:02Z","epOrder":1,)"))
      << episodes;
  // An unknown comic has an empty list of episodes; it is not an error.
  EXPECT_EQ(Invoke("downloadEpList", "nobody"), "[]");
}

TEST_F(DownloadRecordsTest, ACoverThatCannotBeFetchedLeavesTheDownloadWithoutOne) {
  CatalogueComic comic = PublishComic("c1", 1, 1);
  // From here on the server answers requests for the cover with an error, while createDownload
  // must still succeed.
  images().SetFault(comic.thumb_path, testing::ImageFault::kServerError);
  EXPECT_EQ(Invoke("createDownload", DownloadRequestOf(comic)), "");
  // "|0" means an empty path and a size of zero. Were either column NULL, the whole joined value
  // would be NULL, so this also shows that both were written.
  EXPECT_EQ(One("SELECT thumb_local_path || '|' || thumb_file_size FROM comic_downloads"), "|0");
  EXPECT_TRUE(fs::is_directory(DownloadFolderPath() + "/c1"));
  EXPECT_FALSE(fs::exists(DownloadFolderPath() + "/c1/logo"));
  // The image server is shared by the suite, so the fault must not outlast this test.
  images().SetFault(comic.thumb_path, testing::ImageFault::kNone);
}

TEST_F(DownloadRecordsTest, ACoverThatCannotBeWrittenLeavesTheRowWithoutOne) {
  CatalogueComic comic = PublishComic("c1", 1, 1);
  // A folder where the cover goes: the file cannot take its place.
  fs::create_directories(DownloadFolderPath() + "/c1/logo");
  EXPECT_EQ(Invoke("createDownload", DownloadRequestOf(comic)), "");
  EXPECT_EQ(One("SELECT thumb_local_path || '|' || thumb_file_size FROM comic_downloads"), "|0");
  EXPECT_TRUE(fs::is_directory(DownloadFolderPath() + "/c1/logo"));
  // Nor is the temporary file it was written to left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(DownloadFolderPath() + "/c1"), {}), 1);
}

TEST_F(DownloadRecordsTest, IncompleteRequestsAreRefusedAndWriteNothing) {
  CatalogueComic comic = PublishComic("c1", 1, 1);
  // Each of the first two requests breaks one thing in an otherwise valid request, the title or
  // the episode list. The rest are not JSON at all, or are an object that lacks both.
  json untitled = json::parse(DownloadRequestOf(comic));
  untitled["comic"]["title"] = "";
  json no_episodes = json::parse(DownloadRequestOf(comic));
  no_episodes["epList"] = json::array();
  const std::string cases[] = {untitled.dump(), no_episodes.dump(), "not json", "", "{}"};
  for (const char* method : {"createDownload", "addDownload"}) {
    for (const auto& params : cases) {
      SCOPED_TRACE(fmt::format("{} {}", method, params));
      EXPECT_EQ(Failure(method, params), "params error");
    }
  }
  EXPECT_EQ(One("SELECT count(*) FROM comic_downloads"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_eps"), "0");
  // Even the comic's own folder must not appear, so the check has to come before anything is made
  // on disk.
  EXPECT_TRUE(fs::is_empty(DownloadFolderPath()));
}

TEST_F(DownloadRecordsTest, IdsThatWouldLeaveTheDownloadFolderAreRefused) {
  CatalogueComic comic = PublishComic("c1", 1, 1);
  const std::string outside = fs::path(DownloadFolderPath()).parent_path().string();
  // An id such as "../c1" would create its folder beside the download folder, where looking inside
  // the download folder finds nothing. Counting the parent's entries before and after covers that.
  const auto before = std::distance(fs::directory_iterator(outside), fs::directory_iterator());
  for (const std::string id : {"", ".", "..", "../c1", "a/b", "a\\b", "/tmp"}) {
    SCOPED_TRACE(id);
    CatalogueComic unsafe = comic;
    unsafe.id = id;
    // The message ends with the id as it was sent; for the empty id nothing follows the colon and
    // space.
    EXPECT_EQ(Failure("createDownload", DownloadRequestOf(unsafe)), "unsafe comic id : " + id);
  }
  EXPECT_EQ(One("SELECT count(*) FROM comic_downloads"), "0");
  EXPECT_TRUE(fs::is_empty(DownloadFolderPath()));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), before);
}

TEST_F(DownloadRecordsTest, ADuplicateComicOrEpisodeUndoesTheWholeRequest) {
  CatalogueComic comic = PublishComic("c1", 5, 1);
  Invoke("createDownload", DownloadRequestOf(comic, {1, 2}));

  EXPECT_EQ(Failure("createDownload", DownloadRequestOf(comic, {3})),
            "UNIQUE constraint failed: comic_downloads.id");
  CatalogueComic other = comic;
  // Only the comic id changes. The episodes keep their "c1-ep" ids, so episode 2 clashes with the
  // stored one although the comic c2 is new.
  other.id = "c2";
  EXPECT_EQ(Failure("createDownload", DownloadRequestOf(other, {3, 2})),
            "UNIQUE constraint failed: comic_download_eps.id");
  // Episode 4 is new and comes first in the request, episode 2 is already stored. The refusal has
  // to take back episode 4 as well.
  EXPECT_EQ(Failure("addDownload", DownloadRequestOf(comic, {4, 2})),
            "UNIQUE constraint failed: comic_download_eps.id");

  EXPECT_EQ(One("SELECT group_concat(id) FROM comic_downloads"), "c1");
  // Episodes 3 and 4 were each part of a refused request and must be missing. The inner query
  // sorts first, which gives group_concat a settled order.
  EXPECT_EQ(One("SELECT group_concat(id) FROM (SELECT id FROM comic_download_eps ORDER BY id)"),
            "c1-ep1,c1-ep2");
  EXPECT_EQ(One("SELECT selected_ep_count FROM comic_downloads"), "2");
  // A refused request must not leave a folder for its comic either.
  EXPECT_FALSE(fs::exists(DownloadFolderPath() + "/c2"));
}

TEST_F(DownloadRecordsTest, AddDownloadTakesAFinishedDownloadUpAgain) {
  CatalogueComic comic = PublishComic("c1", 8, 1);
  Invoke("createDownload", DownloadRequestOf(comic, {1, 2, 3, 4, 5}));
  Invoke("moveDownloadComic", R"({"comicIdList":["c1"],"customFolder":"kept"})");
  // Sets by hand the state of a finished download, since no worker runs here. The values differ
  // from those of a new row, which makes it visible which ones addDownload resets and which it
  // keeps.
  library_.Exec(
      "UPDATE comic_downloads SET download_finished = 1, download_ep_count = 5, "
      "download_failed = 1, pause = 1");

  comic.title = "Renamed";
  EXPECT_EQ(Invoke("addDownload", DownloadRequestOf(comic, {6, 7, 8})), "");
  // Five selected episodes plus three make 8, the title is replaced and the finished mark returns
  // to 0. The 5 episodes already downloaded, the failed and pause marks, the folder, the cover and
  // the origin stay as they were.
  EXPECT_EQ(One("SELECT title || '|' || selected_ep_count || '|' || download_finished || '|' || "
                "download_ep_count || '|' || download_failed || '|' || pause || '|' || "
                "custom_folder || '|' || thumb_local_path || '|' || from_degenerator "
                "FROM comic_downloads"),
            "Renamed|8|0|5|1|1|kept|c1/logo|TV");
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_eps"), "8");
  // No new cover: addDownload touches no file.
  EXPECT_EQ(images().RequestCount("c1/cover.jpg"), 1u);

  // Without a comic row only the episodes are written.
  CatalogueComic orphan = PublishComic("c9", 1, 1);
  EXPECT_EQ(Invoke("addDownload", DownloadRequestOf(orphan)), "");
  EXPECT_EQ(One("SELECT count(*) FROM comic_downloads WHERE id = 'c9'"), "0");
  EXPECT_EQ(One("SELECT comic_id FROM comic_download_eps WHERE id = 'c9-ep1'"), "c9");
}

TEST_F(DownloadRecordsTest, DownloadAllStoresEveryPageOfEpisodesAndOnlyTheNewOnes) {
  // With 2 episodes to a page, the 5 episodes of c1 take three requests (2 + 2 + 1), which the
  // count near the end confirms.
  catalogue().SetPageSizes(2, 40);
  PublishComic("c1", 5, 1);  // three pages of episodes
  CatalogueComic second = PublishComic("c2", 3, 1);
  PublishComic("c3", 1, 1);
  // c2 starts with one of its three episodes and c3 with its only one, while c1 is not stored at
  // all: the partial, the complete and the new case.
  Invoke("createDownload", DownloadRequestOf(second, {2}));
  Invoke("createDownload", DownloadRequestOf(PublishComic("c3", 1, 1)));
  library_.Exec("UPDATE comic_downloads SET download_finished = 1");
  // Taken after the update above, so a later difference can only come from downloadAll.
  const std::string c3_before = One("SELECT updated_at FROM comic_downloads WHERE id = 'c3'");
  // Drops what the preparation sent, leaving only the events of downloadAll to compare.
  ClearEvents();

  EXPECT_EQ(Invoke("downloadAll", R"(["c1","c2","c3"])"), "");
  // The catalogue is shared by the suite, so the small pages must not reach the next test.
  catalogue().SetPageSizes(40, 40);

  EXPECT_EQ(One("SELECT group_concat(id) FROM (SELECT id FROM comic_download_eps WHERE "
                "comic_id = 'c1' ORDER BY ep_order)"),
            "c1-ep1,c1-ep2,c1-ep3,c1-ep4,c1-ep5");
  // The origin between the tags and the cover path is empty here, whereas a row made by
  // createDownload carries "TV".
  EXPECT_EQ(One("SELECT title || '|' || selected_ep_count || '|' || categories || '|' || tags || "
                "'|' || from_degenerator || '|' || thumb_local_path FROM comic_downloads "
                "WHERE id = 'c1'"),
            R"(Comic c1|5|["Romance","Comedy"]|["tag-a"]||c1/logo)");
  EXPECT_EQ(One("SELECT ep_order || '|' || title || '|' || updated_at FROM comic_download_eps "
                "WHERE id = 'c1-ep4'"),
            "4|第4话|2024-03-09 07:05:02+00:00");
  EXPECT_TRUE(fs::exists(DownloadFolderPath() + "/c1/logo"));
  // c2 gets the two episodes it lacked and is taken up again; c3 had them all.
  EXPECT_EQ(One("SELECT selected_ep_count || '|' || download_finished FROM comic_downloads "
                "WHERE id = 'c2'"),
            "3|0");
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_eps WHERE comic_id = 'c2'"), "3");
  // c3 lacked nothing, so its row must not be written at all: it stays finished and keeps its old
  // update time.
  EXPECT_EQ(One("SELECT download_finished || '|' || updated_at FROM comic_downloads "
                "WHERE id = 'c3'"),
            "1|" + c3_before);
  EXPECT_EQ(catalogue().Count("comics/c1/eps"), 3u);

  std::vector<std::string> progress;
  for (const auto& event : Events()) {
    if (event.function == "EXPORT") progress.push_back(event.content);
  }
  // Progress is sent before each comic with the number already done, so three comics give 0 to 2
  // and no "3/3".
  EXPECT_THAT(progress, ElementsAre("正在执行 : 0/3", "正在执行 : 1/3", "正在执行 : 2/3"));
}

TEST_F(DownloadRecordsTest, DownloadAllStopsAtTheFirstFailingComic) {
  PublishComic("c1", 1, 1);
  // The list ends at "missing". The c1 before it stays stored, so each comic stands on its own and
  // an error does not undo earlier ones. The second c1 is not reached.
  EXPECT_EQ(Failure("downloadAll", R"(["c1","missing","c1"])"), "not found");
  EXPECT_EQ(One("SELECT group_concat(id) FROM comic_downloads"), "c1");

  app().qiro().SetToken("");
  EXPECT_EQ(Failure("downloadAll", R"(["c7"])"), "unauthorized");
  // The token is still empty here, yet both calls succeed: text that is not a list is treated like
  // an empty list, and there is nothing to ask the catalogue for.
  EXPECT_EQ(Invoke("downloadAll", "not json"), "");
  EXPECT_EQ(Invoke("downloadAll", "[]"), "");
}

TEST_F(DownloadRecordsTest, AllDownloadsListsByLastReadingAndFilters) {
  Create("c1", "Alpha Story");
  Create("c2", "beta story", "shelf");
  Create("c3", "Gamma_100%", "shelf");
  Create("c4", "Delta");
  // The order of this loop is the reading order: c3 is recorded first, so c1 has the later time
  // and must be listed ahead of it.
  for (const char* id : {"c3", "c1"}) {  // c1 read last
    comic_center::ComicView view;
    view.id = id;
    ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), view));
  }
  struct Case {
    std::string params;
    // An entry "c2|c4" accepts either id at that place, as the order among comics never read is
    // not fixed.
    std::vector<std::string> ids;  // in order; those never read in any order at the end
  };
  // The search ignores case ("STORY" finds both stories) and works as a pattern, so "%" alone
  // matches every title. With both fields set, a comic has to satisfy both: "alpha" is not on the
  // shelf, hence no result. Text that is not JSON acts like no filter.
  const Case cases[] = {
      {R"({"search":"","customFolder":""})", {"c1", "c3", "c2|c4", "c2|c4"}},
      {"not json", {"c1", "c3", "c2|c4", "c2|c4"}},
      {R"({"search":"STORY"})", {"c1", "c2"}},
      {R"({"search":"a_1"})", {"c3"}},  // "_" matches any one character
      {R"({"search":"%"})", {"c1", "c3", "c2|c4", "c2|c4"}},
      {R"({"customFolder":"shelf"})", {"c3", "c2"}},
      {R"({"search":"beta","customFolder":"shelf"})", {"c2"}},
      {R"({"search":"alpha","customFolder":"shelf"})", {}},
      {R"({"customFolder":"nowhere"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const std::string answer = Invoke("allDownloads", c.params);
    if (c.ids.empty()) {
      // No match is answered with "null", not "[]"; a reader of this answer has to accept both a
      // list and null.
      EXPECT_EQ(answer, "null");
      continue;
    }
    auto ids = Ids(answer);
    ASSERT_EQ(ids.size(), c.ids.size()) << answer;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Looks for the id inside the allowed text, so "c2" fits "c2|c4" as well as "c2".
      EXPECT_NE(c.ids[i].find(ids[i]), std::string::npos) << i << ": " << answer;
    }
  }
  auto all = comic_center::AllDownloads(app().comic_center(), "", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(Invoke("allDownloads", "{}"), platform::ToJson(*all));
}

TEST_F(DownloadRecordsTest, FoldersAreFiledAndListed) {
  EXPECT_EQ(Invoke("allCustomFolders", ""), "[]");
  Create("c1", "One");
  Create("c2", "Two");
  Create("c3", "Three");
  EXPECT_EQ(Invoke("moveDownloadComic", R"({"comicIdList":[],"customFolder":"x"})"), "");
  // Downloads that are not filed count as a folder with an empty name, so three of them give one
  // entry. Before any download existed the list was empty.
  EXPECT_EQ(Invoke("allCustomFolders", ""), R"([""])");
  const std::string before = One("SELECT group_concat(updated_at) FROM comic_downloads");

  // The id "none" is stored nowhere and is passed over; the other two are still moved.
  EXPECT_EQ(
      Invoke("moveDownloadComic", R"({"comicIdList":["c1","c3","none"],"customFolder":"书架"})"),
      "");
  EXPECT_EQ(Invoke("allCustomFolders", ""), R"(["","书架"])");
  EXPECT_EQ(One("SELECT group_concat(id || '=' || custom_folder) FROM comic_downloads"),
            "c1=书架,c2=,c3=书架");
  // Now c1 and c2 are in "b" and c3 is still in "书架". Nobody is left without a folder, so the
  // empty name disappears from the list.
  EXPECT_EQ(Invoke("moveDownloadComic", R"({"comicIdList":["c2","c1"],"customFolder":"b"})"), "");
  EXPECT_EQ(Invoke("allCustomFolders", ""), R"(["b","书架"])");
  // Moving a download counts as a change to its row and renews its update time.
  EXPECT_NE(One("SELECT group_concat(updated_at) FROM comic_downloads"), before);
}

TEST_F(DownloadRecordsTest, LoadDownloadComicRecordsAVisitOfAReadComic) {
  EXPECT_EQ(Invoke("loadDownloadComic", "none"), "");
  Create("c1", "One");
  comic_center::ComicView view;
  view.id = "c1";
  ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), view));
  // Sets the visit far back, so the renewed time can be recognised without waiting for the clock.
  library_.Exec("UPDATE comic_views SET last_view_time = '2020-01-01 00:00:00+00:00'");

  const std::string answer = Invoke("loadDownloadComic", "c1");
  EXPECT_TRUE(answer.starts_with(R"({"id":"c1",)")) << answer;
  // The stored times begin with the year, so comparing them as text is enough to tell 2020 from
  // today.
  EXPECT_GT(One("SELECT last_view_time FROM comic_views"), "2021");
  // Without a history row nothing is added.
  Create("c2", "Two");
  // c2 has no row in the reading history, and loading it must not create one, hence the count of
  // 1.
  Invoke("loadDownloadComic", "c2");
  EXPECT_EQ(One("SELECT count(*) FROM comic_views"), "1");
}

TEST_F(DownloadRecordsTest, PicturesAreListedByRankAndThePagingReadsAnswerEmptyRecords) {
  Create("c1", "One");
  std::vector<comic_center::ComicDownloadPicture> pictures(3);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Index 0 gets "p3" and index 2 gets "p1". A listing sorted by id would come out reversed, so
    // the order p3, p2, p1 shows that the rank decides.
    pictures[i].id = fmt::format("p{}", 3 - i);  // ids against the rank order
    pictures[i].comic_id = "c1";
    pictures[i].ep_id = "c1-ep1";
    pictures[i].ep_order = 1;
  }
  // No rank is set above. FetchPictures numbers the pictures by their place in the list, which is
  // why p3 is listed with rank 1.
  ASSERT_TRUE(comic_center::FetchPictures(app().comic_center(), "c1", "c1-ep1", pictures));
  const std::string listed = Invoke("downloadPicturesByEpId", "c1-ep1");
  EXPECT_THAT(Ids(listed), ElementsAre("p3", "p2", "p1"));
  EXPECT_TRUE(listed.starts_with(
      R"([{"id":"p3","comicId":"c1","epId":"c1-ep1","epOrder":1,"rankInEp":1,"downloadFinish":false,)"))
      << listed;
  EXPECT_NE(listed.find(R"("OriginalName":"")"), std::string::npos);
  EXPECT_EQ(Invoke("downloadPicturesByEpId", "none"), "[]");
  // "31" is two values side by side: 3 pictures selected and the fetched mark at 1. The same call
  // also raises the total in the comic's row.
  EXPECT_EQ(One("SELECT selected_picture_count || fetched_pictures FROM comic_download_eps"), "31");
  EXPECT_EQ(One("SELECT selected_picture_count FROM comic_downloads"), "3");

  EXPECT_EQ(comic_center::DownloadPictureCountByEpId(app().comic_center(), "c1-ep1").value_or(-1),
            3);
  // Offsets start at 0, so 2 is the third and last picture. Offset 3 lies past the end and gives a
  // record with an empty id instead of an error.
  EXPECT_EQ(comic_center::DownloadPictureByEpIdOffset(app().comic_center(), "c1-ep1", 2).value().id,
            "p1");
  EXPECT_EQ(comic_center::DownloadPictureByEpIdOffset(app().comic_center(), "c1-ep1", 3).value().id,
            "");
  EXPECT_EQ(comic_center::DownloadEpCountByComicId(app().comic_center(), "c1").value_or(-1), 1);
  // Despite its name this returns the episode at an offset, not a count.
  EXPECT_EQ(comic_center::DownloadEpCountByComicIdOffset(app().comic_center(), "c1", 0).value().id,
            "c1-ep1");
  // Unlike the picture read above, an offset past the last episode is an error here, so callers
  // must not expect an empty record.
  auto beyond = comic_center::DownloadEpCountByComicIdOffset(app().comic_center(), "c1", 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "record not found");
  EXPECT_EQ(comic_center::DownloadEpByEpId(app().comic_center(), "none").value().id, "");
  EXPECT_EQ(comic_center::DownloadEpByEpId(app().comic_center(), "c1-ep1").value().comic_id, "c1");
  // With 0 the only episode is found; with 1 none is left, and the answer is a record with an
  // empty id.
  EXPECT_EQ(comic_center::NextDownloadEp(app().comic_center(), "c1", 0).value().id, "c1-ep1");
  EXPECT_EQ(comic_center::NextDownloadEp(app().comic_center(), "c1", 1).value().id, "");

  // A picture id already stored fails the whole list.
  auto again = comic_center::FetchPictures(app().comic_center(), "c1", "c1-ep1", pictures);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, platform::ErrorKind::kExists);
  EXPECT_THAT(again.error().message, ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(One("SELECT selected_picture_count FROM comic_downloads"), "3");
}

TEST_F(DownloadRecordsTest, FindByIdArrayAnswersTheStoredOnes) {
  Create("c1", "One");
  Create("c2", "Two");
  // Ids that are not stored are passed over, and the answer need not follow the order of the
  // request, so the comparison below ignores order.
  auto found = comic_center::FindComicDownloadByIdArray(app().comic_center(), {"c2", "none", "c1"});
  ASSERT_TRUE(found);
  std::vector<std::string> ids;
  for (const auto& comic : *found) ids.push_back(comic.id);
  EXPECT_THAT(ids, UnorderedElementsAre("c1", "c2"));
  EXPECT_TRUE(comic_center::FindComicDownloadByIdArray(app().comic_center(), {}).value().empty());
}

TEST_F(DownloadRecordsTest, DeleteMarksAndTrueDeleteRemovesEveryRowOfTheComic) {
  Create("c1", "One");
  Create("c2", "Two");
  comic_center::ComicView view;
  view.id = "c1";
  // Gives c1 a reading time, which puts it first in the listing below and leaves a history row
  // whose fate is checked at the end.
  ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), view));
  std::vector<comic_center::ComicDownloadPicture> pictures(2);
  pictures[0].id = "p1";
  pictures[1].id = "p2";
  for (auto& picture : pictures) picture.comic_id = "c1";
  ASSERT_TRUE(comic_center::FetchPictures(app().comic_center(), "c1", "c1-ep1", pictures));

  EXPECT_EQ(Invoke("deleteDownloadComic", "c1"), "");
  // Deleting an unknown id succeeds as well, without touching any other comic.
  EXPECT_EQ(Invoke("deleteDownloadComic", "none"), "");
  // Listed, marked, until the worker gets to it.
  auto listed = json::parse(Invoke("allDownloads", "{}"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "c1");
  EXPECT_EQ(listed[0]["deleting"], true);
  // The first value() opens the result of the query, the second the optional comic, which is empty
  // when nothing is marked for deletion.
  EXPECT_EQ(comic_center::DeletingComic(app().comic_center()).value().value().id, "c1");

  // Called directly, as no worker runs here to act on the mark.
  ASSERT_TRUE(comic_center::TrueDelete(app().comic_center(), "c1"));
  EXPECT_EQ(One("SELECT group_concat(id) FROM comic_downloads"), "c2");
  EXPECT_EQ(One("SELECT group_concat(id) FROM comic_download_eps"), "c2-ep1");
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_pictures"), "0");
  // The reading history is no part of the download: c1 keeps its row there after its downloads are
  // gone.
  EXPECT_EQ(One("SELECT count(*) FROM comic_views"), "1");
  EXPECT_FALSE(comic_center::DeletingComic(app().comic_center()).value());
}

TEST_F(DownloadRecordsTest, TheSettingsRowsStoreAndApplyTheirValues) {
  struct Case {
    const char* load;
    const char* save;
    // Reads the value the running program uses, as opposed to the stored row that `load` answers
    // from.
    std::function<std::string()> in_memory;
  };
  const Case cases[] = {
      {"loadDownloadCachePath", "saveDownloadCachePath",
       [this] { return app().download_values().DownloadCachePath(); }},
      {"loadDownloadAndExportPath", "saveDownloadAndExportPath",
       [this] { return app().download_values().DownloadAndExportPath(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save);
    EXPECT_EQ(Invoke(c.load, ""), "");
    EXPECT_EQ(Invoke(c.save, "/media/书/x y"), "");
    EXPECT_EQ(Invoke(c.load, ""), "/media/书/x y");
    // Saving takes effect in the running context at once, without opening it again.
    EXPECT_EQ(c.in_memory(), "/media/书/x y");
    // An empty path is a valid value and clears the setting in memory too.
    EXPECT_EQ(Invoke(c.save, ""), "");
    EXPECT_EQ(c.in_memory(), "");
  }

  EXPECT_EQ(Invoke("saveDownloadThreadCount", "4"), "");
  EXPECT_EQ(app().worker().ThreadCount(), 4);
  EXPECT_EQ(Invoke("loadDownloadThreadCount", ""), "4");
  // Text that is not a number is refused, and the worker keeps its 4 threads.
  EXPECT_FALSE(FlatInvoke(app(), "saveDownloadThreadCount", "four"));
  EXPECT_EQ(app().worker().ThreadCount(), 4);
}

TEST_F(DownloadRecordsTest, DownloadImagePathJoinsTheDownloadFolder) {
  // No download was created, so the path is only built; whether the file exists plays no part.
  EXPECT_EQ(Invoke("downloadImagePath", "c1/2/3"), DownloadFolderPath() + "/c1/2/3");
  // Doubled slashes and "." steps are removed on the way.
  EXPECT_EQ(Invoke("downloadImagePath", "c1//./logo"), DownloadFolderPath() + "/c1/logo");
}

}  // namespace
}  // namespace tovaki
