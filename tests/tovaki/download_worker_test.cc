// The download worker against the tests' comic catalogue and image server: the order of its
// work, its events and log lines, its controls, its failures and where it takes pictures from.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "qiro/client.h"
#include "tests/support/test_images.h"
#include "tovaki/common.h"
#include "tovaki/download_support.h"
#include "tovaki/download_worker.h"
#include "tovaki/image.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

namespace fs = std::filesystem;
using comic_center::ComicDownload;
using nlohmann::json;
using testing::CatalogueComic;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ImageFault;
using testing::PictureBytes;

// Gives the permission bits alone, masked out of the file type bits. A path that cannot be
// examined gives -1, which equals no real mode, so comparing with 0600 or 0700 also fails for a
// missing file.
int Mode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_mode & 0777;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa". The tests pass whole log messages ending in a newline, where this equals
// the number of lines logged.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The helpers compare independent records of the same download: the database rows, the files on
// disk, the image server's request record and the events sent. A test can thus notice when the
// worker updates one of them and not the others.
class DownloadWorkerTest : public testing::DownloadTest {
 protected:
  // Every picture of `comic` that the database says is finished is on disk with the bytes the
  // image server sent, and its row tells their format, size and place; every counter of the comic
  // and its episodes equals the rows it counts.
  void ExpectStoredAsServed(const CatalogueComic& comic) {
    // The rank is the picture's position in its list, counted from 1, while the folder is named
    // after the episode's order and not its id. Picture 3 of order 1 in c1 is therefore looked for
    // at c1/1/3, without a file extension.
    for (const auto& episode : comic.episodes) {
      int rank = 0;
      for (const auto& picture : episode.pictures) {
        ++rank;
        SCOPED_TRACE(picture.id);
        const std::string relative = fmt::format("{}/{}/{}", comic.id, episode.order, rank);
        const auto bytes = PictureBytes(episode.order, rank);
        // The expected size follows from order and rank: order 1, rank 3 gives 27x17. In SQL,
        // joining NULL to a string gives NULL, so a single unset column spoils the whole row
        // instead of going unnoticed.
        EXPECT_EQ(One(fmt::format("SELECT download_finished || '|' || format || '|' || width || "
                                  "'x' || height || '|' || file_size || '|' || local_path || '|' "
                                  "|| rank_in_ep FROM comic_download_pictures WHERE id = '{}'",
                                  picture.id)),
                  fmt::format("1|{}|{}x{}|{}|{}|{}", testing::PictureFormat(rank), 24 + rank,
                              16 + episode.order % 50, bytes.size(), relative, rank));
        // The comparison is made inside EXPECT_TRUE, so a mismatch reports a false condition and
        // does not print the picture's bytes.
        EXPECT_TRUE(FileBytes(DownloadFolderPath() + "/" + relative) == bytes);
        EXPECT_EQ(Mode(DownloadFolderPath() + "/" + relative), 0600);
      }
    }
    ExpectCountersMatchRows(comic.id);
  }

  // All counters are compared in one statement, so the counters and the rows come from one
  // snapshot even while the worker is still writing. If the comic has no row, its counters are
  // NULL, the comparisons cannot be true and the result is not 1.
  void ExpectCountersMatchRows(const std::string& comic_id) {
    EXPECT_EQ(One(fmt::format(
                  "SELECT (SELECT download_picture_count FROM comic_downloads WHERE id = '{0}') = "
                  "(SELECT count(*) FROM comic_download_pictures WHERE comic_id = '{0}' AND "
                  "download_finished) AND "
                  "(SELECT selected_picture_count FROM comic_downloads WHERE id = '{0}') = "
                  "(SELECT count(*) FROM comic_download_pictures WHERE comic_id = '{0}') AND "
                  "(SELECT download_ep_count FROM comic_downloads WHERE id = '{0}') = "
                  "(SELECT count(*) FROM comic_download_eps WHERE comic_id = '{0}' AND "
                  "download_finished) AND NOT EXISTS (SELECT 1 FROM comic_download_eps e WHERE "
                  "comic_id = '{0}' AND (download_picture_count != (SELECT count(*) FROM "
                  "comic_download_pictures p WHERE p.ep_id = e.id AND p.download_finished) OR "
                  "selected_picture_count != (SELECT count(*) FROM comic_download_pictures p "
                  "WHERE p.ep_id = e.id)))",
                  comic_id)),
              "1")
        << comic_id;
  }

  // The requested picture paths of `comic_id`, in arrival order.
  std::vector<std::string> RequestedPictures(const std::string& comic_id) {
    // The prefix "/static/" is cut from every recorded target, so each must be at least that long,
    // or substr throws. The slash after the id keeps c1 from matching c10, and the cover is left
    // out because it belongs to no episode.
    std::vector<std::string> paths;
    for (const auto& request : images().requests()) {
      std::string path = request.target.substr(std::string("/static/").size());
      if (path.starts_with(comic_id + "/") && !path.ends_with("cover.jpg")) paths.push_back(path);
    }
    return paths;
  }

  std::vector<ComicDownload> EventsOf(const std::string& comic_id) {
    // The id is compared before the event is moved, so the order of sending is kept. Tests call
    // this repeatedly and expect earlier events to be there again, so the moves may consume only
    // the list obtained for this call.
    std::vector<ComicDownload> of;
    for (auto& event : DownloadEvents()) {
      if (event.id == comic_id) of.push_back(std::move(event));
    }
    return of;
  }
};

// The page size of 2 splits each list of five into pages of 2, 2 and 1, so ranks must keep
// counting across pages for the stored rows to match.
TEST_F(DownloadWorkerTest, EpisodesGoInIdOrderAndEveryPictureArrivesAsServed) {
  catalogue().SetPageSizes(40, 2);  // three pages per picture list
  CatalogueComic comic = testing::MakeCatalogueComic("c1", 3, 5, images().url());
  // Ids against the episode order: order 2 has the smallest id.
  comic.episodes[0].id = "c1-b";
  comic.episodes[1].id = "c1-a";
  comic.episodes[2].id = "c1-c";
  Publish(comic);
  Invoke("createDownload", DownloadRequestOf(comic));
  const auto [outcome, log] = RunWorkerUntilOutcome("c1");
  // The larger page is set before the first ASSERT, because a failing ASSERT leaves the test at
  // once and later tests would still get pages of two.
  catalogue().SetPageSizes(40, 40);
  ASSERT_EQ(outcome, "finished") << log;

  ExpectStoredAsServed(comic);
  EXPECT_EQ(One("SELECT download_ep_count || '|' || download_picture_count || '|' || "
                "selected_picture_count FROM comic_downloads"),
            "3|15|15");
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 3u);
  std::vector<std::string> expected;
  // Sorted by id, the episodes are c1-a, c1-b and c1-c, which are orders 2, 1 and 3. The requested
  // path ends in .jpg for each rank, whatever format the served bytes have.
  for (int order : {2, 1, 3}) {
    for (int rank = 1; rank <= 5; ++rank)
      expected.push_back(fmt::format("c1/{}/{}.jpg", order, rank));
  }
  EXPECT_EQ(RequestedPictures("c1"), expected);

  // The pass, one event per fetched list, one per picture, the end.
  auto events = EventsOf("c1");
  // One event for the pass, three for the lists, fifteen for the pictures and one for the end make
  // 20. The indexes below rely on this: lists are 1 to 3, pictures 4 to 18, and the end is 19.
  // ASSERT keeps a shorter list from being indexed out of range.
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events[0].selected_picture_count, 0);
  // The selected count grows by one whole list at a time, 5, 10, 15, and only then do the picture
  // events begin: the worker fetches the lists of all episodes before the first picture.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(events[i].selected_picture_count, 5 * i);
  for (int i = 4; i < 19; ++i) EXPECT_EQ(events[i].download_picture_count, i - 3);
  EXPECT_TRUE(events[19].download_finished);
  EXPECT_FALSE(events[19].download_finished_time.IsZero());
  EXPECT_FALSE(events[18].download_finished);
  EXPECT_EQ(events[19].download_ep_count, 0);  // as read when the comic was picked

  for (const char* line :
       {"后台线程启动\n", "正在下载漫画 Comic c1\n", "正在获取章节的图片 Comic c1 第1话\n",
        "章节的图片获取成功 Comic c1 第3话\n", "正在下载章节 第2话\n", "正在下载图片 5\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Order 3 has the largest id, so its list is the last to arrive, and order 2 is the first
  // episode downloaded. This line therefore separates the list phase from the picture phase.
  EXPECT_LT(log.find("章节的图片获取成功 Comic c1 第3话"), log.find("正在下载章节 第2话"));
  EXPECT_LT(log.find("正在下载章节 第2话"), log.find("正在下载章节 第1话"));
  EXPECT_LT(log.find("正在下载章节 第1话"), log.find("正在下载章节 第3话"));
}

// The next episode's first pictures are fetched while the last picture of an episode is still
// under way; each is still requested once, and an answer that failed counts as its picture's
// first attempt.
TEST_F(DownloadWorkerTest, TheNextEpisodeBeginsToArriveWhileAnEpisodeEnds) {
  CatalogueComic comic = PublishComic("c1", 2, 3);
  const auto& first = comic.episodes[0].pictures;
  const auto& second = comic.episodes[1].pictures;
  // Holding the last picture of the first episode ties up one of the two threads and keeps that
  // episode unfinished, so any request for the second episode must come from working ahead.
  images().Hold(first[2].path);
  images().SetFault(second[1].path, ImageFault::kServerError);
  app().worker().SetThreadCount(2);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] {
    return images().RequestCount(second[0].path) == 1 && images().RequestCount(second[1].path) == 1;
  }));
  // Working ahead is bounded: with two threads, the next episode's first two pictures are
  // requested and its third is not, as long as the held picture has not arrived.
  EXPECT_EQ(images().RequestCount(second[2].path), 0u);
  EXPECT_EQ(One(fmt::format("SELECT download_finished FROM comic_download_eps WHERE id = '{}'",
                            comic.episodes[0].id)),
            "0");
  images().Release();
  const std::string outcome = WaitForOutcome("c1");
  images().SetFault(second[1].path, ImageFault::kNone);  // the server serves the next tests
  ASSERT_EQ(outcome, "failed");

  for (const auto& episode : comic.episodes) {
    for (const auto& picture : episode.pictures) {
      SCOPED_TRACE(picture.path);
      const bool broken = picture.path == second[1].path;
      // The early request that got a server error is one of the five attempts. If it were not
      // counted, the broken picture would show six requests; if a good early answer were thrown
      // away, its picture would show two.
      EXPECT_EQ(images().RequestCount(picture.path), broken ? 5u : 1u);
      EXPECT_EQ(One(fmt::format("SELECT download_finished || download_failed FROM "
                                "comic_download_pictures WHERE id = '{}'",
                                picture.id)),
                broken ? "01" : "10");
    }
  }
  ExpectCountersMatchRows("c1");
}

TEST_F(DownloadWorkerTest, AnEpisodeWithoutPicturesFinishesAtItsSummary) {
  CatalogueComic comic = testing::MakeCatalogueComic("c1", 2, 2, images().url());
  // With no pictures, no finished picture can complete the episode, so the worker must close it
  // when summing up. The row then reads 101: list fetched, zero pictures selected, finished.
  comic.episodes[1].pictures.clear();
  Publish(comic);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  EXPECT_EQ(One("SELECT fetched_pictures || selected_picture_count || download_finished "
                "FROM comic_download_eps WHERE id = 'c1-ep2'"),
            "101");
  ExpectStoredAsServed(comic);
}

TEST_F(DownloadWorkerTest, WithoutATokenNoListIsAskedForAndTheComicFailsUntilAReset) {
  CatalogueComic first = PublishComic("c1", 2, 2);
  Invoke("createDownload", DownloadRequestOf(first));
  // The token is taken away only after the download was created, so the failure falls on the
  // worker's list fetch. No request reaches the catalogue, yet both episodes and the comic are
  // marked failed.
  app().qiro().SetToken("");
  const auto [outcome, log] = RunWorkerUntilOutcome("c1");
  ASSERT_EQ(outcome, "failed");
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 0u);
  EXPECT_EQ(One("SELECT group_concat(download_failed) FROM comic_download_eps"), "1,1");
  EXPECT_THAT(log, HasSubstr("章节的图片获取失败 Comic c1 第1话\n"));
  EXPECT_THAT(log, HasSubstr("章节的图片获取失败 Comic c1 第2话\n"));
  EXPECT_TRUE(EventsOf("c1").back().download_failed);

  // A failed comic is not picked again: a later comic is downloaded past it.
  app().qiro().SetToken(catalogue().IssueToken());
  CatalogueComic second = PublishComic("c2", 1, 1);
  Invoke("createDownload", DownloadRequestOf(second));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c2"), "finished");
  // The two events are those of the failed pass, its start and its end. Were c1 picked again while
  // c2 was downloaded, there would be more.
  EXPECT_EQ(EventsOf("c1").size(), 2u);

  // The worker started for c2 is still running, so clearing the failure is enough for c1 to be
  // picked again, now with a token.
  Invoke("resetAllDownloads", "");
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  ExpectStoredAsServed(first);
}

TEST_F(DownloadWorkerTest, ARefusedPictureListIsAskedForFiveTimesThenItsEpisodeFails) {
  CatalogueComic comic = PublishComic("c1", 2, 3);
  catalogue().RefusePictureList("c1", 1, true);
  Invoke("createDownload", DownloadRequestOf(comic));
  const auto [outcome, log] = RunWorkerUntilOutcome("c1");
  // The refusal is lifted before the ASSERT, so that a failure here does not leave it in force on
  // the catalogue.
  catalogue().RefusePictureList("c1", 1, false);
  ASSERT_EQ(outcome, "failed");
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 5u);
  EXPECT_EQ(Occurrences(log, "picture list refused\n"), 5u);
  EXPECT_THAT(log, HasSubstr("章节的图片获取失败 Comic c1 第1话\n"));
  // Each group reads fetched, finished, failed: 001 is an episode whose list never came, 110 one
  // that was completed. The inner query sorts by ep_order so that the rows reach group_concat in
  // episode order.
  EXPECT_EQ(One("SELECT group_concat(id || '=' || fetched_pictures || download_finished || "
                "download_failed) FROM (SELECT * FROM comic_download_eps ORDER BY ep_order)"),
            "c1-ep1=001,c1-ep2=110");
  // The other episode was downloaded all the same.
  EXPECT_EQ(One("SELECT download_picture_count FROM comic_downloads"), "3");

  Invoke("resetAllDownloads", "");
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  ExpectStoredAsServed(comic);
}

// A list naming one picture twice cannot be stored: each attempt fails, the process goes on and
// so does the rest of the download.
TEST_F(DownloadWorkerTest, AListNamingAPictureTwiceFailsItsEpisodeOnly) {
  CatalogueComic comic = testing::MakeCatalogueComic("c1", 2, 3, images().url());
  // The third picture takes the id of the first, which breaks the unique key on the picture table
  // while the list is being stored.
  comic.episodes[0].pictures[2].id = comic.episodes[0].pictures[0].id;
  Publish(comic);
  Invoke("createDownload", DownloadRequestOf(comic));
  const auto [outcome, log] = RunWorkerUntilOutcome("c1");
  ASSERT_EQ(outcome, "failed");
  EXPECT_EQ(Occurrences(log, "UNIQUE constraint failed: comic_download_pictures.id\n"), 5u);
  EXPECT_THAT(log, HasSubstr("章节的图片获取失败 Comic c1 第1话\n"));
  EXPECT_EQ(One("SELECT group_concat(id || '=' || fetched_pictures || download_finished || "
                "download_failed) FROM (SELECT * FROM comic_download_eps ORDER BY ep_order)"),
            "c1-ep1=001,c1-ep2=110");
  // Not even the rows that do not clash remain, so a list is stored whole or not at all. A partly
  // stored list would leave rows that the episode's counters do not count.
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_pictures WHERE ep_id = 'c1-ep1'"), "0");
}

TEST_F(DownloadWorkerTest, PicturesTheServerBreaksFailAfterFiveAttemptsAndAResetFinishesThem) {
  CatalogueComic comic = PublishComic("c1", 1, 6);
  const auto& pictures = comic.episodes[0].pictures;
  images().SetFault(pictures[1].path, ImageFault::kServerError);
  images().SetFault(pictures[3].path, ImageFault::kDropConnection);
  app().worker().SetThreadCount(2);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "failed");
  // The worker is stopped first, so the rows, files and request counts below can no longer change
  // while they are compared.
  app().worker().Stop();

  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(pictures[i].path);
    const bool broken = i == 1 || i == 3;
    EXPECT_EQ(images().RequestCount(pictures[i].path), broken ? 5u : 1u);
    EXPECT_EQ(One(fmt::format("SELECT download_finished || download_failed FROM "
                              "comic_download_pictures WHERE id = '{}'",
                              pictures[i].id)),
              broken ? "01" : "10");
    // Files are named by rank, which is the index plus one. A picture that used up its attempts
    // must leave no file under its final name, not even a partial one.
    EXPECT_EQ(fs::exists(fmt::format("{}/c1/1/{}", DownloadFolderPath(), i + 1)), !broken);
  }
  EXPECT_EQ(One("SELECT download_failed FROM comic_download_eps"), "1");
  ExpectCountersMatchRows("c1");
  // No event for a failed picture: the counts go 1, 2, 3, 4.
  std::vector<int> counts;
  for (const auto& event : EventsOf("c1")) counts.push_back(event.download_picture_count);
  // The two zeros are the start of the pass and the fetched list; then come the four good
  // pictures, and the last 4 is the end of the comic, which repeats the count.
  EXPECT_THAT(counts, ElementsAre(0, 0, 1, 2, 3, 4, 4));

  images().SetFault(pictures[1].path, ImageFault::kNone);
  images().SetFault(pictures[3].path, ImageFault::kNone);
  Invoke("resetAllDownloads", "");
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  ExpectStoredAsServed(comic);
  // The record still includes the first run, so a count of 1 means the reset kept finished
  // pictures and only the failed ones were fetched again.
  EXPECT_EQ(images().RequestCount(pictures[0].path), 1u);
}

TEST_F(DownloadWorkerTest, PicturesInTheCachesAreTakenWithoutARequest) {
  CatalogueComic comic = PublishComic("c1", 1, 4);
  const auto& episode = comic.episodes[0];
  const auto& pictures = episode.pictures;
  // The first in the remote image cache, the second in the download cache folder, the third
  // there too but damaged (so it comes from the server), the fourth nowhere.
  ASSERT_TRUE(remoteImagePreload(app(), pictures[0].file_server, pictures[0].path));
  const std::string cache = scratch_->data_folder() + "/download-cache";
  for (int i : {1, 2}) {
    const std::string file = fmt::format("{}/{}/{}", cache, episode.id, pictures[i].path);
    // An ofstream creates no folders, so the file's parent must exist before the picture is
    // written.
    fs::create_directories(fs::path(file).parent_path());
    auto bytes = PictureBytes(episode.order, i + 1);
    // Half of a picture is a file that exists but cannot be used whole. The worker must look at
    // the content and not just at the presence of the file, or the damaged bytes would end up in
    // the download.
    if (i == 2) bytes.resize(bytes.size() / 2);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the worker can read it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  Invoke("saveDownloadCachePath", cache);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  EXPECT_EQ(images().RequestCount(pictures[0].path), 1u);  // the preload's
  EXPECT_EQ(images().RequestCount(pictures[1].path), 0u);
  EXPECT_EQ(images().RequestCount(pictures[2].path), 1u);
  EXPECT_EQ(images().RequestCount(pictures[3].path), 1u);
  ExpectStoredAsServed(comic);
}

TEST_F(DownloadWorkerTest, WithTheRunningFlagOffOnlyDeletionsHappen) {
  CatalogueComic first = PublishComic("c1", 1, 2);
  CatalogueComic second = PublishComic("c2", 1, 2);
  Invoke("createDownload", DownloadRequestOf(first));
  Invoke("createDownload", DownloadRequestOf(second));
  Invoke("setDownloadRunning", "false");
  EXPECT_EQ(Invoke("downloadRunning", ""), "false");
  StartWorker();
  Invoke("deleteDownloadComic", "c2");
  // Rows and folder are both awaited, since the worker removes them on its own thread. The episode
  // rows are then checked without another wait, so they must be gone by that time too.
  ASSERT_TRUE(WaitUntil([&] {
    return One("SELECT count(*) FROM comic_downloads WHERE id = 'c2'") == "0" &&
           !fs::exists(DownloadFolderPath() + "/c2");
  }));
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_eps WHERE comic_id = 'c2'"), "0");
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 0u);
  // With the flag off the worker does not even begin a pass, whose start would already have sent
  // an event.
  EXPECT_TRUE(EventsOf("c1").empty());

  // The worker was never stopped, so it has to notice the changed flag by itself and pick up the
  // waiting comic.
  Invoke("setDownloadRunning", "true");
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  ExpectStoredAsServed(first);
}

TEST_F(DownloadWorkerTest, APausedComicIsPassedOver) {
  CatalogueComic paused = PublishComic("c1", 1, 1);
  json request = json::parse(DownloadRequestOf(paused));
  // The pause flag travels in the creation request, so the comic is already paused when the worker
  // first sees it. The row must afterwards still read 10: paused and not finished.
  request["comic"]["pause"] = true;
  Invoke("createDownload", request.dump());
  CatalogueComic second = PublishComic("c2", 1, 1);
  Invoke("createDownload", DownloadRequestOf(second));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c2"), "finished");
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 0u);
  EXPECT_EQ(One("SELECT pause || download_finished FROM comic_downloads WHERE id = 'c1'"), "10");
}

TEST_F(DownloadWorkerTest, ANewThreadCountStopsTheBatchAndTheNextOneRunsThatManyAtOnce) {
  // The long rest between passes leaves time to hold the pictures of the second.
  AppOptions options = testing::TestAppOptions();
  options.worker.idle_pause = std::chrono::milliseconds(500);
  Rebuild(std::move(options));
  CatalogueComic comic = PublishComic("c1", 1, 8);
  const auto& pictures = comic.episodes[0].pictures;
  images().Hold(pictures[0].path);
  images().Hold(pictures[1].path);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_TRUE(images().WaitUntilHeld(1));
  EXPECT_EQ(Invoke("saveDownloadThreadCount", "4"), "");

  // The picture in flight and the one that had already passed its check finish; then the worker
  // rests, picks the comic again and runs four at once.
  images().Release();
  // These holds must be in place before the second pass asks for its first picture, which the 500
  // ms rest allows. They keep requests open long enough for four to be seen together.
  for (size_t i = 2; i < pictures.size(); ++i) images().Hold(pictures[i].path);
  EXPECT_EQ(images().MaxInFlight(), 1u);
  // The record may be cleared only after the second picture's request has arrived. Otherwise that
  // request from the first pass would be counted with those of the second.
  ASSERT_TRUE(WaitUntil([&] { return images().RequestCount(pictures[1].path) == 1; }));
  images().ClearRecord();
  ASSERT_TRUE(images().WaitUntilHeld(4));
  images().Release();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  // Six pictures remain for the second pass, so reaching exactly 4 shows both that the new count
  // is used and that it is not exceeded.
  EXPECT_EQ(images().MaxInFlight(), 4u);
  ExpectStoredAsServed(comic);

  // Two passes; events leave in counter order even with four threads.
  auto events = EventsOf("c1");
  std::vector<int> counts;
  for (const auto& event : events) counts.push_back(event.download_picture_count);
  // The first pass gives 0 at its start, 0 for the list, then 1 and 2. The second starts at 2 with
  // no list event, as the list is already stored, then counts 3 to 8 and ends with 8 again.
  EXPECT_THAT(counts, ElementsAre(0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 8));
}

TEST_F(DownloadWorkerTest, DeletingTheComicBeingDownloadedLetsPicturesInFlightFinishFirst) {
  CatalogueComic comic = PublishComic("c1", 1, 6);
  const auto& pictures = comic.episodes[0].pictures;
  CatalogueComic later = PublishComic("c2", 1, 1);
  images().Hold(pictures[0].path);
  images().Hold(pictures[1].path);
  Invoke("createDownload", DownloadRequestOf(comic));
  Invoke("createDownload", DownloadRequestOf(later));
  StartWorker();
  ASSERT_TRUE(images().WaitUntilHeld(1));

  EXPECT_EQ(Invoke("deleteDownloadComic", "c1"), "");
  // The call only marks the row. The removal is left to the worker, which must first let go of the
  // pictures it is still writing, or a late picture could appear in a folder already deleted.
  EXPECT_EQ(One("SELECT deleting FROM comic_downloads WHERE id = 'c1'"), "1");
  images().Release();
  ASSERT_TRUE(WaitUntil(
      [&] { return One("SELECT count(*) FROM comic_downloads WHERE id = 'c1'") == "0"; }));
  // Only the comic's row was awaited, so folder, episodes and pictures must be gone no later than
  // that row. Removing the row first would make these checks fail at times.
  EXPECT_FALSE(fs::exists(DownloadFolderPath() + "/c1"));
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_eps WHERE comic_id = 'c1'"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM comic_download_pictures WHERE comic_id = 'c1'"), "0");
  EXPECT_EQ(images().RequestCount(pictures[0].path), 1u);
  EXPECT_EQ(images().RequestCount(pictures[1].path), 1u);
  EXPECT_EQ(images().RequestCount(pictures[2].path), 0u);

  ASSERT_EQ(WaitForOutcome("c2"), "finished");
  ExpectStoredAsServed(later);
}

TEST_F(DownloadWorkerTest, EpisodesAddedDuringAPassAreTakenByTheNextPass) {
  CatalogueComic comic = PublishComic("c1", 2, 2);
  images().Hold(comic.episodes[0].pictures[0].path);
  Invoke("createDownload", DownloadRequestOf(comic, {1}));
  StartWorker();
  ASSERT_TRUE(images().WaitUntilHeld(1));
  // Episode 2 is added while the first picture of episode 1 is held, so it falls inside the
  // running pass. The end of that pass must not mark the comic finished or failed while this
  // episode is waiting.
  Invoke("addDownload", DownloadRequestOf(comic, {2}));
  images().Release();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");
  EXPECT_EQ(catalogue().Count("comics/c1/order/2/pages"), 1u);
  ExpectStoredAsServed(comic);
  for (const auto& event : EventsOf("c1")) EXPECT_FALSE(event.download_failed);
}

// Another program holding the library's write lock (as a tool would with BEGIN EXCLUSIVE) makes
// every write fail once SQLite's wait runs out; reads still work, the log being separate.
TEST_F(DownloadWorkerTest, ALibraryLockedByAnotherProgramHoldsTheDownloadUntilItIsFree) {
  CatalogueComic comic = PublishComic("c1", 1, 4);
  const auto& pictures = comic.episodes[0].pictures;
  // Holding the second picture gives a fixed moment at which the first is recorded and the second
  // is not, so the lock can be taken between the two.
  images().Hold(pictures[1].path);
  Invoke("createDownload", DownloadRequestOf(comic));
  ::testing::internal::CaptureStderr();
  StartWorker();
  ASSERT_TRUE(images().WaitUntilHeld(1));
  // The next picture is fetched while the one before it is stored: the first is recorded before
  // the library is taken away.
  ASSERT_TRUE(WaitUntil([&] {
    return One("SELECT download_finished FROM comic_download_pictures WHERE rank_in_ep = 1") == "1";
  }));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((scratch_->databases() + "/comic_center.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  images().Release();
  // The picture whose row could not be written is fetched again after the rest.
  const bool refetched = WaitUntil([&] { return images().RequestCount(pictures[1].path) >= 2; });
  // A write that cannot be made is no fault of the comic: neither the comic nor its pictures may
  // be marked failed, and only the first picture, stored before the lock, reads 10.
  EXPECT_EQ(One("SELECT download_finished || download_failed FROM comic_downloads"), "00");
  EXPECT_EQ(One("SELECT group_concat(download_finished || download_failed, ' ') FROM "
                "(SELECT * FROM comic_download_pictures ORDER BY rank_in_ep)"),
            "10 00 00 00");
  ExpectCountersMatchRows("c1");
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  const std::string outcome = WaitForOutcome("c1");
  app().worker().Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refetched) << log;
  ASSERT_EQ(outcome, "finished") << log;
  EXPECT_THAT(log, HasSubstr("download stopped by a database error, again in 20 ms : "
                             "database is locked\n"));
  ExpectStoredAsServed(comic);
  for (const auto& event : EventsOf("c1")) EXPECT_FALSE(event.download_failed);
  // The picture that was fetched twice is counted once, so the last event reports 4 for four
  // pictures.
  EXPECT_EQ(EventsOf("c1").back().download_picture_count, 4);
}

TEST_F(DownloadWorkerTest, IdsThatWouldLeaveTheDownloadFolderFailTheirDownloadOrEpisode) {
  CatalogueComic comic = PublishComic("c1", 2, 2);
  // The id ../evil resolves to a folder beside the download folder, so the parent is where a stray
  // file would appear or be removed. The listing leaves out the download folder itself, which is
  // expected to change.
  const std::string outside = fs::path(DownloadFolderPath()).parent_path().string();
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      if (!entry.path().string().starts_with(DownloadFolderPath())) {
        names.insert(entry.path().string());
      }
    }
    return names;
  };
  const auto before = listing();
  // Rows as an old version or a damaged import might have left them.
  library_.Exec(
      "INSERT INTO comic_downloads (id, title, created_at, updated_at, download_failed, pause, "
      "deleting, download_finished, selected_picture_count, download_picture_count, "
      "download_ep_count) VALUES "
      "('../evil', 'Evil', '2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', 0, 0, 0, 0, "
      "0, 0, 0),"
      "('c1', 'Comic c1', '2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', 0, 0, 0, 0, "
      "0, 0, 0);"
      "INSERT INTO comic_download_eps (comic_id, id, ep_order, title, updated_at, "
      "fetched_pictures, download_failed, download_finished, selected_picture_count, "
      "download_picture_count) VALUES "
      "('../evil', 'e1', 1, 'x', '2020-01-01 00:00:00+00:00', 0, 0, 0, 0, 0),"
      "('c1', 'c1/ep1', 1, '第1话', '2020-01-01 00:00:00+00:00', 0, 0, 0, 0, 0),"
      "('c1', 'c1-ep2', 2, '第2话', '2020-01-01 00:00:00+00:00', 0, 0, 0, 0, 0)");
  // The comics were put in by SQL and not by createDownload, so the folder of the valid id c1 is
  // made by hand.
  fs::create_directories(DownloadFolderPath() + "/c1");
  ::testing::internal::CaptureStderr();
  StartWorker();
  const std::string first = WaitForOutcome("../evil");
  const std::string second = WaitForOutcome("c1");
  app().worker().Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "failed");
  EXPECT_EQ(second, "failed");
  EXPECT_THAT(log, HasSubstr("unsafe comic id : ../evil\n"));
  EXPECT_THAT(log, HasSubstr("unsafe episode id : c1/ep1\n"));
  // The id c1/ep1 is turned down before its list is asked for, so the catalogue sees no request
  // for order 1. The other episode of the same comic still completes with both of its pictures.
  EXPECT_EQ(catalogue().Count("comics/c1/order/1/pages"), 0u);
  EXPECT_EQ(One("SELECT group_concat(id || '=' || download_finished || download_failed) FROM "
                "(SELECT * FROM comic_download_eps WHERE comic_id = 'c1' ORDER BY ep_order)"),
            "c1/ep1=01,c1-ep2=10");
  EXPECT_EQ(One("SELECT download_picture_count FROM comic_downloads WHERE id = 'c1'"), "2");

  Invoke("deleteDownloadComic", "../evil");
  StartWorker();
  // Three episode rows were inserted, so a count of 2 means that the one of ../evil is gone. Its
  // rows can be deleted although its id gives no usable folder, and the listing must then be the
  // same as before.
  ASSERT_TRUE(WaitUntil([&] { return One("SELECT count(*) FROM comic_download_eps") == "2"; }));
  EXPECT_EQ(One("SELECT group_concat(id) FROM comic_downloads"), "c1");
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(fs::exists(DownloadFolderPath()));
}

TEST_F(DownloadWorkerTest, DownloadAndExportWritesReadableNamesBesideTheDownload) {
  const std::string target = scratch_->data_folder() + "/exported";
  fs::create_directories(target);
  Invoke("saveDownloadAndExportPath", target);
  CatalogueComic comic = testing::MakeCatalogueComic("c1", 1, 4, images().url());
  comic.title = "A/B:C";
  comic.episodes[0].order = 7;
  comic.episodes[0].title = "Ch/1";
  Publish(comic);
  Invoke("createDownload", DownloadRequestOf(comic));
  StartWorker();
  ASSERT_EQ(WaitForOutcome("c1"), "finished");

  // Slashes and colons in titles become underscores, so A/B:C turns into A_B_C and Ch/1 into Ch_1
  // without creating extra folders. The episode folder begins with its order padded to two digits,
  // here 07.
  const std::string episode = target + "/A_B_C/07 - Ch_1";
  EXPECT_EQ(Mode(target + "/A_B_C"), 0700);
  EXPECT_EQ(Mode(episode), 0700);
  // Exported names use the rank padded to three digits and an extension that follows the picture's
  // real format, unlike the download itself, whose files have none.
  const char* names[] = {"001.jpg", "002.png", "003.gif", "004.webp"};
  for (int rank = 1; rank <= 4; ++rank) {
    SCOPED_TRACE(names[rank - 1]);
    EXPECT_TRUE(FileBytes(episode + "/" + names[rank - 1]) == PictureBytes(7, rank));
    EXPECT_EQ(Mode(episode + "/" + names[rank - 1]), 0600);
  }
  EXPECT_TRUE(FileBytes(target + "/A_B_C/logo.jpg") == testing::TestJpeg(60, 80));
  std::set<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    written.insert(fs::relative(entry.path(), target).string());
  }
  // Counting every entry also catches what the checks by name would miss, such as a temporary file
  // left behind.
  EXPECT_EQ(written.size(), 7u);  // two folders, four pictures, the logo
  ExpectStoredAsServed(comic);
}

TEST_F(DownloadWorkerTest, DownloadAndExportThatCannotWriteLeavesTheDownloadAlone) {
  const std::string file = scratch_->data_folder() + "/a-file";
  std::ofstream(file) << "x";
  const std::string folder = scratch_->data_folder() + "/exported";
  fs::create_directories(folder);
  struct Case {
    std::string target;
    std::string title;
  };
  // The first target is a regular file, so no folder can be made in it. As folder names, the
  // titles .. and . would mean the target's parent and the target itself, so nothing may be
  // exported for them.
  const Case cases[] = {{file, "Comic c1"}, {folder, ".."}, {folder, "."}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.title);
    Invoke("saveDownloadAndExportPath", c.target);
    CatalogueComic comic =
        testing::MakeCatalogueComic(fmt::format("c{}", ++n), 1, 2, images().url());
    comic.title = c.title;
    Publish(comic);
    Invoke("createDownload", DownloadRequestOf(comic));
    StartWorker();
    ASSERT_EQ(WaitForOutcome(comic.id), "finished");
    // Each round stops the worker before the next one changes the export path and starts it again.
    app().worker().Stop();
    ExpectStoredAsServed(comic);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(scratch_->data_folder())) {
    beside.insert(entry.path().filename().string());
  }
  // With the title .. the episode folder would land in the data folder, beside the target, which
  // the emptiness check above cannot see. The comics here have order 1, so its name would begin
  // with 01.
  EXPECT_EQ(beside.count("07 - 第1话") + beside.count("01 - 第1话"), 0u);
}

}  // namespace
}  // namespace tovaki
