// The browsing and game methods against the fake service, reached through the program's own
// transport and its endpoint switch, with real cache and library database files.
#include "tovaki/browsing.h"
#include "support/scratch_app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/time.h"
#include "qiro/client.h"
#include "qiro/game_page.h"
#include "qiro/settings.h"
#include "support/sqlite_file.h"
#include "tests/support/fake_qiro.h"
#include "tests/support/proxies.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"
#include "tests/tovaki/service_support.h"
#include "tovaki/client.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using json = nlohmann::json;
using testing::FakeQiro;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// A fresh folder of databases, and the service client routed to the fake through alternative
// endpoint 2, signed in.
class BrowsingTest : public ::testing::Test {
 protected:
  // Everything a test sends goes from the real client to this local fake, with a token the fake
  // itself has just issued, so signed-in reads work without a login step.
  void SetUp() override { testing::RouteServiceTo(app(), fake_.address(), fake_.IssueToken()); }

  // The fake notes requests it finds malformed as faults, and any left at the end fail the test
  // even when its own checks passed. The call to front() sits in the streamed message, which gtest
  // evaluates when the check fails, so it does not run on an empty list. A test that provokes
  // faults on purpose has to clear the record before it ends.
  void TearDown() override {
    app().qiro().SetToken("");
    EXPECT_TRUE(fake_.faults().empty()) << fake_.faults().front();
  }

  // A method's result, or "error: <message>".
  std::string Call(std::string_view method, std::string_view params = "") {
    // Folding success and failure into one string lets a test compare either with a single
    // EXPECT_EQ. The prefix is also how the tests tell the two apart, through
    // starts_with("error"), so a success text must not begin that way.
    auto result = FlatInvoke(app(), method, params);
    return result ? *result : "error: " + result.error().message;
  }

  // The cached value of `key`, or "<no row>".
  std::string Cached(const std::string& key) const {
    // Reads the database file through a connection of the test's own, not through the program's
    // cache code, so it shows what was really stored, whatever its age.
    return cache_.One("SELECT v FROM network_caches WHERE k = " + Literal(key));
  }

  // The order is part of the contract here: tests compare the result with hand-written or
  // std::sort-ed lists. In byte order "COMIC_INFO$c-10" comes before "COMIC_INFO$c-2", and the
  // expected lists must follow that.
  std::vector<std::string> CachedKeys() const {
    return cache_.Column("SELECT k FROM network_caches ORDER BY k");
  }

  // Makes the row of `key` look saved `age_seconds` ago.
  void Age(const std::string& key, int64_t age_seconds) const {
    const platform::Time now = platform::Time::Now();
    // Only the seconds move back; the nanoseconds and the offset are those of the present moment.
    // The row is therefore age_seconds old when it is written and goes on ageing while the test
    // runs, which is why checks just inside an expiry leave some slack.
    const platform::Time saved =
        platform::Time::FromUnix(now.UnixSeconds() - age_seconds, now.Nanos(), now.OffsetSeconds());
    cache_.Exec("UPDATE network_caches SET updated_at = " + Literal(saved.DatabaseText()) +
                " WHERE k = " + Literal(key));
  }

  // The rows are saved through the program's own SaveCache and so carry a current timestamp. Their
  // text, such as "seeded GAME$g-1", is not JSON, which is enough for tests that look at which
  // keys survive but not for reads that decode what they find.
  void SeedCache(const std::vector<std::string>& keys) {
    for (const auto& key : keys)
      network_cache::SaveCache(app().network_cache(), key, "seeded " + key);
  }

  // The id is quoted but the columns are pasted in as SQL, so callers can pass whole expressions.
  // Many join columns with ||, and in SQL a single NULL turns the entire joined text into NULL, so
  // such a check also fails when a column was left unset.
  std::string History(const std::string& comic_id, const std::string& columns) const {
    return library_.One("SELECT " + columns + " FROM comic_views WHERE id = " + Literal(comic_id));
  }

  // Builds an SQL string literal by doubling single quotes, so it's becomes 'it''s'. JSON and
  // titles put into statements would otherwise end the literal early.
  static std::string Literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    return out + "'";
  }

  // The wrapper the service puts around its answers, for use with fake_.Override. Methods hand
  // back what is inside data, so a test overrides with the envelope and expects the bare content.
  static std::string Envelope(const json& data) {
    return json{{"code", 200}, {"message", "success"}, {"data", data}}.dump();
  }

  App& app() { return scratch_.app(); }

  // The declaration order matters: the two database members build their paths from scratch_, so it
  // must be constructed before them. Destruction runs the other way, which closes the fake and the
  // database files before the folder's owner goes.
  testing::ScratchApp scratch_;
  testing::SqliteFile cache_{scratch_.databases() + "/network_cache.db"};
  testing::SqliteFile library_{scratch_.databases() + "/comic_center.db"};
  FakeQiro fake_;
};

struct CachedRead {
  std::string method;
  std::string params;
  std::string key;
  std::string path;  // of the service request
};

// Every cached read with the key it must use; each is asked twice.
const std::vector<CachedRead>& CachedReads() {
  // Absent text members leave empty segments in a key: with just a sort and a page, the five
  // members before the sort are empty and the key is COMICS$$$$$$dd$1. An empty category list
  // likewise gives an empty segment, not []. comicInfo and comicInfoA share one key family, so
  // they ask for different comics; with the same id the second would be answered from the first
  // one's row and its request count would be 0.
  static const std::vector<CachedRead> reads = {
      {"categories", "", "CATEGORIES", "categories"},
      {"collections", "", "COLLECTIONS", "collections"},
      {"comics",
       R"({"category":"Romance","tag":"t","author":"a","creatorId":"cr","chineseTeam":"ct",)"
       R"("sort":"ua","page":2})",
       "COMICS$Romance$t$a$cr$ct$ua$2", "comics"},
      {"comics", R"({"sort":"dd","page":1})", "COMICS$$$$$$dd$1", "comics"},
      {"searchComics", R"({"categories":["a","b"],"keyword":"k","sort":"dd","page":3})",
       R"(SEARCH$["a","b"]$k$dd$3)", "comics/advanced-search"},
      {"searchComics", R"({"categories":[],"keyword":"k","sort":"dd","page":1})", "SEARCH$$k$dd$1",
       "comics/advanced-search"},
      {"leaderboard", "H24", "LEADERBOARD$H24", "comics/leaderboard"},
      {"leaderboardOfKnight", "", "LEADERBOARD_OF_KNIGHT", "comics/knight-leaderboard"},
      {"comicInfo", "c-1", "COMIC_INFO$c-1", "comics/c-1"},
      {"comicInfoA", "c-2", "COMIC_INFO$c-2", "comics/c-2"},
      {"comicEpPage", R"({"comicId":"c-1","page":2})", "COMIC_EP_PAGE$c-1$2", "comics/c-1/eps"},
      {"comicPicturePageWithQuality",
       R"({"comicId":"c-1","epOrder":1,"page":2,"quality":"original"})",
       "COMIC_EP_PAGE$c-1$1s$2s$original", "comics/c-1/order/1/pages"},
      {"recommendation", "c-1", "RECOMMENDATION$c-1", "comics/c-1/recommendation"},
      {"comments", R"({"comicId":"c-1","page":1})", "COMMENTS$c-1$1", "comics/c-1/comments"},
      {"commentChildren", R"({"commentId":"cm-1","page":2})", "COMMENT_CHILDREN$cm-1$2",
       "comments/cm-1/childrens"},
      {"myComments", "3", "MY_COMMENTS$3", "users/my-comments"},
      {"games", "4", "GAMES$4", "games"},
      {"game", "g-1", "GAME$g-1", "games/g-1"},
      {"gameComments", R"({"gameId":"g-1","page":5})", "GAME_COMMENTS$g-1$5", "games/g-1/comments"},
      {"gameCommentChildren", R"({"commentId":"gc-1","page":6})", "GAME_COMMENT_CHILDREN$gc-1$6",
       "comments/gc-1/childrens"},
  };
  return reads;
}

TEST_F(BrowsingTest, AFreshCachedReadNeverReachesTheServiceAndKeepsItsTextUnderItsKey) {
  for (const CachedRead& read : CachedReads()) {
    SCOPED_TRACE(read.method + " " + read.params);
    // Clearing the record makes the counts below belong to this read alone. Cached rows stay, so
    // the total at the end can be compared with the size of the table, which works because no two
    // entries share a key.
    fake_.ClearRecord();
    const std::string first = Call(read.method, read.params);
    ASSERT_FALSE(first.starts_with("error")) << first;
    EXPECT_TRUE(json::accept(first)) << first;
    EXPECT_EQ(Call(read.method, read.params), first);
    EXPECT_EQ(fake_.Count(read.path), 1u);
    // Count looks at one path; the total also rules out a side request to some other path during
    // either call.
    EXPECT_EQ(fake_.requests().size(), 1u);
    // The first call returned a fresh answer and the second a stored one, and both must be byte
    // for byte the text in the row, so a caller cannot tell them apart.
    EXPECT_EQ(Cached(read.key), first);
  }
  // Nothing else was stored: one key per distinct read.
  EXPECT_EQ(CachedKeys().size(), CachedReads().size());
}

TEST_F(BrowsingTest, ResultsAreTheRecordsInTheInterfaceForm) {
  json comic = json::parse(Call("comicInfo", "c-1"));
  EXPECT_EQ(comic["_id"], "c-1");
  EXPECT_EQ(comic["title"], "Comic c-1");
  EXPECT_EQ(comic["tags"], json::array({"tag-a", "tag-b"}));
  // The fraction is written without padding zeros, as .05, while the history test further down
  // compares the same time in whole seconds.
  EXPECT_EQ(comic["updated_at"], "2024-03-09T07:05:02.05Z");
  EXPECT_EQ(comic["_creator"]["name"], "Uploader");

  json page = json::parse(Call("comics", R"({"page":1})"));
  EXPECT_EQ(page["page"], 1);
  ASSERT_EQ(page["docs"].size(), 2u);
  EXPECT_EQ(page["docs"][1]["_id"], "c-2");

  json comments = json::parse(Call("comments", R"({"comicId":"c-1","page":1})"));
  EXPECT_EQ(comments["comments"]["docs"][0]["_id"], "cm-1");
  EXPECT_EQ(comments["topComments"][0]["_id"], "cm-top");

  json game_comments = json::parse(Call("gameComments", R"({"gameId":"g-1","page":1})"));
  EXPECT_EQ(game_comments["comments"]["docs"][0]["_game"], "g-1");
  // An empty list must come out as [] and not as null or a missing member, since readers of the
  // interface iterate over it.
  EXPECT_EQ(game_comments["topComments"], json::array());

  EXPECT_EQ(json::parse(Call("categories"))[0]["title"], "Romance");
  EXPECT_EQ(json::parse(Call("leaderboardOfKnight"))[0]["comicsUploaded"], 12);
}

TEST_F(BrowsingTest, AnotherArgumentIsAnotherKeyAndAnotherRequest) {
  // The third call repeats the first and must be answered from its row, so three calls make two
  // requests. Had the page been left out of the key, the count would be 1.
  Call("comics", R"({"sort":"dd","page":1})");
  Call("comics", R"({"sort":"dd","page":2})");
  Call("comics", R"({"sort":"dd","page":1})");
  EXPECT_EQ(fake_.Count("comics"), 2u);
  // Picture pages and episode pages share a prefix but never a key.
  Call("comicEpPage", R"({"comicId":"c-1","page":1})");
  // Page 1 of the episodes is COMIC_EP_PAGE$c-1$1, and picture page 1 of episode 1 is
  // COMIC_EP_PAGE$c-1$1s$1s$q. The s after the numbers and the closing quality keep the two
  // families apart, and the quality also separates two versions of the same picture page.
  Call("comicPicturePageWithQuality", R"({"comicId":"c-1","epOrder":1,"page":1,"quality":"q"})");
  Call("comicPicturePageWithQuality", R"({"comicId":"c-1","epOrder":1,"page":1,"quality":"low"})");
  EXPECT_EQ(fake_.Count("comics/c-1/eps"), 1u);
  EXPECT_EQ(fake_.Count("comics/c-1/order/1/pages"), 2u);
  EXPECT_EQ(CachedKeys(),
            (std::vector<std::string>{"COMICS$$$$$$dd$1", "COMICS$$$$$$dd$2", "COMIC_EP_PAGE$c-1$1",
                                      "COMIC_EP_PAGE$c-1$1s$1s$low", "COMIC_EP_PAGE$c-1$1s$1s$q"}));
}

TEST_F(BrowsingTest, EachReadTrustsItsCacheForItsOwnExpiryOnly) {
  struct Case {
    std::string method;
    std::string params;
    std::string key;
    std::string path;
    int64_t expiry_seconds;
  };
  // The times are restated here and not taken from the program, so a change of an expiry has to be
  // made in both places. They run from 200 seconds for the leaderboard to seven days for comic
  // details.
  const std::vector<Case> cases = {
      {"categories", "", "CATEGORIES", "categories", 3 * kHour},
      {"collections", "", "COLLECTIONS", "collections", 3 * kHour},
      {"comics", R"({"page":1})", "COMICS$$$$$$$1", "comics", 2 * kHour},
      {"leaderboard", "D7", "LEADERBOARD$D7", "comics/leaderboard", 200},
      {"leaderboardOfKnight", "", "LEADERBOARD_OF_KNIGHT", "comics/knight-leaderboard", kHour},
      {"comicInfoA", "c-1", "COMIC_INFO$c-1", "comics/c-1", 7 * kDay},
      {"myComments", "1", "MY_COMMENTS$1", "users/my-comments", 2 * kHour},
      {"game", "g-1", "GAME$g-1", "games/g-1", 2 * kHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fake_.ClearRecord();
    // This first answer is both the row that gets aged and the text expected again after the
    // expiry, which relies on the fake giving the same answer to the same request.
    const std::string fetched = Call(c.method, c.params);
    ASSERT_FALSE(fetched.starts_with("error")) << fetched;

    // Just inside the expiry the stored text is the answer, whatever it holds.
    const std::string marker = R"({"marker":")" + c.key + R"("})";
    if (c.method == "comicInfoA") {
      // The details are decoded on the way out, so their marker must be details.
      json details = json::parse(fetched);
      details["title"] = "marker";
      // Only the stored value is replaced. If the marker comes back, the answer came from the row;
      // if the fetched text comes back, the service was asked.
      cache_.Exec("UPDATE network_caches SET v = " + Literal(details.dump()) +
                  " WHERE k = 'COMIC_INFO$c-1'");
      Age(c.key, c.expiry_seconds - kMinute);
      // The title is compared instead of the whole text because dump() writes members in
      // alphabetical order, so the stored text need not match what the method encodes again.
      EXPECT_EQ(json::parse(Call(c.method, c.params))["title"], "marker");
    } else {
      cache_.Exec("UPDATE network_caches SET v = " + Literal(marker) +
                  " WHERE k = " + Literal(c.key));
      // A minute of slack keeps a slow run inside the expiry: the leaderboard row is made 140
      // seconds old against a limit of 200. The check past the expiry needs a single second,
      // because time moves the row further in that direction.
      Age(c.key, c.expiry_seconds - kMinute);
      EXPECT_EQ(Call(c.method, c.params), marker);
    }
    EXPECT_EQ(fake_.Count(c.path), 1u);

    // Past it the service is asked again and its answer replaces the row.
    Age(c.key, c.expiry_seconds + 1);
    EXPECT_EQ(Call(c.method, c.params), fetched);
    EXPECT_EQ(fake_.Count(c.path), 2u);
    EXPECT_EQ(Cached(c.key), fetched);
  }
}

TEST_F(BrowsingTest, TheRandomListIsSavedButAskedForAgainOnEveryCall) {
  // The list does go through the cache, but with an expiry so short that a later call finds its
  // row stale. The wait makes that certain; without it two quick calls could fall within the same
  // millisecond and the second would be answered from the row.
  const std::string first = Call("randomComics");
  // Past the list's expiry of a millisecond.
  testing::WaitForClockPast(
      platform::Time::ParseDatabase(cache_.One("SELECT updated_at FROM network_caches")).value(),
      std::chrono::milliseconds(1));
  EXPECT_EQ(Call("randomComics"), first);
  EXPECT_EQ(fake_.Count("comics/random"), 2u);
  // The second answer replaced the first row instead of adding another, so repeated calls do not
  // make the table grow.
  EXPECT_EQ(cache_.One("SELECT count(*) FROM network_caches WHERE k = 'RANDOM'"), "1");
  EXPECT_EQ(Cached("RANDOM"), first);
}

TEST_F(BrowsingTest, FavouritesAreNeverCached) {
  // Favourites change with the account's own actions, and the equal answers here come from two
  // separate requests, with no row left behind by either.
  const std::string page = Call("favouriteComics", R"({"sort":"dd","page":1})");
  EXPECT_EQ(json::parse(page)["docs"].size(), 2u);
  EXPECT_EQ(Call("favouriteComics", R"({"sort":"dd","page":1})"), page);
  EXPECT_EQ(fake_.Count("users/favourite"), 2u);
  EXPECT_TRUE(CachedKeys().empty());
}

TEST_F(BrowsingTest, AServiceRefusalIsTheErrorAndLeavesNothingInTheCache) {
  // Three ways to be refused: an error status with a message, the same on a plain list, and a
  // success status whose body is not JSON. For the first two the service's message is passed on
  // word for word; for the last the test fixes just the error prefix.
  fake_.Override("comics/c-1", 400, R"({"code":400,"error":"1014","message":"comic not found"})");
  fake_.Override("categories", 400, R"({"code":400,"error":"1","message":"maintenance"})");
  fake_.Override("games", 200, "<html>gateway</html>");
  EXPECT_EQ(Call("comicInfo", "c-1"), "error: comic not found");
  // Asking again through the other method shows that the first refusal was not stored either. The
  // empty history below shows that comicInfo does not record a visit to a comic whose details it
  // could not get.
  EXPECT_EQ(Call("comicInfoA", "c-1"), "error: comic not found");
  EXPECT_EQ(Call("categories"), "error: maintenance");
  EXPECT_TRUE(Call("games", "1").starts_with("error: "));
  EXPECT_TRUE(CachedKeys().empty());
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "0");
}

// ---- details and the history ----

TEST_F(BrowsingTest, ComicInfoRecordsTheComicInTheHistory) {
  // Taken before the call and in whole seconds, so it is a lower bound for the visit time that
  // does not depend on how long the call takes.
  const int64_t before = platform::Time::Now().UnixSeconds();
  ASSERT_FALSE(Call("comicInfo", "c-1").starts_with("error"));
  // One joined text checks the whole row, with booleans stored as 1 and 0 and the lists as JSON
  // text. The last three values, 0, an empty title and 0, are the reading position of a comic that
  // was opened but not yet read.
  EXPECT_EQ(History("c-1",
                    "title || '|' || author || '|' || pages_count || '|' || eps_count || '|' || "
                    "finished || '|' || categories || '|' || thumb_original_name || '|' || "
                    "thumb_file_server || '|' || thumb_path || '|' || likes_count || '|' || "
                    "description || '|' || chinese_team || '|' || tags || '|' || allow_download "
                    "|| '|' || views_count || '|' || is_favourite || '|' || is_liked || '|' || "
                    "comments_count || '|' || last_view_ep_order || '|' || last_view_ep_title || "
                    "'|' || last_view_picture_rank"),
            "Comic c-1|Author A|42|3|1|[\"Romance\",\"Comedy\"]|c-1.jpg|" +
                std::string(qiro::settings::ImageServers()[0]) +
                "|covers/c-1.jpg|7|A comic for tests.|Team T|[\"tag-a\",\"tag-b\"]|1|1000|0|0|2|"
                "0||0");
  // The service's own times are kept; the visit is now.
  EXPECT_EQ(
      History("c-1", "strftime('%s', created_at) || '|' || strftime('%s', updated_at)"),
      std::to_string(platform::Time::ParseRfc3339("2023-01-02T03:04:05Z")->UnixSeconds()) + "|" +
          std::to_string(platform::Time::ParseRfc3339("2024-03-09T07:05:02Z")->UnixSeconds()));
  // Equality is allowed because both sides are cut to whole seconds, and a visit usually falls in
  // the second in which before was taken.
  EXPECT_GE(std::stoll(History("c-1", "strftime('%s', last_view_time)")), before);
}

TEST_F(BrowsingTest, ReopeningFromTheCacheUpdatesTheVisitAndKeepsThePosition) {
  ASSERT_FALSE(Call("comicInfo", "c-1").starts_with("error"));
  // storeViewEp writes the reading position into the row that comicInfo has just created, and
  // returns an empty text on success. These three values must survive the next opening.
  ASSERT_EQ(Call("storeViewEp", R"({"comicId":"c-1","epOrder":2,"epTitle":"第2话",)"
                                R"("pictureRank":7})"),
            "");
  // Puts recognisable old values into the two things a reopening must refresh, the visit time and
  // the title. Without this the later checks would also pass if the second opening wrote nothing.
  library_.Exec(
      "UPDATE comic_views SET last_view_time = '2001-01-01 00:00:00+00:00', title = 'old'");

  ASSERT_FALSE(Call("comicInfo", "c-1").starts_with("error"));
  EXPECT_EQ(fake_.Count("comics/c-1"), 1u);  // the second opening came from the cache
  EXPECT_EQ(History("c-1",
                    "title || '|' || last_view_ep_order || '|' || last_view_ep_title || "
                    "'|' || last_view_picture_rank"),
            "Comic c-1|2|第2话|7");
  EXPECT_GT(std::stoll(History("c-1", "strftime('%s', last_view_time)")),
            platform::Time::ParseRfc3339("2001-01-01T00:00:00Z")->UnixSeconds());
}

TEST_F(BrowsingTest, ComicInfoAOnlyReads) {
  // Same details and same cache key as comicInfo, but without the history write, so callers can
  // look at a comic without it counting as a visit.
  ASSERT_FALSE(Call("comicInfoA", "c-1").starts_with("error"));
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "0");
}

TEST_F(BrowsingTest, AFailedHistoryWriteIsTheErrorOfComicInfoOnly) {
  // With the table gone the details can still be fetched, so the error that comes back must be
  // from the history step. It is reported to the caller and names the table.
  library_.Exec("DROP TABLE comic_views");
  const std::string result = Call("comicInfo", "c-1");
  EXPECT_TRUE(result.starts_with("error: ")) << result;
  EXPECT_NE(result.find("comic_views"), std::string::npos) << result;
  // The details themselves were fine and stay cached.
  EXPECT_TRUE(json::accept(Call("comicInfoA", "c-1")));
  // One request for both calls shows that the details were cached although comicInfo as a whole
  // failed; comicInfoA was then answered from that row.
  EXPECT_EQ(fake_.Count("comics/c-1"), 1u);
}

TEST_F(BrowsingTest, TheHistoryKeepsTheIdAskedForAndNarrowsCountsBeyond32Bits) {
  // The counts are chosen around the edge of 32 bits. 4294967298 is 2^32 + 2 and keeps its low
  // bits, 2; 2147483648 is 2^31 and becomes -2147483648; -1 fits and stays. The returned JSON
  // keeps the full number, so the narrowing belongs to the history alone. The missing tags are
  // stored as null, while the empty categories stay [].
  json comic = {{"_id", "the-service-s-own-id"}, {"title", "big"},
                {"pagesCount", 4294967298LL},    {"viewsCount", -1},
                {"likesCount", 2147483648LL},    {"categories", json::array()}};
  fake_.Override("comics/c-big", 200, Envelope({{"comic", comic}}));
  const std::string text = Call("comicInfo", "c-big");
  EXPECT_EQ(json::parse(text)["pagesCount"], 4294967298LL);
  // The history goes by the id asked for.
  EXPECT_EQ(library_.One("SELECT id FROM comic_views"), "c-big");
  EXPECT_EQ(History("c-big",
                    "pages_count || '|' || views_count || '|' || likes_count || '|' || "
                    "categories || '|' || tags"),
            "2|-1|-2147483648|[]|null");
}

TEST_F(BrowsingTest, CachedDetailsThatDoNotDecodeAreTheError) {
  // Two kinds of bad row: text that is not JSON, and JSON in which _creator is a string where an
  // object belongs. Both are saved just now, so they count as fresh.
  network_cache::SaveCache(app().network_cache(), "COMIC_INFO$c-1", "{not json");
  network_cache::SaveCache(app().network_cache(), "COMIC_INFO$c-2", R"({"_creator":"x"})");
  for (const std::string method : {"comicInfo", "comicInfoA"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(Call(method, "c-1").starts_with("error: "));
    EXPECT_TRUE(Call(method, "c-2").starts_with("error: "));
  }
  // A fresh row that does not decode is an error and not a cache miss: the service is not asked
  // instead. Since comicInfoA fails after comicInfo on the same keys, the first failure did not
  // remove the rows either.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "0");
}

TEST_F(BrowsingTest, TheSharedReadsUseTheMethodsKeys) {
  const std::string details = Call("comicInfoA", "c-1");
  // The in-program readers return decoded records but must share rows with the interface methods.
  // The text equals what the method returned, and the request counts of 1 below show that both
  // answers came from the cache.
  auto inner = comicInfoInner(app(), "c-1");
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(inner->json, details);
  EXPECT_EQ(inner->comic.title, "Comic c-1");
  EXPECT_EQ(inner->comic.creator.role, "knight");

  const std::string episodes = Call("comicEpPage", R"({"comicId":"c-1","page":1})");
  auto page = epPageInner(app(), "c-1", 1);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_TRUE(page->docs.has_value());
  ASSERT_EQ(page->docs->size(), 3u);
  EXPECT_EQ((*page->docs)[2].title, "第3话");
  // Encoding the decoded page again must give the same text, so nothing the method returned is
  // lost on the way through the record.
  EXPECT_EQ(platform::ToJson(*page), episodes);
  EXPECT_EQ(fake_.Count("comics/c-1"), 1u);
  EXPECT_EQ(fake_.Count("comics/c-1/eps"), 1u);

  // A page nobody asked for yet is fetched and saved under the method's key.
  ASSERT_TRUE(epPageInner(app(), "c-1", 2));
  EXPECT_EQ(fake_.Count("comics/c-1/eps"), 2u);
  EXPECT_NE(Cached("COMIC_EP_PAGE$c-1$2"), "<no row>");

  // c-10 begins with c-1, so a removal by key prefix would take it too. Cleaning c-1 must drop
  // exactly its details row and leave its episode pages alone.
  SeedCache({"COMIC_INFO$c-10"});
  ASSERT_TRUE(ComicInfoCleanCache(app(), "c-1"));
  EXPECT_EQ(CachedKeys(), (std::vector<std::string>{"COMIC_EP_PAGE$c-1$1", "COMIC_EP_PAGE$c-1$2",
                                                    "COMIC_INFO$c-10"}));
}

TEST_F(BrowsingTest, ConcurrentOpeningsOfOneComicAllSucceed) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread writes to an element
  // of its own and no lock is needed. The elements are read after the joins.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([this, &results, i] { results[i] = Call("comicInfo", "c-1"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_FALSE(results[0].starts_with("error")) << results[0];
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "1");
  // The exact number is left open: threads that start together may each miss the cache and fetch.
  // What must hold is that they agree on the answer and end up with one history row between them.
  EXPECT_GE(fake_.Count("comics/c-1"), 1u);
}

// ---- likes and favourites ----

TEST_F(BrowsingTest, SwitchesRecordTheNewStateAndForgetTheCachedDetails) {
  struct Case {
    std::string method;
    std::string path;
    std::string action;
    std::string column;
    std::string recorded;  // 1 or 0
  };
  // The service answers a switch with a word, and the recorded state is derived from it. The cases
  // fit one rule: an empty word or one beginning with u records 0, and another word, even an
  // unknown one like "ok", records 1.
  const std::vector<Case> cases = {
      {"switchLike", "comics/c-1/like", "like", "is_liked", "1"},
      {"switchLike", "comics/c-1/like", "unlike", "is_liked", "0"},
      {"switchFavourite", "comics/c-1/favourite", "favourite", "is_favourite", "1"},
      {"switchFavourite", "comics/c-1/favourite", "un_favourite", "is_favourite", "0"},
      {"switchLike", "comics/c-1/like", "ok", "is_liked", "1"},
      {"switchLike", "comics/c-1/like", "u", "is_liked", "0"},
      {"switchFavourite", "comics/c-1/favourite", "", "is_favourite", "0"},
      {"switchFavourite", "comics/c-1/favourite", "un", "is_favourite", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " answering \"" + c.action + "\"");
    ASSERT_FALSE(Call("comicInfo", "c-1").starts_with("error"));
    // The opposite of what the switch must record.
    library_.Exec("UPDATE comic_views SET " + c.column + " = " + (c.recorded == "1" ? "0" : "1"));
    // Neighbours that must outlive the switch: c-2 is another comic, c-10 shares the prefix of
    // c-1, and the comment page belongs to the same comic but does not hold its details.
    SeedCache({"COMIC_INFO$c-2", "COMIC_INFO$c-10", "COMMENTS$c-1$1"});
    fake_.Override(c.path, 200, Envelope({{"action", c.action}}));
    fake_.ClearRecord();

    // The service's word is returned as it came, even when it is empty or unknown, whatever state
    // was derived from it.
    EXPECT_EQ(Call(c.method, "c-1"), c.action);
    EXPECT_EQ(History("c-1", c.column), c.recorded);
    EXPECT_EQ(CachedKeys(),
              (std::vector<std::string>{"COMIC_INFO$c-10", "COMIC_INFO$c-2", "COMMENTS$c-1$1"}));
    // With the details gone from the cache the next reading asks the service.
    EXPECT_FALSE(Call("comicInfoA", "c-1").starts_with("error"));
    EXPECT_EQ(fake_.Count("comics/c-1"), 1u);
    // The override would otherwise stay in force for later cases. The comicInfoA call above has
    // also put the details back in the cache, so the next round again has a row to lose.
    fake_.ClearOverrides();
  }
}

TEST_F(BrowsingTest, TheServicesOwnAnswersToTheSwitches) {
  // c-5 was not opened before, so the history has no row for it. The switch updates an existing
  // row and must not add one, or liking a comic would make it look visited.
  EXPECT_EQ(Call("switchLike", "c-5"), "like");
  EXPECT_EQ(Call("switchFavourite", "c-5"), "favourite");
  // No history entry to update, and none is created.
  EXPECT_EQ(library_.One("SELECT count(*) FROM comic_views"), "0");
}

TEST_F(BrowsingTest, ARefusedSwitchChangesNothing) {
  ASSERT_FALSE(Call("comicInfo", "c-1").starts_with("error"));
  fake_.Override("comics/c-1/like", 400, R"({"code":400,"error":"1","message":"slow down"})");
  fake_.Override("comics/c-1/favourite", 400, R"({"code":400,"error":"1","message":"no"})");
  EXPECT_EQ(Call("switchLike", "c-1"), "error: slow down");
  EXPECT_EQ(Call("switchFavourite", "c-1"), "error: no");
  // The two columns joined give "00", so both flags are still off. The cached details stay as
  // well, because after a refusal they are not stale.
  EXPECT_EQ(History("c-1", "is_liked || is_favourite"), "00");
  EXPECT_NE(Cached("COMIC_INFO$c-1"), "<no row>");
}

TEST_F(BrowsingTest, AFailingHistoryDoesNotFailASwitch) {
  SeedCache({"COMIC_INFO$c-1"});
  library_.Exec("DROP TABLE comic_views");
  // The service has already accepted the switch, so a local write that fails afterwards must not
  // turn the answer into an error. The cached details are still removed, which shows that the
  // failing history step does not cut the clean-up short.
  EXPECT_EQ(Call("switchLike", "c-1"), "like");
  EXPECT_TRUE(CachedKeys().empty());
}

// ---- comment writes ----

TEST_F(BrowsingTest, CommentWritesRemoveExactlyThePagesTheyMakeStale) {
  // Each family has a page that should go and a neighbour that should stay. c-10 catches removal
  // by too short a prefix, and cm-1 appears under both comic and game replies because the two
  // kinds of write share comment ids but must clear different families.
  const std::vector<std::string> seeded = {"COMMENTS$c-1$1",
                                           "COMMENTS$c-1$2",
                                           "COMMENTS$c-10$1",
                                           "COMMENTS$c-2$1",
                                           "MY_COMMENTS$1",
                                           "MY_COMMENTS$2",
                                           "COMMENT_CHILDREN$cm-1$1",
                                           "COMMENT_CHILDREN$cm-1$2",
                                           "COMMENT_CHILDREN$cm-2$1",
                                           "GAME_COMMENTS$g-1$1",
                                           "GAME_COMMENTS$g-2$1",
                                           "GAME_COMMENT_CHILDREN$cm-1$1",
                                           "GAME_COMMENT_CHILDREN$cm-2$1",
                                           "COMIC_INFO$c-1",
                                           "GAME$g-1"};
  struct Case {
    std::string method;
    std::string params;
    std::string path;
    std::string result;
    std::vector<std::string> removed;
  };
  // The pattern: a write clears the comments of its comic or game and the user's own comments, and
  // one aimed at a single comment clears that comment's replies too. postChildComment and
  // postGameChildComment send to the same path, so the family to clear follows from the method and
  // not from the address.
  const std::vector<Case> cases = {
      {"postComment",
       R"({"comicId":"c-1","content":"hi"})",
       "comics/c-1/comments",
       "",
       {"COMMENTS$c-1$1", "COMMENTS$c-1$2", "MY_COMMENTS$1", "MY_COMMENTS$2"}},
      {"postChildComment",
       R"({"comicId":"c-1","commentId":"cm-1","content":"hi"})",
       "comments/cm-1",
       "",
       {"COMMENTS$c-1$1", "COMMENTS$c-1$2", "MY_COMMENTS$1", "MY_COMMENTS$2",
        "COMMENT_CHILDREN$cm-1$1", "COMMENT_CHILDREN$cm-1$2"}},
      {"switchLikeComment",
       R"({"commentId":"cm-1","comicId":"c-1"})",
       "comments/cm-1/like",
       "like",
       {"COMMENTS$c-1$1", "COMMENTS$c-1$2", "MY_COMMENTS$1", "MY_COMMENTS$2",
        "COMMENT_CHILDREN$cm-1$1", "COMMENT_CHILDREN$cm-1$2"}},
      {"postGameComment",
       R"({"gameId":"g-1","content":"hi"})",
       "games/g-1/comments",
       "",
       {"MY_COMMENTS$1", "MY_COMMENTS$2", "GAME_COMMENTS$g-1$1"}},
      {"postGameChildComment",
       R"({"gameId":"g-1","commentId":"cm-1","content":"hi"})",
       "comments/cm-1",
       "",
       {"MY_COMMENTS$1", "MY_COMMENTS$2", "GAME_COMMENTS$g-1$1", "GAME_COMMENT_CHILDREN$cm-1$1"}},
      {"switchLikeGameComment",
       R"({"commentId":"cm-1","gameId":"g-1"})",
       "comments/cm-1/like",
       "like",
       {"MY_COMMENTS$1", "MY_COMMENTS$2", "GAME_COMMENTS$g-1$1", "GAME_COMMENT_CHILDREN$cm-1$1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    cache_.Exec("DELETE FROM network_caches");
    SeedCache(seeded);
    fake_.ClearRecord();

    // Refused by the service: nothing is removed.
    fake_.Override(c.path, 400, R"({"code":400,"error":"1","message":"refused"})");
    EXPECT_EQ(Call(c.method, c.params), "error: refused");
    EXPECT_EQ(CachedKeys().size(), seeded.size());
    fake_.ClearOverrides();

    EXPECT_EQ(Call(c.method, c.params), c.result);
    // Two requests because the refused one counts as well; clearing the overrides does not clear
    // the record.
    EXPECT_EQ(fake_.Count(c.path), 2u);
    // The like switches carry no content in their parameters, so the check of the sent body
    // applies to the posting methods.
    if (c.params.find("content") != std::string::npos) {
      auto sent = fake_.LastRequest(c.path);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(json::parse(sent->body)["content"], "hi");
    }
    // What should remain is derived from the seeded list, so a newly seeded key is expected to
    // survive until a case names it as removed. Sorting brings it into the order in which
    // CachedKeys answers.
    std::vector<std::string> kept;
    for (const auto& key : seeded) {
      if (std::find(c.removed.begin(), c.removed.end(), key) == c.removed.end()) {
        kept.push_back(key);
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(CachedKeys(), kept);
  }
}

TEST_F(BrowsingTest, AFailingRemovalDoesNotFailAnAcceptedWrite) {
  // Without the table the removal of stale pages cannot work, but the service has already accepted
  // the write. Reporting an error here would invite the user to send the comment a second time.
  cache_.Exec("DROP TABLE network_caches");
  EXPECT_EQ(Call("postComment", R"({"comicId":"c-1","content":"hi"})"), "");
  EXPECT_EQ(Call("switchLikeGameComment", R"({"commentId":"cm-1","gameId":"g-1"})"), "like");
  EXPECT_EQ(Call("switchFavourite", "c-1"), "favourite");
}

// ---- bad parameters ----

TEST_F(BrowsingTest, JsonParametersThatAreNotJsonOrOfTheWrongTypeLeaveMembersEmpty) {
  struct Case {
    std::string method;
    std::string params;
    std::string key;   // what the read was cached under; empty for writes
    std::string path;  // the request it made
  };
  // Bad parameters are not an error for these methods. Decoding stops at the first member of the
  // wrong type and what follows stays empty: {"category":7,"page":3} gives page 0, not 3. Member
  // names match in either case and unknown members are ignored. An empty id leaves an empty
  // segment in the address, as in comics//eps.
  const std::vector<Case> cases = {
      {"comics", "not json", "COMICS$$$$$$$0", "comics"},
      {"comics", "", "COMICS$$$$$$$0", "comics"},
      {"comics", R"([1,2])", "COMICS$$$$$$$0", "comics"},
      {"comics", R"({"category":7,"page":3})", "COMICS$$$$$$$0", "comics"},
      {"comics", R"({"CATEGORY":"x","Page":4})", "COMICS$x$$$$$$4", "comics"},
      {"comics", R"({"category":"x","page":5,"extra":{"a":[1]}})", "COMICS$x$$$$$$5", "comics"},
      {"searchComics", R"({"categories":"a","keyword":"k"})", "SEARCH$$$$0",
       "comics/advanced-search"},
      {"searchComics", R"({"categories":[1],"keyword":"k"})", "SEARCH$$$$0",
       "comics/advanced-search"},
      {"searchComics", "\xff\xfe", "SEARCH$$$$0", "comics/advanced-search"},
      {"comicEpPage", R"({"comicId":5,"page":2})", "COMIC_EP_PAGE$$0", "comics//eps"},
      {"comicPicturePageWithQuality", "{", "COMIC_EP_PAGE$$0s$0s$", "comics//order/0/pages"},
      {"comments", "null", "COMMENTS$$0", "comics//comments"},
      {"commentChildren", R"({"commentId":null,"page":null})", "COMMENT_CHILDREN$$0",
       "comments//childrens"},
      {"gameComments", R"("text")", "GAME_COMMENTS$$0", "games//comments"},
      {"gameCommentChildren", "42", "GAME_COMMENT_CHILDREN$$0", "comments//childrens"},
      {"favouriteComics", R"({"sort":true})", "", "users/favourite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    cache_.Exec("DELETE FROM network_caches");
    fake_.ClearRecord();
    const std::string result = Call(c.method, c.params);
    // The request must go out even when its answer is an error, which the result may well be for
    // an address without an id. The cache key is therefore checked for successful answers alone.
    EXPECT_EQ(fake_.Count(c.path), 1u) << result;
    if (c.key.empty()) {
      EXPECT_TRUE(CachedKeys().empty());
    } else if (!result.starts_with("error")) {
      EXPECT_EQ(CachedKeys(), std::vector<std::string>{c.key});
    }
    // A picture page of no quality goes out with an empty quality header, which the fake refuses.
    for (const auto& fault : fake_.faults()) {
      EXPECT_NE(fault.find("header Image-Quality"), std::string::npos) << fault;
    }
  }
  // TearDown fails on leftover faults, and this test tolerates those about the picture quality
  // header, so the record is cleared once more at the end.
  fake_.ClearRecord();
}

TEST_F(BrowsingTest, WritesWithBrokenParametersStillReachTheService) {
  // Text that does not decode leaves both the comic id and the content empty, and the comment is
  // still posted. Refusing it is left to the service.
  EXPECT_EQ(Call("postComment", "oops"), "");
  EXPECT_EQ(fake_.Count("comics//comments"), 1u);
  auto sent = fake_.LastRequest("comics//comments");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(json::parse(sent->body)["content"], "");
  EXPECT_EQ(Call("switchLikeComment", R"({"commentId":["x"]})"), "like");
  EXPECT_EQ(fake_.Count("comments//like"), 1u);
}

TEST_F(BrowsingTest, AbsurdPageNumbers) {
  struct Case {
    std::string method;
    std::string params;
    std::string result;  // "" when any success will do
    std::string key;     // "" when nothing may be cached
  };
  const std::string max = "9223372036854775807";
  // JSON pages and plain ones differ. In JSON a number that is too big or has a fraction turns
  // into page 0, while the sort before it keeps its value. Plain text must be a whole decimal
  // number that fits in 64 bits: 9223372036854775807 passes, one more is out of range, and a
  // space, a 0x prefix or an empty text is invalid syntax. Negative pages go through in both
  // forms.
  const std::vector<Case> cases = {
      {"comics", R"({"sort":"dd","page":-5})", "", "COMICS$$$$$$dd$-5"},
      {"comics", R"({"sort":"dd","page":)" + max + "}", "", "COMICS$$$$$$dd$" + max},
      {"comics", R"({"sort":"dd","page":99999999999999999999})", "", "COMICS$$$$$$dd$0"},
      {"comics", R"({"sort":"dd","page":1e300})", "", "COMICS$$$$$$dd$0"},
      {"comics", R"({"sort":"dd","page":2.5})", "", "COMICS$$$$$$dd$0"},
      {"comments", R"({"comicId":"c-1","page":-9223372036854775808})", "",
       "COMMENTS$c-1$-9223372036854775808"},
      {"myComments", "-1", "", "MY_COMMENTS$-1"},
      {"games", max, "", "GAMES$" + max},
      {"myComments", "x", "error: parsing \"x\": invalid syntax", ""},
      {"games", "x", "error: parsing \"x\": invalid syntax", ""},
      {"games", "", "error: parsing \"\": invalid syntax", ""},
      {"games", " 1", "error: parsing \" 1\": invalid syntax", ""},
      {"games", "0x10", "error: parsing \"0x10\": invalid syntax", ""},
      {"games", "99999999999999999999",
       "error: parsing \"99999999999999999999\": value out of range", ""},
      {"myComments", "9223372036854775808",
       "error: parsing \"9223372036854775808\": value out of range", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    cache_.Exec("DELETE FROM network_caches");
    fake_.ClearRecord();
    const std::string result = Call(c.method, c.params);
    if (c.result.empty()) {
      EXPECT_FALSE(result.starts_with("error")) << result;
      EXPECT_EQ(CachedKeys(), std::vector<std::string>{c.key});
      EXPECT_EQ(fake_.requests().size(), 1u);
    } else {
      EXPECT_EQ(result, c.result);
      EXPECT_TRUE(CachedKeys().empty());
      // The number is parsed before anything is sent, so a bad one costs no request.
      EXPECT_TRUE(fake_.requests().empty());
    }
  }
}

// ---- game download pages ----

constexpr std::string_view kLinksPage = R"(<!DOCTYPE html>
<html><head><title>下载</title></head><body>
<div class="links">
  <a class="layui-btn" href="https://dl.qiro.invalid/game-1.apk?a=1&amp;b=2">安卓</a>
  <a class="other" href="https://dl.qiro.invalid/ignored">no</a>
  <p><a class="big  layui-btn
     layui-btn-normal" href="https://dl.qiro.invalid/game-1.ipa">iOS</a></p>
  <a class="layui-btn-normal" href="https://dl.qiro.invalid/ignored-too">no</a>
  <A CLASS="layui-btn">no address</A>
  <span class="layui-btn" href="https://dl.qiro.invalid/not-a-link">no</span>
</div></body></html>)";

// Broken on purpose: unclosed and misnested tags, stray end tags, an unterminated attribute and
// bytes that are not UTF-8.
constexpr std::string_view kBrokenPage =
    "<html><body><table><a class=layui-btn href=/one><td>x</b></i></table>"
    "<div><div><a class='layui-btn' href=\"/two\xff\xfe\"><a class=layui-btn href='/three"
    "</div></p></body></html></html><a class=layui-btn href=/four";

class GamePageTest : public BrowsingTest {
 protected:
  void SetUp() override {
    // The base routes endpoint 2 to the fake; the replacement at the end of this function then
    // points the same endpoint to the game site. Run the other way round, the page requests would
    // land at the fake.
    BrowsingTest::SetUp();
    game_site_.Handle(
        "GET", "/hhh.php", [](const httplib::Request& request, httplib::Response& response) {
          // The id in the address selects the page to serve, so a test picks a page shape through
          // PageAddress. An id without a branch of its own gets a page with no links.
          const std::string id = request.get_param_value("id");
          if (id == "1") {
            response.set_content(std::string(kLinksPage), "text/html");
          } else if (id == "2") {
            response.set_content(std::string(kBrokenPage), "text/html");
          } else if (id == "3") {
            response.status = 500;
            // The error page holds a button on purpose, to show that the body is read whatever the
            // status says.
            response.set_content("<a class=layui-btn href=/down>down</a>", "text/html");
          } else if (id == "4") {
            std::string binary(4096, '\0');
            // 131 is odd, so the sequence 7, 138, 13 and so on passes through all 256 byte values
            // before it repeats, and 4096 bytes hold 16 rounds. The data thus includes NUL, angle
            // brackets and bytes above 127, while being the same on each run.
            for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + 7);
            response.set_content(binary, "application/octet-stream");
          } else if (id == "5" || id == "7") {
            std::string deep;
            // Each repeat opens four tags. 200 repeats make 800 open elements, or 1000 if the
            // parser adds the tbody that HTML implies, which stays under the limit of 1024 named
            // in the expected error; 20000 repeats go far beyond it.
            for (int i = 0; i < (id == "5" ? 200 : 20000); ++i) deep += "<table><tr><td><div>";
            response.set_content(deep + "<a class=layui-btn href=/deep>", "text/html");
          } else {
            response.set_content("<html><body><p>nothing here", "text/html");
          }
        });
    game_site_.Start();
    // The game host is under the service's main domain, so the service client's endpoint switch
    // takes it to the tests' own site.
    app().transport().ReplaceAlternativeEndpoint(2, game_site_.address());
  }

  static std::string PageAddress(std::string_view id) {
    return fmt::format("https://{}/hhh.php?id={}", qiro::settings::GameHost(), id);
  }

  testing::HttpsServer game_site_;
};

TEST_F(GamePageTest, TheLinksOfTheDownloadButtonsInDocumentOrder) {
  const std::string address = PageAddress("1");
  const std::string links = Call("downloadGame", address);
  EXPECT_EQ(links, R"(["https://dl.qiro.invalid/game-1.apk?a=1\u0026b=2",)"
                   R"("https://dl.qiro.invalid/game-1.ipa",""])");
  EXPECT_EQ(Call("downloadGame", address), links);
  ASSERT_EQ(game_site_.request_count(), 1u);
  // The key holds the whole page address, not just the id.
  EXPECT_EQ(Cached("GAME_PAGE$" + address), links);

  const auto request = game_site_.requests()[0];
  EXPECT_EQ(request.target, "/hhh.php?id=1");
  // The page is fetched as a browser would fetch it. The Host header still names the game host
  // although the connection goes to the local site, and the headers used to sign and authorise
  // service calls, the token among them, must not be sent to a web page.
  EXPECT_EQ(request.Header("User-Agent"), qiro::kBrowserUserAgent);
  EXPECT_EQ(request.Header("Host"), qiro::settings::GameHost());
  for (const char* service_header : {"Signature", "Api-Key", "Nonce", "Authorization", "Time"}) {
    EXPECT_EQ(request.Header(service_header), "") << service_header;
  }
}

TEST_F(GamePageTest, PagesOfAnyShapeGiveTheirLinksOrNone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The bytes that are not UTF-8 read as U+FFFD; the third quote never closes, which takes the
      // fourth link with it.
      {"2", "[\"/one\",\"/two\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"3", R"(["/down"])"},  // the status is not looked at
      {"4", "[]"},
      {"5", R"(["/deep"])"},
      {"6", "[]"},
  };
  for (const auto& [id, links] : cases) {
    SCOPED_TRACE("id=" + id);
    EXPECT_EQ(Call("downloadGame", PageAddress(id)), links);
    // An empty list is a valid answer and is stored like any other, so a page without buttons is
    // not fetched again while its row is fresh.
    EXPECT_EQ(Cached("GAME_PAGE$" + PageAddress(id)), links);
  }
  // Nested too deeply to be parsed in reasonable time: the error, and nothing kept.
  EXPECT_EQ(Call("downloadGame", PageAddress("7")),
            "error: html: page nested more than 1024 levels deep");
  // The five readable pages left one row each, so the page that was nested too deeply left none.
  EXPECT_EQ(CachedKeys().size(), cases.size());
}

TEST_F(GamePageTest, OnlyGamePageAddressesAreFetched) {
  const std::string host(qiro::settings::GameHost());
  // Accepted is exactly https, the game host, /hhh.php?id= and one or more ASCII digits, matched
  // over the whole text and with case respected. Each entry departs from that in one way,
  // including ones a looser match lets through: a newline at the end, a digit outside ASCII, a
  // port, a dot after the host, or the host name used as part of a longer host or a path.
  const std::vector<std::string> addresses = {
      "https://" + host + "/hhh.php?id=12a",
      "https://" + host + "/hhh.php?id=",
      "https://" + host + "/hhh.php?id=-1",
      "https://" + host + "/hhh.php?id=1&x=2",
      "https://" + host + "/hhh.php?id=1 ",
      "https://" + host + "/hhh.php?id=1\n",
      " https://" + host + "/hhh.php?id=1",
      "https://" + host + "/hhh.php?id=\xef\xbc\x91",  // a full-width digit one
      "https://" + host + "/hhh.php?ID=1",
      "https://" + host + "/HHH.php?id=1",
      "https://" + host + "/hhh.php?x=1&id=1",
      "https://" + host + "/hhh.php#?id=1",
      "https://" + host + ":443/hhh.php?id=1",
      "https://" + host + "./hhh.php?id=1",
      "https://evil." + host + "/hhh.php?id=1",
      "https://evil.invalid/" + host + "/hhh.php?id=1",
      "http://" + host + "/hhh.php?id=1",
      "HTTPS://" + host + "/hhh.php?id=1",
      "",
      "not an address",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Call("downloadGame", address), "error: not support url");
  }
  // The address is checked before a connection is made, and a refused one leaves no row behind.
  EXPECT_EQ(game_site_.request_count(), 0u);
  EXPECT_TRUE(CachedKeys().empty());
}

TEST_F(GamePageTest, ATransportFailureIsTheErrorAndIsNotCached) {
  // Points the endpoint to a local port picked as free, where no server was started, so the
  // connection itself fails.
  app().transport().ReplaceAlternativeEndpoint(2,
                                               "127.0.0.1:" + std::to_string(testing::FreePort()));
  const std::string result = Call("downloadGame", PageAddress("1"));
  EXPECT_TRUE(result.starts_with("error: ")) << result;
  // The address is a valid one, so the error must come from the transport and not from the address
  // check, which would also begin with the error prefix.
  EXPECT_NE(result, "error: not support url");
  EXPECT_TRUE(CachedKeys().empty());
}

}  // namespace
}  // namespace tovaki
