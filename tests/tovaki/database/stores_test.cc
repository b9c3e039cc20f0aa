// What every store does with the file it finds at start-up: an older version's file gains the
// columns and indexes it lacks and keeps its rows; a file that is not a database stops start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/database/tvz_center/tvz_center.h"

namespace tovaki {
namespace {

using namespace std::chrono_literals;

// The file a store keeps inside its data folder, paired with a function that opens the store over
// that folder. The lambdas below capture nothing, so they convert to plain function pointers and
// one table can hold all four stores. The handle each InitDBConnect returns is dropped at once; a
// caller sees only whether opening threw.
struct Store {
  const char* file;
  void (*open)(const std::string& folder);
};

const Store kProperties{"properties.db",
                        [](const std::string& folder) { (void)properties::InitDBConnect(folder); }};
const Store kNetworkCache{"network_cache.db", [](const std::string& folder) {
                            (void)network_cache::InitDBConnect(folder);
                          }};
const Store kComicCenter{"comic_center.db", [](const std::string& folder) {
                           (void)comic_center::InitDBConnect(folder);
                         }};
const Store kTvzCenter{"tvz_center.db",
                       [](const std::string& folder) { (void)tvz_center::InitDBConnect(folder); }};

// Each case plants an older file, lets `use` open the store over it, then looks at the same file
// through SqliteFile. `used` checks what the store read from the old rows; `queries` check the
// columns, indexes and rows left afterwards.
TEST(StoresTest, AnOlderFileGainsColumnsAndIndexesAndKeepsItsRows) {
  const struct {
    Store store;
    std::string older;  // the statements of an older version's file
    // Opens the store over `folder`, reads the old row and writes over it through the store;
    // returns what it saw.
    std::string (*use)(const std::string& folder);
    // What `use` must return. Apart from the values read it carries any error text, so a failed
    // read, or a failed write where the case looks at it, shows up here as a mismatch.
    std::string used;
    // A count joined to a value, such as "1:1024", shows in one comparison that the write replaced
    // the old row: a second row would make it start with "2:".
    std::vector<std::pair<std::string, std::string>> queries;  // query, first value afterwards
  } cases[] = {
      {kProperties,
       "CREATE TABLE `properties` (`id` integer,`k` text,`v` text,PRIMARY KEY (`id`));"
       "INSERT INTO properties (k, v) VALUES ('window_width', '800')",
       [](const std::string& folder) {
         properties::Store store = properties::InitDBConnect(folder);
         // The fallback "600" differs from the stored "800", so an old row that was not found
         // cannot pass for one that was.
         std::string seen = properties::LoadProperty(store, "window_width", "600");
         if (!properties::SaveProperty(store, "window_width", "1024")) seen += ", save failed";
         return seen;
       },
       "800",
       {{"SELECT group_concat(name) FROM pragma_table_info('properties')",
         "id,k,v,created_at,updated_at,deleted_at"},
        {"SELECT count(*) FROM sqlite_master WHERE name IN ('uk_k', 'idx_properties_deleted_at')",
         "2"},
        {"SELECT count(*) || ':' || v FROM properties", "1:1024"}}},
      {kNetworkCache,
       "CREATE TABLE network_caches (id integer, k text, v text, PRIMARY KEY (id));"
       "INSERT INTO network_caches (k, v) VALUES ('GAME$1', '{\"old\":true}')",
       [](const std::string& folder) {
         network_cache::Store store = network_cache::InitDBConnect(folder);
         // A row never saved by this version has no save time, so it is never fresh.
         std::string seen = "[" + network_cache::LoadCache(store, "GAME$1", 1000h) + "]";
         // The result is not examined here. The last query of this case does that: it expects
         // "1:{}", one row holding the new text. The brackets around the loaded value above make
         // an empty answer visible.
         network_cache::SaveCache(store, "GAME$1", "{}");
         return seen;
       },
       "[]",
       {{"SELECT group_concat(name) FROM pragma_table_info('network_caches')",
         "id,k,v,created_at,updated_at,deleted_at"},
        {"SELECT count(*) FROM sqlite_master WHERE name IN "
         "('uk_k', 'idx_network_caches_deleted_at')",
         "2"},
        {"SELECT count(*) || ':' || v FROM network_caches", "1:{}"}}},
      {kComicCenter,
       "CREATE TABLE comic_views (id text, title text, last_view_time datetime,"
       " PRIMARY KEY (id));"
       "INSERT INTO comic_views VALUES ('c1', 'Old title', '2023-05-06 07:08:09+00:00');"
       "CREATE TABLE comic_downloads (id text, title text, download_failed numeric,"
       " PRIMARY KEY (id));"
       "INSERT INTO comic_downloads VALUES ('c1', 'Old title', 1);"
       "CREATE TABLE comic_download_pictures (id text, comic_id text, PRIMARY KEY (id));"
       "INSERT INTO comic_download_pictures VALUES ('p1', 'c1')",
       [](const std::string& folder) {
         comic_center::Store store = comic_center::InitDBConnect(folder);
         // Columns added later read as zero values until written.
         auto view = comic_center::LoadViewLog(store, "c1");
         // The answer has two levels: the outer one fails with an error, the inner one is empty
         // when there is no row. Each gets its own text, which tells the two apart when the
         // comparison fails.
         if (!view) return "error: " + view.error().message;
         if (!*view) return std::string("no row");
         const comic_center::ComicView& row = **view;
         // The planted time 2023-05-06 07:08:09+00:00 is 1683356889 in Unix seconds, so the stored
         // text must be parsed with its offset. The order 0, the empty episode title and the zero
         // creation time come from columns the older table did not have.
         return row.title + "|" + std::to_string(row.last_view_time.UnixSeconds()) + "|" +
                std::to_string(row.last_view_ep_order) + "|" + row.last_view_ep_title + "|" +
                (row.created_at.IsZero() ? "zero" : "set");
       },
       "Old title|1683356889|0||zero",
       {{"SELECT group_concat(name) FROM pragma_table_info('comic_downloads')",
         "id,title,download_failed,created_at,updated_at,author,pages_count,eps_count,finished,"
         "categories,thumb_original_name,thumb_file_server,thumb_path,description,chinese_team,"
         "tags,selected_ep_count,selected_picture_count,download_ep_count,"
         "download_picture_count,download_finished,download_finished_time,deleting,"
         "thumb_file_size,thumb_format,thumb_width,thumb_height,thumb_local_path,pause,"
         "from_degenerator,custom_folder"},
        {"SELECT typeof(custom_folder) || ',' || title || ',' || download_failed "
         "FROM comic_downloads",
         "null,Old title,1"},
        {"SELECT count(*) FROM pragma_table_info('comic_download_pictures')", "16"},
        {"SELECT comic_id || ',' || typeof(local_path) FROM comic_download_pictures", "c1,null"},
        {"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql NOT NULL", "11"},
        {"SELECT count(*) FROM sqlite_master WHERE type = 'table'", "7"}}},
      {kTvzCenter,
       "CREATE TABLE tvz_view_logs (file_name text, file_path text, PRIMARY KEY (file_name));"
       "INSERT INTO tvz_view_logs VALUES ('a.tvz', '/old/a.tvz');"
       "CREATE TABLE tvz_comic_view_logs (file_name text, last_view_comic_id text,"
       " last_view_ep_id text, PRIMARY KEY (file_name, last_view_comic_id));"
       "INSERT INTO tvz_comic_view_logs VALUES ('a.tvz', 'c1', 'e1')",
       [](const std::string& folder) {
         tvz_center::Store store = tvz_center::InitDBConnect(folder);
         // Read before the write below, since ViewEpAndPicture changes this very row. The entries
         // are joined without a separator, so the expected "c1|e1|0|" allows exactly one of them,
         // with rank 0 and no title from the new columns.
         auto logs = tvz_center::ComicViewLogs(store, "a.tvz");
         if (!logs) return "error: " + logs.error().message;
         std::string seen;
         for (const auto& log : *logs) {
           seen += log.last_view_comic_id + "|" + log.last_view_ep_id + "|" +
                   std::to_string(log.last_view_picture_rank) + "|" + log.last_view_comic_title;
         }
         // The file name and comic id match the planted row, whose primary key is that pair. The
         // call therefore has to update in place: the queries expect one row in each table, with
         // "/new/a.tvz" in the first and episode e2 at rank 7 in the second.
         if (auto stored = tvz_center::ViewEpAndPicture(store, "a.tvz", "/new/a.tvz", "c1", "T", 7,
                                                        "e2", "E2");
             !stored) {
           seen += ", store failed: " + stored.error().message;
         }
         return seen;
       },
       "c1|e1|0|",
       {{"SELECT group_concat(name) FROM pragma_table_info('tvz_view_logs')",
         "file_name,file_path,last_view_comic_id,last_view_comic_title,last_view_time"},
        {"SELECT group_concat(name) FROM pragma_table_info('tvz_comic_view_logs')",
         "file_name,last_view_comic_id,last_view_ep_id,file_path,last_view_comic_title,"
         "last_view_ep_name,last_view_picture_rank,last_view_time"},
        {"SELECT count(*) || ':' || file_path || ':' || last_view_comic_id FROM tvz_view_logs",
         "1:/new/a.tvz:c1"},
        {"SELECT count(*) || ':' || last_view_ep_id || ':' || last_view_picture_rank "
         "FROM tvz_comic_view_logs",
         "1:e2:7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store.file);
    // Every case gets its own folder. `file` is declared after it and so is destroyed first, while
    // the folder object still exists.
    testing::ScratchDatabases folder;
    testing::SqliteFile file(folder.path() + "/" + c.store.file);
    // The old tables must be in place before `use` runs, because the columns and indexes are added
    // while the store opens.
    file.Exec(c.older);
    EXPECT_EQ(c.use(folder.path()), c.used);
    // The queries read the file directly and so see what the stores hide: in old rows an added
    // column is NULL (typeof gives "null"), though the store reads it as a zero value. `sql NOT
    // NULL` leaves out the indexes SQLite creates by itself for primary keys, which have no SQL
    // text.
    for (const auto& [query, value] : c.queries) EXPECT_EQ(file.One(query), value) << query;
  }
}

TEST(StoresTest, AFileThatIsNotADatabaseStopsStartUp) {
  for (const Store& store : {kProperties, kNetworkCache, kComicCenter, kTvzCenter}) {
    SCOPED_TRACE(store.file);
    testing::ScratchDatabases folder;
    // The bytes lack the header that opens every SQLite database, so SQLite rejects the file. The
    // stream is a temporary and closes at the end of this statement, which puts the bytes on disk
    // before the store opens.
    std::ofstream(folder.path() + "/" + store.file) << std::string(4096, 'x');
    try {
      store.open(folder.path());
      // Reached only when opening returned normally. An exception of another type is not caught
      // here and fails the test through gtest.
      ADD_FAILURE() << "no fatal error";
    } catch (const platform::FatalError& error) {
      // The error has two layers: what() holds the general message, while cause() keeps the
      // database's own kind and text.
      EXPECT_STREQ(error.what(), "failed to connect database");
      EXPECT_EQ(error.cause(),
                (platform::Error{platform::ErrorKind::kDatabase, "file is not a database"}));
    }
  }
}

}  // namespace
}  // namespace tovaki
