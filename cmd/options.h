// The window and engine options handed to the embedder.
#pragma once

#include <string>
#include <vector>

#include "platform/host/embedder.h"
#include "tovaki/app.h"

namespace cmd {

// The window's first size and how it starts (normal or full screen), as the settings give them.
struct WindowSettings {
  int width = 600;
  int height = 900;
  platform::StartState start_state = platform::StartState::kNormal;
};

// `window_width` and `window_height` of `settings` as decimal integers (unparsable counts as 0; 0
// or less gives 600 and 900), and `full_screen` as a boolean (unparsable counts as false).
WindowSettings LoadWindowSettings(tovaki::properties::Store& settings);

// The engine arguments: an empty first element for the program name, then `packed` split on ";".
std::vector<std::string> EngineArguments(std::string_view packed);

// The one window icon, `assets/icon.png` beside the executable. Fails with
// "failed to open assets/icon.png: ..." or "failed to decode image: ...", or the errors of
// ExecutableFolder.
platform::Result<std::vector<platform::Image>> ProvideIcons();

// The window's picture, `assets/window.png` beside the executable (drawn by the build). Fails with
// "assets/window.png: " and the decoder's error, or the errors of ExecutableFolder.
platform::Result<platform::Image> ProvideWindowPicture();

// Everything the embedder needs: window settings, the plugins in order (ours, the file picker,
// the URL launcher), the engine arguments of the build, the icon and picture providers, a click
// that opens the interface's address in the browser again, and the socket path (`engine.sock`
// in the data folder of `app`, which outlives the embedder).
platform::EmbedderOptions BuildOptions(tovaki::App& app);

}  // namespace cmd
