#include "tovaki/tovaki.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tovaki/app.h"
#include "tovaki/method_table.h"

namespace tovaki {
namespace {

// The JSON array of every name of the table, itself included, in byte order.
std::string MethodNames(App& app) { return platform::ToJson(app.methods().Names()); }

}  // namespace

MethodTable MethodTable::Build(std::vector<MethodRow> rows) {
  MethodTable table;
  for (auto& row : rows) {
    // emplace keeps the first entry and answers false for a repeated name. The name is copied, not
    // moved, because the message still needs it.
    if (!table.handlers_.emplace(row.name, std::move(row.handler)).second) {
      platform::Fatal(fmt::format("method {} is listed twice in the method table", row.name));
    }
  }
  return table;
}

MethodTable MethodTable::OfAllAreas() {
  std::vector<MethodRow> all;
  for (auto rows :
       {SettingsMethods, ClientMethods, AccountMethods, BrowsingMethods, GameMethods, CacheMethods,
        ImageMethods, DownloadMethods, HistoryMethods, LegacyHistoryMethods, SubscribeMethods,
        TvzMethods, WebServerMethods, ExportMethods, HistorySyncMethods, InterfaceMethods}) {
    for (auto& row : rows()) all.push_back(std::move(row));
  }
  // Lets the interface and tovaki-call ask the running program which names it answers.
  all.push_back({"methodNames", forms::None(MethodNames)});
  return Build(std::move(all));
}

// The pointer leads into the table, so it is good only while the table lives and keeps the entry.
const MethodHandler* MethodTable::Find(std::string_view name) const {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : &found->second;
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> FlatInvoke(App& app, std::string_view method, std::string_view params) {
  const MethodHandler* handler = app.methods().Find(method);
  if (handler == nullptr) {
    return platform::Fail(platform::ErrorKind::kNotFound,
                          "method not found : " + std::string(method));
  }
  return (*handler)(app, params);
}

}  // namespace tovaki
