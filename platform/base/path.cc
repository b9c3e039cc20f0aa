/*
 * Cleaning splits the path at slashes into a stack of elements, lets ".." pop the stack, and puts
 * what remains back together. Joining builds one text from the parts and hands it to the same
 * cleaning.
 */
#include "platform/base/path.h"

#include <vector>

namespace platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t leading_parents = 0;  // ".." kept at the start of a relative path
  size_t start = 0;
  // The last element sets `start` to size + 1, which ends the loop; a trailing slash yields one
  // empty element, which is skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Kept ".." elements must not be popped: "a/../../b" pops "a", keeps the second ".." and
      // gives "../b".
      if (elements.size() > leading_parents) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_parents;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(elements[i]);
  }
  if (cleaned.empty()) return ".";
  return cleaned;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace platform
