// A fake of the comic service for download tests, benchmarks and the sample catalogue a person can
// browse: HTTPS on 127.0.0.1 with a certificate of the tests' authority, serving a catalogue the
// caller fills in (categories, comic lists filtered, sorted and searched, comic details, episode
// and picture lists, paged like the service, likes and favourites, the profile, one game and a
// few comments) and signing in anyone. Pictures point at an image server the caller names,
// typically an ImageServer.
//
// Unlike FakeQiro, whose canned answers are the same for every comic, the answers here follow the
// catalogue and honour the `page` query, so that paging and many distinct pictures can be tested.
// Requests are not checked for the service's headers; a request without the token handed out by
// sign-in (or IssueToken) gets HTTP 401 with the message "unauthorized".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.h"
#include "tests/support/test_server.h"

namespace tovaki::testing {

struct CataloguePicture {
  std::string id;
  std::string file_server;  // e.g. ImageServer::url()
  std::string path;
};

struct CatalogueEpisode {
  std::string id;
  std::string title;
  int64_t order = 0;
  std::vector<CataloguePicture> pictures;
};

struct CatalogueComic {
  std::string id;
  std::string title;
  std::string thumb_file_server;
  std::string thumb_path;
  std::vector<CatalogueEpisode> episodes;
  std::string author = "Author A";
  std::vector<std::string> categories = {"Romance", "Comedy"};
  std::vector<std::string> tags = {"tag-a"};
  std::string chinese_team = "Team T";
  std::string description = "A comic to download.";
  int64_t likes = 7;
  int64_t views = 1;
  bool finished = true;
  // RFC 3339 times; the sort orders "dd" and "da" follow the creation time.
  std::string created_at = "2023-01-02T03:04:05Z";
  std::string updated_at = "2024-03-09T07:05:02Z";
};

struct CatalogueCategory {
  std::string title;
  std::string description;
  std::string thumb_file_server;
  std::string thumb_path;
};

// A comic `id` titled "Comic <id>" with `episodes` episodes (ids "<id>-ep<n>", titles "第<n>话",
// orders 1..n) of `pictures` pictures each (ids "<id>-<n>-<rank>", paths "<id>/<n>/<rank>.jpg" on
// `file_server`), its cover at "<id>/cover.jpg".
CatalogueComic MakeCatalogueComic(const std::string& id, int episodes, int pictures,
                                  const std::string& file_server);

// The parameter of the method "createDownload" for `comic` as the interface sends it: the comic's
// own fields (a page count of 0, as lists give none) and its episodes whose orders `orders` names
// (every episode when it is empty).
std::string DownloadRequestOf(const CatalogueComic& comic, const std::vector<int64_t>& orders = {});

class ComicCatalogue {
 public:
  // The message of a request without a valid token.
  static constexpr std::string_view kUnauthorized = "unauthorized";
  // The id of the one game the fake lists. Every comic and that game have the same four comments
  // (one pinned, one with two replies); the user's own list has one.
  static constexpr std::string_view kGameId = "sample-game-1";

  // Starts the server. Throws std::runtime_error when it cannot be set up.
  ComicCatalogue();
  ~ComicCatalogue();
  ComicCatalogue(const ComicCatalogue&) = delete;
  ComicCatalogue& operator=(const ComicCatalogue&) = delete;

  // Adds or replaces a comic. Lists show comics in the order they were first put, which is also
  // the order of the sort "ua".
  void Put(CatalogueComic comic);
  // The categories the service lists (none until set).
  void SetCategories(std::vector<CatalogueCategory> categories);
  // Also answers "GET /static/<path>" as an image server on the same front end does, with the
  // bytes `pictures` gives for the path (nothing: 404), after `delay`. Call before the first
  // request; `pictures` may run on several server threads at once.
  void ServePictures(
      std::function<std::optional<std::vector<uint8_t>>(const std::string& path)> pictures,
      std::chrono::milliseconds delay = {});
  // Items per page of episode lists and of picture lists (default 40 and 40).
  void SetPageSizes(int episodes_per_page, int pictures_per_page);
  // Answers the picture list of episode `order` of `comic_id` with HTTP 500 and the message
  // "picture list refused" while `refused` holds.
  void RefusePictureList(const std::string& comic_id, int64_t order, bool refused);

  // A token the fake accepts, as a sign-in would hand out.
  std::string IssueToken();

  // "127.0.0.1:<port>", for `switchAddress2`.
  std::string address() const { return server_->address(); }
  // Sends the service's API host (port 443) here.
  platform::http::ConnectRule ConnectRule() const;
  // A service client (the test set's time limit and trust anchors) that reaches this fake.
  std::shared_ptr<platform::http::Client> NewClient() const;

  // Requests whose path (no query, no leading "/") is `path`, so far.
  size_t Count(std::string_view path) const;
  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // Forgets requests and counts.
  void ClearRecord();

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  Answer Serve(const httplib::Request& request);
  // The answers of the browsing and account paths, or nullopt for a path they do not know. Runs
  // under `mutex_`.
  std::optional<Answer> ServeBrowsing(const httplib::Request& request, const std::string& token);

  std::unique_ptr<HttpsServer> server_;
  std::function<std::optional<std::vector<uint8_t>>(const std::string&)> pictures_;
  std::chrono::milliseconds picture_delay_{0};
  mutable std::mutex mutex_;
  std::map<std::string, CatalogueComic, std::less<>> comics_;
  std::vector<std::string> order_;  // comic ids in the order first put
  std::vector<CatalogueCategory> categories_;
  std::map<std::string, std::string, std::less<>> names_;  // token -> the e-mail it signed in
  std::map<std::string, bool, std::less<>> liked_;
  std::vector<std::string> favourites_;  // comic ids, the latest first
  bool punched_ = false;
  std::map<std::string, bool, std::less<>> refused_lists_;
  std::map<std::string, size_t, std::less<>> counts_;
  std::vector<std::string> tokens_;
  int episodes_per_page_ = 40;
  int pictures_per_page_ = 40;
  int next_token_ = 1;
};

}  // namespace tovaki::testing
