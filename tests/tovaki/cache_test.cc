/*
 * Checks that `cacheable` answers from the response cache while an entry is fresh, and otherwise
 * calls the given fetch, stores its result as JSON and returns that text. Each test passes a fetch
 * of its own and then reads the table directly, so the returned text and the stored row can be
 * compared. The last test covers the `cleanNetworkCache` call and the event that marks its end.
 */
#include "tovaki/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/data/record.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "support/wait.h"
#include "tovaki/common.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using namespace std::chrono_literals;

// A small value to serialise, with both kinds of empty list: `tags` without a value is written as
// null, an empty vector as [].
struct Category {
  std::string title;
  platform::List<std::string> tags;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"title", "", &Category::title},
                      platform::Field{"tags", "", &Category::tags}};
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app().events().SetEventSendFunction(
        [this](const std::string& event) { events_.push_back(event); });
  }

  App& app() { return scratch_.app(); }

  testing::ScratchApp scratch_;
  testing::SqliteFile file_{scratch_.databases() + "/network_cache.db"};
  std::vector<std::string> events_;
};

TEST_F(CacheTest, CacheableFetchesOnAMissAndAnswersFromTheCacheAfterwards) {
  int fetches = 0;
  auto fetch = [&]() -> platform::Result<std::vector<Category>> {
    ++fetches;
    return std::vector<Category>{{"<a&b>", std::nullopt}, {"c", std::vector<std::string>{}}};
  };
  const std::string expected = R"([{"title":"\u003ca\u0026b\u003e","tags":null},)"
                               R"({"title":"c","tags":[]}])";
  EXPECT_EQ(cacheable(app().network_cache(), "CATEGORIES", 3h, fetch).value_or(""), expected);
  EXPECT_EQ(cacheable(app().network_cache(), "CATEGORIES", 3h, fetch).value_or(""), expected);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(file_.One("SELECT v FROM network_caches WHERE k = 'CATEGORIES'"), expected);
}

TEST_F(CacheTest, AFailedFetchIsReturnedAndStoresNothing) {
  network_cache::SaveCache(app().network_cache(), "COMIC_INFO$abc",
                           "");  // an empty value is a miss
  auto result = cacheable(app().network_cache(), "COMIC_INFO$abc", 7 * 24h,
                          []() -> platform::Result<Category> {
                            return platform::Fail(platform::ErrorKind::kService, "code is not 200");
                          });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "code is not 200");
  // The seeded row is still there with its empty value: the failed fetch neither overwrote nor
  // removed it.
  EXPECT_EQ(file_.One("SELECT v FROM network_caches"), "");
}

TEST_F(CacheTest, AShortExpiryFetchesAgainAndOverwritesTheOneRow) {
  int fetches = 0;
  auto fetch = [&]() -> platform::Result<Category> {
    return Category{"random " + std::to_string(++fetches), std::nullopt};
  };
  EXPECT_EQ(cacheable(app().network_cache(), "RANDOM", 1ms, fetch).value_or(""),
            R"({"title":"random 1","tags":null})");
  // Waits from the stamp that was really stored until it is more than 1 ms old. Without this the
  // second call could still find the first entry fresh.
  testing::WaitForClockPast(
      platform::Time::ParseDatabase(file_.One("SELECT updated_at FROM network_caches")).value(),
      1ms);
  EXPECT_EQ(cacheable(app().network_cache(), "RANDOM", 1ms, fetch).value_or(""),
            R"({"title":"random 2","tags":null})");
  // Count and value in one text: the leading 1 proves that the second save replaced the row and
  // did not add another.
  EXPECT_EQ(file_.One("SELECT count(*) || ':' || v FROM network_caches"),
            R"(1:{"title":"random 2","tags":null})");
}

// A fetch that uses the cache itself would wait forever if the lock were held around it.
TEST_F(CacheTest, TheCacheLockIsFreeDuringTheFetch) {
  // The fetch saves and loads another key of the same cache. The loaded JSON becomes a plain
  // title, which is why its quotes appear escaped in the outer answer.
  auto result =
      cacheable(app().network_cache(), "GAME$1", 2h, [this]() -> platform::Result<Category> {
        network_cache::SaveCache(app().network_cache(), "GAME$2", R"({"title":"inner"})");
        return Category{network_cache::LoadCache(app().network_cache(), "GAME$2", 2h),
                        std::nullopt};
      });
  EXPECT_EQ(result.value_or(""), R"({"title":"{\"title\":\"inner\"}","tags":null})");
}

TEST_F(CacheTest, CleanNetworkCacheEmptiesTheCacheAndAnnouncesTheEnd) {
  network_cache::SaveCache(app().network_cache(), "GAME$1", "{}");
  // Cleaning an empty cache is no error and announces its end just the same.
  for (int round = 0; round < 2; ++round) {  // the second round finds the cache empty
    SCOPED_TRACE(round);
    events_.clear();
    auto result = FlatInvoke(app(), "cleanNetworkCache", "ignored");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "");
    EXPECT_EQ(file_.One("SELECT count(*) FROM network_caches"), "0");
    EXPECT_EQ(events_, std::vector<std::string>{R"({"content":"清理结束","function":"EXPORT"})"});
  }

  // Without the table the cleaning fails, and the event for the end must then stay away.
  file_.Exec("DROP TABLE network_caches");
  events_.clear();
  auto failed = FlatInvoke(app(), "cleanNetworkCache", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: network_caches");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tovaki
