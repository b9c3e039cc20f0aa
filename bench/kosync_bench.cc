// The e-reader progress sync of the LAN server:
//   - the partial MD5s of 1,000 finished downloads of 500 pictures each (the names apps give
//     their CBZs), computed cold: a fresh table and no CRC-32 remembered, as the first sync
//     request after a start finds them; the time of each of three rounds and their median;
//   - PUT and GET "/kosync/syncs/progress" of a comic's document, each request signed in and the
//     PUT moving the history, over one kept-alive connection with the server's threads on one
//     core and the client on another: requests per second. There is no same-work baseline, so
//     no ratio is printed; the target is 5,000/s each.
//
// The pictures are sparse files of 150 to 250 KB (a comic of about 100 MB), so that the library
// has its real layout without 100 GB of disk.
//
// Usage: kosync_bench [data folder, kept and reused when given] [requests per run, default 20000]
// Standard output takes the statement log: send it to /dev/null.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "platform/data/sql_record.h"
#include "platform/net/crypto.h"
#include "tovaki/app.h"
#include "tovaki/cbz_comic.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/comic_center/records.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/partial_md5.h"
#include "tovaki/web_server/comic_digests.h"

namespace {

namespace fs = std::filesystem;
namespace cc = tovaki::comic_center;

constexpr int kComics = 1000;
constexpr int kPictures = 500;
constexpr int kPerEpisode = 50;
constexpr int kRounds = 3;

std::string ComicId(int n) { return fmt::format("comic-{:04d}", n); }

// Writes the finished downloads into the library and the download folder of `root`.
void Seed(tovaki::App& app, const std::string& root) {
  for (int n = 0; n < kComics; ++n) {
    const std::string id = ComicId(n);
    cc::ComicDownload comic;
    comic.id = id;
    comic.title = fmt::format("Bench comic {}", n);
    comic.author = "Someone";
    comic.description = "A comic of the benchmark.";
    comic.tags = R"(["bench","comic"])";
    comic.eps_count = kPictures / kPerEpisode;
    comic.download_finished = true;
    comic.download_finished_time = platform::Time::Now();
    std::vector<cc::ComicDownloadEp> episodes;
    std::vector<cc::ComicDownloadPicture> pictures;
    for (int order = 1; order <= kPictures / kPerEpisode; ++order) {
      cc::ComicDownloadEp& episode = episodes.emplace_back();
      episode.comic_id = id;
      episode.id = fmt::format("{}-e{}", id, order);
      episode.ep_order = order;
      episode.title = fmt::format("Episode {}", order);
      episode.fetched_pictures = true;
      episode.download_finished = true;
      episode.selected_picture_count = kPerEpisode;
      episode.download_picture_count = kPerEpisode;
      fs::create_directories(fmt::format("{}/download/{}/{}", root, id, order));
      for (int rank = 1; rank <= kPerEpisode; ++rank) {
        cc::ComicDownloadPicture& picture = pictures.emplace_back();
        picture.id = fmt::format("{}-p{}", episode.id, rank);
        picture.comic_id = id;
        picture.ep_id = episode.id;
        picture.ep_order = order;
        picture.rank_in_ep = rank;
        picture.download_finished = true;
        picture.local_path = fmt::format("{}/{}/{}", id, order, rank);
        picture.format = "jpeg";
        picture.width = 1200;
        picture.height = 1700;
        picture.file_size = 150'000 + (n * 7919 + order * 131 + rank * 977) % 100'000;
        const std::string path = root + "/download/" + picture.local_path;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) bench::Die("cannot create " + path);
        const std::string head = fmt::format("\xff\xd8\xff\xe0 {}", picture.id);
        if (::write(fd, head.data(), head.size()) != ssize_t(head.size()) ||
            ::ftruncate(fd, picture.file_size) != 0) {
          bench::Die("cannot write " + path);
        }
        ::close(fd);
      }
    }
    comic.selected_ep_count = int32_t(episodes.size());
    comic.download_ep_count = int32_t(episodes.size());
    comic.selected_picture_count = kPictures;
    comic.download_picture_count = kPictures;
    auto stored = cc::Transaction(
        app.comic_center(), [&](platform::sql::Connection& connection) -> platform::Result<void> {
          TRY(platform::sql::Insert(connection, comic));
          for (const auto& episode : episodes) TRY(platform::sql::Insert(connection, episode));
          for (const auto& picture : pictures) TRY(platform::sql::Insert(connection, picture));
          return {};
        });
    if (!stored) bench::Die(stored.error().message);
  }
  std::ofstream(root + "/seeded") << kComics << " " << kPictures << "\n";
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) bench::Die("cannot pin a thread");
}

// One kept-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      bench::Die("cannot connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  // Sends one request and answers the status, leaving the body in `body`.
  int Send(const std::string& request, std::string& body) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) bench::Die("send failed");
      sent += size_t(n);
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buffer_.substr(0, end);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at == std::string::npos) bench::Die("no length in " + head);
    const size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < end + 4 + length) Fill();
    body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  void Fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) bench::Die("the server closed the connection");
    buffer_.append(chunk, size_t(n));
  }

  int fd_;
  std::string buffer_;
};

std::string Request(const std::string& method, const std::string& target, const std::string& key,
                    const std::string& body) {
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: bench\r\nAccept: application/vnd.koreader.v1+json\r\n"
      "x-auth-user: reader\r\nx-auth-key: {}\r\n",
      method, target, key);
  if (!body.empty()) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  return request + "\r\n" + body;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::QuietLog();
  const bool kept = argc > 1;
  const std::string root =
      kept ? fs::absolute(argv[1]).string()
           : (fs::temp_directory_path() / fmt::format("kosync_bench_{}", ::getpid())).string();
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  fs::create_directories(root);
  // The secrets key of the benchmark's own user, inside its folder.
  ::setenv("XDG_DATA_HOME", (root + "/user-data").c_str(), 1);
  const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
  {
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    options.lan_server = {.host = "127.0.0.1", .port = 0};
    tovaki::App app(root, options);
    if (!fs::exists(root + "/seeded")) {
      auto start = std::chrono::steady_clock::now();
      Seed(app, root);
      std::fprintf(bench::figures, "seeded %d downloads of %d pictures in %.1f s\n", kComics,
                   kPictures,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    std::vector<double> seconds;
    for (int round = 0; round < kRounds; ++round) {
      tovaki::web_server::ComicDigests digests(app.comic_center(), app.folders().download,
                                               std::make_shared<tovaki::PictureCrcs>());
      auto start = std::chrono::steady_clock::now();
      if (auto made = digests.Refresh(); !made) bench::Die(made.error().message);
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (digests.size() != size_t(kComics)) bench::Die("not every download has a digest");
      std::fprintf(bench::figures, "digests of %d downloads of %d pictures, cold: %.3f s\n",
                   kComics, kPictures, seconds.back());
    }
    std::fprintf(bench::figures, "time kosync_digests_cold_%dx%d %.3f s (median of %d)\n", kComics,
                 kPictures, Median(seconds), kRounds);
    std::fprintf(bench::figures, "rate kosync_digests_cold %.0f downloads/s\n",
                 kComics / Median(seconds));

    // The sync server: its threads are made by the thread that starts it, and keep its core.
    PinTo(0);
    if (!tovaki::properties::SaveProperty(app.properties(), "kosync_register", "true")) {
      bench::Die("cannot allow registration");
    }
    if (!app.lan_server().Start()) bench::Die("cannot start the LAN server");
    const int port = app.lan_server().port();
    const std::string key = platform::crypto::Hex(platform::crypto::Md5("bench password"));
    auto plan = tovaki::PlanComicCbz(app, ComicId(0));
    if (!plan) bench::Die(plan.error().message);
    const std::string document = tovaki::CbzPartialMd5(*plan).value();

    std::thread client([&] {
      PinTo(int(cpus - 1));
      Connection connection(port);
      std::string body;
      const std::string create =
          Request("POST", "/kosync/users/create", key,
                  fmt::format(R"({{"username":"reader","password":"{}"}})", key));
      // A kept data folder has the account from an earlier run.
      if (connection.Send(create, body) != 201 && body.find("2002") == std::string::npos) {
        bench::Die("cannot register: " + body);
      }
      auto put = [&](int n) {
        const std::string report = fmt::format(
            R"({{"document":"{}","progress":"{}","percentage":{},"device":"bench","device_id":"B"}})",
            document, 1 + n % kPictures, double(1 + n % kPictures) / kPictures);
        if (connection.Send(Request("PUT", "/kosync/syncs/progress", key, report), body) != 200) {
          bench::Die("PUT failed: " + body);
        }
      };
      const std::string get = Request("GET", "/kosync/syncs/progress/" + document, key, "");
      auto timed = [&](const char* name, const auto& one) {
        std::vector<double> rates;
        for (int round = 0; round < kRounds; ++round) {
          auto start = std::chrono::steady_clock::now();
          for (int n = 0; n < requests; ++n) one(n);
          rates.push_back(
              requests /
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::fprintf(bench::figures,
                     "rate %s %.0f requests/s (median of %d rounds: %.0f %.0f %.0f)\n", name,
                     Median(rates), kRounds, rates[0], rates[1], rates[2]);
      };
      put(0);  // the first finds the digests cold
      timed("kosync_put", put);
      timed("kosync_get", [&](int) {
        if (connection.Send(get, body) != 200) bench::Die("GET failed: " + body);
      });
      if (body.find("\"progress\"") == std::string::npos) bench::Die("GET found nothing: " + body);
    });
    client.join();
    app.lan_server().Stop();
  }
  if (!kept) fs::remove_all(root);
  return 0;
}
