// What the journeys through the pages of exports, imports, history, subscriptions and the network
// server share: the stand-in of the comic service over the sample catalogue, hosts (application
// contexts over scratch data folders with their interface running) wired to it, and browser tabs
// signed in to them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/browser.h"
#include "support/scratch_app.h"
#include "tests/support/comic_catalogue.h"
#include "tests/support/sample_catalogue.h"

namespace tovaki::testing {

// The stand-in of the comic service over the sample catalogue, its pictures drawn once each.
class SampleService {
 public:
  SampleService();
  ComicCatalogue& service() { return service_; }
  // The sample comic `id` ("sample-01" to "sample-48") as the catalogue holds it.
  const CatalogueComic& Comic(const std::string& id) const;

 private:
  SampleCatalogue catalogue_;
  ComicCatalogue service_;
  std::mutex mutex_;
  std::map<std::string, std::vector<uint8_t>> drawn_;
};

// One host. Its LAN server listens on a free loopback port; its subscription runs do not pause.
class ToolHost {
 public:
  // `suffix` tells apart the data folders of several hosts of one test.
  explicit ToolHost(SampleService& service, std::string_view suffix = "");
  ~ToolHost();

  App& app() { return scratch_.app(); }
  const std::string& data_folder() const { return scratch_.data_folder(); }
  // "http://127.0.0.1:<port>/#<secret>", as start-up prints it.
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // FlatInvoke that must succeed: its result (a failure fails the test and answers "<error>").
  std::string Invoke(const std::string& method, const std::string& params);
  // Downloads every episode of `comic` with the real worker and waits until it is finished.
  void Download(const CatalogueComic& comic);
  // The number of pictures of `comic`.
  static int Pictures(const CatalogueComic& comic);

 private:
  ScratchApp scratch_;
  std::string address_;
};

// Opens the host's address in `page` and waits until the interface has signed in and mounted.
void SignIn(Page& page, const ToolHost& host);
// Moves the signed-in interface of `page` to `route` (as "/export/c1") without reloading it, and
// waits until the page's stylesheets have loaded, so that its layout stays where it is.
void Go(Page& page, const std::string& route);
// Sets the text field `selector` to `value` as typing would (an input event follows).
void Type(Page& page, const std::string& selector, const std::string& value);
// The JavaScript literal of `text`.
std::string Js(const std::string& text);

}  // namespace tovaki::testing
