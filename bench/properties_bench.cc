// Settings reads and writes against raw SQLite running the same prepared statements, and the cost
// of the statement log. Run with standard output sent to /dev/null; figures go to standard error.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "platform/data/sqlite.h"
#include "tovaki/database/properties/properties.h"

namespace {

// One connection with both statements already prepared, so the timed raw calls only bind, step and
// reset; the SQL is not parsed again on each call.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;
};

Raw OpenRaw(const std::string& path) {
  Raw raw;
  sqlite3_open(path.c_str(), &raw.db);
  sqlite3_prepare_v2(
      raw.db,
      "SELECT `v` FROM `properties` WHERE `k` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
      -1, &raw.select, nullptr);
  sqlite3_prepare_v2(
      raw.db,
      "INSERT INTO `properties` (`id`,`created_at`,`updated_at`,`deleted_at`,`k`,`v`) VALUES "
      "(?,?,?,?,?,?) ON CONFLICT (`k`) DO UPDATE SET `created_at`=excluded.`created_at`,"
      "`updated_at`=excluded.`updated_at`,`v`=excluded.`v`",
      -1, &raw.upsert, nullptr);
  return raw;
}

}  // namespace

int main() {
  auto folder =
      std::filesystem::temp_directory_path() / ("properties_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  tovaki::properties::Store settings = tovaki::properties::InitDBConnect(folder.string());
  (void)tovaki::properties::SaveProperty(settings, "window_width", "800");
  Raw raw = OpenRaw((folder / "properties.db").string());

  auto load = [&] { (void)tovaki::properties::LoadProperty(settings, "window_width", "600"); };
  auto raw_load = [&] {
    sqlite3_bind_text(raw.select, 1, "window_width", -1, SQLITE_STATIC);
    while (sqlite3_step(raw.select) == SQLITE_ROW) (void)sqlite3_column_text(raw.select, 0);
    sqlite3_reset(raw.select);
  };
  auto save = [&] { (void)tovaki::properties::SaveProperty(settings, "window_width", "800"); };
  auto raw_save = [&] {
    auto now = platform::Time::Now().DatabaseText();
    sqlite3_bind_null(raw.upsert, 1);
    sqlite3_bind_text(raw.upsert, 2, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(raw.upsert, 3, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(raw.upsert, 4);
    sqlite3_bind_text(raw.upsert, 5, "window_width", -1, SQLITE_STATIC);
    sqlite3_bind_text(raw.upsert, 6, "800", -1, SQLITE_STATIC);
    sqlite3_step(raw.upsert);
    sqlite3_reset(raw.upsert);
  };
  auto load_unlogged = [&] {
    platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
    load();
    platform::sql::SetStatementLog(platform::sql::StatementLog::kOn);
  };

  const bench::Rounds read_rounds = bench::RatesByRound({load, raw_load, load_unlogged}, 20000, 7);
  const bench::Rounds write_rounds = bench::RatesByRound({save, raw_save}, 300, 5);
  const double reads[] = {read_rounds.Highest(0), read_rounds.Highest(1), read_rounds.Highest(2)};
  const double writes[] = {write_rounds.Highest(0), write_rounds.Highest(1)};

  std::fprintf(stderr, "settings store (standard output to /dev/null for the log)\n");
  bench::PrintRate("LoadProperty", reads[0]);
  bench::PrintRate("raw sqlite3 prepared SELECT", reads[1]);
  bench::PrintRate("LoadProperty, statement log off", reads[2]);
  bench::PrintRate("SaveProperty", writes[0]);
  bench::PrintRate("raw sqlite3 prepared upsert", writes[1]);
  bench::Ratio("load_property_vs_raw_sqlite", read_rounds.Ratio(0, 1), "at least 0.7");
  bench::Ratio("save_property_vs_raw_sqlite", write_rounds.Ratio(0, 1), "at least 0.9");
  // The statement log's cost is one minus this.
  bench::Ratio("load_property_logged_vs_unlogged", read_rounds.Ratio(0, 2), "at least 0.9");
  std::filesystem::remove_all(folder);
}
