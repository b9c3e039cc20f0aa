// Cached browsing reads through the interface against raw SQLite doing the same statements:
// `comicInfo` on a cache hit (the SELECT of the cached details plus the history upsert) and
// `comics` on a cache hit (the SELECT alone). The cache is filled once from the tests' fake
// service. The baseline's history database runs in the library's journal mode (WAL, NORMAL
// syncs). Run with standard output sent to /dev/null (the statement log); figures go to
// standard error.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "platform/base/time.h"
#include "qiro/client.h"
#include "tests/support/fake_qiro.h"
#include "tovaki/app.h"
#include "tovaki/client.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace {

constexpr char kComicId[] = "5821859b5f6b9a4f93dbf6e1";
constexpr char kComicsParams[] = R"({"category":"全彩","sort":"dd","page":1})";
constexpr char kComicsKey[] = "COMICS$全彩$$$$$dd$1";

// The upsert of the history, column for column as the library writes it.
constexpr char kUpsert[] =
    "INSERT INTO `comic_views` (`id`,`created_at`,`updated_at`,`title`,`author`,`pages_count`,"
    "`eps_count`,`finished`,`categories`,`thumb_original_name`,`thumb_file_server`,`thumb_path`,"
    "`likes_count`,`description`,`chinese_team`,`tags`,`allow_download`,`views_count`,"
    "`is_favourite`,`is_liked`,`comments_count`,`last_view_time`,`last_view_ep_order`,"
    "`last_view_ep_title`,`last_view_picture_rank`) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (`id`) DO UPDATE SET "
    "`created_at`=excluded.`created_at`,`updated_at`=excluded.`updated_at`,"
    "`title`=excluded.`title`,`author`=excluded.`author`,`pages_count`=excluded.`pages_count`,"
    "`eps_count`=excluded.`eps_count`,`finished`=excluded.`finished`,"
    "`categories`=excluded.`categories`,`thumb_original_name`=excluded.`thumb_original_name`,"
    "`thumb_file_server`=excluded.`thumb_file_server`,`thumb_path`=excluded.`thumb_path`,"
    "`likes_count`=excluded.`likes_count`,`description`=excluded.`description`,"
    "`chinese_team`=excluded.`chinese_team`,`tags`=excluded.`tags`,"
    "`allow_download`=excluded.`allow_download`,`views_count`=excluded.`views_count`,"
    "`is_favourite`=excluded.`is_favourite`,`is_liked`=excluded.`is_liked`,"
    "`comments_count`=excluded.`comments_count`,`last_view_time`=excluded.`last_view_time`";

constexpr char kSelect[] =
    "SELECT `v` FROM `network_caches` WHERE k = ? AND updated_at > ? ORDER BY `id` LIMIT 1";

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "browsing_bench: %s\n", text.c_str());
  std::exit(1);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  return statement;
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The cut-off of a fresh row, as the cache computes it for each read.
std::string CutOff(int64_t expiry_seconds) {
  const platform::Time now = platform::Time::Now();
  return platform::Time::FromUnix(now.UnixSeconds() - expiry_seconds, now.Nanos(),
                                  now.OffsetSeconds())
      .DatabaseText();
}

// Steps the cache SELECT for `key` and returns the size of the value found.
size_t SelectCached(sqlite3_stmt* select, const std::string& key, int64_t expiry_seconds) {
  BindText(select, 1, key);
  BindText(select, 2, CutOff(expiry_seconds));
  size_t size = 0;
  if (sqlite3_step(select) == SQLITE_ROW) {
    size = static_cast<size_t>(sqlite3_column_bytes(select, 0));
    (void)sqlite3_column_text(select, 0);
  }
  sqlite3_reset(select);
  return size;
}

}  // namespace

int main() {
  auto folder =
      std::filesystem::temp_directory_path() / ("browsing_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  tovaki::App app(folder.string(), options);

  tovaki::testing::FakeQiro fake;
  (void)tovaki::properties::SaveProperty(app.properties(), "switchAddress2", fake.address());
  (void)tovaki::properties::SaveProperty(app.properties(), "switchAddress", "2");
  app.transport().InitClient(app.properties());
  app.qiro().SetToken(fake.IssueToken());

  // One fetch each fills the cache; every later call is a hit.
  auto details = tovaki::FlatInvoke(app, "comicInfo", kComicId);
  auto comics = tovaki::FlatInvoke(app, "comics", kComicsParams);
  if (!details || !comics) Die("the fake service did not answer");
  const size_t requests = fake.requests().size();

  sqlite3* cache_db = nullptr;
  sqlite3* library_db = nullptr;
  sqlite3_open((folder / "databases/network_cache.db").c_str(), &cache_db);
  sqlite3_open((folder / "databases/comic_center.db").c_str(), &library_db);
  // The library writes its history in WAL mode with NORMAL syncs; the baseline commits the same
  // way, or it would measure two fsyncs of a rollback journal against one append to the log.
  if (sqlite3_exec(library_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(library_db));
  }
  sqlite3_stmt* select = Prepare(cache_db, kSelect);
  sqlite3_stmt* upsert = Prepare(library_db, kUpsert);

  const std::string info_key = std::string("COMIC_INFO$") + kComicId;
  const std::string categories = R"(["Romance","Comedy"])";
  const std::string tags = R"(["tag-a","tag-b"])";
  size_t sink = 0;

  auto info_invoke = [&] {
    sink += tovaki::FlatInvoke(app, "comicInfo", kComicId).value_or("").size();
  };
  auto info_raw = [&] {
    sink += SelectCached(select, info_key, 7 * 24 * 3600);
    const std::string now = platform::Time::Now().DatabaseText();
    BindText(upsert, 1, kComicId);
    BindText(upsert, 2, "2023-01-02 03:04:05+00:00");
    BindText(upsert, 3, "2024-03-09 07:05:02.05+00:00");
    BindText(upsert, 4, "Comic title");
    BindText(upsert, 5, "Author A");
    sqlite3_bind_int(upsert, 6, 42);
    sqlite3_bind_int(upsert, 7, 3);
    sqlite3_bind_int(upsert, 8, 1);
    BindText(upsert, 9, categories);
    BindText(upsert, 10, "cover.jpg");
    BindText(upsert, 11, "https://img1.qiro.invalid");
    BindText(upsert, 12, "covers/cover.jpg");
    sqlite3_bind_int(upsert, 13, 7);
    BindText(upsert, 14, "A comic for tests.");
    BindText(upsert, 15, "Team T");
    BindText(upsert, 16, tags);
    sqlite3_bind_int(upsert, 17, 1);
    sqlite3_bind_int(upsert, 18, 1000);
    sqlite3_bind_int(upsert, 19, 0);
    sqlite3_bind_int(upsert, 20, 0);
    sqlite3_bind_int(upsert, 21, 2);
    BindText(upsert, 22, now);
    sqlite3_bind_int(upsert, 23, 0);
    BindText(upsert, 24, "");
    sqlite3_bind_int(upsert, 25, 0);
    if (sqlite3_step(upsert) != SQLITE_DONE) Die(sqlite3_errmsg(library_db));
    sqlite3_reset(upsert);
  };
  auto comics_invoke = [&] {
    sink += tovaki::FlatInvoke(app, "comics", kComicsParams).value_or("").size();
  };
  auto comics_raw = [&] { sink += SelectCached(select, kComicsKey, 2 * 3600); };

  const bench::Rounds info_rounds = bench::RatesByRound({info_invoke, info_raw}, 300, 7);
  const bench::Rounds comics_rounds = bench::RatesByRound({comics_invoke, comics_raw}, 3000, 7);
  const double info_rates[] = {info_rounds.Highest(0), info_rounds.Highest(1)};
  const double comics_rates[] = {comics_rounds.Highest(0), comics_rounds.Highest(1)};
  if (fake.requests().size() != requests) Die("a cached call reached the service");

  std::fprintf(stderr, "comicInfo cache hit (%zu bytes of JSON) and history upsert\n",
               details->size());
  bench::PrintRate("FlatInvoke comicInfo", info_rates[0]);
  bench::PrintRate("raw sqlite3 SELECT + upsert", info_rates[1]);
  // Standard output carries the statement log: the ratio lines go with the figures.
  bench::Ratio("comic_info_hit_vs_raw_sqlite_wal", info_rounds.Ratio(0, 1), "at least 0.8");
  std::fprintf(stderr, "comics cache hit (%zu bytes of JSON)\n", comics->size());
  bench::PrintRate("FlatInvoke comics", comics_rates[0]);
  bench::PrintRate("raw sqlite3 SELECT", comics_rates[1]);
  bench::Ratio("comics_hit_vs_raw_sqlite", comics_rounds.Ratio(0, 1), "at least 0.8");
  std::fprintf(stderr, "(%zu bytes read)\n", sink);

  sqlite3_finalize(select);
  sqlite3_finalize(upsert);
  sqlite3_close(cache_db);
  sqlite3_close(library_db);
  std::filesystem::remove_all(folder);
}
