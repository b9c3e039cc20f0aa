#include "tovaki/tovaki.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tovaki/method_table.h"

namespace tovaki {
namespace {

const MethodTable& Methods();

// The JSON array of every name of the table, itself included, in byte order.
std::string MethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : Methods()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return platform::ToJson(names);
}

MethodTable BuildTable() {
  std::vector<MethodRow> all;
  for (auto rows : {SettingsMethods, ClientMethods, AccountMethods, BrowsingMethods, GameMethods,
                    CacheMethods, ImageMethods, DownloadMethods, HistoryMethods}) {
    for (auto& row : rows()) all.push_back(std::move(row));
  }
  // Lets the interface and tovaki-call ask the running program which names it answers.
  all.push_back({"methodNames", forms::None(MethodNames)});
  return BuildMethodTable(std::move(all));
}

const MethodTable& Methods() {
  static const MethodTable table = BuildTable();
  return table;
}

}  // namespace

MethodTable BuildMethodTable(std::vector<MethodRow> rows) {
  MethodTable table;
  for (auto& row : rows) {
    if (!table.emplace(row.name, std::move(row.handler)).second) {
      platform::Fatal(fmt::format("method {} is listed twice in the method table", row.name));
    }
  }
  return table;
}

void PrepareMethodTable() { (void)Methods(); }

Result<std::string> FlatInvoke(std::string_view method, std::string_view params) {
  const MethodTable& table = Methods();
  auto found = table.find(method);
  if (found == table.end())
    return platform::Fail(platform::ErrorKind::kNotFound,
                          "method not found : " + std::string(method));
  return found->second(params);
}

}  // namespace tovaki
