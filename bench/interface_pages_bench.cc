// The interface's pages as a person's browser meets them, against tovaki-sample: Lighthouse's
// performance and accessibility scores of the browse, comic and reader pages (desktop preset), and
// the time from opening a comic's first episode online to its first picture on screen in
// Chromium, beside fetching that picture from the stand-in service with curl.
//
// Lighthouse is the npm package scripts/fetch-test-node.sh takes; it drives the Chromium on PATH.
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "qiro/settings.h"
#include "tests/support/archive_tools.h"
#include "tests/support/browser.h"
#include "tests/support/sample_host.h"

namespace {

using nlohmann::json;
using tovaki::testing::Browser;
using tovaki::testing::SampleHost;
using tovaki::testing::TempFolder;

constexpr int kRounds = 5;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The session cookie traded for the host's secret, and the stored account signed in.
std::string OpenSession(const SampleHost& host) {
  httplib::Client client(host.origin());
  const std::string secret = host.address().substr(host.address().find('#') + 1);
  auto traded = client.Post("/api/session", {{"X-Tovaki", "1"}}, json{{"secret", secret}}.dump(),
                            "application/json");
  if (!traded || traded->status != 204) bench::Die("the host refused its own secret");
  std::string cookie = traded->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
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

// Lighthouse's scores (0 to 100) of the page at `url`, by category.
json Lighthouse(const std::string& url, const std::string& cookie, const TempFolder& scratch) {
  const std::string report = scratch.Join("report.json");
  std::string flags = "--headless=new --disable-gpu --disable-background-networking";
  if (geteuid() == 0) flags += " --no-sandbox";
  const std::string cli =
      std::string(TOVAKI_TEST_NODE_DIR) + "/node_modules/lighthouse/cli/index.js";
  setenv("CHROME_PATH", Chromium().c_str(), 1);
  setenv("TMPDIR", scratch.path().c_str(), 1);
  bench::RunTool({"node", cli, url, "--quiet", "--preset=desktop",
                  "--only-categories=performance,accessibility", "--output=json",
                  "--output-path=" + report, "--chrome-flags=" + flags,
                  "--extra-headers=" + json{{"Cookie", cookie}}.dump()});
  json result = json::parse(ReadFile(report));
  json scores;
  for (const char* category : {"performance", "accessibility"}) {
    scores[category] = result["categories"][category]["score"].get<double>() * 100;
  }
  return scores;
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

}  // namespace

int main() {
  SampleHost host;
  const std::string cookie = OpenSession(host);
  TempFolder scratch;

  const std::vector<std::pair<std::string, std::string>> pages = {
      {"browse", "/#/browse"}, {"comic", "/#/comic/sample-04"}, {"reader", "/#/read/sample-04/1"}};
  for (const auto& [name, route] : pages) {
    json scores = Lighthouse(host.origin() + route, cookie, scratch);
    for (const char* category : {"performance", "accessibility"}) {
      std::fprintf(bench::figures, "rate lighthouse_%s_%s %.0f score\n", name.c_str(), category,
                   scores[category].get<double>());
    }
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
  return 0;
}
