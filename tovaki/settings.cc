// Settings, folders and host methods of the interface.
#include <cstdlib>

#include "tovaki/app.h"
#include "tovaki/common.h"
#include "tovaki/database/properties/properties.h"
#include "tovaki/download_files.h"
#include "tovaki/download_worker.h"
#include "tovaki/method_table.h"
#include "tovaki/utils/file.h"

namespace tovaki {
namespace {

struct SavePropertyParams {
  std::string name;
  std::string value;
  // Pairs each JSON name with its member. The names are what the interface sends: a member can be
  // renamed freely, a JSON name cannot.
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"name", "", &SavePropertyParams::name},
                      platform::Field{"value", "", &SavePropertyParams::value}};
  }
};

struct LoadPropertyParams {
  std::string name;
  std::string default_value;
  static constexpr auto Fields() {
    return std::tuple{platform::Field{"name", "", &LoadPropertyParams::name},
                      platform::Field{"defaultValue", "", &LoadPropertyParams::default_value}};
  }
};

// getenv answers null for an unset variable, and a std::string must not be built from null, so the
// result is then empty text.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

// Each row wraps its function in the form that turns the text parameter into arguments. A name
// used here must not occur in another area, or MethodTable::Build ends in a fatal error.
std::vector<MethodRow> SettingsMethods() {
  using namespace forms;
  return {
      {"saveProperty",
       Json<SavePropertyParams>([](properties::Store& settings, const SavePropertyParams& p) {
         return properties::SaveProperty(settings, p.name, p.value);
       })},
      {"loadProperty",
       Json<LoadPropertyParams>([](properties::Store& settings, const LoadPropertyParams& p) {
         // Answers the stored text as it stands: a value saved by secrets::SaveSecretProperty
         // comes back in its protected form.
         return properties::LoadProperty(settings, p.name, p.default_value);
       })},
      {"loadDownloadThreadCount", None([](properties::Store& settings) {
         return std::to_string(properties::loadDownloadThreadCount(settings));
       })},
      {"saveDownloadThreadCount", Decimal([](App& app, int64_t count) {
         (void)properties::saveDownloadThreadCount(app.properties(), count);
         // The running worker gets the count even when saving it failed, and gets it before the
         // restart is requested.
         app.worker().SetThreadCount(count);
         app.worker().RaiseRestartRequest();
       })},
      {"getHomeDir", None(HomeDir)},
      {"mkdirs", Text([](std::string_view path) { return utils::MakeFolders(std::string(path)); })},
      {"downloadImagePath", Text(downloadPath)},
      {"downloadRunning",
       None([](App& app) { return app.download_values().DownloadRunning() ? "true" : "false"; })},
      {"setDownloadRunning",
       Boolean([](App& app, bool running) { app.download_values().SetDownloadRunning(running); })},
  };
}

}  // namespace tovaki
