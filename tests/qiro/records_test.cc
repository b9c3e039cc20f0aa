/*
 * Checks how the service's records are read from JSON and written back. Most tests parse a snippet
 * in the lenient service mode and compare the re-encoded text, which exposes defaults, member
 * order and conversions together. Others fill in a record by hand and check only the encoding. The
 * RecordDecodingTest cases repeat the decoding rules through whole operations, with the answer
 * planted in the fake service.
 */
#include "qiro/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/data/json.h"
#include "qiro/operations.h"
#include "tests/qiro/service_fixture.h"

namespace qiro {
namespace {

using platform::JsonMode;
using ::testing::HasSubstr;

// Returns failures as text starting with "error: ", so a table of cases can hold good and bad
// results in the same string column.
template <typename T>
std::string Reencoded(std::string_view service_json) {
  auto value = platform::ParseJson<T>(service_json, JsonMode::kService);
  if (!value) return "error: " + value.error().message;
  return platform::ToJson(*value);
}

// Passed to fmt::format as an argument, so its braces stay single; those inside the format strings
// themselves have to be doubled.
constexpr std::string_view kEmptyImage = R"({"originalName":"","path":"","fileServer":""})";

TEST(RecordsTest, ACommentEncodesEveryMemberAtTheTopLevel) {
  records::Comment comment;
  comment.id = "cm-1";
  comment.content = "<b>hi</b>";
  comment.user.id = "u-1";
  comment.user.role = "member";
  comment.is_top = true;
  comment.created_at = platform::Time::FromUnix(1700000000);
  comment.likes_count = 3;
  comment.comments_count = 1;
  comment.comic = "c-1";
  EXPECT_EQ(platform::ToJson(comment),
            fmt::format(R"({{"_id":"cm-1","content":"\u003cb\u003ehi\u003c/b\u003e","_user":{{)"
                        R"("_id":"u-1","gender":"","name":"","title":"","verified":false,"exp":0,)"
                        R"("level":0,"characters":null,"avatar":{},"slogan":"","role":"member"}},)"
                        R"("isTop":true,"hide":false,"created_at":"2023-11-14T22:13:20Z",)"
                        R"("likesCount":3,"commentsCount":1,"isLiked":false,"_comic":"c-1"}})",
                        kEmptyImage));
}

// The missing creator is written as a complete object of empty members, not as null, and an unset
// time as year 1.
TEST(RecordsTest, AComicInfoWithoutCreatorEncodesAnEmptyCreator) {
  std::string encoded = Reencoded<records::ComicInfo>(R"({"_id":"c-1","title":"T"})");
  EXPECT_THAT(encoded,
              HasSubstr(fmt::format(
                  R"("_creator":{{"_id":"","gender":"","name":"","title":"","verified":false,)"
                  R"("exp":0,"level":0,"characters":null,"avatar":{},"slogan":"","role":"",)"
                  R"("character":""}},"description":"")",
                  kEmptyImage)));
  EXPECT_THAT(encoded, HasSubstr(R"("tags":null,"updated_at":"0001-01-01T00:00:00Z")"));
}

// Whether the list was present survives the round trip: an absent docs gives null, a present but
// empty one gives []. Code that treats the two alike would break this.
TEST(RecordsTest, APageWithoutDocsEncodesNullAndAnEmptyOneEncodesAnEmptyList) {
  EXPECT_EQ(Reencoded<records::ComicsPage>(R"({"total":"1","pages":1})"),
            R"({"total":1,"limit":0,"page":0,"pages":1,"docs":null})");
  EXPECT_EQ(Reencoded<records::ComicsPage>(R"({"docs":[]})"),
            R"({"total":0,"limit":0,"page":0,"pages":0,"docs":[]})");
}

TEST(RecordsTest, RecordsSentToTheServiceKeepTheirDeclaredOrder) {
  // Filled by position, and all members are given as text, so swapping two of them in the
  // declaration would still compile. The expected JSON catches that; note that the answers come
  // before the questions.
  records::RegisterDto dto{"e", "p", "n", "b", "g", "a1", "a2", "a3", "q1", "q2", "q3"};
  EXPECT_EQ(platform::ToJson(dto),
            R"({"email":"e","password":"p","name":"n","birthday":"b","gender":"g","answer1":"a1",)"
            R"("answer2":"a2","answer3":"a3","question1":"q1","question2":"q2","question3":"q3"})");
  EXPECT_EQ(platform::ToJson(records::LoginRequest{"e", "p"}), R"({"email":"e","password":"p"})");
}

// Numbers may arrive as text, and fractions are cut off, so 3.9 becomes 3; an empty text or null
// gives 0. Member names match regardless of case, so "PagesCount" fills pagesCount, but "ID" is
// not "_id". An empty array passes for an object and leaves it empty, while [1] is refused.
// Unknown members are skipped.
TEST(RecordsTest, ServiceAnswersDecodeLeniently) {
  struct Case {
    std::string input;
    std::string members;  // expected in the re-encoded ComicSimple, or the error
  } cases[] = {
      {R"({"pagesCount":"42","epsCount":3.9,"likesCount":true})",
       R"("pagesCount":42,"epsCount":3,"finished":false,"categories":null,)"},
      {R"({"pagesCount":"","epsCount":null,"likesCount":false})",
       R"("pagesCount":0,"epsCount":0,)"},
      {R"({"pagesCount":"-7"})", R"("pagesCount":-7,)"},
      {R"({"_id":123,"title":4.5,"author":null})", R"({"_id":"123","title":"4.5","author":"",)"},
      {R"({"thumb":[],"categories":[]})", R"("categories":[],"thumb":{"originalName":"",)"},
      {R"({"ID":"upper","PagesCount":5,"finished":null})", R"({"_id":"","title")"},
      {R"({"PagesCount":5,"Finished":true})", R"("pagesCount":5,"epsCount":0,"finished":true,)"},
      {R"({"unknown":{"deep":[1,2]},"title":"t"})", R"("title":"t",)"},
      {R"({"_id":{"oid":"x"}})", "error: not number or string"},
      {R"({"title":["a"]})", "error: not number or string"},
      {R"({"title":true})", "error: not number or string"},
      {R"({"pagesCount":"many"})", R"(error: invalid number text "many" for member "pagesCount")"},
      {R"({"pagesCount":{}})", R"(error: cannot decode object into number member "pagesCount")"},
      {R"({"pagesCount":1e30})", R"(error: number 1e30 out of range for member "pagesCount")"},
      {R"({"finished":"yes"})", R"(error: cannot decode string into bool member "finished")"},
      {R"({"thumb":"cover.jpg"})", R"(error: cannot decode string into object member "thumb")"},
      {R"({"thumb":[1]})", R"(error: cannot decode array into object member "thumb")"},
      {R"({"categories":"Romance"})",
       R"(error: cannot decode string into list member "categories")"},
      {R"({"categories":[1,null,"x"]})", R"("categories":["1","","x"],)"},
      {R"([])", R"({"_id":"","title":"")"},
      {R"("comic")", R"(error: cannot decode string into object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string encoded = Reencoded<records::ComicSimple>(c.input);
    // Errors must match in full. A good result need only contain the expected part, where the
    // comma after a number matters: "42," does not match 420.
    if (c.members.starts_with("error: ")) {
      EXPECT_EQ(encoded, c.members);
    } else {
      EXPECT_THAT(encoded, HasSubstr(c.members));
    }
  }
}

TEST(RecordsTest, GameSizesAreSinglePrecisionNumbersReadFromTextAndWrittenShortest) {
  auto game = platform::ParseJson<records::GameInfo>(R"({"androidSize":"12.5","iosSize":3})",
                                                     JsonMode::kService);
  ASSERT_TRUE(game.has_value()) << game.error().message;
  // Exact comparison is fine here, as 12.5 and 3 both have exact binary forms.
  EXPECT_EQ(game->android_size, 12.5f);
  EXPECT_EQ(game->ios_size, 3.0f);

  // 12.3 has no exact binary form. Widened to double before printing, it would show as
  // 12.300000190734863; the shortest text that reads back as the same float is 12.3.
  game->android_size = 12.3f;
  EXPECT_THAT(platform::ToJson(*game), HasSubstr(R"("androidSize":12.3,)"));
  EXPECT_THAT(platform::ToJson(*game), HasSubstr(R"("iosSize":3,)"));
}

class RecordDecodingTest : public ServiceTest {};

// A wrong type in any member of the answer fails the operation; numbers and texts stand in for
// each other.
TEST_F(RecordDecodingTest, WrongTypesInEveryMemberOfAComicFailTheOperation) {
  int checked = 0;
  // Visits the members through the record's own field list, so a newly added member is tested
  // without another case being written.
  platform::ForEachField<records::ComicInfo>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    // A text member would accept "wrong", so it gets an object instead. The other kinds get the
    // text, which is no valid number, bool, list, object or time. For title the planted answer is
    // {"comic":{"title":{"not":"text"}}}.
    std::string wrong = std::is_same_v<T, std::string> ? R"({"not":"text"})" : R"("wrong")";
    SCOPED_TRACE(std::string(field.json) + " = " + wrong);
    fake().Override(
        "comics/c-1", 200,
        fmt::format(R"({{"code":200,"message":"success","data":{{"comic":{{"{}":{}}}}}}})",
                    field.json, wrong));
    auto comic = ComicInfo(session(), "c-1");
    EXPECT_FALSE(comic.has_value()) << platform::ToJson(*comic);
    ++checked;
  });
  // Guards against a loop that visits too few members and passes without testing them. The number
  // has to change whenever ComicInfo gains or loses a member.
  EXPECT_EQ(checked, 20);
}

// Conversions apply at each level, in the page as well as in the entries of docs: "3" becomes 3,
// 1.0 becomes 1, and _id 9 becomes "9". An empty time text is read as the zero time, not as an
// error.
TEST_F(RecordDecodingTest, NumbersAsTextAndTextsAsNumbersPassThroughAnOperation) {
  fake().Override("comics/c-1/eps", 200,
                  R"({"code":200,"message":"success","data":{"eps":{"total":"3","limit":"20",)"
                  R"("page":1.0,"pages":"1","docs":[{"_id":9,"title":12,"order":"2",)"
                  R"("updated_at":""}]}}})");
  auto page = ComicEpPage(session(), "c-1", 1);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(platform::ToJson(*page),
            R"({"total":3,"limit":20,"page":1,"pages":1,"docs":[{"_id":"9","title":"12","order":2,)"
            R"("updated_at":"0001-01-01T00:00:00Z"}]})");
}

TEST_F(RecordDecodingTest, AMissingOrWronglyTypedDataMemberIsHandled) {
  fake().Override("comics/random", 200, R"({"code":200,"message":"success"})");
  auto none = RandomComics(session());
  ASSERT_TRUE(none.has_value()) << none.error().message;
  // Two layers: the call itself succeeded, and the optional inside it is empty because the answer
  // had no data. A caller has to test both before using the value.
  EXPECT_FALSE(none->has_value());

  fake().Override("comics/random", 200, R"({"code":200,"message":"success","data":"oops"})");
  auto wrong = RandomComics(session());
  ASSERT_FALSE(wrong.has_value());
  // A success code does not excuse data of the wrong type; the error names the member so the cause
  // can be found.
  EXPECT_EQ(wrong.error().message, R"(cannot decode string into object member "data")");
}

}  // namespace
}  // namespace qiro
