// The worker is one long-lived thread running its steps in a loop, one step at a time, in the
// order and with the checks of a chain in which each step starts the next: the picture threads of
// a batch are the only other threads it starts, and it waits for all of them before it moves on.
#include "tovaki/download_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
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
#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_download.h"
#include "tovaki/database/comic_center/remote_image.h"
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

// One diagnostic line on standard error, written by one call so lines of several threads do not
// mix.
void Log(std::string_view line) {
  if (line.ends_with('\n')) {
    fmt::print(stderr, "{}", line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

// A database failure ends the step it happens in (and the batch, on a picture thread); the worker
// rests and takes its loop up again from the pick step. It travels as FatalError, which the
// stores raise themselves where they have no result to fail with.
template <typename T>
T OrRetry(Result<T> result) {
  if (!result) platform::Fatal(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

constexpr int kFailurePauseGrowth = 20;  // the longest rest after failures, in first rests

// The most pictures a commit waits for, and the longest a picture waits for its commit.
constexpr size_t kGroupSize = 16;
constexpr std::chrono::milliseconds kGroupWait{20};

// A number of places, taken and given back as a lock is, so that scoped locks hold them.
class Places {
 public:
  explicit Places(std::ptrdiff_t count) : free_(count) {}
  void lock() { free_.acquire(); }
  void unlock() { free_.release(); }

 private:
  std::counting_semaphore<> free_;
};

// The answer of the image server for a picture, fetched while the batch before the picture's
// ended, by picture id.
struct FetchedAhead {
  std::string file_server;
  std::string path;
  Result<std::vector<uint8_t>> bytes;
};
using FetchedAheadMap = std::map<std::string, FetchedAhead, std::less<>>;

// A picture's bytes and what decoding them told.
struct ObtainedPicture {
  std::vector<uint8_t> bytes;
  platform::ImageInfo info;
};

// The picture's bytes from the first source whose bytes decode: the remote image cache, the
// download cache folder (`<folder>/<episode id>/<path>`, only where that stays inside the folder),
// the image server. The network is always the last source tried, so its error is the last error.
// `turn` (a fetching place, or none) is held until a source has given bytes; each decode holds a
// place of `decoding`, given back before the picture is stored, so that the lane's next picture
// may be decoded while this one is written. `ahead`, when given, is the server's answer fetched
// ahead of time, which stands in for the fetch.
Result<ObtainedPicture> ObtainPicture(App& app, const ComicDownloadPicture& picture,
                                      std::unique_lock<Places>& turn, Places& decoding,
                                      std::optional<Result<std::vector<uint8_t>>> ahead) {
  auto decoded = [&](Result<std::vector<uint8_t>> bytes) -> Result<ObtainedPicture> {
    if (!bytes) return std::unexpected(bytes.error());
    if (turn.owns_lock()) turn.unlock();
    std::unique_lock place(decoding);
    auto info = decodeInfoFromBuff(*bytes);
    place.unlock();
    if (!info) return std::unexpected(info.error());
    return ObtainedPicture{std::move(*bytes), std::move(*info)};
  };
  if (auto cached = decoded(readFromCache(app, picture.file_server, picture.path))) return cached;
  // A missing file fails the read like any other unreadable one and moves on to the server.
  if (auto file =
          JoinInside(app.download_values().DownloadCachePath(), {picture.ep_id, picture.path})) {
    if (auto stored = decoded(ReadFileBytes(*file))) return stored;
  }
  if (ahead) return decoded(std::move(*ahead));
  return decoded(fetchFromUrl(app, picture.file_server, picture.path));
}

// Records the stored pictures of one batch in groups, on a thread of its own: a group commits in
// one transaction once it holds kGroupSize pictures, once its first picture has waited
// kGroupWait, or when the batch closes, so pictures wait at most that long for their row (and a
// little longer while the library is slower than the pictures). Each commit writes the counter
// rows again and now and then copies the log back into the file, which costs more than the
// pictures' own rows. After a group has committed, `committed` runs for each of its pictures in
// order, on the committing thread: nothing is reported before its row says so. The first failure
// ends the committing; later pictures stay unrecorded (their files may exist; their rows say
// pending).
class GroupCommitter {
 public:
  GroupCommitter(comic_center::Store& library,
                 std::function<void(const comic_center::FinishedPicture&)> committed)
      : library_(library), committed_(std::move(committed)) {
    thread_ = std::thread([this] { platform::RunOrDie([this] { Run(); }); });
  }
  ~GroupCommitter() { (void)Close(); }
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Queues a picture whose file is written. Any thread.
  void Add(comic_center::FinishedPicture picture) {
    bool starts_or_fills = false;
    {
      platform::MutexLock lock(mutex_);
      if (pending_.empty()) first_queued_ = std::chrono::steady_clock::now();
      pending_.push_back(std::move(picture));
      starts_or_fills = pending_.size() == 1 || pending_.size() == kGroupSize;
    }
    if (starts_or_fills) changed_.NotifyOne();
  }

  // Whether a commit failed.
  bool Failed() {
    platform::MutexLock lock(mutex_);
    return failure_.has_value();
  }

  // Commits what is queued and ends the committing thread; the text of the first failure, if
  // any. The thread that closes is the only one left that queues.
  std::optional<std::string> Close() {
    {
      platform::MutexLock lock(mutex_);
      closing_ = true;
    }
    changed_.NotifyOne();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock lock(mutex_);
    return failure_;
  }

 private:
  void Run() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    for (;;) {
      changed_.Wait(mutex_, [&]() REQUIRES(mutex_) { return closing_ || !pending_.empty(); });
      if (pending_.empty()) return;
      changed_.WaitUntil(mutex_, first_queued_ + kGroupWait, [&]() REQUIRES(mutex_) {
        return closing_ || pending_.size() >= kGroupSize;
      });
      std::vector<comic_center::FinishedPicture> group;
      group.swap(pending_);
      if (failure_) continue;
      lock.Unlock();
      std::optional<std::string> failure;
      try {
        if (auto recorded = comic_center::PicturesSuccess(library_, group); !recorded) {
          failure = recorded.error().message;
        }
      } catch (const platform::FatalError& error) {
        failure = error.what();
      }
      if (!failure) {
        for (const auto& picture : group) committed_(picture);
      }
      lock.Lock();
      if (failure) failure_ = std::move(failure);
    }
  }

  comic_center::Store& library_;
  const std::function<void(const comic_center::FinishedPicture&)> committed_;
  platform::Mutex mutex_;
  platform::CondVar changed_;
  std::vector<comic_center::FinishedPicture> pending_ GUARDED_BY(mutex_);
  // Of the oldest picture in `pending_`.
  std::chrono::steady_clock::time_point first_queued_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  std::thread thread_;
};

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

}  // namespace

// One run of the worker: its steps and its in-memory copies of the current comic and episode.
class Chain {
 public:
  explicit Chain(Worker& worker)
      : worker_(worker), app_(worker.app_), library_(app_.comic_center()) {}

  void Run() {
    const auto first_pause = worker_.options_.failure_pause;
    auto pause = first_pause;
    Step step = Step::kIdle;
    while (step != Step::kEnd) {
      try {
        step = RunStep(step);
      } catch (const platform::FatalError& error) {
        Log(fmt::format("download stopped by a database error, again in {} ms : {}", pause.count(),
                        error.what()));
        step = worker_.RestThenGoOn(pause) ? Step::kPick : Step::kEnd;
        pause = std::min(pause * 2, first_pause * kFailurePauseGrowth);
        continue;
      }
      if (stored_.exchange(false)) pause = first_pause;
    }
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
  bool HasStop() {
    if (worker_.StopRequested()) return true;
    if (!app_.download_values().DownloadRunning()) return true;
    return worker_.TakeRestartRequest();
  }

  Step Idle() {
    ahead_.clear();
    return worker_.RestThenGoOn() ? Step::kPick : Step::kEnd;
  }

  Step Pick() {
    // Deletions happen on every pass, whatever the running flag says.
    while (auto marked = OrRetry(comic_center::DeletingComic(library_))) {
      if (IsSafePathElement(marked->id) && !app_.folders().download.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(downloadPath(app_, marked->id), ignored);
      }
      OrRetry(comic_center::TrueDelete(library_, marked->id));
    }
    if (HasStop()) return Step::kIdle;
    auto comic = OrRetry(comic_center::LoadFirstNeedDownload(library_));
    std::lock_guard lock(counters_);
    comic_ = std::move(comic);
    episode_.reset();
    return Step::kComic;
  }

  Step Comic() {
    if (HasStop()) return Step::kIdle;
    if (!comic_) {
      stored_ = true;  // nothing left to store counts as storing having worked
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
      OrRetry(comic_center::DownloadFailed(library_, comic_id));
      UpdateAndSend([&] { comic_->download_failed = true; });
      return Step::kPick;
    }
    auto episodes = OrRetry(comic_center::ListDownloadEpByComicId(library_, comic_id));
    for (auto& episode : episodes) {
      if (episode.fetched_pictures) continue;
      const std::string names = comic_title + " " + episode.title;
      Log("正在获取章节的图片 " + names);
      bool fetched = false;
      if (auto safe = CheckEpisodeId(episode.id); !safe) {
        Log(safe.error().message);
      } else {
        for (int attempt = 0; attempt < kPictureListAttempts && !fetched; ++attempt) {
          if (app_.qiro().Token().empty()) continue;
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
        OrRetry(comic_center::EpFailed(library_, episode.id));
      }
    }
    return Step::kEpisode;
  }

  // Fetches every page of the episode's picture list and stores the list. Service errors and a
  // picture id already stored are the attempt's error; any other database error ends the step.
  Result<void> downloadFetchPictures(ComicDownloadEp& episode) {
    std::vector<ComicDownloadPicture> pictures;
    for (int64_t page = 1;; ++page) {
      auto answer =
          TRY(qiro::ComicPicturePage(app_.qiro(), episode.comic_id, episode.ep_order, page));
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
    auto stored =
        comic_center::FetchPictures(library_, episode.comic_id, episode.id, std::move(pictures));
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
    auto episode = OrRetry(comic_center::LoadFirstNeedDownloadEp(library_, comic_->id));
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
    auto batch =
        OrRetry(comic_center::LoadNeedDownloadPictures(library_, episode_->id, kBatchSize));
    if (batch.empty()) return Step::kEpisodeSummary;
    BatchContext context;
    {
      std::lock_guard lock(counters_);
      context = {*comic_, *episode_};
    }
    // What the batch before fetched for this one; what the pictures do not use goes at the end.
    FetchedAheadMap fetched_ahead = std::exchange(ahead_, {});
    std::mutex ahead_mutex;  // guards both maps while the threads run
    const auto places = static_cast<std::ptrdiff_t>(std::max<int64_t>(1, worker_.ThreadCount()));
    // Each of the `places` lanes fetches its next picture while the one before it is decoded and
    // stored: at most `places` pictures are read or fetched at once, `places` decoded at once,
    // and twice that many under way (and so in memory) in all. The batch's threads live
    // as long as the batch and each takes picture after picture, so that starting a picture
    // costs neither a new thread nor a wait for the picture step to be scheduled.
    Places fetching(places);
    Places decoding(places);
    GroupCommitter commits(library_, [this](const comic_center::FinishedPicture&) {
      stored_ = true;
      UpdateAndSend([&] {
        if (episode_) ++episode_->download_picture_count;
        ++comic_->download_picture_count;
      });
    });
    std::mutex failure_mutex;
    std::optional<std::string> failure;  // the first database failure of the batch
    auto failed = [&] {
      std::lock_guard lock(failure_mutex);
      return failure.has_value() || commits.Failed();
    };
    // Hands out the batch's pictures in order to the threads as they come free, with a fetching
    // place for each; none once the batch is done, has failed or was stopped. The stop test
    // follows the wait for a free thread, so that no picture starts after a stop that came while
    // it waited, and comes before the wait for a fetching place, which is taken under the same
    // lock, one picture after the other, so that fetches begin in batch order.
    // Once every picture is handed out, the threads that come free fetch the first pictures of
    // the next batch (as far as the library tells it now) while the last ones are decoded and
    // stored, so that the fetch slots do not wait for the steps between two batches; nothing is
    // fetched ahead once a stop is asked for.
    struct Work {
      const ComicDownloadPicture* picture = nullptr;  // of this batch
      const ComicDownloadPicture* ahead = nullptr;    // of the next batch, to fetch only
    };
    std::mutex next_mutex;
    size_t next = 0;
    bool stopped = false;
    bool ended = false;
    std::optional<std::vector<ComicDownloadPicture>> next_batch;
    size_t next_ahead = 0;
    auto next_work = [&](std::unique_lock<Places>& turn) -> Work {
      std::lock_guard lock(next_mutex);
      if (ended || failed()) {
        ended = true;
        return {};
      }
      if (next < batch.size()) {
        if (HasStop()) {
          stopped = ended = true;
          return {};
        }
        turn = std::unique_lock(fetching);
        return {.picture = &batch[next++]};
      }
      if (!next_batch) next_batch = NextBatchStart(batch, context, static_cast<size_t>(places));
      if (next_ahead == next_batch->size() || StopAsked()) {
        ended = true;
        return {};
      }
      turn = std::unique_lock(fetching);
      return {.ahead = &(*next_batch)[next_ahead++]};
    };
    // Carries out one piece of work, whose fetching place `turn` holds.
    auto carry_out = [&](const Work& work, std::unique_lock<Places> turn) {
      if (work.ahead != nullptr) {
        auto bytes = FetchAhead(*work.ahead);
        if (!bytes) return;
        std::lock_guard lock(ahead_mutex);
        ahead_.insert_or_assign(work.ahead->id, FetchedAhead{work.ahead->file_server,
                                                             work.ahead->path, std::move(*bytes)});
        return;
      }
      std::optional<Result<std::vector<uint8_t>>> ahead;
      {
        std::lock_guard lock(ahead_mutex);
        auto found = fetched_ahead.find(work.picture->id);
        if (found != fetched_ahead.end()) {
          if (found->second.file_server == work.picture->file_server &&
              found->second.path == work.picture->path) {
            ahead = std::move(found->second.bytes);
          }
          fetched_ahead.erase(found);
        }
      }
      try {
        downloadPicture(*work.picture, context, std::move(turn), decoding, commits,
                        std::move(ahead));
      } catch (const platform::FatalError& error) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = error.what();
      }
    };
    // The picture step hands out the first piece of work of each thread itself, as it starts
    // them one after the other; the threads then take their next pieces themselves.
    const size_t thread_count = std::min(batch.size(), static_cast<size_t>(2 * places));
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (size_t i = 0; i < thread_count; ++i) {
      std::unique_lock<Places> turn;
      Work work = next_work(turn);
      if (work.picture == nullptr && work.ahead == nullptr) break;
      threads.emplace_back([&, work, turn = std::move(turn)]() mutable {
        platform::RunOrDie([&] {
          for (;;) {
            carry_out(work, std::move(turn));
            work = next_work(turn);
            if (work.picture == nullptr && work.ahead == nullptr) return;
          }
        });
      });
    }
    for (auto& thread : threads) thread.join();
    auto commit_failure = commits.Close();
    if (stopped) return Step::kIdle;
    if (failure) platform::Fatal(*failure);
    if (commit_failure) platform::Fatal(*commit_failure);
    return Step::kPictures;
  }

  // The pictures the next batch would start with, as the library tells them now, up to `count`:
  // the episode's next pictures after a full batch, else the first pictures of the episode the
  // episode step would take next. None where the download cache folder, which is read before
  // the server, is set, and none on a database failure, which the next step meets again.
  std::vector<ComicDownloadPicture> NextBatchStart(const std::vector<ComicDownloadPicture>& batch,
                                                   const BatchContext& context, size_t count) {
    if (!app_.download_values().DownloadCachePath().empty()) return {};
    std::vector<ComicDownloadPicture> pictures;
    if (batch.size() == static_cast<size_t>(kBatchSize)) {
      auto later = comic_center::LoadNeedDownloadPictures(library_, context.episode.id,
                                                          kBatchSize + static_cast<int64_t>(count));
      if (!later) return {};
      for (auto& picture : *later) {
        const bool in_batch = std::any_of(
            batch.begin(), batch.end(), [&](const auto& taken) { return taken.id == picture.id; });
        if (!in_batch) pictures.push_back(std::move(picture));
      }
    } else {
      auto episode = comic_center::LoadFirstNeedDownloadEpBesides(library_, context.comic.id,
                                                                  context.episode.id);
      if (!episode || !*episode) return {};
      auto first = comic_center::LoadNeedDownloadPictures(library_, (*episode)->id,
                                                          static_cast<int64_t>(count));
      if (!first) return {};
      pictures = std::move(*first);
    }
    if (pictures.size() > count) pictures.resize(count);
    return pictures;
  }

  // Whether a stop test would stop now; it consumes nothing.
  bool StopAsked() {
    return worker_.StopRequested() || !app_.download_values().DownloadRunning() ||
           worker_.RestartRequested();
  }

  // The server's answer for a picture of the next batch, fetched under its image lock as the
  // picture's own first attempt would fetch it; none where that attempt would not reach the
  // server (an unsafe comic id, the picture in the remote image cache) or the cache cannot be
  // read.
  std::optional<Result<std::vector<uint8_t>>> FetchAhead(const ComicDownloadPicture& picture) {
    if (!CheckComicId(picture.comic_id)) return std::nullopt;
    std::lock_guard image_lock(
        app_.image_locks().HashLock(RemoteImageKey(picture.file_server, picture.path)));
    try {
      if (comic_center::FindRemoteImage(library_, picture.file_server, picture.path)) {
        return std::nullopt;
      }
    } catch (const platform::FatalError&) {
      return std::nullopt;
    }
    return fetchFromUrl(app_, picture.file_server, picture.path);
  }

  // `turn` bounds the first attempt's reads and fetch among the lanes; the rare later attempts
  // go without one, so that no thread waits for a turn while it holds an image lock. `ahead`, the
  // server's answer fetched ahead of time, stands in for the first attempt's fetch.
  void downloadPicture(const ComicDownloadPicture& picture, const BatchContext& context,
                       std::unique_lock<Places> turn, Places& decoding, GroupCommitter& commits,
                       std::optional<Result<std::vector<uint8_t>>> ahead) {
    Log(fmt::format("正在下载图片 {}", picture.rank_in_ep));
    bool finished = false;
    for (int attempt = 0; attempt < kPictureAttempts && !finished; ++attempt) {
      finished = downloadThePicture(picture, context, turn, decoding, commits, std::move(ahead))
                     .has_value();
      ahead.reset();
      if (turn.owns_lock()) turn.unlock();
    }
    if (!finished) (void)comic_center::PictureFailed(library_, picture.id);
  }

  // Obtains, writes and exports the picture, then queues its row; the counters and the event
  // follow once the row's group has committed.
  Result<void> downloadThePicture(const ComicDownloadPicture& picture, const BatchContext& context,
                                  std::unique_lock<Places>& turn, Places& decoding,
                                  GroupCommitter& commits,
                                  std::optional<Result<std::vector<uint8_t>>> ahead) {
    std::lock_guard image_lock(
        app_.image_locks().HashLock(RemoteImageKey(picture.file_server, picture.path)));
    TRY(CheckComicId(picture.comic_id));
    const std::string folder = fmt::format("{}/{}", picture.comic_id, picture.ep_order);
    std::string relative = fmt::format("{}/{}", folder, picture.rank_in_ep);
    ObtainedPicture obtained = TRY(ObtainPicture(app_, picture, turn, decoding, std::move(ahead)));
    // An existing folder is success; a failure to make it shows up as the write's error.
    (void)MakeOneFolder(downloadPath(app_, folder));
    TRY(WriteFileBytes(downloadPath(app_, relative), obtained.bytes));
    downloadAndExport(app_, context.comic, context.episode, picture, obtained.bytes,
                      obtained.info.format);
    // A failure to record the picture is the library's, not the picture's: it ends the batch
    // rather than counting as one of the picture's attempts.
    commits.Add({.comic_id = picture.comic_id,
                 .ep_id = picture.ep_id,
                 .picture_id = picture.id,
                 .file_size = static_cast<int64_t>(obtained.bytes.size()),
                 .format = std::move(obtained.info.format),
                 .width = obtained.info.width,
                 .height = obtained.info.height,
                 .local_path = std::move(relative)});
    return {};
  }

  Step EpisodeSummary() {
    if (HasStop()) return Step::kIdle;
    auto pictures = OrRetry(comic_center::ListDownloadPictureByEpId(library_, episode_->id));
    const bool all_finished =
        std::all_of(pictures.begin(), pictures.end(),
                    [](const auto& picture) { return picture.download_finished; });
    if (all_finished) {
      OrRetry(comic_center::EpSuccess(library_, comic_->id, episode_->id));
    } else {
      OrRetry(comic_center::EpFailed(library_, episode_->id));
    }
    return Step::kEpisode;
  }

  Step ComicSummary() {
    if (HasStop()) return Step::kIdle;
    auto episodes = OrRetry(comic_center::ListDownloadEpByComicId(library_, comic_->id));
    const bool all_finished =
        std::all_of(episodes.begin(), episodes.end(),
                    [](const auto& episode) { return episode.download_finished; });
    // Episodes that addDownload chose while this pass ran have neither a picture list nor a
    // failure yet: the comic stays unfinished, and the next pass fetches them.
    const bool episodes_added = std::any_of(
        episodes.begin(), episodes.end(),
        [](const auto& episode) { return !episode.fetched_pictures && !episode.download_failed; });
    if (!all_finished && episodes_added) return Step::kPick;
    if (all_finished) {
      downloadAndExportLogo(app_, *comic_);
      OrRetry(comic_center::DownloadSuccess(library_, comic_->id));
      stored_ = true;
      UpdateAndSend([&] {
        comic_->download_finished = true;
        comic_->download_finished_time = platform::Time::Now();
      });
    } else {
      OrRetry(comic_center::DownloadFailed(library_, comic_->id));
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

  Worker& worker_;
  App& app_;
  comic_center::Store& library_;
  // Guards the in-memory copies while picture threads run.
  std::mutex counters_;
  OrderedSender<ComicDownload> events_{
      [this](const ComicDownload& comic) { downloadComicEventSend(app_, comic); }};
  std::optional<ComicDownload> comic_;
  std::optional<ComicDownloadEp> episode_;
  // The server's answers fetched for the next batch by the last one's threads; taken by the
  // next picture step, dropped when the worker rests.
  FetchedAheadMap ahead_;
  // Whether something was stored since the last step ended, which ends a run of failures.
  std::atomic<bool> stored_{false};
};

Worker::Worker(App& app, WorkerOptions options) : app_(app), options_(options) {}

Worker::~Worker() { Stop(); }

void Worker::downloadBackground() {
  Log("后台线程启动\n");
  platform::MutexLock life(life_mutex_);
  if (thread_.joinable()) return;
  {
    platform::MutexLock lock(mutex_);
    stop_requested_ = false;
  }
  thread_ = std::thread([this] {
    platform::RunOrDie([this] {
      Chain chain(*this);
      chain.Run();
    });
  });
}

void Worker::Stop() {
  restart_request_.store(false);
  platform::MutexLock life(life_mutex_);
  if (!thread_.joinable()) return;
  {
    platform::MutexLock lock(mutex_);
    stop_requested_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
  restart_request_.store(false);
}

bool Worker::StopRequested() {
  platform::MutexLock lock(mutex_);
  return stop_requested_;
}

bool Worker::RestThenGoOn() { return RestThenGoOn(options_.idle_pause); }

bool Worker::RestThenGoOn(std::chrono::milliseconds pause) {
  platform::MutexLock lock(mutex_);
  changed_.WaitFor(mutex_, pause, [&]() REQUIRES(mutex_) { return stop_requested_; });
  return !stop_requested_;
}

}  // namespace tovaki::download_worker
