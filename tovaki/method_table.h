// The rows of the method table and the parameter forms they take.
//
// Each area of the native side lists its rows (`SettingsMethods()` and so on); FlatInvoke looks a
// name up among all of them. A row's handler is built from its operation with one of the form
// adapters below, which convert the text parameter and return a conversion failure as the
// method's error before the operation runs. A handler receives the application context of the
// call; the adapters hand it on to an operation that takes it (or the store of it the operation
// takes) as its first parameter.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/parse.h"
#include "platform/base/result.h"
#include "platform/data/json.h"
#include "qiro/client.h"
#include "tovaki/database/comic_center/comic_center.h"
#include "tovaki/database/network_cache/network_cache.h"
#include "tovaki/database/properties/properties.h"

namespace tovaki {

using platform::Result;

class App;

// The longest result text one reply can carry: the host's transport sends a reply in one frame of
// at most 64 MiB, which holds the frame's and the reply envelope's headers as well.
inline constexpr size_t kMaxResultText = (size_t{64} << 20) - 64;

using MethodHandler = std::function<Result<std::string>(App& app, std::string_view params)>;

struct MethodRow {
  std::string_view name;
  MethodHandler handler;
};

// Every row of every area, by name. Immutable once built; any thread may look names up.
class MethodTable {
 public:
  // The handlers of `rows` by name. A name listed twice raises FatalError "method <name> is listed
  // twice in the method table", where a map would keep one of the rows and drop the other unseen.
  static MethodTable Build(std::vector<MethodRow> rows);

  // The program's table: the rows of every area, and "methodNames". Raises FatalError as Build.
  static MethodTable OfAllAreas();

  // The handler of the method named exactly `name`, or nullptr.
  const MethodHandler* Find(std::string_view name) const;

  // Every name, in byte order.
  std::vector<std::string> Names() const;

  size_t size() const { return handlers_.size(); }

 private:
  // Looks names up as they arrive, without copying each one into a std::string first.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::unordered_map<std::string, MethodHandler, NameHash, std::equal_to<>> handlers_;
};

// The stores and the service session of `app`, for the adapters below (defined with the context,
// tovaki/app.cc).
properties::Store& PartOf(App& app, const properties::Store*);
network_cache::Store& PartOf(App& app, const network_cache::Store*);
comic_center::Store& PartOf(App& app, const comic_center::Store*);
qiro::Session& PartOf(App& app, const qiro::Session*);

// The rows of each area, in the files of that area.
std::vector<MethodRow> SettingsMethods();       // settings.cc
std::vector<MethodRow> ClientMethods();         // network.cc: service transport
std::vector<MethodRow> AccountMethods();        // account.cc
std::vector<MethodRow> BrowsingMethods();       // browsing.cc
std::vector<MethodRow> GameMethods();           // game.cc
std::vector<MethodRow> CacheMethods();          // cache.cc
std::vector<MethodRow> ImageMethods();          // image.cc: remote image cache
std::vector<MethodRow> DownloadMethods();       // download.cc
std::vector<MethodRow> HistoryMethods();        // history.cc
std::vector<MethodRow> LegacyHistoryMethods();  // legacy_history.cc: the older reader's history
std::vector<MethodRow> SubscribeMethods();      // subscribe.cc
std::vector<MethodRow> TvzMethods();            // tvz.cc: TVZ export and viewing
std::vector<MethodRow> WebServerMethods();      // web_server.cc: the LAN reading server
std::vector<MethodRow> ExportMethods();         // export_methods.cc: exports and imports
std::vector<MethodRow> InterfaceMethods();      // interface/: the browser interface

// history_sync.cc: the history merged through a WebDAV server or a local file.
std::vector<MethodRow> HistorySyncMethods();

namespace forms {

// Turns what an operation returns (Result<std::string>, Result<void>, std::string or nothing)
// into the method's result; an error wins over any value.
template <typename Fn, typename... Args>
Result<std::string> Finish(Fn& fn, Args&&... args) {
  using R = std::invoke_result_t<Fn&, Args...>;
  if constexpr (std::is_void_v<R>) {
    fn(std::forward<Args>(args)...);
    return std::string();
  } else if constexpr (std::is_same_v<R, Result<void>>) {
    TRY(fn(std::forward<Args>(args)...));
    return std::string();
  } else if constexpr (std::is_same_v<R, Result<std::string>>) {
    return fn(std::forward<Args>(args)...);
  } else {
    return std::string(fn(std::forward<Args>(args)...));
  }
}

// Runs `fn` with the converted parameters, preceded by the context, or by the one of its stores
// or its service session that `fn` takes first, if any.
template <typename Fn, typename... Args>
Result<std::string> Run(Fn& fn, App& app, Args&&... args) {
  if constexpr (std::invocable<Fn&, App&, Args...>) {
    return Finish(fn, app, std::forward<Args>(args)...);
  } else if constexpr (std::invocable<Fn&, properties::Store&, Args...>) {
    return Finish(fn, PartOf(app, static_cast<const properties::Store*>(nullptr)),
                  std::forward<Args>(args)...);
  } else if constexpr (std::invocable<Fn&, network_cache::Store&, Args...>) {
    return Finish(fn, PartOf(app, static_cast<const network_cache::Store*>(nullptr)),
                  std::forward<Args>(args)...);
  } else if constexpr (std::invocable<Fn&, comic_center::Store&, Args...>) {
    return Finish(fn, PartOf(app, static_cast<const comic_center::Store*>(nullptr)),
                  std::forward<Args>(args)...);
  } else if constexpr (std::invocable<Fn&, qiro::Session&, Args...>) {
    return Finish(fn, PartOf(app, static_cast<const qiro::Session*>(nullptr)),
                  std::forward<Args>(args)...);
  } else {
    return Finish(fn, std::forward<Args>(args)...);
  }
}

// The parameter is ignored.
template <typename Fn>
MethodHandler None(Fn fn) {
  return [fn](App& app, std::string_view) mutable { return Run(fn, app); };
}

// The parameter is used unchanged.
template <typename Fn>
MethodHandler Text(Fn fn) {
  return [fn](App& app, std::string_view params) mutable { return Run(fn, app, params); };
}

// A signed decimal integer.
template <typename Fn>
MethodHandler Decimal(Fn fn) {
  return [fn](App& app, std::string_view params) mutable -> Result<std::string> {
    int64_t value = TRY(platform::ParseDecimal(params));
    return Run(fn, app, value);
  };
}

// An integer in the prefix-aware form ("0x", "0o", "0b", leading "0", "_" separators).
template <typename Fn>
MethodHandler Integer(Fn fn) {
  return [fn](App& app, std::string_view params) mutable -> Result<std::string> {
    int64_t value = TRY(platform::ParseInteger(params));
    return Run(fn, app, value);
  };
}

// A boolean word.
template <typename Fn>
MethodHandler Boolean(Fn fn) {
  return [fn](App& app, std::string_view params) mutable -> Result<std::string> {
    bool value = TRY(platform::ParseBool(params));
    return Run(fn, app, value);
  };
}

// JSON decoded leniently: a decode failure is ignored and the operation runs with the members
// filled before it (all empty for a parameter that is not JSON).
template <typename Params, typename Fn>
MethodHandler Json(Fn fn) {
  return [fn](App& app, std::string_view params) mutable {
    Params decoded{};
    (void)platform::FromJson(params, decoded, platform::JsonMode::kInterface);
    return Run(fn, app, decoded);
  };
}

// JSON whose decode failure is the method's error.
template <typename Params, typename Fn>
MethodHandler StrictJson(Fn fn) {
  return [fn](App& app, std::string_view params) mutable -> Result<std::string> {
    Params decoded{};
    TRY(platform::FromJson(params, decoded, platform::JsonMode::kInterface));
    return Run(fn, app, decoded);
  };
}

// Wraps `operation`, which returns Result<T> for a T that platform::ToJson writes, into one
// that answers the JSON text of its value; its error passes unchanged. The wrapper takes exactly
// the parameters `operation` takes.
template <typename Operation>
auto AsJson(Operation operation) {
  return [operation]<typename... Args>(Args && ... args) -> Result<std::string>
  requires std::invocable<const Operation&, Args...> {
    return platform::ToJson(TRY(operation(std::forward<Args>(args)...)));
  };
}

}  // namespace forms
}  // namespace tovaki
