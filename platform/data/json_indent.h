// JSON texts laid out for people to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `text` with two spaces of indent per level and one member or element a line, members in their
// order, when it is one JSON object or array; nullopt for a scalar or a text that is not JSON,
// which has nothing to lay out. Numbers are written back in their shortest exact form. Thread-safe.
std::optional<std::string> IndentedJson(std::string_view text);

}  // namespace platform
