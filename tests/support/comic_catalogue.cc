/*
 * Answers the comic service's requests over HTTPS from a catalogue held in memory. GET and POST
 * both go through Serve, which counts the request, handles sign-in, checks the token and then
 * matches the path to a comic, an episode list or a picture list, cut into pages by PageOf. One
 * mutex guards the catalogue, tokens, counts and page sizes, so a test can change them while the
 * server is running. Clients from NewClient carry a connect rule that leads the service's own host
 * name here.
 */
#include "tests/support/comic_catalogue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "qiro/settings.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

std::string Envelope(json data) {
  return json{{"code", 200}, {"message", "success"}, {"data", std::move(data)}}.dump();
}

// `code` only reaches the body; Serve sets the HTTP status separately and gives both the same
// number.
std::string Refusal(int code, std::string_view message) {
  return json{{"code", code}, {"error", "refused"}, {"message", message}}.dump();
}

json ImageJson(std::string_view file_server, std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "c1/1/2.jpg" gives "2.jpg".
  std::string_view name = path.substr(path.rfind('/') + 1);
  return {{"originalName", name}, {"path", path}, {"fileServer", file_server}};
}

// One page of `items` as the service pages lists: `per_page` items, pages counted from 1.
template <typename Item, typename ToJson>
json PageOf(const std::vector<Item>& items, int64_t page, int per_page, ToJson to_json) {
  const auto total = static_cast<int64_t>(items.size());
  // Rounds up, and an empty list still has one page: 95 items at 40 a page give (95 + 39) / 40 =
  // 3, and 0 items give 0, raised to 1.
  const int64_t pages = std::max<int64_t>(1, (total + per_page - 1) / per_page);
  json docs = json::array();
  // Page 3 of those 95 items covers 80 to 94. Page 4 starts at 120, past the end, and page 0 at
  // -40, stopped by `i >= 0`; both give empty docs rather than an error.
  for (int64_t i = (page - 1) * per_page; i >= 0 && i < std::min(total, page * per_page); ++i) {
    docs.push_back(to_json(items[static_cast<size_t>(i)]));
  }
  return {{"total", total},
          {"limit", per_page},
          {"page", page},
          {"pages", pages},
          {"docs", std::move(docs)}};
}

// Only the id, title, episode count and cover follow the catalogue; the rest is the same for every
// comic. The episode count is that of the full list, whatever the page size.
json ComicJson(const CatalogueComic& comic) {
  return {{"_id", comic.id},
          {"title", comic.title},
          {"author", "Author A"},
          {"pagesCount", 0},
          {"epsCount", static_cast<int64_t>(comic.episodes.size())},
          {"finished", true},
          {"categories", json::array({"Romance", "Comedy"})},
          {"thumb", ImageJson(comic.thumb_file_server, comic.thumb_path)},
          {"likesCount", 7},
          {"description", "A comic to download."},
          {"chineseTeam", "Team T"},
          {"tags", json::array({"tag-a"})},
          {"updated_at", "2024-03-09T07:05:02Z"},
          {"created_at", "2023-01-02T03:04:05Z"},
          {"allowDownload", true},
          {"viewsCount", 1},
          {"isFavourite", false},
          {"isLiked", false},
          {"commentsCount", 0}};
}

}  // namespace

// Orders and ranks count from 1 and form the ids and paths, so pictures stay distinct: the third
// picture of episode 2 of "c1" is "c1-2-3" at "c1/2/3.jpg".
CatalogueComic MakeCatalogueComic(const std::string& id, int episodes, int pictures,
                                  const std::string& file_server) {
  CatalogueComic comic{id, "Comic " + id, file_server, id + "/cover.jpg", {}};
  for (int order = 1; order <= episodes; ++order) {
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

ComicCatalogue::ComicCatalogue() : server_(std::make_unique<HttpsServer>()) {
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
  // Started last, when the handlers are registered and the members they reach through `this` are
  // constructed.
  server_->Start();
}

// server_ is declared first and so destroyed last, after the mutex and maps its handlers use; it
// has to be stopped before they go.
ComicCatalogue::~ComicCatalogue() { server_->Stop(); }

// Replaces the whole comic, episodes included. Refusals set for its id are kept in another map and
// stay in force.
void ComicCatalogue::Put(CatalogueComic comic) {
  std::lock_guard lock(mutex_);
  std::string id = comic.id;
  comics_[id] = std::move(comic);
}

// Both sizes must be at least 1, as PageOf divides by them. A change applies from the next
// request, even halfway through a list.
void ComicCatalogue::SetPageSizes(int episodes_per_page, int pictures_per_page) {
  std::lock_guard lock(mutex_);
  episodes_per_page_ = episodes_per_page;
  pictures_per_page_ = pictures_per_page;
}

void ComicCatalogue::RefusePictureList(const std::string& comic_id, int64_t order, bool refused) {
  std::lock_guard lock(mutex_);
  refused_lists_[fmt::format("{}/{}", comic_id, order)] = refused;
}

std::string ComicCatalogue::IssueToken() {
  std::lock_guard lock(mutex_);
  tokens_.push_back(fmt::format("catalogue-token-{}", next_token_++));
  return tokens_.back();
}

// Reduces the API base to "host:443" by dropping the scheme and anything from the first slash on;
// the base must therefore contain "://". The rule copies both addresses, so it does not refer back
// to this object.
platform::http::ConnectRule ComicCatalogue::ConnectRule() const {
  std::string_view base = qiro::settings::ApiBase();
  base.remove_prefix(base.find("://") + 3);
  std::string service_host = fmt::format("{}:443", base.substr(0, base.find('/')));
  return [service_host, service = address()](std::string_view to) -> std::optional<std::string> {
    // Matches host and port exactly; any other destination is left without a replacement.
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
  std::lock_guard lock(mutex_);
  // The map's std::less<> lets a string_view be looked up without building a string. Keys have no
  // leading slash, as in "comics/c1/eps".
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

void ComicCatalogue::ClearRecord() {
  server_->ClearRecord();
  std::lock_guard lock(mutex_);
  counts_.clear();
}

ComicCatalogue::Answer ComicCatalogue::Serve(const httplib::Request& request) {
  static const std::regex kComic("/comics/([^/]+)");
  static const std::regex kEpisodes("/comics/([^/]+)/eps");
  static const std::regex kPictures("/comics/([^/]+)/order/(-?[0-9]+)/pages");
  const std::string path = request.path.substr(request.path.starts_with("/") ? 1 : 0);
  const int64_t page =
      request.has_param("page") ? std::stoll(request.get_param_value("page")) : int64_t{1};

  // Held until the answer is built: comic_of returns pointers into comics_, which a Put from the
  // test could otherwise replace meanwhile.
  std::lock_guard lock(mutex_);
  // Counted before the token check, so refused requests are included.
  ++counts_[path];
  if (request.method == "POST" && request.path == "/auth/sign-in") {
    // Repeats the body of IssueToken instead of calling it, because that would lock the mutex
    // already held here.
    tokens_.push_back(fmt::format("catalogue-token-{}", next_token_++));
    return {200, Envelope({{"token", tokens_.back()}})};
  }
  const std::string token = request.get_header_value("authorization");
  // The header must be the bare token, with no scheme word before it. A missing header reads as
  // empty and matches no token. Issued tokens stay valid, also after ClearRecord.
  if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
    return {401, Refusal(401, kUnauthorized)};
  }
  std::smatch match;
  auto comic_of = [&](const std::string& id) -> const CatalogueComic* {
    auto found = comics_.find(id);
    return found == comics_.end() ? nullptr : &found->second;
  };
  const Answer not_found{400, Refusal(400, "not found")};
  // regex_match needs the whole path and the id admits no slash, so "/comics/c1/eps" does not
  // match here and goes on to the next pattern.
  if (std::regex_match(request.path, match, kComic)) {
    const auto* comic = comic_of(match[1]);
    if (comic == nullptr) return not_found;
    return {200, Envelope({{"comic", ComicJson(*comic)}})};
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
    // An entry may be present but false once a refusal has been lifted, so its value is checked as
    // well.
    if (auto refused = refused_lists_.find(fmt::format("{}/{}", comic->id, order));
        refused != refused_lists_.end() && refused->second) {
      return {500, Refusal(500, "picture list refused")};
    }
    for (const auto& episode : comic->episodes) {
      // The number in the path is compared with the episode's `order` field, not its position in
      // the list.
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

}  // namespace tovaki::testing
