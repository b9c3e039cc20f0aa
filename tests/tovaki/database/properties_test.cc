/*
 * Exercises the key-value property store: text reads and writes, conditional replacement, typed
 * reads and the behaviour when the table is gone. Each test opens its own Store in a temporary
 * folder, then checks results through the store's functions or through Sql and One, which open the
 * same database file with SQLite directly. Reads differ in how they treat bad input, and the tests
 * pin this down: an absent key gives the default, an unparsable value usually gives an error, and
 * a database failure during LoadProperty throws.
 */
#include "tovaki/database/properties/properties.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/time.h"
#include "tests/support/wait.h"

namespace tovaki::properties {
namespace {

// store_ starts empty, and SetUp prepares only the folder, so a test must emplace the store before
// calling store().
class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep apart the folders of tests that run at the same time
    // in different processes.
    folder_ = std::filesystem::temp_directory_path() /
              ("properties_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left under the same name; remove_all does not fail when
    // the path is missing.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string DatabasePath() const { return (folder_ / "properties.db").string(); }

  void Sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statements;
    sqlite3_close(db);
  }

  // Gives the first column of the first row as text. "<no row>" and "NULL" keep an empty result
  // and a null value apart from an empty string. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string One(const std::string& query) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(DatabasePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << query;
    std::string value = "<no row>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(statement, 0);
      // Copies the text at once, because SQLite's pointer is no longer valid after the statement
      // is finalized.
      value = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  Store& store() { return *store_; }

  std::filesystem::path folder_;
  std::optional<Store> store_;
};

TEST_F(PropertiesTest, DefaultOnlyForAnAbsentKey) {
  store_.emplace(InitDBConnect(folder_.string()));
  EXPECT_EQ(LoadProperty(store(), "name", "fallback"), "fallback");
  // A saved empty string counts as present, so the read after it must not fall back to the
  // default.
  ASSERT_TRUE(SaveProperty(store(), "name", ""));
  EXPECT_EQ(LoadProperty(store(), "name", "fallback"), "");
}

TEST_F(PropertiesTest, SavingTwiceKeepsOneRowWithBothTimesStampedAnew) {
  store_.emplace(InitDBConnect(folder_.string()));
  ASSERT_TRUE(SaveProperty(store(), "k1", "first"));
  std::string first_created = One("SELECT created_at FROM properties");
  // Without this wait both saves could fall on the same clock reading, and the check that
  // created_at changed would fail.
  testing::WaitForClockPast(platform::Time::ParseDatabase(first_created).value());
  ASSERT_TRUE(SaveProperty(store(), "k1", "second"));
  EXPECT_EQ(One("SELECT count(*) FROM properties"), "1");
  EXPECT_EQ(One("SELECT v FROM properties WHERE k = 'k1'"), "second");
  // SQL answers 1 for true: the second save writes both times afresh instead of keeping the first
  // creation time.
  EXPECT_EQ(One("SELECT created_at = updated_at FROM properties"), "1");
  EXPECT_NE(One("SELECT created_at FROM properties"), first_created);
  EXPECT_EQ(One("SELECT deleted_at IS NULL FROM properties"), "1");
  EXPECT_EQ(LoadProperty(store(), "k1", ""), "second");
}

// A value saved meanwhile is never replaced by one made from the older; no row is ever made.
TEST_F(PropertiesTest, ReplaceIfChangesOnlyTheExpectedValue) {
  store_.emplace(InitDBConnect(folder_.string()));
  ASSERT_TRUE(SaveProperty(store(), "k", "old"));
  // In this test value_or supplies the opposite of the expected answer, so a call that returns an
  // error cannot pass as a match.
  EXPECT_EQ(ReplacePropertyIf(store(), "k", "old", "sealed old").value_or(false), true);
  // The row now holds "sealed old", so the outdated "old" matches nothing. That is reported as
  // false, not as an error.
  EXPECT_EQ(ReplacePropertyIf(store(), "k", "old", "sealed old again").value_or(true), false);
  // An absent key is not the same as an empty value: expecting "" finds no row and creates none.
  EXPECT_EQ(ReplacePropertyIf(store(), "absent", "", "made").value_or(true), false);
  EXPECT_EQ(LoadProperty(store(), "k", ""), "sealed old");
  EXPECT_EQ(One("SELECT count(*) FROM properties"), "1");
}

TEST_F(PropertiesTest, TypedReads) {
  store_.emplace(InitDBConnect(folder_.string()));
  struct IntCase {
    std::string stored;
    int64_t value;
    std::string error;
  };
  // The prefix selects the base: 0x10 is 16, a leading zero makes 010 octal 8, and 0b1_01 is
  // binary 101, or 5, with the underscore ignored.
  const IntCase ints[] = {
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"0b1_01", 5, ""},
      {"-42", -42, ""},
      {"many", 0, "parsing \"many\": invalid syntax"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(SaveProperty(store(), "int", c.stored));
    // The default of 7 differs from each expected value, so the "many" case shows that bad text
    // yields an error and not the default.
    auto value = LoadIntProperty(store(), "int", 7);
    EXPECT_EQ(value ? "" : value.error().message, c.error);
    EXPECT_EQ(value.value_or(0), c.value);
  }
  EXPECT_EQ(LoadIntProperty(store(), "absent", 7).value_or(0), 7);

  ASSERT_TRUE(SaveProperty(store(), "flag", "yes"));
  auto flag = LoadBoolProperty(store(), "flag", true);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "parsing \"yes\": invalid syntax");
  EXPECT_FALSE(flag.value_or(false));
  EXPECT_EQ(LoadBoolProperty(store(), "absent", true).value_or(false), true);
  ASSERT_TRUE(SaveProperty(store(), "flag", "T"));
  EXPECT_EQ(LoadBoolProperty(store(), "flag", false).value_or(false), true);

  // With nothing saved the time reads as 0; the -1 would appear only if the read failed.
  EXPECT_EQ(LoadTokenTime(store()).value_or(-1), 0);
  // This value does not fit in 32 bits, so the round trip also shows that the full width is kept.
  ASSERT_TRUE(SaveTokenTime(store(), 1709964302123));
  EXPECT_EQ(LoadTokenTime(store()).value_or(-1), 1709964302123);
  ASSERT_TRUE(SaveProperty(store(), "token_time", "0x10"));  // plain decimal only
  EXPECT_FALSE(LoadTokenTime(store()));

  EXPECT_EQ(loadDownloadThreadCount(store()), 1);
  // Unlike LoadIntProperty, this reader answers unparsable text with 1, the same as for an absent
  // key.
  ASSERT_TRUE(SaveProperty(store(), "downloadThreadCount", "many"));
  EXPECT_EQ(loadDownloadThreadCount(store()), 1);
  ASSERT_TRUE(saveDownloadThreadCount(store(), 4));
  EXPECT_EQ(One("SELECT v FROM properties WHERE k = 'downloadThreadCount'"), "4");
  EXPECT_EQ(loadDownloadThreadCount(store()), 4);
}

TEST_F(PropertiesTest, AFailingReadIsFatal) {
  store_.emplace(InitDBConnect(folder_.string()));
  ASSERT_TRUE(SaveProperty(store(), "k", "v"));
  // Removes the table behind the open store's back, so its next statement fails inside SQLite.
  Sql("DROP TABLE properties");
  // The interface learns nothing, so the cause goes to standard error.
  ::testing::internal::CaptureStderr();
  try {
    LoadProperty(store(), "k", "");
    FAIL() << "no fatal error";
  } catch (const platform::FatalError& error) {
    // what() carries only "?", so code that needs the reason has to read cause().
    EXPECT_STREQ(error.what(), "?");
    EXPECT_EQ(error.cause(),
              (platform::Error{platform::ErrorKind::kDatabase, "no such table: properties"}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "fatal error \"?\": no such table: properties\n");
  // Saving meets the same missing table but reports it in its result instead of throwing.
  auto saved = SaveProperty(store(), "k", "v");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "no such table: properties");
}

}  // namespace
}  // namespace tovaki::properties
