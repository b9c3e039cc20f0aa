// The JSON document against nlohmann's own parse of the same text: both take it or both refuse
// it, and a text both take reads the same through the document's views as through nlohmann's
// values (kinds, member names and order, decoded strings, numbers).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "platform/data/json_document.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nlohmann::json;

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Same(platform::JsonView view, const json& value) {
  using platform::JsonKind;
  switch (value.type()) {
    case json::value_t::null:
      return view.kind() == JsonKind::kNull;
    case json::value_t::boolean:
      return view.kind() == (value.get<bool>() ? JsonKind::kTrue : JsonKind::kFalse);
    case json::value_t::number_integer:
      return view.kind() == JsonKind::kInteger && view.FitsInt64() &&
             view.AsInt64() == value.get<int64_t>();
    case json::value_t::number_unsigned: {
      auto number = value.get<uint64_t>();
      if (view.kind() != JsonKind::kInteger) return false;
      if (number > static_cast<uint64_t>(INT64_MAX)) {
        return !view.FitsInt64() && SameDouble(view.AsDouble(), static_cast<double>(number));
      }
      return view.FitsInt64() && view.AsInt64() == static_cast<int64_t>(number);
    }
    case json::value_t::number_float:
      return view.kind() == JsonKind::kFloat && SameDouble(view.AsDouble(), value.get<double>());
    case json::value_t::string:
      return view.kind() == JsonKind::kString && view.text() == value.get_ref<const std::string&>();
    case json::value_t::array: {
      if (view.kind() != JsonKind::kArray || view.size() != value.size()) return false;
      size_t i = 0;
      bool same = true;
      view.ForEachElement(
          [&](platform::JsonView element) { same = same && Same(element, value[i++]); });
      return same && i == value.size();
    }
    case json::value_t::object: {
      // nlohmann keeps one value per name, the last; the document keeps every member in order.
      if (view.kind() != JsonKind::kObject) return false;
      std::map<std::string, platform::JsonView, std::less<>> last;
      uint32_t members = 0;
      view.ForEachMember([&](std::string_view name, platform::JsonView member) {
        ++members;
        last.insert_or_assign(std::string(name), member);
      });
      if (members != view.size() || last.size() != value.size()) return false;
      for (const auto& [name, member] : last) {
        auto found = value.find(name);
        if (found == value.end() || !Same(member, *found)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = platform::JsonDocument::Parse(text);
  json reference = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!document) {
    // The document's only refusal of its own: nesting beyond its limit.
    FUZZ_CHECK(reference.is_discarded() ||
               document.error().message.starts_with("invalid JSON: nested deeper"));
    return 0;
  }
  FUZZ_CHECK(!reference.is_discarded());
  FUZZ_CHECK(Same(document->Root(), reference));
  return 0;
}
