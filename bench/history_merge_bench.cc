// Merging a 1,000-entry history from another device into a 1,000-entry local one (MergeViews:
// a look-up and, where the other side is newer, a write per entry, in one transaction) against
// raw SQLite applying the same rule to the same 1,000 rows in one transaction (an upsert whose
// update only takes a newer last view), on the same table with the library's journal
// (write-ahead log, synchronous NORMAL): both write the same 750 rows. Also times a whole
// local-file sync. Run with standard output sent to /dev/null; figures go to standard error.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/history_entry.h"
#include "platform/data/json.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"

namespace {

using tovaki::comic_center::ComicView;

constexpr int kEntries = 1000;
constexpr int kRounds = 15;

// `number` picks the comic and `minute` only moves its last view, so two entries of one number
// differ just in that time: minute 5 gives 1700000300. All times share one UTC offset, which keeps
// their database texts comparable in the raw upsert.
ComicView Entry(int number, int minute) {
  ComicView view = bench::HistoryEntry(number);
  view.created_at = platform::Time::FromUnix(1600000000, 0, 8 * 3600);
  view.updated_at = view.created_at;
  view.last_view_time = platform::Time::FromUnix(1700000000 + minute * 60, 0, 8 * 3600);
  view.last_view_ep_order = 3;
  view.last_view_ep_title = "第3话";
  view.last_view_picture_rank = 17;
  return view;
}

// Uses the steady clock, so a change of the system time during a run cannot distort the figure.
double Seconds(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  auto folder =
      std::filesystem::temp_directory_path() / ("history_merge_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  // Every checked operation adds 1 here when it fails; any count above zero turns into exit code
  // 1. It stands outside the block because the return statement needs it after the context is
  // gone.
  int failures = 0;
  {
    // The inner block destroys the context, and with it its use of the database, before the folder
    // is removed.
    tovaki::App app(folder.string(), options);
    auto& library = app.comic_center();

    // Local: comics 0..999. Remote: 500..1499, of which 500..749 read later there (replaced),
    // 750..999 read earlier (kept) and 1000..1499 never read here (inserted).
    std::vector<ComicView> local, remote;
    for (int i = 0; i < kEntries; ++i) local.push_back(Entry(i, i));
    // Comic 600 has minute 600 locally and 5600 here, so it is replaced; comic 800 has minute 800
    // on both sides, and an equal time is not newer, so it stays. That makes 250 updates and 500
    // inserts, the 750 rows written.
    for (int i = 500; i < 500 + kEntries; ++i) remote.push_back(Entry(i, i < 750 ? i + 5000 : i));
    // Puts the table back to the local history by emptying it and merging into nothing. Without
    // this before each run, a second merge would find the remote rows already there and write
    // none. The log is off only for this untimed part.
    auto reset = [&] {
      platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
      failures += !tovaki::comic_center::ClearAllViewLog(library);
      failures += !tovaki::comic_center::MergeViews(library, local);
      platform::sql::SetStatementLog(platform::sql::StatementLog::kOn);
    };

    sqlite3* db = nullptr;
    sqlite3_open((folder / "databases/comic_center.db").c_str(), &db);
    // The journal mode is stored in the database file, but synchronous belongs to each connection,
    // so it has to be set on this one.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* replace = nullptr;
    // The strict > in the final WHERE carries the merge rule: a conflicting row that is not newer
    // is left alone, and the statement still ends without an error. The 25 placeholders follow the
    // column list, which the binding code below must match.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO `comic_views` (`id`,`created_at`,`updated_at`,`title`,`author`,"
        "`pages_count`,`eps_count`,`finished`,`categories`,`thumb_original_name`,"
        "`thumb_file_server`,`thumb_path`,`likes_count`,`description`,`chinese_team`,`tags`,"
        "`allow_download`,`views_count`,`is_favourite`,`is_liked`,`comments_count`,"
        "`last_view_time`,`last_view_ep_order`,`last_view_ep_title`,`last_view_picture_rank`) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(`id`) DO UPDATE SET `created_at`=excluded.`created_at`,"
        "`updated_at`=excluded.`updated_at`,`title`=excluded.`title`,`author`=excluded.`author`,"
        "`pages_count`=excluded.`pages_count`,`eps_count`=excluded.`eps_count`,"
        "`finished`=excluded.`finished`,`categories`=excluded.`categories`,"
        "`thumb_original_name`=excluded.`thumb_original_name`,"
        "`thumb_file_server`=excluded.`thumb_file_server`,`thumb_path`=excluded.`thumb_path`,"
        "`likes_count`=excluded.`likes_count`,`description`=excluded.`description`,"
        "`chinese_team`=excluded.`chinese_team`,`tags`=excluded.`tags`,"
        "`allow_download`=excluded.`allow_download`,`views_count`=excluded.`views_count`,"
        "`is_favourite`=excluded.`is_favourite`,`is_liked`=excluded.`is_liked`,"
        "`comments_count`=excluded.`comments_count`,`last_view_time`=excluded.`last_view_time`,"
        "`last_view_ep_order`=excluded.`last_view_ep_order`,"
        "`last_view_ep_title`=excluded.`last_view_ep_title`,"
        "`last_view_picture_rank`=excluded.`last_view_picture_rank` "
        "WHERE excluded.`last_view_time` > `comic_views`.`last_view_time`",
        -1, &replace, nullptr);
    // One explicit transaction holds all rows; otherwise each insert would commit by itself and
    // the comparison with the single transaction of MergeViews would be lost.
    auto raw = [&] {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& view : remote) {
        const std::string created = view.created_at.DatabaseText();
        const std::string visited = view.last_view_time.DatabaseText();
        // Starts again at 0 for each row. Both helpers increment it before binding, as SQLite
        // numbers parameters from 1, so the order of the calls alone decides which column a value
        // lands in.
        int column = 0;
        auto text = [&](const std::string& value) {
          sqlite3_bind_text(replace, ++column, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT);
        };
        auto integer = [&](int64_t value) { sqlite3_bind_int64(replace, ++column, value); };
        // `created` is bound twice, for created_at and updated_at, because Entry gives both the
        // same time.
        text(view.id), text(created), text(created), text(view.title), text(view.author);
        integer(view.pages_count), integer(view.eps_count), integer(view.finished);
        text(view.categories), text(view.thumb_original_name), text(view.thumb_file_server);
        text(view.thumb_path), integer(view.likes_count), text(view.description);
        text(view.chinese_team), text(view.tags), integer(view.allow_download);
        integer(view.views_count), integer(view.is_favourite), integer(view.is_liked);
        integer(view.comments_count), text(visited), integer(view.last_view_ep_order);
        text(view.last_view_ep_title), integer(view.last_view_picture_rank);
        // SQLITE_DONE comes back whether the row was inserted, updated or passed over, so only
        // real errors are counted.
        failures += sqlite3_step(replace) != SQLITE_DONE;
        // A statement that has been stepped must be reset before new values can be bound for the
        // next row.
        sqlite3_reset(replace);
      }
      failures += sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
    };
    auto merge = [&] { failures += !tovaki::comic_center::MergeViews(library, remote); };

    // The whole local-file run: read and decode the file, merge, load the newest 1000, write.
    const std::string path = (folder / "history.json").string();
    // Encoded once, outside the timed part; a sync run pays only for writing the file out.
    const std::string remote_file = platform::ToJson(remote);
    auto sync = [&] {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the call below reads it.
      std::ofstream(path, std::ios::binary) << remote_file;
      failures += !tovaki::FlatInvoke(app, "mergeHistoriesFromLocal", path);
    };

    // SQLite leaves the statement null when the prepare fails; stopping here avoids timing a
    // candidate that does nothing.
    if (replace == nullptr) bench::Die(sqlite3_errmsg(db));
    bench::Rounds seconds;
    const std::function<void()> candidates[3] = {merge, raw, sync};
    // Each round runs all three candidates in turn, so the ratio compares times taken close
    // together. The reset stays outside Seconds and is not counted.
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double>& times = seconds.figures.emplace_back();
      for (int i = 0; i < 3; ++i) {
        reset();
        times.push_back(Seconds(candidates[i]));
      }
    }
    sqlite3_finalize(replace);
    sqlite3_close(db);

    std::fprintf(stderr, "merge of %d remote entries into %d local ones, best of %d\n", kEntries,
                 kEntries, kRounds);
    const char* names[] = {"comic_center::MergeViews", "raw sqlite3 same-rule upsert, one txn",
                           "mergeHistoriesFromLocal, whole run"};
    for (int i = 0; i < 3; ++i) {
      std::fprintf(stderr, "%-44s %12.6f s\n", names[i], seconds.Lowest(i));
    }
    // Raw time over merge time: 0.010 s against 0.016 s would give 0.625, and a higher value means
    // a faster merge.
    bench::Ratio("history_merge_vs_same_rule_upsert", seconds.Ratio(1, 0), "at least 0.5");
    if (failures != 0) std::fprintf(stderr, "FAILED: %d operations failed\n", failures);
  }
  std::filesystem::remove_all(folder);
  return failures == 0 ? 0 : 1;
}
