// One page of 1,000 reading-history entries through the interface (decode, query, records, JSON)
// against raw SQLite stepping the same SELECT. Run with standard output sent to /dev/null;
// figures go to standard error.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "bench/history_entry.h"
#include "platform/data/sqlite.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"

namespace {

constexpr int kEntries = 1000;
// Lists 25 columns, and the raw loop in main reads exactly columns 0 to 24, so a column added here
// needs that bound raised too.
constexpr char kColumns[] =
    "`id`,`created_at`,`updated_at`,`title`,`author`,`pages_count`,`eps_count`,`finished`,"
    "`categories`,`thumb_original_name`,`thumb_file_server`,`thumb_path`,`likes_count`,"
    "`description`,`chinese_team`,`tags`,`allow_download`,`views_count`,`is_favourite`,"
    "`is_liked`,`comments_count`,`last_view_time`,`last_view_ep_order`,`last_view_ep_title`,"
    "`last_view_picture_rank`";

void Fill(tovaki::comic_center::Store& library) {
  for (int i = 0; i < kEntries; ++i) {
    (void)tovaki::comic_center::ViewComicUpdateInfo(library, bench::HistoryEntry(i));
  }
}

}  // namespace

int main() {
  auto folder =
      std::filesystem::temp_directory_path() / ("history_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  tovaki::App app(folder.string(), options);
  // Filling makes one store call per entry, so the log is silenced for it and switched back on
  // because the first candidate is measured with logging.
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  Fill(app.comic_center());
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOn);

  sqlite3* db = nullptr;
  sqlite3_open((folder / "databases/comic_center.db").c_str(), &db);
  sqlite3_stmt* select = nullptr;
  // The table must exist by now, or the prepare fails. SQLite keeps its own copy of the SQL, so
  // the temporary string may go once the call returns.
  sqlite3_prepare_v2(db,
                     (std::string("SELECT ") + kColumns +
                      " FROM `comic_views` ORDER BY last_view_time DESC LIMIT ? OFFSET ?")
                         .c_str(),
                     -1, &select, nullptr);

  const std::string params = R"({"offset":0,"limit":1000})";
  size_t json_size = 0;
  // A failed call counts as an empty string, so it would show up as 0 bytes of JSON in the
  // heading.
  auto invoke = [&] {
    json_size = tovaki::FlatInvoke(app, "viewLogPage", params).value_or("").size();
  };
  // Restores the log before returning, since the candidates after it expect to run with it on.
  auto invoke_unlogged = [&] {
    platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
    invoke();
    platform::sql::SetStatementLog(platform::sql::StatementLog::kOn);
  };
  auto records = [&] { (void)tovaki::comic_center::ViewLogPage(app.comic_center(), 0, kEntries); };
  // Asking for text makes SQLite convert the integer columns as well, so every value of the row is
  // really produced. The reset lets the next call step from the first row again.
  auto raw = [&] {
    sqlite3_bind_int64(select, 1, kEntries);
    sqlite3_bind_int64(select, 2, 0);
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int column = 0; column < 25; ++column) (void)sqlite3_column_text(select, column);
    }
    sqlite3_reset(select);
  };

  // The order here fixes the indexes used below: the names array follows it, and the ratio sets
  // candidate 0 against candidate 3.
  const bench::Rounds rounds = bench::RatesByRound({invoke, invoke_unlogged, records, raw}, 30, 7);
  std::vector<double> rates;
  for (size_t i = 0; i < 4; ++i) rates.push_back(rounds.Highest(i));
  std::fprintf(stderr, "viewLogPage of %d entries (%zu bytes of JSON)\n", kEntries, json_size);
  const char* names[] = {"FlatInvoke viewLogPage", "FlatInvoke viewLogPage, statement log off",
                         "comic_center::ViewLogPage (records only)",
                         "raw sqlite3 prepared SELECT, columns as text"};
  for (int i = 0; i < 4; ++i) {
    bench::PrintRate(names[i], rates[i]);
    // Rates are calls per second, so 250 calls/s prints as 4.000 ms.
    std::fprintf(stderr, "%-44s %14.3f ms/call\n", "", 1000.0 / rates[i]);
  }
  bench::Ratio("view_log_page_vs_raw_sqlite", rounds.Ratio(0, 3),
               "none; shows the cost of records and JSON");
  // The statement goes first, because sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
}
