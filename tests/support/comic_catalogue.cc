/*
 * Plays the comic service from memory behind an HTTPS server. Requests go through Serve, which
 * counts them, answers the root and the sign-in, checks the token, lets ServeBrowsing try its
 * routes and then handles a comic, its episodes and its picture lists. Pictures take another way,
 * under /static/, through the function given to ServePictures. One mutex guards the catalogue, the
 * tokens and what readers have changed, and it is held while an answer is built. The JSON helpers
 * at the top shape the answers, and ConnectRule and NewClient make a client that reaches this
 * server in place of the service.
 */
#include "tests/support/comic_catalogue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "qiro/settings.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

// A successful answer repeats the status as `code` and carries its payload under `data`.
std::string Envelope(json data) {
  return json{{"code", 200}, {"message", "success"}, {"data", std::move(data)}}.dump();
}

std::string Refusal(int code, std::string_view message) {
  // Callers pass the same number here as they give for the HTTP status, so body and status agree.
  return json{{"code", code}, {"error", "refused"}, {"message", message}}.dump();
}

json ImageJson(std::string_view file_server, std::string_view path) {
  // For "c1/1/2.jpg" the name is "2.jpg". Without a slash, rfind gives npos, adding 1 wraps to 0
  // and the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  return {{"originalName", name}, {"path", path}, {"fileServer", file_server}};
}

// One page of `items` as the service pages lists: `per_page` items, pages counted from 1.
template <typename Item, typename ToJson>
json PageOf(const std::vector<Item>& items, int64_t page, int per_page, ToJson to_json) {
  const auto total = static_cast<int64_t>(items.size());
  // Rounded up: 41 items at 20 a page make (41 + 19) / 20 = 3 pages. An empty list still reports
  // one page.
  const int64_t pages = std::max<int64_t>(1, (total + per_page - 1) / per_page);
  json docs = json::array();
  // Page 3 of 41 items at 20 a page holds index 40 alone. A page past the end, or one below 1,
  // whose first index is negative, gives an empty `docs` with the totals unchanged.
  for (int64_t i = (page - 1) * per_page; i >= 0 && i < std::min(total, page * per_page); ++i) {
    docs.push_back(to_json(items[static_cast<size_t>(i)]));
  }
  return {{"total", total},
          {"limit", per_page},
          {"page", page},
          {"pages", pages},
          {"docs", std::move(docs)}};
}

int64_t PagesCount(const CatalogueComic& comic) {
  // Each picture is one page, summed over the episodes, so the number always fits what the picture
  // lists deliver.
  int64_t pages = 0;
  for (const auto& episode : comic.episodes) pages += static_cast<int64_t>(episode.pictures.size());
  return pages;
}

json ComicSimpleJson(const CatalogueComic& comic) {
  // The short form used in lists. ComicJson starts from it, so a field added here appears on the
  // comic's own page too.
  return {{"_id", comic.id},
          {"title", comic.title},
          {"author", comic.author},
          {"pagesCount", PagesCount(comic)},
          {"epsCount", static_cast<int64_t>(comic.episodes.size())},
          {"finished", comic.finished},
          {"categories", comic.categories},
          {"thumb", ImageJson(comic.thumb_file_server, comic.thumb_path)},
          {"likesCount", comic.likes}};
}

// The one user who uploaded every comic, as comic pages and the uploaders' board show it.
json UploaderJson() {
  return {{"_id", "uploader-1"},
          {"gender", "bot"},
          {"name", "Sample Uploader"},
          {"title", "uploader"},
          {"verified", true},
          {"exp", 0},
          {"level", 1},
          {"characters", json::array()},
          {"role", "knight"},
          {"slogan", ""},
          {"avatar", nullptr},
          {"character", ""}};
}

json ComicJson(const CatalogueComic& comic, bool liked, bool favourite) {
  // The short form is extended with the details. `liked` and `favourite` are passed in because
  // they belong to the catalogue's state and not to the comic.
  json info = ComicSimpleJson(comic);
  info.update({{"_creator", UploaderJson()},
               {"description", comic.description},
               {"chineseTeam", comic.chinese_team},
               {"tags", comic.tags},
               {"updated_at", comic.updated_at},
               {"created_at", comic.created_at},
               {"allowDownload", true},
               {"viewsCount", comic.views},
               {"isFavourite", favourite},
               {"isLiked", liked},
               {"commentsCount", 0}});
  return info;
}

// A reader of the sample's comments; `n` tells them apart.
json CommentUserJson(int n) {
  static const char* const kNames[] = {"Mika", "Jonas", "Aiko", "Priya"};
  // Names repeat after four readers while ids do not: n = 11 gives "reader-12" with the name at
  // index 3, "Priya", and level 12.
  return {{"_id", fmt::format("reader-{}", n + 1)},
          {"gender", "bot"},
          {"name", kNames[n % 4]},
          {"title", "reader"},
          {"verified", false},
          {"exp", 10 * n},
          {"level", 1 + n},
          {"characters", json::array()},
          {"role", "member"},
          {"avatar", nullptr}};
}

// Comment `n` of the thing `member` ("_comic" or "_game") names by `id`.
json CommentJson(int n, const char* member, const std::string& id) {
  static const char* const kTexts[] = {
      "The second episode is the best one so far.",
      "Thanks for the upload! The lettering is very clean.",
      "Does anyone know when the next chapter comes out?",
      "Read it twice already.",
  };
  // Comment 0 is the pinned one, and comment 1 announces two replies, as many as the replies route
  // returns. The date has room for one digit of day and hour, hence the remainders: n = 11 gives
  // day 1 + 2 = 3 and hour 1, "2024-03-03T01:15:00Z".
  return {{"_id", fmt::format("comment-{}", n)},
          {"content", kTexts[n % 4]},
          {"_user", CommentUserJson(n)},
          {"isTop", n == 0},
          {"hide", false},
          {"created_at", fmt::format("2024-03-0{}T0{}:15:00Z", 1 + n % 9, n % 10)},
          {"likesCount", 3 * n + 1},
          {"commentsCount", n == 1 ? 2 : 0},
          {"isLiked", false},
          {member, id}};
}

// The comments of a comic or game: one pinned, three on the page.
json CommentsOf(const char* member, const std::string& id, int64_t page) {
  // The pinned comment is sent beside the list and not counted in it: the total is 3, and a page
  // past the end still carries it.
  return {{"comments", PageOf(std::vector<int>{1, 2, 3}, page, 20,
                              [&](int n) { return CommentJson(n, member, id); })},
          {"topComments", json::array({CommentJson(0, member, id)})}};
}

// The sample's one game, as lists show it.
json GameJson() {
  // The id is the constant that the game routes compare with, so the game a list shows can also be
  // opened.
  return {{"_id", ComicCatalogue::kGameId},
          {"title", "Lantern Puzzles"},
          {"version", "1.4.2"},
          {"icon", nullptr},
          {"publisher", "Night Shelf Games"},
          {"adult", false},
          {"suggest", true},
          {"likesCount", 42},
          {"android", true},
          {"ios", false}};
}

bool HasText(const std::vector<std::string>& texts, std::string_view text) {
  // An exact comparison that minds letter case, unlike the keyword search in Matches.
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  // tolower is undefined for negative values, and bytes of UTF-8 text can be negative as char,
  // hence the cast. In the default C locale only ASCII letters change.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// Whether the keyword is part of the comic's title, author, team or one of its tags, regardless
// of letter case.
bool Matches(const CatalogueComic& comic, std::string_view keyword) {
  const std::string wanted = Lowered(keyword);
  // A search without a keyword finds every comic, leaving the choice to the categories.
  if (wanted.empty()) return true;
  auto has = [&](std::string_view text) { return Lowered(text).find(wanted) != std::string::npos; };
  if (has(comic.title) || has(comic.author) || has(comic.chinese_team)) return true;
  return std::any_of(comic.tags.begin(), comic.tags.end(), has);
}

// Puts `comics` in the service's sort order: "dd" newest first, "da" oldest first, "ld" most
// liked, "vd" most viewed; anything else ("ua") keeps the catalogue's order.
void SortComics(std::vector<const CatalogueComic*>& comics, std::string_view sort) {
  auto by = [&](auto key) {
    // The sort is stable, so comics with equal keys keep the catalogue's order and do not move
    // between pages from one request to the next.
    std::stable_sort(comics.begin(), comics.end(),
                     [&](const CatalogueComic* a, const CatalogueComic* b) { return key(a, b); });
  };
  if (sort == "dd") {
    by([](const auto* a, const auto* b) { return a->created_at > b->created_at; });
  } else if (sort == "da") {
    by([](const auto* a, const auto* b) { return a->created_at < b->created_at; });
  } else if (sort == "ld") {
    by([](const auto* a, const auto* b) { return a->likes > b->likes; });
  } else if (sort == "vd") {
    by([](const auto* a, const auto* b) { return a->views > b->views; });
  }
}

// Applies to the comic lists that are served in pages. SetPageSizes does not change it.
constexpr int kComicsPerPage = 20;

}  // namespace

CatalogueComic MakeCatalogueComic(const std::string& id, int episodes, int pictures,
                                  const std::string& file_server) {
  CatalogueComic comic{id, "Comic " + id, file_server, id + "/cover.jpg", {}};
  for (int order = 1; order <= episodes; ++order) {
    // Ids and paths follow from the numbers, so a test can predict them: comic "c1" has episode
    // "c1-ep2", whose third picture is "c1-2-3" at "c1/2/3.jpg". Episodes and pictures count from
    // 1.
    CatalogueEpisode episode{
        fmt::format("{}-ep{}", id, order), fmt::format("第{}话", order), order, {}};
    for (int rank = 1; rank <= pictures; ++rank) {
      episode.pictures.push_back({fmt::format("{}-{}-{}", id, order, rank), file_server,
                                  fmt::format("{}/{}/{}.jpg", id, order, rank)});
    }
    comic.episodes.push_back(std::move(episode));
  }
  return comic;
}

std::string DownloadRequestOf(const CatalogueComic& comic, const std::vector<int64_t>& orders) {
  nlohmann::json episodes = nlohmann::json::array();
  for (const auto& episode : comic.episodes) {
    // Empty `orders` selects every episode. Otherwise the result keeps the comic's own order, so
    // {3, 1} yields episode 1 and then 3, and an order that no episode has is passed over.
    if (!orders.empty() && std::find(orders.begin(), orders.end(), episode.order) == orders.end()) {
      continue;
    }
    episodes.push_back({{"comicId", comic.id},
                        {"id", episode.id},
                        {"epOrder", episode.order},
                        {"title", episode.title},
                        {"updated_at", comic.updated_at}});
  }
  // Categories and tags are sent as strings that hold JSON text, not as arrays: the tag list ["a"]
  // becomes the string "[\"a\"]".
  nlohmann::json request{{"comic",
                          {{"id", comic.id},
                           {"createdAt", comic.created_at},
                           {"updatedAt", comic.updated_at},
                           {"title", comic.title},
                           {"author", comic.author},
                           {"pagesCount", 0},
                           {"epsCount", static_cast<int64_t>(comic.episodes.size())},
                           {"finished", comic.finished},
                           {"categories", nlohmann::json(comic.categories).dump()},
                           {"thumbOriginalName", "cover.jpg"},
                           {"thumbFileServer", comic.thumb_file_server},
                           {"thumbPath", comic.thumb_path},
                           {"description", comic.description},
                           {"chineseTeam", comic.chinese_team},
                           {"tags", nlohmann::json(comic.tags).dump()}}},
                         {"epList", episodes}};
  return request.dump();
}

ComicCatalogue::ComicCatalogue() : server_(std::make_unique<HttpsServer>()) {
  // The general GET pattern below matches these paths as well; this one is registered first.
  // Pictures do not pass through Serve, so they need no token and do not show up in Count. The
  // handlers hold `this`, which ties them to the life of this object.
  server_->Handle("GET", "/static/.*",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    std::optional<std::vector<uint8_t>> picture;
                    if (pictures_) {
                      // The wait happens without `mutex_`, so a slow picture does not keep other
                      // requests from the catalogue.
                      if (picture_delay_.count() > 0) std::this_thread::sleep_for(picture_delay_);
                      // The prefix is cut off: "/static/c1/cover.jpg" asks for "c1/cover.jpg", the
                      // form in which paths stand in the catalogue.
                      picture = pictures_(request.path.substr(std::strlen("/static/")));
                    }
                    // Reached for an unknown path and also when ServePictures was never called.
                    // The body is plain text, without the JSON envelope.
                    if (!picture) {
                      response.status = 404;
                      response.set_content("404 page not found", "text/plain");
                      return;
                    }
                    response.set_content(reinterpret_cast<const char*>(picture->data()),
                                         picture->size(), "image/jpeg");
                  });
  server_->Handle("GET", ".*",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    Answer answer = Serve(request);
                    response.status = answer.status;
                    response.set_content(answer.body, "application/json; charset=utf-8");
                  });
  server_->Handle("POST", ".*",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    Answer answer = Serve(request);
                    response.status = answer.status;
                    response.set_content(answer.body, "application/json; charset=utf-8");
                  });
  server_->Handle("PUT", ".*",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    Answer answer = Serve(request);
                    response.status = answer.status;
                    response.set_content(answer.body, "application/json; charset=utf-8");
                  });
  // Started last, so that every route is in place before the first request.
  server_->Start();
}

// The handlers use the members through `this`, so the server is stopped before any of them is
// destroyed.
ComicCatalogue::~ComicCatalogue() { server_->Stop(); }

void ComicCatalogue::Put(CatalogueComic comic) {
  std::lock_guard lock(mutex_);
  // Copied before `comic` is moved from below.
  std::string id = comic.id;
  // A comic put again replaces the old one and keeps its place. Each id stands in `order_` once
  // and has an entry in `comics_`, which the lookups with `at` depend on.
  if (!comics_.contains(id)) order_.push_back(id);
  comics_[id] = std::move(comic);
}

void ComicCatalogue::ServePictures(
    std::function<std::optional<std::vector<uint8_t>>(const std::string& path)> pictures,
    std::chrono::milliseconds delay) {
  // Set without the mutex, and the picture handler reads both without it, so this has to be called
  // before pictures are requested.
  pictures_ = std::move(pictures);
  picture_delay_ = delay;
}

void ComicCatalogue::SetCategories(std::vector<CatalogueCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_ = std::move(categories);
}

void ComicCatalogue::SetPageSizes(int episodes_per_page, int pictures_per_page) {
  // Both sizes must be above zero, since PageOf divides by them. They take effect with the next
  // request.
  std::lock_guard lock(mutex_);
  episodes_per_page_ = episodes_per_page;
  pictures_per_page_ = pictures_per_page;
}

void ComicCatalogue::RefusePictureList(const std::string& comic_id, int64_t order, bool refused) {
  std::lock_guard lock(mutex_);
  // The key, such as "c1/2", has to be built the same way as in Serve. Passing false lifts the
  // refusal.
  refused_lists_[fmt::format("{}/{}", comic_id, order)] = refused;
}

std::string ComicCatalogue::IssueToken() {
  std::lock_guard lock(mutex_);
  // Gives a token that Serve accepts, without a sign-in request. No name is stored for it, so the
  // profile falls back to "reader".
  tokens_.push_back(fmt::format("catalogue-token-{}", next_token_++));
  return tokens_.back();
}

platform::http::ConnectRule ComicCatalogue::ConnectRule() const {
  std::string_view base = qiro::settings::ApiBase();
  base.remove_prefix(base.find("://") + 3);
  std::string service_host = fmt::format("{}:443", base.substr(0, base.find('/')));
  // The rule holds copies of both strings, so it does not refer back to this object. For any other
  // address it returns nothing.
  return [service_host, service = address()](std::string_view to) -> std::optional<std::string> {
    if (to == service_host) return service;
    return std::nullopt;
  };
}

std::shared_ptr<platform::http::Client> ComicCatalogue::NewClient() const {
  platform::http::ClientOptions options;
  options.whole_request_limit = qiro::settings::ServiceRequestLimit();
  options.connect_rule = ConnectRule();
  options.extra_ca_file = std::string(qiro::settings::CaBundle());
  auto client = platform::http::Client::Create(std::move(options));
  if (!client) throw std::runtime_error("catalogue client: " + client.error().message);
  return *client;
}

size_t ComicCatalogue::Count(std::string_view path) const {
  // The path is given without its leading slash or query, as in "comics/c1/eps". Requests refused
  // for their token are counted too.
  std::lock_guard lock(mutex_);
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

void ComicCatalogue::ClearRecord() {
  // Only the records of requests go. Comics, tokens, likes and favourites stay as they are.
  server_->ClearRecord();
  std::lock_guard lock(mutex_);
  counts_.clear();
}

ComicCatalogue::Answer ComicCatalogue::Serve(const httplib::Request& request) {
  // regex_match has to cover the whole path and an id cannot contain a slash, so "/comics/c1/eps"
  // fits the episodes pattern alone. Being static, the patterns are compiled once.
  static const std::regex kComic("/comics/([^/]+)");
  static const std::regex kEpisodes("/comics/([^/]+)/eps");
  static const std::regex kPictures("/comics/([^/]+)/order/(-?[0-9]+)/pages");
  const std::string path = request.path.substr(request.path.starts_with("/") ? 1 : 0);
  const int64_t page =
      request.has_param("page") ? std::stoll(request.get_param_value("page")) : int64_t{1};

  // Held until the answer is complete. ServeBrowsing relies on it and takes no lock of its own.
  std::lock_guard lock(mutex_);
  // Counted before the token is checked, and before the random picks read their own count.
  ++counts_[path];
  // The transport's reachability check (`ping`) asks for the bare root, without a token.
  if (request.method == "GET" && request.path == "/") return {200, Envelope("ok")};
  if (request.method == "POST" && request.path == "/auth/sign-in") {
    // IssueToken locks `mutex_`, which is already held here, so the token is made in place.
    tokens_.push_back(fmt::format("catalogue-token-{}", next_token_++));
    // Any name and password will do. A body that is not valid JSON parses to a value that is no
    // object, and the sign-in then succeeds without a name on record.
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_object() && body["email"].is_string()) names_[tokens_.back()] = body["email"];
    return {200, Envelope({{"token", tokens_.back()}})};
  }
  const std::string token = request.get_header_value("authorization");
  // The header has to be the bare token, with no scheme word in front.
  if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
    return {401, Refusal(401, kUnauthorized)};
  }
  // This has to come before the patterns below: "/comics/random" and "/comics/leaderboard" would
  // also fit kComic and be looked up as comic ids. No answer means that the path is none of the
  // browsing routes.
  if (auto answer = ServeBrowsing(request, token)) return *answer;
  std::smatch match;
  auto comic_of = [&](const std::string& id) -> const CatalogueComic* {
    auto found = comics_.find(id);
    return found == comics_.end() ? nullptr : &found->second;
  };
  // Unknown comics, unknown episodes and unknown routes are all refused with 400, not 404.
  const Answer not_found{400, Refusal(400, "not found")};
  if (std::regex_match(request.path, match, kComic)) {
    const auto* comic = comic_of(match[1]);
    if (comic == nullptr) return not_found;
    // A comic that was never liked gets its entry here, with the value false.
    return {200, Envelope({{"comic", ComicJson(*comic, liked_[comic->id],
                                               HasText(favourites_, comic->id))}})};
  }
  if (std::regex_match(request.path, match, kEpisodes)) {
    const auto* comic = comic_of(match[1]);
    if (comic == nullptr) return not_found;
    return {200, Envelope({{"eps", PageOf(comic->episodes, page, episodes_per_page_,
                                          [](const CatalogueEpisode& episode) {
                                            return json{{"_id", episode.id},
                                                        {"title", episode.title},
                                                        {"order", episode.order},
                                                        {"updated_at", "2024-03-09T07:05:02Z"}};
                                          })}})};
  }
  if (std::regex_match(request.path, match, kPictures)) {
    const auto* comic = comic_of(match[1]);
    if (comic == nullptr) return not_found;
    const int64_t order = std::stoll(match[2]);
    // Looked up before the episode, so a refusal also holds for an order the comic does not have.
    // An entry that was set back to false lets the request through.
    if (auto refused = refused_lists_.find(fmt::format("{}/{}", comic->id, order));
        refused != refused_lists_.end() && refused->second) {
      return {500, Refusal(500, "picture list refused")};
    }
    for (const auto& episode : comic->episodes) {
      if (episode.order != order) continue;
      return {200, Envelope({{"pages", PageOf(episode.pictures, page, pictures_per_page_,
                                              [](const CataloguePicture& picture) {
                                                return json{{"_id", picture.id},
                                                            {"media", ImageJson(picture.file_server,
                                                                                picture.path)}};
                                              })},
                             {"ep", {{"_id", episode.id}, {"title", episode.title}}}})};
    }
    return not_found;
  }
  return not_found;
}

std::optional<ComicCatalogue::Answer> ComicCatalogue::ServeBrowsing(const httplib::Request& request,
                                                                    const std::string& token) {
  static const std::regex kSwitch("/comics/([^/]+)/(like|favourite)");
  static const std::regex kRecommendation("/comics/([^/]+)/recommendation");
  static const std::regex kComments("/comics/([^/]+)/comments");
  static const std::regex kGameComments("/games/([^/]+)/comments");
  static const std::regex kReplies("/comments/([^/]+)/childrens");
  const std::string& path = request.path;
  const int64_t page =
      request.has_param("page") ? std::stoll(request.get_param_value("page")) : int64_t{1};
  // A missing parameter reads as empty, and the filters below take empty as not given.
  auto param = [&](const char* name) {
    return request.has_param(name) ? request.get_param_value(name) : std::string();
  };
  // Lists the comics in the order of their first Put. The pointers lead into `comics_` and stay
  // good because the caller holds the mutex.
  auto all = [&] {
    std::vector<const CatalogueComic*> comics;
    for (const auto& id : order_) comics.push_back(&comics_.at(id));
    return comics;
  };
  auto page_of = [&](std::vector<const CatalogueComic*> comics) {
    return json{{"comics", PageOf(comics, page, kComicsPerPage, [](const CatalogueComic* comic) {
                   return ComicSimpleJson(*comic);
                 })}};
  };
  // For lists the service does not page: the comics stand directly in an array, without totals.
  auto list_of = [](const std::vector<const CatalogueComic*>& comics) {
    json list = json::array();
    for (const auto* comic : comics) list.push_back(ComicSimpleJson(*comic));
    return json{{"comics", std::move(list)}};
  };
  auto ok = [](json data) { return Answer{200, Envelope(std::move(data))}; };
  std::smatch match;

  if (request.method == "GET" && path == "/categories") {
    json list = json::array();
    for (size_t i = 0; i < categories_.size(); ++i) {
      const auto& category = categories_[i];
      list.push_back({{"_id", fmt::format("category-{}", i + 1)},
                      {"title", category.title},
                      {"description", category.description},
                      {"thumb", ImageJson(category.thumb_file_server, category.thumb_path)},
                      {"isWeb", false},
                      {"active", true},
                      {"link", ""}});
    }
    return ok({{"categories", std::move(list)}});
  }
  if (request.method == "GET" && path == "/comics") {
    std::vector<const CatalogueComic*> comics;
    // The filters add up, so a comic has to pass each one that is given. Category, tag, author and
    // team must match exactly.
    for (const auto* comic : all()) {
      if (!param("c").empty() && !HasText(comic->categories, param("c"))) continue;
      if (!param("t").empty() && !HasText(comic->tags, param("t"))) continue;
      if (!param("a").empty() && comic->author != param("a")) continue;
      if (!param("ct").empty() && comic->chinese_team != param("ct")) continue;
      comics.push_back(comic);
    }
    SortComics(comics, param("s"));
    return ok(page_of(std::move(comics)));
  }
  if (request.method == "POST" && path == "/comics/advanced-search") {
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    // An unreadable body is treated as an empty object and so finds the whole catalogue.
    if (!body.is_object()) body = json::object();
    const std::string keyword = body.value("keyword", "");
    std::vector<std::string> in;
    if (body.contains("categories") && body["categories"].is_array()) {
      for (const auto& category : body["categories"]) {
        if (category.is_string()) in.push_back(category);
      }
    }
    std::vector<const CatalogueComic*> comics;
    for (const auto* comic : all()) {
      if (!Matches(*comic, keyword)) continue;
      // One shared category is enough. Without any named category this test is skipped.
      if (!in.empty() && std::none_of(in.begin(), in.end(), [&](const std::string& category) {
            return HasText(comic->categories, category);
          })) {
        continue;
      }
      comics.push_back(comic);
    }
    SortComics(comics, body.value("sort", ""));
    return ok(page_of(std::move(comics)));
  }
  if (request.method == "GET" && path == "/comics/random") {
    // A different handful each time, as the service's random picks are.
    std::vector<const CatalogueComic*> comics = all();
    std::vector<const CatalogueComic*> picks;
    for (size_t i = 0; i < comics.size() && picks.size() < 12; ++i) {
      // Steps through the catalogue by 7 from a start that moves by 11 with each request, as Serve
      // has already raised the count. With 48 comics, next_token_ at 2 and the third request, the
      // first picks are (10 + 33) % 48 = 43, then 50 % 48 = 2, then 9. With no comics the loop
      // does not run, so there is no division by zero.
      size_t at = (i * 7 + static_cast<size_t>(next_token_) * 5 + counts_["comics/random"] * 11) %
                  comics.size();
      // The step can land on a comic again when the catalogue's size is a multiple of 7 or smaller
      // than 12, so repeats are dropped and the list may be shorter than 12.
      if (std::find(picks.begin(), picks.end(), comics[at]) == picks.end()) {
        picks.push_back(comics[at]);
      }
    }
    return ok(list_of(picks));
  }
  if (request.method == "GET" && path == "/comics/leaderboard") {
    std::vector<const CatalogueComic*> comics = all();
    // The board of the last day ranks by likes and every other period by views, so the two differ.
    SortComics(comics, param("tt") == "H24" ? "ld" : "vd");
    // Only ever shortened, as resizing a smaller list would fill it with null pointers that
    // list_of then follows.
    if (comics.size() > 20) comics.resize(20);
    return ok(list_of(comics));
  }
  if (request.method == "GET" && path == "/comics/knight-leaderboard") {
    json uploader = UploaderJson();
    uploader["comicsUploaded"] = static_cast<int64_t>(order_.size());
    return ok({{"users", json::array({std::move(uploader)})}});
  }
  if (request.method == "GET" && path == "/collections") {
    std::vector<const CatalogueComic*> comics = all();
    SortComics(comics, "ld");
    if (comics.size() > 8) comics.resize(8);
    // A collection has the shape of a plain list with a title added.
    json collection = list_of(comics);
    collection["title"] = "Most liked";
    return ok({{"collections", json::array({std::move(collection)})}});
  }
  if (request.method == "GET" && std::regex_match(path, match, kRecommendation)) {
    auto found = comics_.find(match[1].str());
    if (found == comics_.end()) return Answer{400, Refusal(400, "not found")};
    std::vector<const CatalogueComic*> comics;
    for (const auto* comic : all()) {
      // Picks up to six other comics whose first category is among those of the given one. For a
      // comic in A and B, one listed under B, C is picked and one under C, A is not. The check for
      // empty comes before front(), and comparing addresses leaves out the comic itself.
      if (comic != &found->second && !comic->categories.empty() &&
          !found->second.categories.empty() &&
          HasText(found->second.categories, comic->categories.front()) && comics.size() < 6) {
        comics.push_back(comic);
      }
    }
    return ok(list_of(comics));
  }
  if (request.method == "POST" && std::regex_match(path, match, kSwitch)) {
    const std::string id = match[1];
    if (!comics_.contains(id)) return Answer{400, Refusal(400, "not found")};
    bool now = false;
    if (match[2] == "like") {
      // The same request switches back and forth. A comic without an entry starts as false, so the
      // first request likes it.
      now = liked_[id] = !liked_[id];
    } else if (HasText(favourites_, id)) {
      std::erase(favourites_, id);
    } else {
      // The newest favourite goes to the front, which is the order the favourites list shows.
      favourites_.insert(favourites_.begin(), id);
      now = true;
    }
    // Names what was done: "like" or "unlike", "favourite" or "unfavourite".
    return ok({{"action", now ? match[2].str() : "un" + match[2].str()}});
  }
  if (request.method == "GET" && path == "/users/favourite") {
    std::vector<const CatalogueComic*> comics;
    // `at` finds every id, because the switch above admits only ids the catalogue knows.
    for (const auto& id : favourites_) comics.push_back(&comics_.at(id));
    return ok(page_of(std::move(comics)));
  }
  if (request.method == "GET" && path == "/users/profile") {
    // Tokens from IssueToken and sign-ins without a name have no entry. The answer shows the part
    // before an "@" as the name, or all of it when there is none.
    const std::string name = names_.contains(token) ? names_[token] : std::string("reader");
    return ok({{"user",
                {{"_id", "reader-1"},
                 {"gender", "bot"},
                 {"name", name.substr(0, name.find('@'))},
                 {"title", "reader"},
                 {"verified", false},
                 {"exp", punched_ ? 10 : 0},
                 {"level", 1},
                 {"characters", json::array()},
                 {"slogan", "Reading the sample catalogue"},
                 {"avatar", nullptr},
                 {"birthday", "2000-01-01T00:00:00.000Z"},
                 {"email", name},
                 {"created_at", "2024-01-01T00:00:00Z"},
                 {"isPunched", punched_}}}});
  }
  if (request.method == "POST" && path == "/users/punch-in") {
    // One flag for all tokens. Once set, it also raises `exp` in the profile from 0 to 10.
    punched_ = true;
    return ok({{"res", {{"status", "ok"}, {"punchInLastDay", "2024-03-09"}}}});
  }
  if (request.method == "PUT" &&
      (path == "/users/profile" || path == "/users/password" || path == "/users/avatar")) {
    // The changes are accepted but not stored, so the profile reads the same afterwards.
    return ok(json::object());
  }
  if (request.method == "GET" && std::regex_match(path, match, kComments)) {
    // Each comic has the same three comments; only the id they name differs.
    if (!comics_.contains(match[1].str())) return Answer{400, Refusal(400, "not found")};
    return ok(CommentsOf("_comic", match[1].str(), page));
  }
  if (request.method == "GET" && std::regex_match(path, match, kGameComments)) {
    if (match[1].str() != kGameId) return Answer{400, Refusal(400, "not found")};
    return ok(CommentsOf("_game", match[1].str(), page));
  }
  if (request.method == "GET" && std::regex_match(path, match, kReplies)) {
    return ok({{"comments", PageOf(std::vector<int>{1, 2}, page, 20, [&](int n) {
                  // Adding 10 gives the replies the ids "comment-11" and "comment-12", apart from
                  // the comments 0 to 3. The parent's id is copied into the reply without being
                  // looked up.
                  json reply = CommentJson(n + 10, "_comic", "");
                  reply["_parent"] = match[1].str();
                  return reply;
                })}});
  }
  if (request.method == "GET" && path == "/users/my-comments") {
    json mine = CommentJson(3, "_comic", "");
    // Here the comic is an object with id and title instead of the bare id. The first comic of the
    // catalogue is used, or empty texts when there is none.
    mine["_comic"] = {{"_id", order_.empty() ? "" : order_.front()},
                      {"title", order_.empty() ? "" : comics_.at(order_.front()).title}};
    return ok(
        {{"comments", PageOf(std::vector<json>{mine}, page, 20, [](const json& c) { return c; })}});
  }
  if (request.method == "GET" && path == "/games") {
    return ok({{"games", PageOf(std::vector<json>{GameJson()}, page, 20,
                                [](const json& game) { return game; })}});
  }
  if (request.method == "GET" && path == "/games/" + std::string(kGameId)) {
    json game = GameJson();
    // The form used in lists is extended with the details. The three comments it announces are
    // those the game's comment list counts.
    game.update({{"description", "A puzzle game about a night-time library.\nThree chapters."},
                 {"updateContent", "New puzzles."},
                 {"videoLink", ""},
                 {"screenshots", json::array()},
                 {"commentsCount", 3},
                 {"downloadsCount", 120},
                 {"isLiked", false},
                 {"androidLinks", json::array()},
                 {"androidSize", 48.5},
                 {"iosLinks", json::array()},
                 {"iosSize", 0},
                 {"updated_at", "2024-02-01T10:00:00Z"},
                 {"created_at", "2023-11-20T10:00:00Z"}});
    return ok({{"game", std::move(game)}});
  }
  // Tells Serve that no route here fits, so it goes on with its own.
  return std::nullopt;
}

}  // namespace tovaki::testing
