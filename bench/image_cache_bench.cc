// `remoteImageData` cache hits through the interface, from 1 and from 8 concurrent callers: the
// per-image lock, the index lookup on a reading connection, the JSON answer and the queued stamp.
// The pictures are fetched once from a local image server before timing starts. Run with standard
// output sent to /dev/null; figures go to standard error.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "platform/data/sqlite.h"
#include "tests/support/image_server.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/client.h"
#include "tovaki/common.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/image.h"
#include "tovaki/tovaki.h"

namespace {

constexpr int kImages = 64;
constexpr int kCallsPerCaller = 20'000;
constexpr int kRounds = 5;

// The rate of `callers` threads each answering kCallsPerCaller hits.
double HitRate(tovaki::App& app, int callers, const std::vector<std::string>& params) {
  {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int caller = 0; caller < callers; ++caller) {
      threads.emplace_back([&, caller] {
        for (int call = 0; call < kCallsPerCaller; ++call) {
          const auto& param = params[(caller * 7 + call) % params.size()];
          if (!tovaki::FlatInvoke(app, "remoteImageData", param)) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failures > 0) std::fprintf(stderr, "%d calls failed\n", failures.load());
    app.cache_hit_stamper().Flush();
    return callers * kCallsPerCaller / seconds;
  }
}

}  // namespace

int main() {
  const auto root =
      std::filesystem::temp_directory_path() / ("image_cache_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
  tovaki::AppOptions options;
  options.worker_start = tovaki::WorkerStart::kOnRequest;
  tovaki::App app(root.string(), options);

  tovaki::testing::ImageServer server;
  app.transport().SetUseApiClientLoadImage(false);
  app.transport().SetImageSwitchKey(0);
  std::vector<std::string> params;
  for (int i = 0; i < kImages; ++i) {
    const std::string path = fmt::format("tobeimg/{:04}.jpg", i);
    server.Put(path, tovaki::testing::TestJpeg(120 + i, 160));
    params.push_back(fmt::format(R"({{"fileServer":"{}","path":"{}"}})", server.url(), path));
    if (auto stored = tovaki::FlatInvoke(app, "remoteImagePreload", params.back()); !stored) {
      std::fprintf(stderr, "preload failed: %s\n", stored.error().message.c_str());
      return 1;
    }
  }

  // 1 and 8 callers take turns, so that each round's ratio pairs figures of one machine state.
  bench::Rounds rates;
  for (int round = 0; round < kRounds; ++round) {
    rates.figures.push_back({HitRate(app, 1, params), HitRate(app, 8, params)});
  }
  const double one = rates.Highest(0), eight = rates.Highest(1);
  std::fprintf(stderr,
               "remoteImageData cache hits over %d cached pictures (%zu image requests), "
               "hardware_concurrency %u, best of %d rounds\n",
               kImages, server.request_count(), std::thread::hardware_concurrency(), kRounds);
  bench::PrintRate("1 caller", one);
  bench::PrintRate("8 concurrent callers", eight);
  std::fprintf(stderr, "%-44s %14.3f us/hit\n", "8 concurrent callers, per hit", 1e6 / eight);
  bench::Ratio("image_cache_8_vs_1_callers", rates.Ratio(1, 0), "at least 2");
  std::fprintf(stderr, "hardware_concurrency %u\n", std::thread::hardware_concurrency());
  std::filesystem::remove_all(root);
}
