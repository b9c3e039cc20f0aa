/*
 * Runs the record functions against real SQLite files in a folder made for each test.
 * Database::Open makes the file, and the work is done in callbacks handed to Locked or
 * Transaction, which pass in the Connection. MigrateTable has to create the items table before a
 * record can be written or read. Results are checked through the record functions or through
 * Column, which looks at the same file over a second connection and so sees only what was
 * committed.
 */
#include "platform/data/sql_record.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace platform::sql {
namespace {

struct Item {
  std::string id;
  Time created_at;
  Time updated_at;
  std::string title;
  int32_t count = 0;
  bool done = false;
  std::optional<Time> deleted_at;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", "id", &Item::id, FieldRole::kPrimaryKey},
                      Field{"createdAt", "created_at", &Item::created_at},
                      Field{"updatedAt", "updated_at", &Item::updated_at},
                      Field{"title", "title", &Item::title},
                      Field{"count", "count", &Item::count},
                      Field{"done", "done", &Item::done},
                      Field{"", "deleted_at", &Item::deleted_at}};
  }
  // The column list is split at commas: title,count becomes (`title`,`count`). The unique index on
  // done allows one row with false and one with true, so a test that stores two items must give
  // them different values.
  static constexpr TableSpec kTable{.name = "items",
                                    .indexes = {{{"idx_items_title", "title,count"},
                                                 {"uk_items_done", "done", IndexKind::kUnique}}}};
};

class SqlRecordTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs and tests apart. The folder is removed first
  // because a process id can recur after a run that left files behind. path_ names a file that
  // does not exist yet.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("sql_record_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "test.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Reads the file with a separate plain connection, as an outside tool would.
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Only the first column is read, so queries for several values join them with ||. SQL NULL
      // arrives as a null pointer and is returned as the word NULL.
      auto* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    // The statement is finalized before the connection is closed, because sqlite3_close refuses
    // with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
  }

  std::filesystem::path folder_;
  std::string path_;
};

TEST_F(SqlRecordTest, CreatesTheTableFromTheDeclaration) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database) << database.error().message;
  ASSERT_TRUE((*database)->Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  EXPECT_EQ(Column("SELECT sql FROM sqlite_master WHERE name='items'"),
            std::vector<std::string>{
                "CREATE TABLE `items` (`id` text,`created_at` datetime,`updated_at` datetime,"
                "`title` text,`count` integer,`done` numeric,`deleted_at` datetime,"
                "PRIMARY KEY (`id`))"});
  // SQLite makes an index of its own for the text primary key and stores no SQL for it; the IS NOT
  // NULL condition leaves that one out.
  EXPECT_EQ(
      Column("SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{"CREATE INDEX `idx_items_title` ON `items`(`title`,`count`)",
                                "CREATE UNIQUE INDEX `uk_items_done` ON `items`(`done`)"}));
}

TEST_F(SqlRecordTest, MigratesAnOlderTableKeepingItsRows) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE `items` (`id` text,`title` text,PRIMARY KEY (`id`));"
                           "INSERT INTO items VALUES ('a','kept');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto migrated = (*database)->Locked([](Connection& c) { return MigrateTable<Item>(c); });
  ASSERT_TRUE(migrated) << migrated.error().message;
  // Missing columns are added behind the existing ones in declared order, so title stays second
  // here although Item declares it fourth.
  EXPECT_EQ(Column("SELECT name FROM pragma_table_info('items')"),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at", "count", "done",
                                      "deleted_at"}));
  // The old row has NULL in the added columns. Joining NULL with || makes the whole result NULL,
  // hence the ifnull.
  EXPECT_EQ(Column("SELECT title || '|' || ifnull(count, 'NULL') FROM items"),
            std::vector<std::string>{"kept|NULL"});
  EXPECT_EQ(Column("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{"2"});

  auto items =
      (*database)->Locked([](Connection& c) { return Select<Item>(c, "WHERE `id` = ?", "a"); });
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].title, "kept");
  // NULL reads back as the zero Time in a plain Time member and as no value in the optional one.
  EXPECT_TRUE((*items)[0].created_at.IsZero());
  EXPECT_FALSE((*items)[0].deleted_at.has_value());
}

TEST_F(SqlRecordTest, UpsertStampsTimesAndUpdatesOnlyTheListedColumns) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto& db = **database;
  ASSERT_TRUE(db.Locked([](Connection& c) { return MigrateTable<Item>(c); }));

  Item item;
  item.id = "a";
  item.title = "first";
  item.count = 1;
  item.created_at = Time::FromUnix(1709964302, 50'000'000, 3600);  // a supplied time is kept
  ASSERT_TRUE(db.Locked([&](Connection& c) {
    // The third argument is the conflict target and the list names the columns to overwrite when
    // that key exists. On the first call there is no such row, so all columns are inserted, count
    // included.
    return Upsert(c, item, "`id`", {"title", "updated_at"});
  }));
  EXPECT_EQ(Column("SELECT created_at FROM items"),
            std::vector<std::string>{"2024-03-09 07:05:02.05+01:00"});
  auto stamped = Column("SELECT updated_at FROM items")[0];
  auto parsed = Time::ParseDatabase(stamped);
  ASSERT_TRUE(parsed) << stamped;
  // updated_at was left at the zero Time, so the upsert filled in the current time; the margin of
  // five seconds allows for a slow run.
  EXPECT_LT(std::abs(parsed->UnixSeconds() - Time::Now().UnixSeconds()), 5);

  item.title = "second";
  item.count = 99;  // not in the update list
  ASSERT_TRUE(db.Locked([&](Connection& c) {
    return Upsert(c, item, "`id`", {"title", "updated_at"});
  }));
  EXPECT_EQ(Column("SELECT title || ',' || count FROM items"),
            std::vector<std::string>{"second,1"});

  auto read = db.Locked([](Connection& c) { return SelectFirst<Item>(c, "WHERE `id` = ?", "a"); });
  // The first half asks whether the query succeeded, the second whether it found a row. Both must
  // hold before (*read)-> is used below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->created_at, item.created_at);
  EXPECT_EQ((*read)->count, 1);
}

TEST_F(SqlRecordTest, UpdateColumnsStampsUpdatedAtUnlessAssigned) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto& db = **database;
  ASSERT_TRUE(db.Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  Item item;
  item.id = "a";
  // The epoch is not the zero Time, which lies in year 1, so Insert keeps it instead of stamping.
  // That gives a known old value to compare with after the update.
  item.updated_at = Time::FromUnix(0);
  ASSERT_TRUE(db.Locked([&](Connection& c) { return Insert(c, item); }));
  EXPECT_EQ(Column("SELECT updated_at FROM items"),
            std::vector<std::string>{"1970-01-01 00:00:00+00:00"});

  auto changed = db.Locked([](Connection& c) {
    // Only done is assigned, so the new updated_at checked below comes from UpdateColumns itself.
    // The result is the number of rows changed.
    return UpdateColumns<Item>(c, {{"done", int64_t{1}}}, "WHERE 1 = 1");
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_NE(Column("SELECT updated_at FROM items")[0], "1970-01-01 00:00:00+00:00");

  ASSERT_TRUE(db.Locked([](Connection& c) {
    return UpdateColumns<Item>(c, {{"updated_at", std::string("2000-01-01 00:00:00+00:00")}},
                               "WHERE `id` = ?", "a");
  }));
  EXPECT_EQ(Column("SELECT updated_at FROM items"),
            std::vector<std::string>{"2000-01-01 00:00:00+00:00"});
}

TEST_F(SqlRecordTest, TransactionRollsBackOnError) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto& db = **database;
  ASSERT_TRUE(db.Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  auto result = db.Transaction([](Connection& c) -> Result<void> {
    Item item;
    item.id = "a";
    // TRY returns early if the insert fails, so the error stop is reached only once the row has
    // been written inside the transaction. The count of 0 below then shows the rollback and not a
    // failed insert.
    TRY(Insert(c, item));
    return Fail(platform::ErrorKind::kInvalidInput, "stop");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "stop");
  EXPECT_EQ(Column("SELECT count(*) FROM items"), std::vector<std::string>{"0"});

  ASSERT_TRUE(db.Transaction([](Connection& c) -> Result<void> {
    // This item leaves done false like the one rolled back, and done has a unique index, so a row
    // left over from the first transaction would make this insert fail.
    Item item;
    item.id = "b";
    return Insert(c, item);
  }));
  EXPECT_EQ(Column("SELECT id FROM items"), std::vector<std::string>{"b"});
}

// A key already taken is told from every other failure by the kind alone.
TEST_F(SqlRecordTest, OnlyAKeyAlreadyTakenFailsWithKindExists) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto& db = **database;
  ASSERT_TRUE(db.Locked([](Connection& c) -> Result<void> {
    TRY(c.Exec("CREATE TABLE t (n INTEGER PRIMARY KEY, code TEXT UNIQUE, name TEXT NOT NULL)"));
    TRY(c.Exec("INSERT INTO t VALUES (1, 'x', 'a')"));
    return {};
  }));
  struct Case {
    std::string_view sql;
    Error error;
  };
  // Each insert breaks one constraint of the table above. A taken primary key and a taken unique
  // value both give kExists, while a missing NOT NULL value and an unknown table give kDatabase.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'y', 'a')", {ErrorKind::kExists, "UNIQUE constraint failed: t.n"}},
      {"INSERT INTO t VALUES (2, 'x', 'a')",
       {ErrorKind::kExists, "UNIQUE constraint failed: t.code"}},
      {"INSERT INTO t VALUES (3, 'z', NULL)",
       {ErrorKind::kDatabase, "NOT NULL constraint failed: t.name"}},
      {"SELECT * FROM missing", {ErrorKind::kDatabase, "no such table: missing"}},
  };
  for (const auto& c : cases) {
    auto result = db.Locked([&](Connection& connection) { return connection.Exec(c.sql); });
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error(), c.error) << c.sql << ": " << result.error().message;
  }

  // A record whose primary key is taken, inside a transaction, as the stores write them.
  ASSERT_TRUE(db.Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  Item item;
  item.id = "a";
  ASSERT_TRUE(db.Locked([&](Connection& c) { return Insert(c, item); }));
  // Without this change the second insert would also collide on the unique index over done. Now
  // only the primary key is taken, so the message must name items.id.
  item.done = true;
  auto again = db.Transaction([&](Connection& c) { return Insert(c, item); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Error{ErrorKind::kExists, "UNIQUE constraint failed: items.id"}));
}

TEST_F(SqlRecordTest, RefusesAFileThatIsNotADatabase) {
  // sqlite3_open does not read the file's header by itself, so getting this error from Open means
  // the contents were already accessed before it returned.
  std::ofstream(path_) << "this is not a database file, just some text that is long enough to read";
  auto database = Database::Open(path_);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error(), (Error{ErrorKind::kDatabase, "file is not a database"}));
}

// A file of another program is read as it is: never created, never written, no journal beside it.
TEST_F(SqlRecordTest, ReadOnlyOpenReadsAndChangesNothing) {
  auto missing = Database::OpenReadOnly(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{ErrorKind::kDatabase, "unable to open database file"}));
  EXPECT_FALSE(std::filesystem::exists(path_));

  {
    auto writable = Database::Open(path_);
    ASSERT_TRUE(writable) << writable.error().message;
    ASSERT_TRUE((*writable)->Locked([](Connection& c) { return MigrateTable<Item>(c); }));
    Item item;
    item.id = "a";
    item.title = "kept";
    ASSERT_TRUE((*writable)->Locked([&](Connection& c) { return Insert(c, item); }));
  }
  // Time and size are noted after the block above has closed the writable database, so nothing
  // done on closing can change the values compared below.
  const auto before = std::filesystem::last_write_time(path_);
  const auto size = std::filesystem::file_size(path_);

  auto database = Database::OpenReadOnly(path_);
  ASSERT_TRUE(database) << database.error().message;
  auto items = (*database)->Locked([](Connection& c) { return Select<Item>(c, ""); });
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().title, "kept");
  auto write = (*database)->Locked([](Connection& c) { return Exec(c, "DELETE FROM items"); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");
  // This destroys the Database inside the result and so closes its connection before the file is
  // compared; a change made on closing would be noticed too.
  database->reset();

  EXPECT_EQ(Column("SELECT title FROM items"), std::vector<std::string>{"kept"});
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);
}

// The file and the log files SQLite makes beside it hold the settings' secrets: only the user may
// read them, whatever umask the program was started with.
TEST_F(SqlRecordTest, CreatesTheFileAndItsLogFilesForTheUserAlone) {
  // A mask of 0 takes no permission bits away, so the modes checked below cannot be owed to the
  // caller's umask. The mask belongs to the whole process and is restored before the first
  // assertion, which could leave the test early.
  mode_t previous = umask(0);
  auto database = Database::Open(path_, Journal::kWriteAhead);
  umask(previous);
  ASSERT_TRUE(database) << database.error().message;
  ASSERT_TRUE((*database)->Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  // The empty suffix is the database file itself. SQLite removes -wal and -shm when the last
  // connection closes cleanly, so database must still be open while they are checked.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    auto status = std::filesystem::status(path_ + suffix);
    ASSERT_TRUE(std::filesystem::exists(status));
    EXPECT_EQ(status.permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(SqlRecordTest, StatementLogShowsPlaceholdersNeverValues) {
  auto database = Database::Open(path_);
  ASSERT_TRUE(database);
  auto& db = **database;
  ASSERT_TRUE(db.Locked([](Connection& c) { return MigrateTable<Item>(c); }));
  // Capturing starts after the migration, so its statements stay out of the text and the insert's
  // entry is what gets checked.
  testing::internal::CaptureStdout();
  Item item;
  item.id = "secret-token-value";
  ASSERT_TRUE(db.Locked([&](Connection& c) { return Insert(c, item); }));
  fflush(stdout);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos) << log;
  // Every column is bound as a parameter, even the empty deleted_at, which gives seven question
  // marks for seven columns. The row count stands before the statement.
  EXPECT_NE(
      log.find(
          "] [rows:1] INSERT INTO `items` (`id`,`created_at`,`updated_at`,`title`,`count`,`done`,"
          "`deleted_at`) VALUES (?,?,?,?,?,?,?)\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log[0], '[') << log;
}

}  // namespace
}  // namespace platform::sql
