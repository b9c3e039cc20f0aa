// The LAN reading server's request handling without a socket: the input is a request's bytes
// (request line, header lines, a blank line), turned into the request the server would hand on
// and routed over a library whose data folder holds a file beside the download folder and links
// out of it. Whatever the request, the answer never carries that file or a database.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/ascii.h"
#include "platform/net/http_server.h"
#include "tests/fuzz/fuzz_check.h"
#include "tovaki/app.h"
#include "tovaki/web_server/routes.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-BESIDE-THE-DOWNLOADS";

struct Served {
  Served() {
    std::string pattern = (fs::temp_directory_path() / "lan_request_fuzzer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    tovaki::AppOptions options;
    options.worker_start = tovaki::WorkerStart::kOnRequest;
    app = std::make_unique<tovaki::App>(folder.string(), options);
    const fs::path download = app->folders().download;
    std::ofstream(folder / "secret.txt") << kSecret;
    fs::create_directories(download / "c" / "1");
    std::ofstream(download / "c" / "1" / "1") << "inside";
    fs::create_symlink("../secret.txt", download / "link");
    fs::create_symlink("../databases", download / "databases");
    library = std::make_unique<tovaki::web_server::Library>(
        tovaki::web_server::Library{app->comic_center(), app->folders().download});
  }
  ~Served() {
    library.reset();
    app.reset();
    fs::remove_all(folder);
  }
  fs::path folder;
  std::unique_ptr<tovaki::App> app;
  std::unique_ptr<tovaki::web_server::Library> library;
};

// A database file starts with this header, NUL byte included.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

// Whether `answer` holds the file beside the downloads or a database. An error text may quote
// the request, so what the request itself holds does not count.
bool Leaks(std::string_view answer, std::string_view request) {
  for (std::string_view secret : {kSecret, kDatabaseHeader}) {
    if (answer.find(secret) != std::string_view::npos &&
        request.find(secret) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The next line of `rest` without its line break, taken off `rest`.
std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  std::string_view line = NextLine(rest);
  size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return 0;
  std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1);
  target = target.substr(0, target.rfind(" HTTP/"));
  auto request = platform::http::MakeRequest(std::string(method), std::string(target));
  if (!request) return 0;
  while (!rest.empty()) {
    std::string_view header = NextLine(rest);
    if (header.empty()) break;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request->headers.emplace_back(platform::AsciiLowered(header.substr(0, colon)),
                                  std::string(value));
  }

  platform::http::ServerResponse response = tovaki::web_server::Route(*served.library, *request);
  FUZZ_CHECK(response.status >= 200 && response.status < 600);
  if (const auto* text = std::get_if<std::string>(&response.body)) {
    FUZZ_CHECK(!Leaks(*text, input));
  } else if (const auto* file = std::get_if<platform::http::ServedFile>(&response.body)) {
    char head[64] = {};
    auto read = file->Peek(head);
    FUZZ_CHECK(!read || !Leaks(std::string_view(head, *read), ""));  // files quote nothing
  } else if (auto* stream = std::get_if<platform::http::BodyStream>(&response.body)) {
    char chunk[4096];
    for (int i = 0; i < 64; ++i) {
      auto read = (*stream)(chunk);
      if (!read || *read == 0) break;
      FUZZ_CHECK(!Leaks(std::string_view(chunk, *read), input));
    }
  }
  return 0;
}
