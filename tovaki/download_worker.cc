// The worker is one long-lived thread running its steps in a loop, one step at a time, in the
// order and with the checks of a chain in which each step starts the next: the picture threads of
// a batch are the only other threads it starts, and it waits for all of them before it moves on.
#include "tovaki/download_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/background.h"
#include "platform/base/result.h"
#include "qiro/client.h"
#include "qiro/operations.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/download_files.h"
#include "tovaki/export.h"
#include "tovaki/image.h"
#include "tovaki/ordered_sender.h"
#include "tovaki/utils/mutex.h"

namespace tovaki::download_worker {
namespace {

using comic_center::ComicDownload;
using comic_center::ComicDownloadEp;
using comic_center::ComicDownloadPicture;
using platform::Result;

constexpr int64_t kBatchSize = 100;
constexpr int kPictureListAttempts = 5;
constexpr int kPictureAttempts = 5;

std::atomic<bool> g_start_guard{true};
std::atomic<bool> g_restart_request{false};
std::atomic<int64_t> g_thread_count{1};
std::atomic<int64_t> g_idle_pause_millis{3000};

// The life of the worker thread, for the idle pause and the stops. Never destroyed: the worker
// may still wait on it while the process ends.
struct Life {
  std::mutex mutex;
  std::condition_variable changed;
  bool alive = false;
  bool stop_requested = false;
};

Life& TheLife() {
  static Life* const life = new Life();
  return *life;
}

bool StopRequested() {
  std::lock_guard lock(TheLife().mutex);
  return TheLife().stop_requested;
}

// Asks a running worker to end at its next check and waits until it has.
void StopAndWait() {
  Life& life = TheLife();
  std::unique_lock lock(life.mutex);
  if (!life.alive) return;
  life.stop_requested = true;
  life.changed.notify_all();
  life.changed.wait(lock, [&] { return !life.alive; });
}

// One diagnostic line on standard error, written by one call so lines of several threads do not
// mix.
void Log(std::string_view line) {
  if (line.ends_with('\n')) {
    fmt::print(stderr, "{}", line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

// The worker cannot report a database failure to anyone, so it ends the process with it.
template <typename T>
T OrDie(Result<T> result) {
  if (!result) platform::Fatal(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The picture's bytes from the first source that has them: the remote image cache, the download
// cache folder (`<folder>/<episode id>/<path>`, only where that stays inside the folder), the
// image server. The network is always the last source tried, so its error is the last error.
Result<DecodedImage> ObtainPicture(const ComicDownloadPicture& picture) {
  if (auto cached = decodeFromCache(picture.file_server, picture.path)) return cached;
  // A missing file fails the read like any other unreadable one and moves on to the server.
  if (auto file = JoinInside(DownloadCachePath(), {picture.ep_id, picture.path})) {
    if (auto stored = decodeFromFile(*file)) return stored;
  }
  return decodeFromUrl(picture.file_server, picture.path);
}

enum class Step {
  kIdle,
  kPick,
  kComic,
  kEpisode,
  kEpisodeStart,
  kPictures,
  kEpisodeSummary,
  kComicSummary,
  kEnd,
};

// One run of the worker: its steps and its in-memory copies of the current comic and episode.
class Chain {
 public:
  void Run() {
    Step step = Step::kIdle;
    while (step != Step::kEnd) step = RunStep(step);
  }

 private:
  // What a picture thread needs of the comic and the episode, copied when its batch began.
  struct BatchContext {
    ComicDownload comic;
    ComicDownloadEp episode;
  };

  Step RunStep(Step step) {
    switch (step) {
      case Step::kIdle:
        return Idle();
      case Step::kPick:
        return Pick();
      case Step::kComic:
        return Comic();
      case Step::kEpisode:
        return Episode();
      case Step::kEpisodeStart:
        return EpisodeStart();
      case Step::kPictures:
        return Pictures();
      case Step::kEpisodeSummary:
        return EpisodeSummary();
      case Step::kComicSummary:
        return ComicSummary();
      case Step::kEnd:
        break;
    }
    return Step::kEnd;
  }

  // The stop test: the running flag off leaves a restart request for later; otherwise a raised
  // request is consumed.
  static bool HasStop() {
    if (StopRequested()) return true;
    if (!DownloadRunning()) return true;
    return g_restart_request.exchange(false);
  }

  Step Idle() {
    Life& life = TheLife();
    std::unique_lock lock(life.mutex);
    life.changed.wait_for(lock, std::chrono::milliseconds(g_idle_pause_millis.load()),
                          [&] { return life.stop_requested; });
    return life.stop_requested ? Step::kEnd : Step::kPick;
  }

  Step Pick() {
    // Deletions happen on every pass, whatever the running flag says.
    while (auto marked = OrDie(comic_center::DeletingComic())) {
      if (IsSafePathElement(marked->id) && !DownloadFolder().empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(downloadPath(marked->id), ignored);
      }
      OrDie(comic_center::TrueDelete(marked->id));
    }
    if (HasStop()) return Step::kIdle;
    auto comic = OrDie(comic_center::LoadFirstNeedDownload());
    std::lock_guard lock(counters_);
    comic_ = std::move(comic);
    episode_.reset();
    return Step::kComic;
  }

  Step Comic() {
    if (HasStop()) return Step::kIdle;
    if (!comic_) {
      Log("没有找到要下载的漫画\n");
      return Step::kIdle;
    }
    const std::string comic_id = comic_->id;
    const std::string comic_title = comic_->title;
    Log("正在下载漫画 " + comic_title);
    SendComicEvent();
    if (auto safe = CheckComicId(comic_id); !safe) {
      // No file of such a comic could be kept inside the download folder.
      Log(safe.error().message);
      OrDie(comic_center::DownloadFailed(comic_id));
      UpdateAndSend([&] { comic_->download_failed = true; });
      return Step::kPick;
    }
    auto episodes = OrDie(comic_center::ListDownloadEpByComicId(comic_id));
    for (auto& episode : episodes) {
      if (episode.fetched_pictures) continue;
      const std::string names = comic_title + " " + episode.title;
      Log("正在获取章节的图片 " + names);
      bool fetched = false;
      if (auto safe = CheckEpisodeId(episode.id); !safe) {
        Log(safe.error().message);
      } else {
        for (int attempt = 0; attempt < kPictureListAttempts && !fetched; ++attempt) {
          if (qiro::Token().empty()) continue;
          auto result = downloadFetchPictures(episode);
          if (result) {
            fetched = true;
          } else {
            Log(result.error().message);
          }
        }
      }
      if (fetched) {
        Log("章节的图片获取成功 " + names);
        UpdateAndSend([&] { comic_->selected_picture_count += episode.selected_picture_count; });
      } else {
        Log("章节的图片获取失败 " + names);
        OrDie(comic_center::EpFailed(episode.id));
      }
    }
    return Step::kEpisode;
  }

  // Fetches every page of the episode's picture list and stores the list. Service errors and a
  // picture id already stored are the attempt's error; any other database error ends the process.
  static Result<void> downloadFetchPictures(ComicDownloadEp& episode) {
    std::vector<ComicDownloadPicture> pictures;
    for (int64_t page = 1;; ++page) {
      auto answer = TRY(qiro::ComicPicturePage(episode.comic_id, episode.ep_order, page));
      for (const auto& item : answer.docs.value_or(std::vector<qiro::records::ComicPicture>{})) {
        ComicDownloadPicture picture;
        picture.id = item.id;
        picture.comic_id = episode.comic_id;
        picture.ep_id = episode.id;
        picture.ep_order = episode.ep_order;
        picture.original_name = item.media.original_name;
        picture.file_server = item.media.file_server;
        picture.path = item.media.path;
        pictures.push_back(std::move(picture));
      }
      // The page counter guards against an answer whose own page number never advances.
      if (answer.page >= answer.pages || page >= answer.pages) break;
    }
    const auto count = static_cast<int32_t>(pictures.size());
    auto stored = comic_center::FetchPictures(episode.comic_id, episode.id, std::move(pictures));
    if (!stored) {
      if (stored.error().kind != platform::ErrorKind::kExists) {
        platform::Fatal(stored.error().message);
      }
      return stored;
    }
    episode.selected_picture_count = count;
    return {};
  }

  Step Episode() {
    if (HasStop()) return Step::kIdle;
    auto episode = OrDie(comic_center::LoadFirstNeedDownloadEp(comic_->id));
    std::lock_guard lock(counters_);
    episode_ = std::move(episode);
    return Step::kEpisodeStart;
  }

  Step EpisodeStart() {
    if (!episode_) return Step::kComicSummary;
    Log("正在下载章节 " + episode_->title);
    return Step::kPictures;
  }

  Step Pictures() {
    if (HasStop()) return Step::kIdle;
    auto batch = OrDie(comic_center::LoadNeedDownloadPictures(episode_->id, kBatchSize));
    if (batch.empty()) return Step::kEpisodeSummary;
    BatchContext context;
    {
      std::lock_guard lock(counters_);
      context = {*comic_, *episode_};
    }
    const auto places = static_cast<std::ptrdiff_t>(std::max<int64_t>(1, g_thread_count.load()));
    std::counting_semaphore<> gate(places);
    std::vector<std::thread> threads;
    threads.reserve(batch.size());
    auto wait_for_all = [&threads] {
      for (auto& thread : threads) thread.join();
    };
    for (auto& picture : batch) {
      if (HasStop()) {
        wait_for_all();
        return Step::kIdle;
      }
      gate.acquire();
      threads.emplace_back([this, &gate, &context, picture = std::move(picture)]() mutable {
        platform::RunOrDie([&] { downloadPicture(picture, context); });
        gate.release();
      });
    }
    wait_for_all();
    return Step::kPictures;
  }

  void downloadPicture(ComicDownloadPicture& picture, const BatchContext& context) {
    Log(fmt::format("正在下载图片 {}", picture.rank_in_ep));
    bool finished = false;
    for (int attempt = 0; attempt < kPictureAttempts && !finished; ++attempt) {
      finished = downloadThePicture(picture, context).has_value();
    }
    if (!finished) {
      (void)comic_center::PictureFailed(picture.id);
      return;
    }
    picture.download_finished = true;
    UpdateAndSend([&] {
      if (episode_) ++episode_->download_picture_count;
      ++comic_->download_picture_count;
    });
  }

  static Result<void> downloadThePicture(const ComicDownloadPicture& picture,
                                         const BatchContext& context) {
    std::lock_guard image_lock(utils::HashLock(RemoteImageKey(picture.file_server, picture.path)));
    TRY(CheckComicId(picture.comic_id));
    const std::string folder = fmt::format("{}/{}", picture.comic_id, picture.ep_order);
    const std::string relative = fmt::format("{}/{}", folder, picture.rank_in_ep);
    const DecodedImage obtained = TRY(ObtainPicture(picture));
    // An existing folder is success; a failure to make it shows up as the write's error.
    (void)MakeOneFolder(downloadPath(folder));
    TRY(WriteFileBytes(downloadPath(relative), obtained.bytes));
    const platform::ImageInfo& info = obtained.info;
    downloadAndExport(context.comic, context.episode, picture, obtained.bytes, info.format);
    return comic_center::PictureSuccess(picture.comic_id, picture.ep_id, picture.id,
                                        static_cast<int64_t>(obtained.bytes.size()), info.format,
                                        info.width, info.height, relative);
  }

  Step EpisodeSummary() {
    if (HasStop()) return Step::kIdle;
    auto pictures = OrDie(comic_center::ListDownloadPictureByEpId(episode_->id));
    const bool all_finished =
        std::all_of(pictures.begin(), pictures.end(),
                    [](const auto& picture) { return picture.download_finished; });
    if (all_finished) {
      OrDie(comic_center::EpSuccess(comic_->id, episode_->id));
    } else {
      OrDie(comic_center::EpFailed(episode_->id));
    }
    return Step::kEpisode;
  }

  Step ComicSummary() {
    if (HasStop()) return Step::kIdle;
    auto episodes = OrDie(comic_center::ListDownloadEpByComicId(comic_->id));
    const bool all_finished =
        std::all_of(episodes.begin(), episodes.end(),
                    [](const auto& episode) { return episode.download_finished; });
    if (all_finished) {
      downloadAndExportLogo(*comic_);
      OrDie(comic_center::DownloadSuccess(comic_->id));
      UpdateAndSend([&] {
        comic_->download_finished = true;
        comic_->download_finished_time = platform::Time::Now();
      });
    } else {
      OrDie(comic_center::DownloadFailed(comic_->id));
      UpdateAndSend([&] { comic_->download_failed = true; });
    }
    return Step::kPick;
  }

  void SendComicEvent() {
    UpdateAndSend([] {});
  }

  // Applies `change` to the in-memory copies under the counters lock and sends the comic as the
  // change left it. The event is queued under the lock, so events keep the order of the counters
  // they show, and leaves after it, so that no picture thread waits for the interface.
  template <typename Change>
  void UpdateAndSend(Change change) {
    {
      std::lock_guard lock(counters_);
      change();
      events_.Queue(*comic_);
    }
    events_.Flush();
  }

  // Guards the in-memory copies while picture threads run.
  std::mutex counters_;
  OrderedSender<ComicDownload> events_{
      [](const ComicDownload& comic) { downloadComicEventSend(comic); }};
  std::optional<ComicDownload> comic_;
  std::optional<ComicDownloadEp> episode_;
};

}  // namespace

void downloadBackground() {
  Log("后台线程启动\n");
  if (!g_start_guard.exchange(false)) return;
  {
    std::lock_guard lock(TheLife().mutex);
    TheLife().alive = true;
  }
  // A normal exit tears down the state the worker works on (the program itself ends with _exit,
  // test programs do not), so the worker is stopped before that.
  static std::once_flag stop_at_exit;
  std::call_once(stop_at_exit, [] { std::atexit(StopAndWait); });
  platform::RunInBackground([] {
    Chain chain;
    chain.Run();
    Life& life = TheLife();
    std::lock_guard lock(life.mutex);
    life.alive = false;
    life.stop_requested = false;
    g_start_guard.store(true);
    life.changed.notify_all();
  });
}

void SetThreadCount(int64_t count) { g_thread_count.store(count); }
int64_t ThreadCount() { return g_thread_count.load(); }

void RaiseRestartRequest() { g_restart_request.store(true); }

void SetIdlePauseForTesting(std::chrono::milliseconds pause) {
  g_idle_pause_millis.store(pause.count());
}

void StopForTesting() {
  g_restart_request.store(false);
  StopAndWait();
  g_restart_request.store(false);
}

}  // namespace tovaki::download_worker
