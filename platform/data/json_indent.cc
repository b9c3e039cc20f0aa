#include "platform/data/json_indent.h"

#include <nlohmann/json.hpp>

namespace platform {

std::optional<std::string> IndentedJson(std::string_view text) {
  // The ordered form keeps the members where the writer put them.
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value.dump(2, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform
