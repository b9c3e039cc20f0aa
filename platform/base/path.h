// Slash-separated paths handled as text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The shortest path that names the same place by text alone: doubled "/" become one, "."
// elements go, and each ".." removes the element before it (at the root it is dropped; in a
// relative path with nothing left to remove it stays). The empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace platform
