/*
 * Puts a sample comic service and scratch hosts behind the browser tests, and drives the pages
 * they open. SampleService fills a ComicCatalogue and answers its picture requests from a map
 * guarded by a mutex. ToolHost points an application at that service, signs it in and only then
 * starts the interface, whose address SignIn opens. Go and Type then act on the mounted page
 * through scripts, with Js quoting the text they insert.
 */
#include "tool_pages_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "qiro/settings.h"
#include "tests/support/wait.h"
#include "tovaki/tovaki.h"

namespace tovaki::testing {
namespace {

using nlohmann::json;

AppOptions HostOptions() {
  AppOptions options = TestAppOptions();
  options.lan_server = {.host = "127.0.0.1", .port = 0};
  options.subscriptions.pause = std::chrono::milliseconds(0);
  return options;
}

// The interface's router, found on the element the application is mounted on.
constexpr const char* kRouter =
    "([...document.querySelectorAll('*')].find(e => e.__vue_app__) || {__vue_app__: null})"
    ".__vue_app__?.config.globalProperties.$router";

}  // namespace

// A JSON string is also a JavaScript literal, quotes included: a"b becomes "a\"b", so callers add
// no quotes of their own.
std::string Js(const std::string& text) { return json(text).dump(); }

SampleService::SampleService()
    : catalogue_(MakeSampleCatalogue(std::string(qiro::settings::ImageServers()[0]))) {
  service_.SetCategories(catalogue_.categories);
  for (const auto& comic : catalogue_.comics) service_.Put(comic);
  service_.ServePictures([this](const std::string& path) -> std::optional<std::vector<uint8_t>> {
    {
      std::lock_guard lock(mutex_);
      if (auto found = drawn_.find(path); found != drawn_.end()) return found->second;
    }
    // Drawn without the lock, so a slow picture does not hold up other requests. Two requests may
    // draw the same path at once; try_emplace keeps the first result and both answer with it.
    auto picture = DrawSamplePicture(catalogue_, path);
    if (!picture) return std::nullopt;
    std::lock_guard lock(mutex_);
    return drawn_.try_emplace(path, std::move(*picture)).first->second;
  });
}

const CatalogueComic& SampleService::Comic(const std::string& id) const {
  for (const auto& comic : catalogue_.comics) {
    if (comic.id == id) return comic;
  }
  throw std::runtime_error("the sample catalogue has no comic " + id);
}

ToolHost::ToolHost(SampleService& service, std::string_view suffix)
    : scratch_(HostOptions(), suffix) {
  app().worker().SetThreadCount(2);
  // The service and its image servers go to alternative endpoint 2, the stand-in, as
  // tovaki-sample sends them.
  app().transport().ReplaceAlternativeEndpoint(2, service.service().address());
  // The switch to endpoint 2 follows its replacement, and login follows the name and password it
  // needs.
  Invoke("setSwitchAddress", "2");
  Invoke("setImageSwitchAddress", "1");
  Invoke("setUseApiClientLoadImage", "true");
  // The stand-in signs in anyone; the pages find the account signed in.
  Invoke("setUsername", "reader@sample.invalid");
  Invoke("setPassword", "any password");
  Invoke("login", "");
  auto started = app().interface().Start(0);
  if (!started) throw std::runtime_error("the interface did not start: " + started.error().message);
  address_ = *started;
}

ToolHost::~ToolHost() {
  app().interface().Stop();
  app().worker().Stop();
}

std::string ToolHost::origin() const { return address_.substr(0, address_.find("/#")); }

std::string ToolHost::Invoke(const std::string& method, const std::string& params) {
  auto result = FlatInvoke(app(), method, params);
  EXPECT_TRUE(result) << method << " " << params << ": " << result.error().message;
  return result.value_or("<error>");
}

void ToolHost::Download(const CatalogueComic& comic) {
  Invoke("createDownload", DownloadRequestOf(comic));
  app().worker().downloadBackground();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A missing or empty record counts as not finished yet, so polling continues until the
        // worker has written one.
        auto record = FlatInvoke(app(), "loadDownloadComic", comic.id);
        return record && !record->empty() && json::parse(*record).value("downloadFinished", false);
      },
      std::chrono::minutes(1), std::chrono::milliseconds(20)))
      << "the download of " << comic.id << " did not finish within a minute";
}

int ToolHost::Pictures(const CatalogueComic& comic) {
  int pictures = 0;
  for (const auto& episode : comic.episodes) pictures += static_cast<int>(episode.pictures.size());
  return pictures;
}

void SignIn(Page& page, const ToolHost& host) {
  page.Open(host.address());
  page.WaitFor("fetch('/api/session').then(r => r.ok)");
  page.WaitFor(std::string("!!") + kRouter);
}

void Go(Page& page, const std::string& route) {
  // The trailing then makes the script answer true instead of whatever push resolves to. The route
  // must be spelled as the router reports it, since the next wait compares the two literally.
  page.Evaluate(std::string(kRouter) + ".push(" + Js(route) + ").then(() => true)");
  page.WaitFor(std::string(kRouter) + ".currentRoute.value.fullPath === " + Js(route));
  // A tool page adds the tools' stylesheet when it first opens, and the page moves when it
  // arrives: a click aimed before then lands on whatever takes the target's place.
  page.WaitFor(
      "[...document.querySelectorAll('link[rel=stylesheet]')].every((link) => link.sheet)");
}

void Type(Page& page, const std::string& selector, const std::string& value) {
  page.WaitForBox(selector);
  // Assigning value fires no event by itself; the bubbling input event is what tells the page's
  // listeners about the new text.
  page.Evaluate("(() => { const e = document.querySelector(" + Js(selector) +
                "); e.value = " + Js(value) +
                "; e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
}

}  // namespace tovaki::testing
