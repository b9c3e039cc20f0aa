/*
 * Gathers what the embedder is started with. BuildOptions reads the stored window settings,
 * creates the plugins, splits the engine arguments and fills in the paths and callbacks. The icon
 * and picture functions are handed over uncalled, so their failures come up when the embedder
 * calls them, not here. The settings read here are the ones TovakiPlugin saves while the window is
 * open.
 */
#include "cmd/options.h"

#include <limits>

#include "cmd/browser.h"
#include "cmd/build_config.h"
#include "cmd/init.h"
#include "cmd/plugin.h"
#include "platform/base/parse.h"
#include "platform/image/png.h"
#include "tovaki/app.h"
#include "tovaki/database/properties/properties.h"

namespace cmd {
namespace {

// Reads a stored size as a positive int. Text that does not parse becomes 0 and so takes the
// fallback, as a negative number does: "abc" for window_width gives 600.
int Dimension(tovaki::properties::Store& settings, std::string_view key,
              std::string_view fallback_text, int fallback) {
  int64_t value =
      platform::ParseDecimal(tovaki::properties::LoadProperty(settings, key, fallback_text))
          .value_or(0);
  if (value <= 0) return fallback;
  // Clamped while still 64 bits wide, since a plain cast would change a value too large for int:
  // 5000000000 becomes 2147483647.
  return static_cast<int>(std::min<int64_t>(value, std::numeric_limits<int>::max()));
}

// Channels the interface's file-picker and URL-launcher packages talk to. Their implementations
// live outside the native side; here they answer every call as not implemented.
class PlaceholderPlugin : public platform::Plugin {
 public:
  explicit PlaceholderPlugin(std::string channel) : channel_(std::move(channel)) {}
  void InitPlugin(platform::Messenger& messenger) override {
    // The handler captures nothing, so it does not depend on this plugin staying alive.
    messenger.SetMethodCallHandler(channel_,
                                   [](const platform::MethodCall&, platform::MethodResult& result) {
                                     result.NotImplemented();
                                   });
  }

 private:
  std::string channel_;
};

}  // namespace

WindowSettings LoadWindowSettings(tovaki::properties::Store& settings) {
  WindowSettings window;
  window.width = Dimension(settings, "window_width", "600", 600);
  window.height = Dimension(settings, "window_height", "900", 900);
  // The maximise callback of TovakiPlugin saves this key, so a window left maximised starts
  // maximised the next time.
  if (tovaki::properties::LoadBoolProperty(settings, "full_screen", false).value_or(false)) {
    window.start_state = platform::StartState::kMaximized;
  }
  return window;
}

// Keeps empty pieces: "a;;b" gives "", "a", "", "b", and an empty `packed` still gives one empty
// piece after the program name.
std::vector<std::string> EngineArguments(std::string_view packed) {
  std::vector<std::string> arguments{""};
  size_t start = 0;
  for (;;) {
    size_t semicolon = packed.find(';', start);
    // For the last piece `semicolon` is npos, and the oversized count makes substr take all that
    // is left. After a trailing ";" `start` equals the size, which substr accepts and answers with
    // an empty piece.
    arguments.emplace_back(packed.substr(start, semicolon - start));
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return arguments;
}

platform::Result<std::vector<platform::Image>> ProvideIcons() {
  std::string folder = TRY(ExecutableFolder());
  auto image = platform::DecodePngFile(folder + "/assets/icon.png");
  if (!image) {
    const platform::Error& error = image.error();
    // The error kind tells a file that could not be read from one that is not a usable PNG. It is
    // passed on unchanged; only the message gains a prefix.
    if (error.kind == platform::ErrorKind::kIo) {
      return platform::Fail(error.kind, "failed to open assets/icon.png: " + error.message);
    }
    return platform::Fail(error.kind, "failed to decode image: " + error.message);
  }
  std::vector<platform::Image> icons;
  icons.push_back(std::move(*image));
  return icons;
}

platform::Result<platform::Image> ProvideWindowPicture() {
  std::string folder = TRY(ExecutableFolder());
  auto image = platform::DecodePngFile(folder + "/assets/window.png");
  if (!image) {
    return platform::Fail(image.error().kind, "assets/window.png: " + image.error().message);
  }
  return std::move(*image);
}

platform::EmbedderOptions BuildOptions(tovaki::App& app) {
  const std::string& data_folder = app.folders().data;
  platform::EmbedderOptions options;
  WindowSettings window = LoadWindowSettings(app.properties());
  options.width = window.width;
  options.height = window.height;
  options.start_state = window.start_state;
  options.plugins.push_back(std::make_unique<TovakiPlugin>(app));
  options.plugins.push_back(std::make_unique<PlaceholderPlugin>("tovaki/file_picker"));
  options.plugins.push_back(std::make_unique<PlaceholderPlugin>("tovaki/url_launcher"));
  options.engine_arguments = EngineArguments(TOVAKI_ENGINE_ARGS);
  options.icon_provider = ProvideIcons;
  options.picture_provider = ProvideWindowPicture;
  options.on_click = [&app] {
    // The address is looked up at each click, not when the options are built; with no address the
    // click does nothing.
    if (auto address = app.interface().address()) OpenInBrowser(*address);
  };
  options.socket_path = data_folder + "/engine.sock";
  return options;
}

}  // namespace cmd
