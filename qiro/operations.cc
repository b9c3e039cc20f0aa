/*
 * Turns each service operation into a relative path, an optional JSON body and a typed read of the
 * answer. Most calls go through getAnswer, getAnswerWithQuality, Post or Put, which sign, send and
 * reject an envelope whose code is not 200. MemberOf or DataOf then binds the parsed document to
 * the type wanted, while Done drops it where success alone matters. TRY returns the first failure,
 * so each later step works on an accepted answer. Session is the state the calls share: Login
 * stores the token that later requests carry.
 */
#include "qiro/operations.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/net/crypto.h"
#include "platform/net/http.h"
#include "qiro/client.h"
#include "qiro/protocol.h"
#include "qiro/settings.h"

namespace qiro {
namespace {

using platform::Field;
using platform::JsonMode;
using platform::Result;
using platform::http::QueryEscape;

// The name of a member of `data`, usable as a template argument.
template <size_t N>
struct MemberName {
  // N counts the literal's terminating zero, so "token" gives N = 6. The array stays public
  // because a class type used as a template argument may have no private members.
  char text[N];
  constexpr MemberName(const char (&name)[N]) { std::copy_n(name, N, text); }
  // Leaves the terminating zero out: "res" has N = 4 and yields a view of 3 characters, which is
  // what the JSON key must equal.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// `data` holding the one member an operation returns.
template <MemberName kName, typename T>
struct DataMember {
  // Value-initialised, so a number or flag starts at zero instead of an indeterminate value.
  T value{};

  // The view points into the template argument itself, which has static storage, so it stays valid
  // after this function returns. Each name makes a separate type with its own field list.
  static constexpr auto Fields() { return std::tuple{Field{kName.view(), "", &DataMember::value}}; }
};

// An answer: the envelope and its `data`.
template <typename Data>
struct Answer : records::Response {
  Data data{};

  static constexpr auto Fields() {
    // Fields here hides the one in the base, so the envelope's entries have to be joined in by
    // hand; listing `data` alone would lose them.
    return std::tuple_cat(records::Response::Fields(),
                          std::tuple{Field{"data", "", &Answer::data}});
  }
};

// The whole `data` of an accepted answer.
template <typename T>
Result<T> DataOf(const ServiceAnswer& accepted) {
  // answerFromQiro has already checked the code; this second bind works on the document it parsed,
  // so the body text is not parsed again.
  Answer<T> answer;
  TRY(platform::BindJson(accepted.document.Root(), answer, JsonMode::kService));
  // A member of a local is not moved implicitly on return, so without std::move the whole `data`
  // would be copied.
  return std::move(answer.data);
}

// The member `kName` of `data` of an accepted answer.
template <MemberName kName, typename T>
Result<T> MemberOf(const ServiceAnswer& accepted) {
  // The extra parentheses keep the comma between the template arguments from splitting the
  // argument of the TRY macro, because the preprocessor does not treat angle brackets as grouping.
  auto data = TRY((DataOf<DataMember<kName, T>>(accepted)));
  return std::move(data.value);
}

using TextBody = std::map<std::string, std::string>;

// The service wants body members in name order; these records are declared in that order.
struct ResetPasswordBody {
  // ResetPassword fills this struct by position. The first two members are both strings, so
  // swapping them here alone would still compile and would send the answer under "email" and the
  // address under "answer".
  std::string answer;
  std::string email;
  int64_t question_no = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"answer", "", &ResetPasswordBody::answer},
                      Field{"email", "", &ResetPasswordBody::email},
                      Field{"questionNo", "", &ResetPasswordBody::question_no}};
  }
};

struct SearchBody {
  std::string keyword;
  std::string sort;

  static constexpr auto Fields() {
    return std::tuple{Field{"keyword", "", &SearchBody::keyword},
                      Field{"sort", "", &SearchBody::sort}};
  }
};

struct SearchInCategoriesBody {
  std::vector<std::string> categories;
  std::string keyword;
  std::string sort;

  static constexpr auto Fields() {
    return std::tuple{Field{"categories", "", &SearchInCategoriesBody::categories},
                      Field{"keyword", "", &SearchInCategoriesBody::keyword},
                      Field{"sort", "", &SearchInCategoriesBody::sort}};
  }
};

// Wraps the JSON in an optional to fit Post and Put, where an empty optional stands for a call
// that has no JSON to send.
template <typename T>
std::optional<std::string> Body(const T& value) {
  return platform::ToJson(value);
}

// Leaving `body` out, as PunchIn and the like toggles do, still produces a request with a body:
// bodyRequestAnswer replaces the missing one with an empty string.
Result<ServiceAnswer> Post(Session& session, std::string_view path,
                           std::optional<std::string> body = std::nullopt) {
  return bodyRequestAnswer(session, BodyMethod::kPost, path, std::move(body));
}

Result<ServiceAnswer> Put(Session& session, std::string_view path,
                          std::optional<std::string> body) {
  return bodyRequestAnswer(session, BodyMethod::kPut, path, std::move(body));
}

// Passes the error on and discards an accepted answer without decoding its `data`, so the contents
// of `data` are not checked for operations that return nothing.
Result<void> Done(Result<ServiceAnswer> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

}  // namespace

// ---- Account ----

Result<void> Register(Session& session, const records::RegisterDto& record) {
  // Leaves the session token as it was; the new account is used only after a separate Login.
  return Done(Post(session, "auth/register", Body(record)));
}

Result<std::string> Login(Session& session, std::string_view email, std::string_view password) {
  records::LoginRequest request{std::string(email), std::string(password)};
  auto body = TRY(Post(session, "auth/sign-in", Body(request)));
  // A refused sign-in or an answer without a readable token leaves the function here or one step
  // earlier, before SetToken, so the session keeps the token it had.
  auto token = TRY((MemberOf<"token", std::string>(body)));
  // Copied rather than moved, because the same string is returned to the caller below.
  session.SetToken(token);
  return token;
}

Result<records::UserProfile> UserProfile(Session& session) {
  return MemberOf<"user", records::UserProfile>(TRY(getAnswer(session, "users/profile")));
}

Result<records::PunchStatus> PunchIn(Session& session) {
  return MemberOf<"res", records::PunchStatus>(TRY(Post(session, "users/punch-in")));
}

Result<void> UpdatePassword(Session& session, std::string_view old_password,
                            std::string_view new_password) {
  // TextBody is a std::map, so its members are held in key order however they are written here:
  // new_password comes before old_password, which is the order the service wants.
  TextBody body{{"new_password", std::string(new_password)},
                {"old_password", std::string(old_password)}};
  return Done(Put(session, "users/password", Body(body)));
}

Result<void> UpdateSlogan(Session& session, std::string_view slogan) {
  return Done(Put(session, "users/profile", Body(TextBody{{"slogan", std::string(slogan)}})));
}

Result<void> UpdateAvatar(Session& session, std::span<const uint8_t> bytes) {
  // The image travels inside the JSON as a data URL. Base64 makes it a third larger, so 300 bytes
  // become 400 characters after the prefix. The media type is fixed text, so the caller has to
  // supply JPEG data.
  TextBody body{{"avatar", "data:image/jpeg;base64," + platform::crypto::Base64Encode(bytes)}};
  return Done(Put(session, "users/avatar", Body(body)));
}

Result<records::ForgotPasswordResult> ForgotPassword(Session& session, std::string_view email) {
  auto body =
      TRY(Post(session, "auth/forgot-password", Body(TextBody{{"email", std::string(email)}})));
  // The result's fields lie directly in `data` instead of under one named member, hence DataOf and
  // not MemberOf.
  return DataOf<records::ForgotPasswordResult>(body);
}

Result<records::ResetPasswordResult> ResetPassword(Session& session, std::string_view email,
                                                   int64_t question_no, std::string_view answer) {
  ResetPasswordBody request{std::string(answer), std::string(email), question_no};
  return DataOf<records::ResetPasswordResult>(
      TRY(Post(session, "auth/reset-password", Body(request))));
}

// ---- Browsing ----

Result<platform::List<records::Category>> Categories(Session& session) {
  return MemberOf<"categories", platform::List<records::Category>>(
      TRY(getAnswer(session, "categories")));
}

Result<platform::List<records::Collection>> Collections(Session& session) {
  return MemberOf<"collections", platform::List<records::Collection>>(
      TRY(getAnswer(session, "collections")));
}

Result<records::ComicsPage> Comics(Session& session, std::string_view category,
                                   std::string_view tag, std::string_view author,
                                   std::string_view creator_id, std::string_view chinese_team,
                                   std::string_view sort, int64_t page) {
  // Each filter brings its own trailing "&", and the `s` and `page` pair that is always sent
  // closes the query, so no separator is left over. With category "A&B", sort "dd", page 2 and no
  // other filter, the path is "comics?c=A%26B&s=dd&page=2".
  std::string path = "comics?";
  // Escaping keeps an "&" or "=" inside the name from being read as query syntax. NewRequest later
  // keeps these escapes as they are, so nothing is escaped twice.
  if (!category.empty()) path += fmt::format("c={}&", QueryEscape(category));
  if (!tag.empty()) path += fmt::format("t={}&", QueryEscape(tag));
  if (!author.empty()) path += fmt::format("a={}&", QueryEscape(author));
  // Goes in as given, so the caller must pass an id that is already fit for a query; an "&" in it
  // would begin another parameter.
  if (!creator_id.empty()) path += fmt::format("ca={}&", creator_id);
  if (!chinese_team.empty()) path += fmt::format("ct={}&", QueryEscape(chinese_team));
  path += fmt::format("s={}&page={}", sort, page);
  return MemberOf<"comics", records::ComicsPage>(TRY(getAnswer(session, path)));
}

Result<records::ComicsPage> SearchComics(Session& session,
                                         const std::vector<std::string>& categories,
                                         std::string_view keyword, std::string_view sort,
                                         int64_t page) {
  std::optional<std::string> body;
  // Without categories the `categories` key is absent from the body, not sent as an empty array;
  // that is why there are two record types.
  if (categories.empty()) {
    body = Body(SearchBody{std::string(keyword), std::string(sort)});
  } else {
    body = Body(SearchInCategoriesBody{categories, std::string(keyword), std::string(sort)});
  }
  // The page number is in the query and therefore part of the signed target, whereas the JSON body
  // is not covered by the signature.
  auto answer =
      TRY(Post(session, fmt::format("comics/advanced-search?page={}", page), std::move(body)));
  return MemberOf<"comics", records::ComicsPage>(answer);
}

Result<platform::List<records::ComicSimple>> RandomComics(Session& session) {
  return MemberOf<"comics", platform::List<records::ComicSimple>>(
      TRY(getAnswer(session, "comics/random")));
}

Result<platform::List<records::ComicSimple>> Leaderboard(Session& session, std::string_view type) {
  // `type` is inserted unescaped: NewRequest will still escape a space in it, but leaves an "&"
  // alone, so it has to be one plain word.
  auto body = TRY(getAnswer(session, fmt::format("comics/leaderboard?tt={}&ct=VC", type)));
  return MemberOf<"comics", platform::List<records::ComicSimple>>(body);
}

Result<platform::List<records::Knight>> LeaderboardOfKnight(Session& session) {
  return MemberOf<"users", platform::List<records::Knight>>(
      TRY(getAnswer(session, "comics/knight-leaderboard")));
}

Result<records::ComicInfo> ComicInfo(Session& session, std::string_view id) {
  // PathSegment keeps the id from changing which endpoint is reached: "a/b" gives "comics/a%2Fb",
  // not a path one level deeper.
  return MemberOf<"comic", records::ComicInfo>(
      TRY(getAnswer(session, fmt::format("comics/{}", PathSegment(id)))));
}

Result<records::EpPage> ComicEpPage(Session& session, std::string_view id, int64_t page) {
  auto body = TRY(getAnswer(session, fmt::format("comics/{}/eps?page={}", PathSegment(id), page)));
  return MemberOf<"eps", records::EpPage>(body);
}

namespace {

// `ep` sits beside `pages` in the answer; it is read with it but not handed on.
struct PicturePageData {
  records::ComicPicturePage pages;
  records::Ep ep;

  static constexpr auto Fields() {
    return std::tuple{Field{"pages", "", &PicturePageData::pages},
                      Field{"ep", "", &PicturePageData::ep}};
  }
};

// Shared by both picture operations, so they ask for the same target and differ in the
// Image-Quality header alone. Id "abc", order 3 and page 1 give "comics/abc/order/3/pages?page=1".
std::string PicturePagePath(std::string_view id, int64_t ep_order, int64_t page) {
  return fmt::format("comics/{}/order/{}/pages?page={}", PathSegment(id), ep_order, page);
}

}  // namespace

Result<records::ComicPicturePage> ComicPicturePage(Session& session, std::string_view id,
                                                   int64_t ep_order, int64_t page) {
  auto body = TRY(getAnswer(session, PicturePagePath(id, ep_order, page)));
  // Moves the picture page out of the decoded record, which is about to be destroyed, instead of
  // copying its list.
  return std::move(TRY(DataOf<PicturePageData>(body)).pages);
}

Result<records::ComicPicturePage> ComicPicturePageWithQuality(Session& session, std::string_view id,
                                                              int64_t ep_order, int64_t page,
                                                              std::string_view quality) {
  // ComicPicturePage sends the "original" that header() fills in, so passing "original" here asks
  // for the same thing.
  auto body = TRY(getAnswerWithQuality(session, PicturePagePath(id, ep_order, page), quality));
  return std::move(TRY(DataOf<PicturePageData>(body)).pages);
}

Result<platform::List<records::ComicSimple>> ComicRecommendation(Session& session,
                                                                 std::string_view id) {
  auto body = TRY(getAnswer(session, fmt::format("comics/{}/recommendation", PathSegment(id))));
  return MemberOf<"comics", platform::List<records::ComicSimple>>(body);
}

// The same request sets and clears the like, so sending it twice undoes it. After a transport
// error the caller cannot tell whether the toggle took effect, and a blind retry may reverse it.
// The returned word reports what the service did.
Result<std::string> SwitchLike(Session& session, std::string_view id) {
  return MemberOf<"action", std::string>(
      TRY(Post(session, fmt::format("comics/{}/like", PathSegment(id)))));
}

Result<std::string> SwitchFavourite(Session& session, std::string_view id) {
  return MemberOf<"action", std::string>(
      TRY(Post(session, fmt::format("comics/{}/favourite", PathSegment(id)))));
}

Result<records::ComicsPage> FavouriteComics(Session& session, std::string_view sort, int64_t page) {
  auto body = TRY(getAnswer(session, fmt::format("users/favourite?s={}&page={}", sort, page)));
  return MemberOf<"comics", records::ComicsPage>(body);
}

// ---- Comments ----

Result<records::ComicComments> ComicCommentsPage(Session& session, std::string_view id,
                                                 int64_t page) {
  auto body =
      TRY(getAnswer(session, fmt::format("comics/{}/comments?page={}", PathSegment(id), page)));
  // The comments page and the pinned comments sit side by side in `data`, so the whole of it is
  // decoded.
  return DataOf<records::ComicComments>(body);
}

Result<records::CommentChildrenPage> CommentChildren(Session& session, std::string_view comment_id,
                                                     int64_t page) {
  // "childrens" is how the endpoint spells it; correcting the word would ask for a different path.
  auto body = TRY(getAnswer(
      session, fmt::format("comments/{}/childrens?page={}", PathSegment(comment_id), page)));
  return MemberOf<"comments", records::CommentChildrenPage>(body);
}

Result<void> PostComment(Session& session, std::string_view comic_id, std::string_view content) {
  return Done(Post(session, fmt::format("comics/{}/comments", PathSegment(comic_id)),
                   Body(TextBody{{"content", std::string(content)}})));
}

Result<void> PostChildComment(Session& session, std::string_view comment_id,
                              std::string_view content) {
  // A reply is posted to the comment's own path, with nothing after the id; adding "/like" to that
  // path would toggle its like instead.
  return Done(Post(session, fmt::format("comments/{}", PathSegment(comment_id)),
                   Body(TextBody{{"content", std::string(content)}})));
}

Result<std::string> SwitchLikeComment(Session& session, std::string_view comment_id) {
  return MemberOf<"action", std::string>(
      TRY(Post(session, fmt::format("comments/{}/like", PathSegment(comment_id)))));
}

Result<records::MyCommentsPage> MyComments(Session& session, int64_t page) {
  auto body = TRY(getAnswer(session, fmt::format("users/my-comments?page={}", page)));
  return MemberOf<"comments", records::MyCommentsPage>(body);
}

// ---- Games ----

Result<records::GamePage> GamePage(Session& session, int64_t page) {
  return MemberOf<"games", records::GamePage>(
      TRY(getAnswer(session, fmt::format("games?page={}", page))));
}

Result<records::GameInfo> GameInfo(Session& session, std::string_view id) {
  return MemberOf<"game", records::GameInfo>(
      TRY(getAnswer(session, fmt::format("games/{}", PathSegment(id)))));
}

Result<records::GameComments> GameCommentsPage(Session& session, std::string_view id,
                                               int64_t page) {
  auto body =
      TRY(getAnswer(session, fmt::format("games/{}/comments?page={}", PathSegment(id), page)));
  return DataOf<records::GameComments>(body);
}

Result<void> PostGameComment(Session& session, std::string_view game_id, std::string_view content) {
  return Done(Post(session, fmt::format("games/{}/comments", PathSegment(game_id)),
                   Body(TextBody{{"content", std::string(content)}})));
}

Result<records::GameCommentChildrenPage> GameCommentChildren(Session& session,
                                                             std::string_view comment_id,
                                                             int64_t page) {
  // The path is the same as in CommentChildren; what differs is the record type that the
  // `comments` member is bound to.
  auto body = TRY(getAnswer(
      session, fmt::format("comments/{}/childrens?page={}", PathSegment(comment_id), page)));
  return MemberOf<"comments", records::GameCommentChildrenPage>(body);
}

// ---- Bootstrap ----

Result<records::InitInfo> InitInfo(Session& session) {
  // Bootstrap() takes the place of the API base, so ServiceUrl is not used; header() still signs
  // whatever follows the host in this address.
  auto request =
      TRY(NewRequest("GET", fmt::format("{}/init", settings::Bootstrap()), std::nullopt));
  // Plain HTTP: anyone on the way reads what is sent, so the session token stays at home.
  header(session, request, TokenUse::kWithhold);
  auto client = session.HttpClient();
  if (!client) return platform::Fail(platform::ErrorKind::kUnavailable, "no service client");
  auto response = TRY(client->Send(request));
  // Binds the body directly: answerFromQiro would look for an envelope with code 200 and refuse
  // this answer.
  return platform::ParseJson<records::InitInfo>(response.body, JsonMode::kService);
}

}  // namespace qiro
