// A fake of the comic service for download tests and benchmarks: HTTPS on 127.0.0.1 with a
// certificate of the tests' authority, serving a catalogue the test fills in (comic details,
// episode lists and picture lists, paged like the service) and signing in anyone. Pictures point
// at an image server the test names, typically an ImageServer.
//
// Unlike FakeQiro, whose canned answers are the same for every comic, the answers here follow the
// catalogue and honour the `page` query, so that paging and many distinct pictures can be tested.
// Requests are not checked for the service's headers; a request without the token handed out by
// sign-in (or IssueToken) gets HTTP 401 with the message "unauthorized".
#pragma once

#include <cstdint>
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
};

// A comic `id` titled "Comic <id>" with `episodes` episodes (ids "<id>-ep<n>", titles "第<n>话",
// orders 1..n) of `pictures` pictures each (ids "<id>-<n>-<rank>", paths "<id>/<n>/<rank>.jpg" on
// `file_server`), its cover at "<id>/cover.jpg".
CatalogueComic MakeCatalogueComic(const std::string& id, int episodes, int pictures,
                                  const std::string& file_server);

class ComicCatalogue {
 public:
  // The message of a request without a valid token.
  static constexpr std::string_view kUnauthorized = "unauthorized";

  // Starts the server. Throws std::runtime_error when it cannot be set up.
  ComicCatalogue();
  ~ComicCatalogue();
  ComicCatalogue(const ComicCatalogue&) = delete;
  ComicCatalogue& operator=(const ComicCatalogue&) = delete;

  // Adds or replaces a comic.
  void Put(CatalogueComic comic);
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

  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, CatalogueComic, std::less<>> comics_;
  std::map<std::string, bool, std::less<>> refused_lists_;
  std::map<std::string, size_t, std::less<>> counts_;
  std::vector<std::string> tokens_;
  int episodes_per_page_ = 40;
  int pictures_per_page_ = 40;
  int next_token_ = 1;
};

}  // namespace tovaki::testing
