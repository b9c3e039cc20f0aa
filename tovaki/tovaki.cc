#include "tovaki/tovaki.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovaki/method_table.h"

namespace tovaki {
namespace {

// Looks names up as they arrive, without copying each one into a std::string first.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using Table = std::unordered_map<std::string, MethodHandler, NameHash, std::equal_to<>>;

const Table& Methods();

// The JSON array of every name of the table, itself included, in byte order.
std::string MethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : Methods()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return platform::ToJson(names);
}

Table BuildTable() {
  Table table;
  for (auto rows : {SettingsMethods, ClientMethods, AccountMethods, BrowsingMethods, GameMethods,
                    CacheMethods, ImageMethods, DownloadMethods, HistoryMethods}) {
    for (auto& row : rows()) table.emplace(row.name, std::move(row.handler));
  }
  // Lets the interface and tovaki-call ask the running program which names it answers.
  table.emplace("methodNames", forms::None(MethodNames));
  return table;
}

const Table& Methods() {
  static const Table table = BuildTable();
  return table;
}

}  // namespace

Result<std::string> FlatInvoke(std::string_view method, std::string_view params) {
  const Table& table = Methods();
  auto found = table.find(method);
  if (found == table.end())
    return platform::Fail(platform::ErrorKind::kNotFound,
                          "method not found : " + std::string(method));
  return found->second(params);
}

}  // namespace tovaki
