// The interface's long lists in Chromium: the library page over 2,000 finished downloads, 48 a
// page (its first paint and first covers beside a library of one page, a step to the next page,
// and what scrolling through one page costs a frame), and the history page over 10,000 entries
// (time to its first page, and to each next page). Run with standard output sent to /dev/null;
// figures go to standard error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "platform/data/sql_record.h"
#include "platform/data/sqlite.h"
#include "tests/support/archive_tools.h"
#include "tests/support/browser.h"
#include "tests/support/test_images.h"
#include "tovaki/app.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"

namespace {

namespace cc = tovaki::comic_center;
using nlohmann::json;

constexpr int kDownloads = 2000;
constexpr int kOnePage = 48;  // the baseline library: what one page of the big one shows
constexpr int kHistory = 10000;
constexpr int kRounds = 5;

std::string Title(int i) { return fmt::format("Bench comic {:04d}", i); }

void Seed(tovaki::App& app, const std::string& root, int count, int history) {
  const std::vector<uint8_t> cover = tovaki::testing::TestJpeg(90, 120);
  std::vector<cc::ComicDownload> downloads;
  for (int i = 0; i < count; ++i) {
    cc::ComicDownload comic;
    comic.id = fmt::format("d{:05d}", i);
    comic.title = Title(i);
    comic.author = "Someone";
    comic.eps_count = 3;
    comic.selected_ep_count = 3;
    comic.download_ep_count = 3;
    comic.selected_picture_count = 60;
    comic.download_picture_count = 60;
    comic.download_finished = true;
    comic.thumb_format = "jpeg";
    comic.thumb_local_path = comic.id + "/logo";
    std::filesystem::create_directories(root + "/download/" + comic.id);
    tovaki::testing::WriteFileBytes(root + "/download/" + comic.thumb_local_path, cover);
    downloads.push_back(std::move(comic));
  }
  auto stored = cc::Transaction(
      app.comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
        for (const auto& comic : downloads) TRY(platform::sql::Insert(connection, comic));
        for (int i = 0; i < history; ++i) {
          cc::ComicView view;
          view.id = fmt::format("h{:05d}", i);
          view.title = fmt::format("Read comic {:05d}", i);
          view.author = "Someone";
          view.eps_count = 6;
          view.last_view_ep_order = 1 + i % 6;
          view.last_view_ep_title = "Episode";
          view.last_view_picture_rank = i % 20;
          TRY(platform::sql::Insert(connection, view));
        }
        return {};
      });
  if (!stored) bench::Die(stored.error().message);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const std::string& name, const std::vector<double>& values, const char* unit) {
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::fprintf(bench::figures, "rate %s %.1f %s\n", name.c_str(), Median(values), unit);
  std::fprintf(bench::figures, "  (%s over %zu rounds: %.1f to %.1f)\n", name.c_str(),
               values.size(), *low, *high);
}

// The element that scrolls the page: the window's, or the shell's own scrolling area.
constexpr const char* kScroller = R"(
  [document.scrollingElement, ...document.querySelectorAll('main, .main, [data-scroll]')]
    .filter(Boolean)
    .sort((a, b) => (b.scrollHeight - b.clientHeight) - (a.scrollHeight - a.clientHeight))[0])";

// When the document first painted, and when its largest content (the covers of the first screen,
// the first history entries) painted, in milliseconds from its navigation.
constexpr const char* kFirstPaint =
    "performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1";
constexpr const char* kLargestPaint = R"(new Promise(done => new PerformanceObserver(list => {
    const entries = list.getEntries(); done(entries[entries.length - 1].startTime); })
  .observe({type: 'largest-contentful-paint', buffered: true})))";

// Whether every tile of the library's first screen shows its cover.
constexpr const char* kScreenCovered = R"((() => {
    const tiles = [...document.querySelectorAll('.grid li')]
      .filter(t => t.getBoundingClientRect().top < innerHeight);
    return tiles.length > 0 && tiles.every(t => {
      const i = t.querySelector('img'); return i && i.complete && i.naturalWidth > 0; }); })())";

// A host over a data folder of its own with `count` finished downloads and `history` entries.
struct Library {
  Library(const std::string& folder, int count, int history) : root(folder) {
    std::filesystem::create_directories(root);
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    app = std::make_unique<tovaki::App>(root, options);
    Seed(*app, root, count, history);
    auto started = app->interface().Start(0);
    if (!started) bench::Die(started.error().message);
    address = *started;
    origin = address.substr(0, address.find("/#"));
  }
  ~Library() {
    app->interface().Stop();
    app.reset();
    std::filesystem::remove_all(root);
  }
  std::string root, address, origin;
  std::unique_ptr<tovaki::App> app;
};

// Opens the library of `host` afresh in `page` and waits until its first screen shows its covers;
// adds its first and largest paints, timed from the navigation.
void OpenLibrary(tovaki::testing::Page& page, const Library& host, int round,
                 std::vector<double>& first_paint, std::vector<double>& first_covers) {
  page.Open(host.address);
  page.WaitFor("fetch('/api/session').then(r => r.ok)");
  page.Open(fmt::format("{}/?round={}#/library", host.origin, round));
  page.WaitFor(std::string(kScreenCovered) + " && document.body.innerText.includes(" +
                   json(Title(0)).dump() + ")",
               std::chrono::seconds(60));
  first_paint.push_back(page.Evaluate(kFirstPaint).get<double>());
  first_covers.push_back(page.Evaluate(kLargestPaint).get<double>());
}

}  // namespace

int main() {
  bench::QuietLog();
  const std::string scratch = (std::filesystem::temp_directory_path() /
                               ("interface_lists_bench_" + std::to_string(getpid())))
                                  .string();
  {
    platform::sql::SetStatementLog(platform::sql::StatementLog::kOff);
    Library big(scratch + "/big", kDownloads, kHistory);
    Library small(scratch + "/small", kOnePage, 0);

    tovaki::testing::Browser browser;
    auto page = browser.NewPage(1280, 800);

    // Every cover a round asked for is served before the next measurement starts, so that each
    // measures its own page alone.
    auto wait_until_idle = [&] {
      page->WaitFor(
          "(async () => { const start = performance.now(); "
          "await fetch('/api/call/methodNames', {method: 'POST', headers: {'X-Tovaki': '1'}}); "
          "return performance.now() - start < 50; })()",
          std::chrono::seconds(120));
    };
    std::vector<double> first_paint, first_covers, one_page_paint, one_page_covers, next_page,
        next_covers, frame_mean, frame_p95, history_first, history_step;
    for (int round = 0; round < kRounds; ++round) {
      // The one-page library first, the big one after it, each in a fresh document.
      OpenLibrary(*page, small, round, one_page_paint, one_page_covers);
      wait_until_idle();
      OpenLibrary(*page, big, round, first_paint, first_covers);
      wait_until_idle();
      // A step to the next page: its tiles, then the covers of its first screen.
      json step = page->Evaluate(std::string(R"(new Promise(done => {
          const first = document.querySelector('.grid [data-comic]').dataset.comic;
          const start = performance.now();
          let tiles = 0;
          document.querySelector("nav[aria-label='Library pages'] button:last-of-type").click();
          const check = () => {
            const now = document.querySelector('.grid [data-comic]');
            if (!tiles && now && now.dataset.comic !== first) tiles = performance.now() - start;
            if (tiles && )") + kScreenCovered +
                                 R"() { done({tiles, covers: performance.now() - start}); return; }
            requestAnimationFrame(check); };
          requestAnimationFrame(check); }))");
      next_page.push_back(step["tiles"].get<double>());
      next_covers.push_back(step["covers"].get<double>());
      // Scrolling through that page, 120 px a frame, to its pager.
      json frames = page->Evaluate(std::string("new Promise(done => { const s = ") + kScroller +
                                   R"(; const times = []; let last = performance.now();
          const step = () => { const now = performance.now(); times.push(now - last); last = now;
            if (s.scrollTop + s.clientHeight >= s.scrollHeight - 2 || times.length > 600) {
              done({times: times.slice(1), height: s.scrollHeight}); return; }
            s.scrollTop += 120; requestAnimationFrame(step); };
          requestAnimationFrame(step); }))");
      std::vector<double> times = frames["times"].get<std::vector<double>>();
      if (times.size() < 5) bench::Die("the library page did not scroll through its page");
      double sum = 0;
      for (double t : times) sum += t;
      frame_mean.push_back(sum / times.size());
      std::sort(times.begin(), times.end());
      frame_p95.push_back(times[times.size() * 95 / 100]);
      wait_until_idle();
    }
    for (int round = 0; round < kRounds; ++round) {
      // The history: its first page, then five steps to the next page.
      page->Open(fmt::format("{}/?history={}#/history", big.origin, round));
      page->WaitFor("document.querySelectorAll('.history-item').length > 0",
                    std::chrono::seconds(60));
      history_first.push_back(page->Evaluate(kLargestPaint).get<double>());
      for (int step = 0; step < 5; ++step) {
        double took = page->Evaluate(R"(new Promise(done => {
            const first = document.querySelector('.history-item').dataset.comicId;
            const start = performance.now();
            [...document.querySelectorAll('.tool-pager button')].pop().click();
            const check = () => { const now = document.querySelector('.history-item');
              if (now && now.dataset.comicId !== first) done(performance.now() - start);
              else requestAnimationFrame(check); };
            requestAnimationFrame(check); }))")
                          .get<double>();
        history_step.push_back(took);
      }
    }
    std::fprintf(bench::figures,
                 "library: %d finished downloads, %d a page (baseline: a library of %d); "
                 "history: %d entries; nproc %ld\n",
                 kDownloads, kOnePage, kOnePage, kHistory, sysconf(_SC_NPROCESSORS_ONLN));
    Report("library_first_paint_ms", first_paint, "ms");
    Report("library_first_covers_ms", first_covers, "ms");
    Report("library_one_page_first_paint_ms", one_page_paint, "ms");
    Report("library_one_page_first_covers_ms", one_page_covers, "ms");
    // Times: the one-page library's over the big one's, round by round (above 1: faster).
    std::vector<double> covers_ratio;
    for (int round = 0; round < kRounds; ++round)
      covers_ratio.push_back(one_page_covers[round] / first_covers[round]);
    bench::Ratio("library_2000_vs_48_first_covers", Median(covers_ratio), "at least 0.8");
    Report("library_next_page_tiles_ms", next_page, "ms");
    Report("library_next_page_covers_ms", next_covers, "ms");
    Report("library_scroll_frame_mean_ms", frame_mean, "ms");
    Report("library_scroll_frame_p95_ms", frame_p95, "ms");
    Report("history_first_page_ms", history_first, "ms");
    Report("history_next_page_ms", history_step, "ms");
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
