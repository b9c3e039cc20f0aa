// Test helpers for the store modules: a scratch folder per test and a plain sqlite3 connection
// that reads and writes a database file as an outside tool would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace tovaki::testing {

// A fresh folder named after the running test (outside a test, as a benchmark builds it, after
// the program), removed with its content on destruction.
class ScratchDatabases {
 public:
  // `suffix` tells apart several scratch folders of one test.
  explicit ScratchDatabases(std::string_view suffix = "") {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "tovaki_" +
                       (test ? std::string(test->test_suite_name()) + "_" + test->name()
                             : std::string(program_invocation_short_name)) +
                       "_" + std::to_string(getpid()) + std::string(suffix);
    // Parameterised tests carry "/" in their names: one folder, not a tree left behind.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDatabases() { std::filesystem::remove_all(path_); }
  ScratchDatabases(const ScratchDatabases&) = delete;
  ScratchDatabases& operator=(const ScratchDatabases&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs statements and queries on one database file through its own short-lived connection.
class SqliteFile {
 public:
  explicit SqliteFile(std::string path) : path_(std::move(path)) {}

  // Runs `statements` (any number, separated by ";"); a failure fails the test.
  void Exec(const std::string& statements) const {
    sqlite3* db = Open();
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << statements << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The first column of every row of `query`, NULL shown as "NULL".
  std::vector<std::string> Column(const std::string& query) const {
    sqlite3* db = Open();
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << query << ": " << sqlite3_errmsg(db);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
  }

  // The first column of the first row of `query`, or "<no row>".
  std::string One(const std::string& query) const {
    auto values = Column(query);
    return values.empty() ? "<no row>" : values.front();
  }

 private:
  sqlite3* Open() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK) << path_;
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  std::string path_;
};

}  // namespace tovaki::testing
