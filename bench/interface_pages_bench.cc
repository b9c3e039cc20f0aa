// The interface's pages as a person's browser meets them: Lighthouse's performance, accessibility
// and best-practice scores (desktop preset) of every page, and the time from opening a comic's
// first episode online to its first picture on screen in Chromium, beside fetching that picture
// from the stand-in service with curl. The browse, comic and reader pages are measured against
// tovaki-sample; the others against a host in this process over the same catalogue, given what
// they show (finished downloads, a TVZ archive, a history entry, a subscription, the LAN server
// running) as the journeys through those pages give it.
//
// Lighthouse is the npm package scripts/fetch-test-node.sh takes; it drives the Chromium on PATH.
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "bench/bench_util.h"
#include "qiro/settings.h"
#include "tests/support/archive_tools.h"
#include "tests/support/browser.h"
#include "tests/support/sample_host.h"
#include "tests/tovaki/interface/tool_pages_support.h"

namespace {

using nlohmann::json;
using tovaki::testing::Browser;
using tovaki::testing::SampleHost;
using tovaki::testing::TempFolder;

constexpr int kRounds = 5;
// Lighthouse's categories, as its command line names them.
constexpr const char* kCategories[] = {"performance", "accessibility", "best-practices"};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The session cookie traded for the secret of the interface at `address`.
std::string TradeSecret(const std::string& address) {
  const std::string origin = address.substr(0, address.find("/#"));
  httplib::Client client(origin);
  const std::string secret = address.substr(address.find('#') + 1);
  auto traded = client.Post("/api/session", {{"X-Tovaki", "1"}}, json{{"secret", secret}}.dump(),
                            "application/json");
  if (!traded || traded->status != 204) bench::Die("the host refused its own secret");
  std::string cookie = traded->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// The session cookie of tovaki-sample, with the stored account signed in.
std::string OpenSession(const SampleHost& host) {
  httplib::Client client(host.origin());
  const std::string cookie = TradeSecret(host.address());
  for (auto [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"setUsername", "reader@example.com"}, {"setPassword", "password"}, {"login", ""}}) {
    auto called = client.Post("/api/call/" + method, {{"X-Tovaki", "1"}, {"Cookie", cookie}},
                              params, "text/plain");
    if (!called || called->status != 200) bench::Die(method + " failed");
  }
  return cookie;
}

std::string Chromium() {
  if (const char* chosen = std::getenv("TOVAKI_CHROMIUM"); chosen && *chosen) return chosen;
  return "/usr/bin/chromium";
}

// Lighthouse's scores (0 to 100) of the page at `url`, by category, and for each category the
// audits that fell short ("id score", scores 0 to 1), so that a low figure says its causes.
struct Scores {
  std::map<std::string, double> score;
  std::map<std::string, std::vector<std::string>> short_of;
};

Scores Lighthouse(const std::string& url, const std::string& cookie, const TempFolder& scratch) {
  const std::string report = scratch.Join("report.json");
  std::string flags = "--headless=new --disable-gpu --disable-background-networking";
  if (geteuid() == 0) flags += " --no-sandbox";
  const std::string cli =
      std::string(TOVAKI_TEST_NODE_DIR) + "/node_modules/lighthouse/cli/index.js";
  std::string categories;
  for (const char* category : kCategories) {
    categories += (categories.empty() ? "" : ",") + std::string(category);
  }
  setenv("CHROME_PATH", Chromium().c_str(), 1);
  // Lighthouse's browser profiles go into the scratch folder, and only Lighthouse's do.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir ? tmpdir : "";
  setenv("TMPDIR", scratch.path().c_str(), 1);
  bench::RunTool({"node", cli, url, "--quiet", "--preset=desktop",
                  "--only-categories=" + categories, "--output=json", "--output-path=" + report,
                  "--chrome-flags=" + flags, "--extra-headers=" + json{{"Cookie", cookie}}.dump()});
  if (tmpdir) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  json result = json::parse(ReadFile(report), nullptr, false);
  if (result.is_discarded()) bench::Die("Lighthouse wrote no report for " + url);
  Scores scores;
  for (const char* category : kCategories) {
    const json& found = result["categories"][category];
    if (!found["score"].is_number())
      bench::Die(std::string("Lighthouse gave no ") + category + " score for " + url);
    scores.score[category] = found["score"].get<double>() * 100;
    for (const json& ref : found["auditRefs"]) {
      if (ref["weight"].get<double>() <= 0) continue;
      const json& audit = result["audits"][ref["id"].get<std::string>()];
      if (audit["score"].is_number() && audit["score"].get<double>() < 0.9) {
        scores.short_of[category].push_back(
            fmt::format("{} {:.2f}", ref["id"].get<std::string>(), audit["score"].get<double>()));
      }
    }
  }
  std::filesystem::remove(report);
  return scores;
}

// Prints the figures of page `name`, and under each what fell short.
void Report(const std::string& name, const Scores& scores) {
  for (const char* category : kCategories) {
    std::string figure = category;
    std::replace(figure.begin(), figure.end(), '-', '_');
    std::fprintf(bench::figures, "rate lighthouse_%s_%s %.0f score\n", name.c_str(), figure.c_str(),
                 scores.score.at(category));
    if (auto found = scores.short_of.find(category); found != scores.short_of.end()) {
      std::string audits;
      for (const auto& audit : found->second) audits += (audits.empty() ? "" : ", ") + audit;
      std::fprintf(bench::figures, "  (short of it: %s)\n", audits.c_str());
    }
  }
}

// A failure of the shared preparation (it reports through GoogleTest's assertions) ends the run
// with its text.
class DieOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      bench::Die(fmt::format("{}:{}: {}", result.file_name() ? result.file_name() : "?",
                             result.line_number(), result.message()));
    }
  }
};

// The pages of exports, imports, history, subscriptions, TVZ archives, the LAN server, the
// community, the settings and the downloads, against a host of this process given what they show.
void MeasureToolPages(const TempFolder& scratch) {
  using tovaki::testing::CatalogueComic;
  using tovaki::testing::ToolHost;
  ::testing::UnitTest::GetInstance()->listeners().Append(new DieOnFailure);
  tovaki::testing::SampleService service;
  ToolHost host(service);
  // Two finished downloads, one of them in a TVZ archive and in the history with a position.
  const CatalogueComic& comic = service.Comic("sample-07");
  host.Download(comic);
  host.Download(service.Comic("sample-12"));
  TempFolder out;
  host.Invoke("exportComicDownloadToTvz",
              json{{"comicIds", {comic.id}}, {"dir", out.path()}, {"name", "shelf"}}.dump());
  const std::string tvz = out.Join("shelf.tvz");
  host.Invoke("comicInfo", comic.id);
  host.Invoke("storeViewEp", json{{"comicId", comic.id},
                                  {"epOrder", 1},
                                  {"epTitle", comic.episodes[0].title},
                                  {"pictureRank", 3}}
                                 .dump());
  host.Invoke("addSubscribed", comic.id);
  host.Invoke("startWebServer", "");
  const std::string cookie = TradeSecret(host.address());

  const std::string path = httplib::detail::encode_query_param(tvz);
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"exports", "/#/exports"},
      {"export_form", "/#/exports/" + comic.id},
      {"imports", "/#/imports"},
      {"history", "/#/history"},
      {"subscriptions", "/#/subscriptions"},
      {"tvz", "/#/tvz"},
      {"tvz_archive", "/#/tvz/archive?path=" + path},
      {"tvz_reader", "/#/tvz/read?path=" + path + "&comic=0&volume=0&chapter=0"},
      {"lan", "/#/lan"},
      {"games", "/#/community/games"},
      {"game", "/#/community/game/" + std::string(tovaki::testing::ComicCatalogue::kGameId)},
      {"comments", "/#/community/comic/" + comic.id},
      {"my_comments", "/#/community/mine"},
      {"profile", "/#/community/profile"},
      {"settings", "/#/settings"},
      {"library", "/#/library"},
      {"downloads", "/#/downloads"},
  };
  for (const auto& [name, route] : pages) {
    Report(name, Lighthouse(host.origin() + route, cookie, scratch));
  }
  host.Invoke("stopWebServer", "");
}

// "127.0.0.1:<port>" of the stand-in service, from what the sample printed.
std::string ServiceAddress(const SampleHost& host) {
  const std::string marker = "stand-in is at https://";
  const std::string text = host.Stderr();
  size_t at = text.find(marker);
  if (at == std::string::npos) bench::Die("the sample did not say where its service is");
  at += marker.size();
  return text.substr(at, text.find('/', at) - at);
}

void Run() {
  SampleHost host;
  const std::string cookie = OpenSession(host);
  TempFolder scratch;

  const std::vector<std::pair<std::string, std::string>> pages = {
      {"browse", "/#/browse"}, {"comic", "/#/comic/sample-04"}, {"reader", "/#/read/sample-04/1"}};
  for (const auto& [name, route] : pages) {
    Report(name, Lighthouse(host.origin() + route, cookie, scratch));
  }
  // Each round opens a comic whose pictures no one has asked for yet, so that every picture
  // comes from the service; curl fetches another such comic's first picture.
  Browser browser;
  auto page = browser.NewPage(1280, 800);
  page->Open(host.address());
  page->WaitFor("location.hash === '#/browse'");
  std::vector<double> shown, fetched;
  for (int round = 0; round < kRounds; ++round) {
    const std::string comic = fmt::format("sample-{:02}", 10 + round);
    page->Open(host.origin() + "/#/comic/" + comic);
    page->WaitFor("document.querySelector('a.button.primary[href^=\"#/read/\"]')");
    shown.push_back(
        page->Evaluate("new Promise((resolve) => { const start = performance.now(); "
                       "document.querySelector('a.button.primary[href^=\"#/read/\"]').click(); "
                       "const check = () => { const img = document.querySelector('.reader "
                       "img[data-index=\"0\"]'); if (img && img.complete && img.naturalWidth) "
                       "img.decode().then(() => requestAnimationFrame(() => resolve("
                       "performance.now() - start))); else requestAnimationFrame(check); }; "
                       "check(); })")
            .get<double>());
    const std::string other = fmt::format("sample-{:02}", 30 + round);
    bench::Figure curl =
        bench::RunTool({"curl", "--silent", "--fail", "--cacert",
                        std::string(qiro::settings::CaBundle()), "--output", "/dev/null",
                        fmt::format("https://{}/static/{}/1/1.jpg", ServiceAddress(host), other)});
    fetched.push_back(curl.seconds * 1000);
  }
  std::fprintf(bench::figures, "rate interface_first_picture_ms %.0f ms\n", Median(shown));
  std::fprintf(bench::figures, "rate curl_first_picture_ms %.0f ms\n", Median(fetched));
  MeasureToolPages(scratch);
}

}  // namespace

int main() {
  bench::QuietLog();
  try {
    Run();
  } catch (const std::exception& error) {
    bench::Die(error.what());
  }
  return 0;
}
