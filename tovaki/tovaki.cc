#include "tovaki/tovaki.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tovaki/method_table.h"

namespace tovaki {
namespace {

// Looks names up as they arrive, without copying each one into a std::string first.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using Table = std::unordered_map<std::string, MethodHandler, NameHash, std::equal_to<>>;

Table BuildTable() {
  Table table;
  for (auto rows : {SettingsMethods, ClientMethods, AccountMethods, BrowsingMethods, GameMethods,
                    CacheMethods, ImageMethods, DownloadMethods, HistoryMethods}) {
    for (auto& row : rows()) table.emplace(row.name, std::move(row.handler));
  }
  return table;
}

}  // namespace

Result<std::string> FlatInvoke(std::string_view method, std::string_view params) {
  static const Table table = BuildTable();
  auto found = table.find(method);
  if (found == table.end())
    return platform::Fail(platform::ErrorKind::kNotFound,
                          "method not found : " + std::string(method));
  return found->second(params);
}

}  // namespace tovaki
