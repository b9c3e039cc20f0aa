// Signed service requests against plain libcurl GETs of the same path, over kept-alive HTTPS
// connections to the tests' fake service, with 1 and 8 threads; and how many connections 1,000
// signed requests open.
//
// Every candidate gets the same answer from the same server: the path is overridden with the
// body a signed request gets. Two plain baselines: a bare GET, and a GET that sends the very
// header set and signature of one signed request, fixed once. Against the second the difference
// is only the protocol's cost on the client (building and signing each request, checking the
// envelope); against the first it also holds the server's work on fourteen more headers.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "qiro/client.h"
#include "qiro/operations.h"
#include "qiro/protocol.h"
#include "qiro/settings.h"
#include "tests/support/fake_qiro.h"

namespace {

constexpr std::string_view kPath = "comics/random";

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "qiro_bench: %s\n", text.c_str());
  std::exit(1);
}

size_t Discard(char*, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->clear();
  return size * count;
}

// A libcurl GET of the service path with fixed headers, one handle (and so one kept-alive
// connection) per thread, reaching the fake through the same kind of connect-to entry the
// service client uses.
class PlainGetter {
 public:
  PlainGetter(const tovaki::testing::FakeQiro& fake, const platform::http::Headers& headers)
      : handle_(curl_easy_init()) {
    for (const auto& [name, value] : headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    std::string_view base = qiro::settings::ApiBase();
    std::string host(base.substr(8, base.size() - 9));  // "https://" ... "/"
    connect_to_ =
        curl_slist_append(nullptr, fmt::format("{}:443:{}", host, fake.address()).c_str());
    url_ = fmt::format("{}{}", base, kPath);
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, std::string(qiro::settings::CaBundle()).c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");  // as the service client does
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
  }
  ~PlainGetter() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(connect_to_);
    curl_slist_free_all(headers_);
  }
  PlainGetter(const PlainGetter&) = delete;
  PlainGetter& operator=(const PlainGetter&) = delete;

  void Get() {
    CURLcode code = curl_easy_perform(handle_);
    if (code != CURLE_OK) Die(fmt::format("plain GET: {}", curl_easy_strerror(code)));
  }

 private:
  CURL* handle_;
  curl_slist* connect_to_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
};

void SignedGet(qiro::Session& session) {
  auto answer = qiro::getToQiro(session, kPath);
  if (!answer) Die("signed GET: " + answer.error().message);
}

using WorkerFactory = std::function<std::function<void()>()>;

// Requests per second of `threads` threads doing `per_thread` requests each, for every
// candidate (each thread gets its own request function from the candidate's factory); the best
// of `rounds`, alternating the candidates so that noise falls on all alike.
bench::Rounds CompareThreaded(int threads, int per_thread, int rounds,
                              tovaki::testing::FakeQiro& fake,
                              const std::vector<WorkerFactory>& candidates) {
  auto run = [&](const WorkerFactory& make) {
    std::vector<std::function<void()>> workers;
    for (int t = 0; t < threads; ++t) workers.push_back(make());
    // Connect and handshake outside the clock, all threads at once: a pooled client opens as
    // many connections as requests overlap, and one after the other would warm only one.
    {
      std::vector<std::thread> warming;
      for (auto& worker : workers) warming.emplace_back([&worker] { worker(); });
      for (auto& thread : warming) thread.join();
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (auto& worker : workers) {
      running.emplace_back([&worker, per_thread] {
        for (int n = 0; n < per_thread; ++n) worker();
      });
    }
    for (auto& thread : running) thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fake.ClearRecord();  // the fake keeps every request; do not let it grow over the rounds
    return threads * per_thread / seconds;
  };
  bench::Rounds rates;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double>& round_rates = rates.figures.emplace_back();
    for (const auto& candidate : candidates) round_rates.push_back(run(candidate));
  }
  return rates;
}

// Connections the fake saw while `threads` threads sent 1,000 signed requests in all through a
// fresh service client.
size_t ConnectionsPerThousand(qiro::Session& session, int threads,
                              tovaki::testing::FakeQiro& fake) {
  session.SetHttpClient(fake.NewClient());
  fake.ClearRecord();
  std::atomic<int> left{1000};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      while (left.fetch_sub(1) > 0) SignedGet(session);
    });
  }
  for (auto& thread : running) thread.join();
  size_t connections = fake.connection_count();
  fake.ClearRecord();
  return connections;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tovaki::testing::FakeQiro fake;
  qiro::Session session;
  session.SetHttpClient(fake.NewClient());
  session.SetToken(fake.IssueToken());

  auto canned = qiro::getToQiro(session, kPath);
  if (!canned) Die("first signed GET: " + canned.error().message);
  if (!fake.faults().empty()) Die("the fake found a fault: " + fake.faults().front());
  fake.Override(std::string(kPath), 200, *canned);

  // The header set of one signed request, sent unchanged by the second baseline; its time stays
  // well within what the fake accepts for the few seconds the run lasts.
  auto presigned =
      qiro::NewRequest("GET", fmt::format("{}{}", qiro::settings::ApiBase(), kPath), std::nullopt);
  if (!presigned) Die(presigned.error().message);
  qiro::header(session, *presigned);

  std::fprintf(stderr, "signed service GETs against plain libcurl GETs of /%s (%zu bytes)\n",
               std::string(kPath).c_str(), canned->size());
  auto plain = [&fake](platform::http::Headers headers) {
    return [&fake, headers] {
      auto getter = std::make_shared<PlainGetter>(fake, headers);
      return std::function<void()>([getter] { getter->Get(); });
    };
  };
  const std::vector<WorkerFactory> candidates = {
      [&session] { return std::function<void()>([&session] { SignedGet(session); }); },
      plain({}),
      plain(presigned->headers),
  };
  struct RatioLine {
    std::string name;
    double value;
    std::string target;
  };
  std::vector<RatioLine> ratios;
  for (int threads : {1, 8}) {
    const int per_thread = threads == 1 ? 2000 : 1000;
    const bench::Rounds rounds = CompareThreaded(threads, per_thread, 7, fake, candidates);
    const double rates[] = {rounds.Highest(0), rounds.Highest(1), rounds.Highest(2)};
    bench::PrintRate(fmt::format("signed, {} thread(s)", threads), rates[0]);
    bench::PrintRate(fmt::format("plain bare, {} thread(s)", threads), rates[1]);
    bench::PrintRate(fmt::format("plain with the same headers, {} thread(s)", threads), rates[2]);
    const std::string suffix = threads == 1 ? "1_thread" : "8_threads";
    ratios.push_back({"signed_vs_plain_bare_" + suffix, rounds.Ratio(0, 1), "at least 0.85"});
    ratios.push_back({"signed_vs_same_headers_" + suffix, rounds.Ratio(0, 2), "at least 0.95"});
  }
  for (int threads : {1, 8}) {
    size_t connections = ConnectionsPerThousand(session, threads, fake);
    std::fprintf(stderr, "%-44s %14zu   (target <= %d)\n",
                 fmt::format("connections per 1,000 requests, {} thread(s)", threads).c_str(),
                 connections, threads);
  }

  for (const auto& line : ratios) bench::Ratio(line.name, line.value, line.target);

  fake.ClearOverrides();
  session.SetHttpClient(nullptr);
  curl_global_cleanup();
  return 0;
}
