#include "tovaki/tovaki.h"

#include <unordered_map>

#include "tovaki/method_table.h"

namespace tovaki {
namespace {

using Table = std::unordered_map<std::string, MethodHandler>;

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
  auto found = table.find(std::string(method));
  if (found == table.end()) return platform::Fail("method not found : " + std::string(method));
  return found->second(params);
}

}  // namespace tovaki
