// The small readers of interface parameters and request paths: the boolean and integer parsers,
// Quote, CleanPath and the opening of a served file below a folder. The input is one text.
// Properties: a parsed decimal prints back to a text that parses to it; Quote gives one line of
// valid UTF-8 between quotes; CleanPath is a fixed point and leaves no "." or "//" (nor "..", for
// an absolute path); a file opened below the folder never is one from outside it, whatever
// escapes, links or ".." the text holds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/parse.h"
#include "platform/base/path.h"
#include "platform/base/utf8.h"
#include "platform/net/http_server.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "OUTSIDE-THE-SERVED-FOLDER";

// A served folder "root" holding a file, a folder and links out of it, beside a file that must
// never be served; removed at exit.
struct Folders {
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "text_parsers_fuzzer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    root = (base / "root").string();
    fs::create_directories(base / "root" / "c" / "1");
    std::ofstream(base / "root" / "c" / "1" / "1") << "inside";
    std::ofstream(base / "secret") << kOutside;
    fs::create_symlink("../secret", base / "root" / "link");
    fs::create_symlink("../../..", base / "root" / "c" / "up");
    fs::create_symlink(base / "secret", base / "root" / "absolute");
  }
  ~Folders() { fs::remove_all(base); }
  fs::path base;
  std::string root;
};

bool IsOneLineOfUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = platform::Utf8SequenceLength(text);
    if (length == 0 || text[0] == '\n' || text[0] == '\r') return false;
    text.remove_prefix(length);
  }
  return true;
}

bool HasElement(std::string_view path, std::string_view element) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == element) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folders folders;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)platform::ParseBool(text);
  (void)platform::ParseInteger(text);
  if (auto decimal = platform::ParseDecimal(text)) {
    FUZZ_CHECK(platform::ParseDecimal(std::to_string(*decimal)) == *decimal);
  }

  std::string quoted = platform::Quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(IsOneLineOfUtf8(quoted));

  std::string clean = platform::CleanPath(text);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(platform::CleanPath(clean) == clean);
  FUZZ_CHECK(clean == "." || !HasElement(clean, "."));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  if (text.starts_with('/')) FUZZ_CHECK(clean.starts_with('/') && !HasElement(clean, ".."));

  if (text.find('\0') == std::string_view::npos) {
    if (auto file = platform::http::ServedFile::OpenInside(folders.root, text)) {
      char head[64] = {};
      auto read = file->Peek(head);
      FUZZ_CHECK(read.has_value());
      FUZZ_CHECK(std::string_view(head, *read).find(kOutside) == std::string_view::npos);
    }
  }
  return 0;
}
