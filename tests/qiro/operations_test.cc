/*
 * Runs the service operations against a fake service and checks both what was sent, down to
 * method, target and body bytes, and what came back. The big table covers plain success; the tests
 * after it look at the token a login leaves in the session, at ids that need escaping, at
 * refusals, and at the bootstrap request, which the fake records apart from the others. Within a
 * test the calls share one session and one fake, so the loops that count requests clear the record
 * before each call.
 */
#include "qiro/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/json.h"
#include "qiro/client.h"
#include "qiro/protocol.h"
#include "qiro/settings.h"
#include "tests/qiro/service_fixture.h"
#include "tests/support/proxies.h"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovaki::testing::FakeQiro;

// The result JSON form of an operation's result, empty for operations without one.
template <typename T>
platform::Result<std::string> Encoded(platform::Result<T> result) {
  if (!result) return std::unexpected(result.error());
  // A void result has no value to encode. The condition is settled at compile time, so the other
  // branch, where `*result` would give ToJson nothing to work on, is not compiled for it.
  if constexpr (std::is_void_v<T>) {
    return std::string();
  } else {
    return platform::ToJson(*result);
  }
}

// One row of the table: `call` is run later; `method`, `target` and `body` must match the recorded
// request exactly, while `result_has` need only occur in the encoded result.
struct OperationCase {
  std::string name;
  std::function<platform::Result<std::string>()> call;
  std::string method;
  std::string target;  // as on the request line
  std::string body;    // empty: no body
  std::string result_has;
};

class OperationsTest : public ServiceTest {};

TEST_F(OperationsTest, EveryOperationSendsItsPathAndBodyAndReturnsItsMember) {
  // The fields are positional, and the expected body lists them in this same order, so the
  // distinct values here would reveal two swapped members.
  records::RegisterDto account{"e@x", "p",  "n",  "2000-01-01", "m", "a1",
                               "a2",  "a3", "q1", "q2",         "q3"};
  const std::string email(FakeQiro::kEmail);
  const std::string password(FakeQiro::kPassword);
  // In base64 the first three bytes make AAEC and the lone 255 makes /w==, so the case also covers
  // padding and a character outside letters and digits.
  const std::vector<uint8_t> avatar = {0, 1, 2, 255};
  const OperationCase cases[] = {
      {"Register", [&] { return Encoded(Register(session(), account)); }, "POST", "/auth/register",
       R"({"email":"e@x","password":"p","name":"n","birthday":"2000-01-01","gender":"m",)"
       R"("answer1":"a1","answer2":"a2","answer3":"a3","question1":"q1","question2":"q2",)"
       R"("question3":"q3"})",
       ""},
      {"Login", [&] { return Encoded(Login(session(), email, password)); }, "POST", "/auth/sign-in",
       R"({"email":"reader@qiro.invalid","password":"secret-password"})", R"("fake-token-)"},
      {"UserProfile", [&] { return Encoded(UserProfile(session())); }, "GET", "/users/profile", "",
       R"("email":"reader@qiro.invalid","created_at":"2020-05-06T07:08:09Z","isPunched":false})"},
      {"PunchIn", [&] { return Encoded(PunchIn(session())); }, "POST", "/users/punch-in", "",
       R"({"status":"ok","punchInLastDay":"2024-03-09"})"},
      {"UpdatePassword", [&] { return Encoded(UpdatePassword(session(), password, "new-secret")); },
       "PUT", "/users/password",
       R"({"new_password":"new-secret","old_password":"secret-password"})", ""},
      {"UpdateSlogan", [&] { return Encoded(UpdateSlogan(session(), "hi & <bye>")); }, "PUT",
       "/users/profile", R"({"slogan":"hi \u0026 \u003cbye\u003e"})", ""},
      {"UpdateAvatar", [&] { return Encoded(UpdateAvatar(session(), avatar)); }, "PUT",
       "/users/avatar", R"({"avatar":"data:image/jpeg;base64,AAEC/w=="})", ""},
      {"ForgotPassword", [&] { return Encoded(ForgotPassword(session(), "e@x")); }, "POST",
       "/auth/forgot-password", R"({"email":"e@x"})",
       R"({"question1":"pet","question2":"city","question3":"food"})"},
      {"ResetPassword", [&] { return Encoded(ResetPassword(session(), "e@x", 2, "cat")); }, "POST",
       "/auth/reset-password", R"({"answer":"cat","email":"e@x","questionNo":2})",
       R"({"password":"reset-password-1"})"},
      {"Categories", [&] { return Encoded(Categories(session())); }, "GET", "/categories", "",
       R"([{"_id":"cat-1","title":"Romance","description":"love","thumb":{)"},
      {"Collections", [&] { return Encoded(Collections(session())); }, "GET", "/collections", "",
       R"([{"title":"Picks","comics":[{"_id":"c-1",)"},
      {"Comics without filters",
       [&] { return Encoded(Comics(session(), "", "", "", "", "", "ua", 1)); }, "GET",
       "/comics?s=ua&page=1", "", R"("page":1,"pages":1,"docs":[{"_id":"c-1")"},
      {"Comics with a category",
       [&] { return Encoded(Comics(session(), "Romance", "", "", "", "", "ua", 3)); }, "GET",
       "/comics?c=Romance&s=ua&page=3", "", R"("page":3)"},
      {"Comics with every filter",
       [&] {
         // Each filter has its own value, so a swapped argument would show in the target: `5f3e b`
         // has to come out under `ca`.
         return Encoded(Comics(session(), "纯爱", "tag 1", "A B&C", "5f3e b", "Team T", "dd", 2));
       },
       "GET", "/comics?c=%E7%BA%AF%E7%88%B1&t=tag+1&a=A+B%26C&ca=5f3e%20b&ct=Team+T&s=dd&page=2",
       "", R"("page":2)"},
      {"SearchComics without categories",
       [&] { return Encoded(SearchComics(session(), {}, "love & peace", "dd", 2)); }, "POST",
       "/comics/advanced-search?page=2", R"({"keyword":"love \u0026 peace","sort":"dd"})",
       R"("page":2)"},
      {"SearchComics in categories",
       [&] {
         // Given categories appear as an array ahead of the keyword; with an empty list, as in the
         // case above, the key is missing from the body altogether.
         return Encoded(SearchComics(session(), {"A", "B"}, "k", "ua", 1));
       },
       "POST", "/comics/advanced-search?page=1",
       R"({"categories":["A","B"],"keyword":"k","sort":"ua"})", R"("docs":[)"},
      {"RandomComics", [&] { return Encoded(RandomComics(session())); }, "GET", "/comics/random",
       "",
       R"([{"_id":"c-1","title":"Comic c-1","author":"Author A","pagesCount":42,"epsCount":3,)"
       R"("finished":true,"categories":["Romance","Comedy"],"thumb":{"originalName":"c-1.jpg",)"
       R"("path":"covers/c-1.jpg","fileServer":"https://img1.qiro.invalid"},"likesCount":7}])"},
      {"Leaderboard", [&] { return Encoded(Leaderboard(session(), "H24")); }, "GET",
       "/comics/leaderboard?tt=H24&ct=VC", "", R"([{"_id":"c-1")"},
      {"LeaderboardOfKnight", [&] { return Encoded(LeaderboardOfKnight(session())); }, "GET",
       "/comics/knight-leaderboard", "", R"("role":"knight","character":"","comicsUploaded":12})"},
      {"ComicInfo", [&] { return Encoded(ComicInfo(session(), "c-1")); }, "GET", "/comics/c-1", "",
       R"("likesCount":7,"_creator":{"_id":"creator-1",)"},
      {"ComicEpPage", [&] { return Encoded(ComicEpPage(session(), "c-1", 2)); }, "GET",
       "/comics/c-1/eps?page=2", "",
       R"({"_id":"ep-3","title":"第3话","order":3,"updated_at":"2024-03-09T07:05:02Z"})"},
      {"ComicPicturePage", [&] { return Encoded(ComicPicturePage(session(), "c-1", 1, 1)); }, "GET",
       "/comics/c-1/order/1/pages?page=1", "",
       R"("docs":[{"media":{"originalName":"1.jpg","path":"c-1/1/1.jpg",)"},
      {"ComicPicturePageWithQuality",
       [&] { return Encoded(ComicPicturePageWithQuality(session(), "c-1", 2, 1, "low")); }, "GET",
       "/comics/c-1/order/2/pages?page=1", "", R"("path":"c-1/2/2.jpg")"},
      {"ComicRecommendation", [&] { return Encoded(ComicRecommendation(session(), "c-1")); }, "GET",
       "/comics/c-1/recommendation", "", R"([{"_id":"c-9")"},
      {"SwitchLike", [&] { return Encoded(SwitchLike(session(), "c-1")); }, "POST",
       "/comics/c-1/like", "", R"("like")"},
      {"SwitchFavourite", [&] { return Encoded(SwitchFavourite(session(), "c-1")); }, "POST",
       "/comics/c-1/favourite", "", R"("favourite")"},
      {"FavouriteComics", [&] { return Encoded(FavouriteComics(session(), "dd", 4)); }, "GET",
       "/users/favourite?s=dd&page=4", "", R"("page":4)"},
      {"ComicCommentsPage", [&] { return Encoded(ComicCommentsPage(session(), "c-1", 1)); }, "GET",
       "/comics/c-1/comments?page=1", "", R"("_comic":"c-1"}]},"topComments":[{"_id":"cm-top")"},
      {"CommentChildren", [&] { return Encoded(CommentChildren(session(), "cm-1", 2)); }, "GET",
       "/comments/cm-1/childrens?page=2", "",
       R"("isLiked":false,"_comic":"c-1","_parent":"cm-1"})"},
      {"PostComment", [&] { return Encoded(PostComment(session(), "c-1", "nice")); }, "POST",
       "/comics/c-1/comments", R"({"content":"nice"})", ""},
      {"PostChildComment", [&] { return Encoded(PostChildComment(session(), "cm-1", "re")); },
       "POST", "/comments/cm-1", R"({"content":"re"})", ""},
      {"SwitchLikeComment", [&] { return Encoded(SwitchLikeComment(session(), "cm-1")); }, "POST",
       "/comments/cm-1/like", "", R"("like")"},
      {"MyComments", [&] { return Encoded(MyComments(session(), 1)); }, "GET",
       "/users/my-comments?page=1", "",
       R"("content":"comment cm-mine","_comic":{"_id":"c-1","title":"Comic c-1"},"hide":false,)"},
      {"GamePage", [&] { return Encoded(GamePage(session(), 1)); }, "GET", "/games?page=1", "",
       R"("docs":[{"_id":"g-1","title":"Game g-1","version":"1.0","icon":{)"},
      {"GameInfo", [&] { return Encoded(GameInfo(session(), "g-1")); }, "GET", "/games/g-1", "",
       R"("androidLinks":["https://games.qiro.invalid/download/1"],"androidSize":12.5,"iosLinks":[],)"},
      {"GameCommentsPage", [&] { return Encoded(GameCommentsPage(session(), "g-1", 1)); }, "GET",
       "/games/g-1/comments?page=1", "", R"("isLiked":false,"_game":"g-1"}]},"topComments":[]})"},
      {"PostGameComment", [&] { return Encoded(PostGameComment(session(), "g-1", "fun")); }, "POST",
       "/games/g-1/comments", R"({"content":"fun"})", ""},
      {"GameCommentChildren", [&] { return Encoded(GameCommentChildren(session(), "gc-1", 1)); },
       "GET", "/comments/gc-1/childrens?page=1", "",
       R"("isLiked":false,"_game":"g-1","_parent":"gc-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count below would include earlier cases. Exactly one request also means
    // that the operation made no extra call, such as a sign-in, on the way.
    fake().ClearRecord();
    auto result = c.call();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    auto sent = fake().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].body, c.body);
    // HasSubstr with an empty text matches anything, so an operation without a result is held to
    // the exact empty string instead.
    if (c.result_has.empty()) {
      EXPECT_EQ(*result, "");
    } else {
      EXPECT_THAT(*result, HasSubstr(c.result_has));
    }
  }
  EXPECT_EQ(fake().Count("auth/sign-in"), 0u);  // the record was cleared per case
}

TEST_F(OperationsTest, LoginHandsTheTokenToTheVeryNextRequest) {
  // Login itself stores the token in the session; the test does not set it, and the next call
  // takes it from there.
  auto token = Login(session(), FakeQiro::kEmail, FakeQiro::kPassword);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(session().Token(), *token);
  ASSERT_TRUE(UserProfile(session()).has_value());
  // The token goes out bare, with no scheme word before it.
  EXPECT_EQ(fake().LastRequest("users/profile")->Header("Authorization"), *token);
}

TEST_F(OperationsTest, RefusedLoginReturnsTheServiceMessageAndKeepsTheToken) {
  // A known token, so that a refused login which cleared or replaced it would show below.
  session().SetToken("before");
  auto token = Login(session(), FakeQiro::kEmail, "wrong");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message, FakeQiro::kBadCredentials);
  EXPECT_EQ(session().Token(), "before");
}

TEST_F(OperationsTest, ResetPasswordSendsTheQuestionAsANumber) {
  // The fake refuses a questionNo that is not a JSON number.
  auto result = ResetPassword(session(), "e@x", 3, "cat");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The fake gives this same password for question 2 in the table, so the check is on the member
  // read from the answer, not on the question.
  EXPECT_EQ(result->password, "reset-password-1");
}

TEST_F(OperationsTest, IdsWithBlanksAmpersandsAndNonAsciiTextReachTheServiceWhole) {
  // A blank, an ampersand and two characters of three UTF-8 bytes each. In a path the blank
  // becomes %20 rather than the + of a query, and & stays as it is, since it separates nothing
  // there.
  const std::string id = "a b&c 漫画";
  auto comic = ComicInfo(session(), id);
  ASSERT_TRUE(comic.has_value()) << comic.error().message;
  // The answer carries the id as the fake decoded it, so equality shows that escaping and decoding
  // cancel out.
  EXPECT_EQ(comic->id, id);
  EXPECT_EQ(fake().requests().back().target, "/comics/a%20b&c%20%E6%BC%AB%E7%94%BB");

  auto pages = ComicPicturePage(session(), id, 2, 1);
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  EXPECT_EQ(fake().requests().back().target,
            "/comics/a%20b&c%20%E6%BC%AB%E7%94%BB/order/2/pages?page=1");
}

// Whatever an id holds, it names one segment of the endpoint it was given to, never another
// endpoint; the fake decodes each raw segment of the request line on its own.
TEST_F(OperationsTest, AnIdReachesTheServiceAsOneSegmentWhateverItHolds) {
  struct Case {
    std::string id;
    std::string target;
  };
  // Slashes, question marks, number signs and percent signs are escaped, or they would split the
  // path, start a query or fragment, or read as an escape. %2F becomes %252F, which decodes once
  // to the text %2F. Dots are escaped only when they make up the whole segment, where . and ..
  // mean a step within the path; in the first case the escaped slashes already keep them from
  // standing alone.
  const Case cases[] = {
      {"a/../../x?y", "/comics/a%2F..%2F..%2Fx%3Fy"},
      {"..", "/comics/%2E%2E"},
      {".", "/comics/%2E"},
      {"50%", "/comics/50%25"},
      {"%2F", "/comics/%252F"},
      {"c#top", "/comics/c%23top"},
      {"tab\there", "/comics/tab%09here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fake().ClearRecord();
    auto comic = ComicInfo(session(), c.id);
    ASSERT_TRUE(comic.has_value()) << comic.error().message;
    EXPECT_EQ(comic->id, c.id);
    auto sent = fake().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.target);
  }

  // Ids in the middle of a path and in comment and game paths alike.
  const std::string id = "a/../../x?y";
  ASSERT_TRUE(PostChildComment(session(), id, "re").has_value());
  EXPECT_EQ(fake().requests().back().target, "/comments/a%2F..%2F..%2Fx%3Fy");
  auto pages = ComicPicturePage(session(), id, 2, 1);
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  EXPECT_EQ(fake().requests().back().target, "/comics/a%2F..%2F..%2Fx%3Fy/order/2/pages?page=1");
  auto game = GameInfo(session(), id);
  ASSERT_TRUE(game.has_value()) << game.error().message;
  // No target is compared here; the id in the answer shows that the game path carries it whole
  // too.
  EXPECT_EQ(game->id, id);
}

TEST_F(OperationsTest, ActionWordsComeBackUnchanged) {
  // The path is given without a leading slash. `unlike` differs from the word the fake gives in
  // the table, so a fixed answer in the client could not pass both tests.
  fake().Override("comics/c-1/like", 200,
                  R"({"code":200,"message":"success","data":{"action":"unlike"}})");
  auto action = SwitchLike(session(), "c-1");
  ASSERT_TRUE(action.has_value()) << action.error().message;
  EXPECT_EQ(*action, "unlike");
}

TEST_F(OperationsTest, ARefusalOfAnOperationIsTheServiceMessage) {
  // Only `message` is to reach the caller: the envelope also holds `error` and `detail`, and
  // neither may be mixed into the text.
  fake().Override("comics/c-1", 400,
                  R"({"code":400,"error":"1014","message":"本子審核中","detail":":("})");
  auto comic = ComicInfo(session(), "c-1");
  ASSERT_FALSE(comic.has_value());
  EXPECT_EQ(comic.error().message, "本子審核中");
}

TEST_F(OperationsTest, InitInfoFetchesTheBootstrapOverPlainHttpWithTheHeaderSetButNoToken) {
  fake().SetInitAddresses({"10.0.0.1", "10.0.0.2"});
  auto info = InitInfo(session());
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->status, "ok");
  ASSERT_TRUE(info->addresses.has_value());
  EXPECT_THAT(*info->addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
  auto sent = fake().bootstrap_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/init");
  // The signature depends on the time, so it is worked out again from the Time header that was
  // sent. The signed path is `init`, without the slash of the target.
  EXPECT_EQ(sent[0].Header("Signature"), Signature("init", sent[0].Header("Time"), "GET"));
  // The bootstrap has a record of its own; an empty list here means that the call sent nothing to
  // the ordinary endpoints.
  EXPECT_TRUE(fake().requests().empty());

  // The bootstrap travels in clear text: the session token stays out of it.
  const std::string token = session().Token();
  // With an empty token the next check would hold even for a client that does send it, and `find`
  // would return 0 for each header, so the checks below need a real one.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(sent[0].Header("Authorization"), "");
  for (const auto& [name, value] : sent[0].headers) {
    EXPECT_EQ(value.find(token), std::string::npos) << name;
  }
  EXPECT_EQ(sent[0].target.find(token), std::string::npos);
}

TEST_F(OperationsTest, InitInfoAgainstAnUnreachableBootstrapIsTheTransportError) {
  platform::http::ClientOptions options;
  options.whole_request_limit = settings::ServiceRequestLimit();
  // Points each connection, whatever address is asked for, at a local port from FreePort, where
  // connecting is expected to fail. The rule owns its copy of the address through the
  // init-capture, so it does not depend on a variable of this test.
  options.connect_rule = [to = "127.0.0.1:" + std::to_string(tovaki::testing::FreePort())](
                             std::string_view) { return to; };
  auto client = platform::http::Client::Create(options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  session().SetHttpClient(*client);
  auto info = InitInfo(session());
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().message, HasSubstr("Couldn't connect")) << info.error().message;
}

}  // namespace
}  // namespace qiro
