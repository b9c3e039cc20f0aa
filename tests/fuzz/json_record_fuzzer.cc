// JSON into records, in both lenient modes. The first byte picks the mode, the rest is the text.
// Whatever the text binds (all of it, or the members before a fault), the record must write JSON
// that parses, binds back in the strict interface mode and writes the very same text again.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/time.h"
#include "platform/data/json.h"
#include "platform/data/json_document.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Inner {
  std::string name;
  int32_t count = 0;

  static constexpr auto Fields() {
    using platform::Field;
    return std::tuple{Field{"name", "name", &Inner::name}, Field{"count", "count", &Inner::count}};
  }
};

// One member of every kind a record may hold.
struct Everything {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  int64_t large = 0;
  uint8_t byte = 0;
  double real = 0;
  platform::Time when;
  std::vector<std::string> texts;
  std::optional<int64_t> maybe;
  platform::List<Inner> inners;
  std::map<std::string, int32_t> counts;
  Inner inner;

  static constexpr auto Fields() {
    using platform::Field;
    using E = Everything;
    return std::tuple{Field{"text", "text", &E::text},       Field{"flag", "flag", &E::flag},
                      Field{"small", "small", &E::small},    Field{"large", "large", &E::large},
                      Field{"byte", "byte", &E::byte},       Field{"real", "real", &E::real},
                      Field{"when", "when", &E::when},       Field{"texts", "texts", &E::texts},
                      Field{"maybe", "maybe", &E::maybe},    Field{"inners", "inners", &E::inners},
                      Field{"counts", "counts", &E::counts}, Field{"inner", "inner", &E::inner}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto mode =
      data[0] % 2 == 0 ? platform::JsonMode::kInterface : platform::JsonMode::kService;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  Everything record;
  (void)platform::FromJson(text, record, mode);
  std::string written = platform::ToJson(record);
  FUZZ_CHECK(platform::JsonDocument::Parse(written).has_value());
  auto again = platform::ParseJson<Everything>(written, platform::JsonMode::kInterface);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(platform::ToJson(*again) == written);

  // A list of records and a bare value go through the same readers.
  std::vector<Everything> list;
  (void)platform::FromJson(text, list, mode);
  FUZZ_CHECK(platform::JsonDocument::Parse(platform::ToJson(list)).has_value());
  return 0;
}
