// HTTPS GETs over kept-alive connections to a local server: plain libcurl (one easy handle per
// thread, reused) against platform::http::Client (its pool of handles), from 1 and 8 threads, with
// the connections each opened per 1,000 requests.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "platform/net/http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"

namespace {

// Times the same GET two ways against one local HTTPS server. The main function builds two
// factories, one giving each sender its own curl handle and one giving senders that share a
// client. Run turns a factory into one sender per thread, warms them in turn, then times the
// threads and reads the server's counters. Both sides keep the URL's host name and redirect only
// the connection, so that name need not resolve.
constexpr const char* kUrl = "https://api.qiro.invalid/comics/random";
constexpr int kRequests = 4000;

// Libcurl treats a return value other than the offered byte count as a write error and aborts the
// transfer. The body grows by that many spaces; the received bytes are not copied.
size_t Discard(char*, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(size * count, ' ');
  return size * count;
}

// One reused easy handle: what a careful single-threaded libcurl user would write.
class PlainCurl {
 public:
  PlainCurl(const std::string& server_address, const std::string& ca_file)
      : handle_(curl_easy_init()) {
    // The entry reads host:port:target, so only the TCP destination changes while TLS and the Host
    // header keep the URL's name. The append copies the temporary string.
    connect_to_ = curl_slist_append(nullptr, ("api.qiro.invalid:443:" + server_address).c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, kUrl);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // Libcurl keeps this pointer without copying the list, so the list must outlive the handle's
    // transfers; the destructor therefore frees it last.
    curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "gzip");  // as the client asks
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, Discard);
    // The handle holds the address of a member, so the object must stay where it was built.
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
  }
  ~PlainCurl() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(connect_to_);
  }
  bool Get() {
    body_.clear();
    return curl_easy_perform(handle_) == CURLE_OK;
  }

 private:
  CURL* handle_;
  curl_slist* connect_to_;
  std::string body_;
};

struct Figure {
  double rate = 0;
  double connections_per_thousand = 0;
  int failures = 0;
};

// Runs `requests` GETs split over `threads`, each thread using the sender `make_sender` gives it.
Figure Run(tovaki::testing::TestServer& server, int threads,
           const std::function<std::function<bool()>()>& make_sender) {
  std::vector<std::function<bool()>> senders;
  for (int t = 0; t < threads; ++t) senders.push_back(make_sender());
  for (auto& send : senders) send();  // warm: every sender has its connection before timing
  // Comes after the warm-up so that the counts read below cover the timed requests.
  server.ClearRecord();
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The index is captured by value because the loop goes on changing it; each thread thus calls
    // only its own sender.
    workers.emplace_back([&, t] {
      // Gives 4000 calls for one thread and 500 each for eight. The thread count must divide
      // kRequests evenly, since the rate assumes all were sent.
      for (int i = 0; i < kRequests / threads; ++i) {
        if (!senders[t]()) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figure figure;
  figure.rate = kRequests / seconds;
  // For example, 8 connections over 4000 requests give 2.00.
  figure.connections_per_thousand = 1000.0 * server.connection_count() / server.request_count();
  figure.failures = failures;
  return figure;
}

void Print(const std::string& name, const Figure& figure) {
  bench::PrintRate(name, figure.rate);
  std::fprintf(stderr, "%-44s %14.2f   connections per 1,000 requests%s\n", "",
               figure.connections_per_thousand, figure.failures ? " (with failures!)" : "");
}

}  // namespace

int main() {
  // Runs before any thread starts, as libcurl's global setup is not thread-safe in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto& ca = tovaki::testing::TestCa::Get();
  tovaki::testing::HttpsServer server;
  const std::string payload(600, 'j');
  server.Handle("GET", "/comics/random", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(payload, "application/json");
  });
  server.Start();

  platform::http::ClientOptions options;
  options.extra_ca_file = ca.ca_file();
  const std::string destination = server.address();
  options.connect_rule = [destination](std::string_view address) -> std::optional<std::string> {
    if (address == "api.qiro.invalid:443") return destination;
    return std::nullopt;
  };
  auto client = platform::http::Client::Create(options).value();
  platform::http::Request request;
  request.url = kUrl;

  auto plain = [&] {
    // Shared ownership lets std::function copy the sender without copying the raw curl pointers,
    // which would be freed twice.
    auto handle = std::make_shared<PlainCurl>(server.address(), ca.ca_file());
    return std::function<bool()>([handle] { return handle->Get(); });
  };
  auto pooled = [&] {
    return std::function<bool()>([&] {
      auto response = client->Send(request);
      return response.has_value() && response->status == 200;
    });
  };

  std::fprintf(stderr, "%d HTTPS GETs of %zu bytes to 127.0.0.1 over kept-alive connections\n",
               kRequests, payload.size());
  for (int threads : {1, 8}) {
    // Alternate and keep the best of three rounds, so that machine noise falls on both alike.
    Figure best_plain, best_pooled;
    bench::Rounds rates;
    for (int round = 0; round < 3; ++round) {
      Figure a = Run(server, threads, plain);
      Figure b = Run(server, threads, pooled);
      // Plain is column 0 and pooled column 1, the order the Ratio call below relies on.
      rates.figures.push_back({a.rate, b.rate});
      // The whole figure is kept, so the printed connections and failures belong to the fastest
      // round.
      if (a.rate > best_plain.rate) best_plain = a;
      if (b.rate > best_pooled.rate) best_pooled = b;
    }
    Print("plain libcurl, " + std::to_string(threads) + " thread(s)", best_plain);
    Print("platform::http::Client, " + std::to_string(threads) + " thread(s)", best_pooled);
    bench::Ratio(fmt::format("http_client_vs_plain_curl_{}_threads", threads), rates.Ratio(1, 0),
                 "close to 1");
  }
  server.Stop();
  return 0;
}
