/*
 * Calls the history methods by name with text parameters, as FlatInvoke takes them, and compares
 * the answers with the rows of a scratch library. Rows come into being by opening a comic's
 * details; the position methods then update them, and the list methods read them back. A second
 * access to the same database by SQL sets times to known values, reads columns directly and breaks
 * the table for the failure tests. Much of the checking concerns how tolerant each method is of
 * malformed parameters, which differs between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/json.h"
#include "support/scratch_app.h"
#include "support/sqlite_file.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/comic_view.h"
#include "tovaki/tovaki.h"

namespace tovaki {
namespace {

using comic_center::ComicView;

class HistoryMethodsTest : public ::testing::Test {
 protected:
  App& app() { return scratch_.app(); }

  // Opens the comic's details as the browsing methods do.
  void Open(const std::string& id) {
    // Creates the row that storeViewEp needs, or moves an existing one to the present time. Only
    // the id and the title are given.
    ComicView view;
    view.id = id;
    view.title = "title " + id;
    ASSERT_TRUE(comic_center::ViewComicUpdateInfo(app().comic_center(), view));
  }

  // The ids of the JSON array of history records `text`, in order.
  static std::vector<std::string> Ids(const std::string& text) {
    auto views = platform::ParseJson<std::vector<ComicView>>(text, platform::JsonMode::kInterface);
    EXPECT_TRUE(views) << text;
    std::vector<std::string> ids;
    for (const auto& view : views.value_or(std::vector<ComicView>{})) ids.push_back(view.id);
    return ids;
  }

  // For calls that must succeed. A failure is reported with the method and its parameters, and the
  // test goes on with "<error>", which no expected answer equals.
  std::string Invoke(const std::string& method, const std::string& params) {
    auto result = FlatInvoke(app(), method, params);
    EXPECT_TRUE(result) << method << " " << params << ": " << result.error().message;
    return result.value_or("<error>");
  }

  // Episode, title and picture in one text, such as "3|x|4". In SQL a NULL in one of the columns
  // would make the whole text NULL.
  std::string Position(const std::string& id) {
    return file_.One(
        "SELECT last_view_ep_order || '|' || last_view_ep_title || '|' || last_view_picture_rank "
        "FROM comic_views WHERE id = '" +
        id + "'");
  }

  testing::ScratchApp scratch_;
  testing::SqliteFile file_{scratch_.databases() + "/comic_center.db"};
};

TEST_F(HistoryMethodsTest, StoringAPositionNeedsOpenedDetails) {
  // The store is an update: without a row for c1 it changes nothing, and that is a success, not an
  // error.
  EXPECT_EQ(Invoke("storeViewEp", R"({"comicId":"c1","epOrder":3,"epTitle":"x","pictureRank":4})"),
            "");
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "0");
  EXPECT_EQ(Invoke("loadView", "c1"), "");

  Open("c1");
  EXPECT_EQ(Invoke("storeViewEp",
                   R"({"comicId":"c1","epOrder":3,"epTitle":"第3话 <1>","pictureRank":12})"),
            "");
  const std::string view = Invoke("loadView", "c1");
  // Start and end are compared separately because the times between them vary from run to run. The
  // JSON writer escapes the angle brackets and leaves the Chinese characters as they are.
  EXPECT_TRUE(view.starts_with(R"({"id":"c1","createdAt":")")) << view;
  EXPECT_TRUE(view.ends_with(
      R"("lastViewEpOrder":3,"lastViewEpTitle":"第3话 \u003c1\u003e","lastViewPictureRank":12})"))
      << view;
  auto loaded = comic_center::LoadViewLog(app().comic_center(), "c1");
  // Two layers: whether the lookup worked, and whether it found a row.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(view, platform::ToJson(**loaded));
}

TEST_F(HistoryMethodsTest, StoreViewEpActsOnWhateverDecodedBeforeAFault) {
  Open("c1");
  struct Case {
    const char* params;
    const char* position;  // of c1 afterwards
  };
  // A wrong type stops the decoding there: with "epOrder":"3" the title behind it is lost as well,
  // giving "0||0", while a picture number too large for its field keeps the episode and title
  // before it, "5|t|0". Without a usable comic id no row matches, so "1|one|2" from the first case
  // remains. Names match in either case, and null counts as zero or empty.
  const Case cases[] = {
      {R"({"comicId":"c1","epOrder":1,"epTitle":"one","pictureRank":2})", "1|one|2"},
      {"not json", "1|one|2"},  // no comic id: nothing to update
      {"[1,2]", "1|one|2"},
      {R"({"comicId":1,"epOrder":5})", "1|one|2"},
      {R"({"comicId":"c1","epOrder":"3","epTitle":"t"})", "0||0"},
      {R"({"comicId":"c1","epOrder":5,"epTitle":"t","pictureRank":99999999999})", "5|t|0"},
      {R"({"comicId":"c1","epOrder":-2147483648,"pictureRank":1e3})", "-2147483648||0"},
      {R"({"COMICID":"c1","EpOrder":6,"eptitle":"six","unknown":[{}]})", "6|six|0"},
      {R"({"comicId":"c1","epOrder":null,"epTitle":null,"pictureRank":7})", "0||7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Invoke("storeViewEp", c.params), "");
    EXPECT_EQ(Position("c1"), c.position);
  }
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "1");
}

TEST_F(HistoryMethodsTest, ViewLogPageTakesMalformedParametersAsZeroes) {
  for (const char* id : {"old", "mid", "new"}) {
    Open(id);
    // Fixed days, chosen by the first letter of the id, make the order independent of how quickly
    // the rows were opened.
    file_.Exec(std::string("UPDATE comic_views SET last_view_time = '2024-01-0") +
               (id[0] == 'o'   ? "1"
                : id[0] == 'm' ? "2"
                               : "3") +
               " 00:00:00+00:00' WHERE id = '" + id + "'");
  }
  struct Case {
    const char* params;
    std::vector<std::string> ids;
  };
  // A limit that cannot be decoded becomes 0 and yields an empty page. A negative limit means no
  // limit and a negative offset means 0, as in SQLite. In
  // {"limit":2,"offset":99999999999999999999} the limit is decoded before the overflow, so two
  // entries come from offset 0.
  const Case cases[] = {
      {R"({"offset":0,"limit":20})", {"new", "mid", "old"}},
      {R"({"offset":1,"limit":1})", {"mid"}},
      {R"({"offset":0,"limit":-1})", {"new", "mid", "old"}},
      {R"({"offset":-7,"limit":2})", {"new", "mid"}},
      {"not json", {}},
      {"", {}},
      {R"({"limit":"2"})", {}},
      {R"({"offset":1,"limit":1e40})", {}},
      {R"({"limit":2,"offset":99999999999999999999})", {"new", "mid"}},
      {R"({"offset":-9223372036854775808,"limit":9223372036854775807})", {"new", "mid", "old"}},
      {R"({"offset":9223372036854775807,"limit":9223372036854775807})", {}},
      {R"({"OFFSET":2,"Limit":5})", {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Ids(Invoke("viewLogPage", c.params)), c.ids);
  }
  EXPECT_EQ(Invoke("viewLogPage", "{}"), "[]");
}

TEST_F(HistoryMethodsTest, ReopeningMovesAnEntryToTheTopAndKeepsItsPosition) {
  for (const char* id : {"a", "b"}) Open(id);
  file_.Exec("UPDATE comic_views SET last_view_time = '2024-01-01 00:00:00+00:00'");
  EXPECT_EQ(Invoke("storeViewEp", R"({"comicId":"a","epOrder":2,"epTitle":"e","pictureRank":9})"),
            "");
  // Puts "a" back to the same time as "b", so that storing the position cannot be what decides the
  // order; the two openings below do.
  file_.Exec("UPDATE comic_views SET last_view_time = '2024-01-01 00:00:00+00:00' WHERE id = 'a'");
  Open("b");
  Open("a");
  EXPECT_EQ(Ids(Invoke("viewLogPage", R"({"offset":0,"limit":10})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Position("a"), "2|e|9");
}

TEST_F(HistoryMethodsTest, LoadViewedListDecodesStrictly) {
  Open("b");
  struct Case {
    const char* params;
    const char* result;
    const char* error;
  };
  // Unlike storeViewEp, one wrong element fails the whole call. Ids without a row are left out, a
  // repeated id is answered once, and null counts as an empty list.
  const Case cases[] = {
      {R"(["a","b"])", R"(["b"])", ""},
      {"[]", "[]", ""},
      {"null", "[]", ""},
      {R"(["b","b"])", R"(["b"])", ""},
      {R"(["a",1])", "", "cannot decode number into text"},
      {R"({"ids":["b"]})", "", "cannot decode object into list"},
      {R"("b")", "", "cannot decode string into list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto result = FlatInvoke(app(), "loadViewedList", c.params);
    EXPECT_EQ(result.value_or(""), c.result);
    EXPECT_EQ(result ? "" : result.error().message, c.error);
  }
  auto not_json = FlatInvoke(app(), "loadViewedList", "not json");
  ASSERT_FALSE(not_json);
  // The "n" could begin null; the second byte does not fit, hence offset 2.
  EXPECT_EQ(not_json.error().message, "invalid JSON at offset 2");
}

TEST_F(HistoryMethodsTest, DeletesNeverFailButReadsAndWritesReportTheirFailures) {
  Open("a");
  Open("b");
  EXPECT_EQ(Invoke("deleteViewLog", "a"), "");
  EXPECT_EQ(Invoke("deleteViewLog", "absent"), "");
  EXPECT_EQ(file_.Column("SELECT id FROM comic_views"), std::vector<std::string>{"b"});
  EXPECT_EQ(Invoke("clearAllViewLog", "ignored"), "");
  EXPECT_EQ(file_.One("SELECT count(*) FROM comic_views"), "0");

  // From here on each statement on the table fails, which shows which methods swallow the failure,
  // which return it and which throw.
  file_.Exec("DROP TABLE comic_views");
  EXPECT_EQ(Invoke("deleteViewLog", "a"), "");
  EXPECT_EQ(Invoke("clearAllViewLog", ""), "");
  EXPECT_EQ(Invoke("loadView", "a"), "");
  for (const char* method : {"storeViewEp", "viewLogPage"}) {
    SCOPED_TRACE(method);
    // One parameter serves both methods, as members a method does not know are ignored.
    auto result = FlatInvoke(app(), method, R"({"comicId":"a","limit":1})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no such table: comic_views");
  }
  // loadViewedList does not return this failure but throws it, past the result type.
  try {
    (void)FlatInvoke(app(), "loadViewedList", R"(["a"])");
    FAIL() << "no fatal error";
  } catch (const platform::FatalError& error) {
    EXPECT_STREQ(error.what(), "no such table: comic_views");
  }
}

}  // namespace
}  // namespace tovaki
