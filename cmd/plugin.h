// The plugin that connects the interface's two channels to the native side.
#pragma once

#include <string>

#include "platform/host/embedder.h"

namespace cmd {

// Registers the method channel "method" ("flatInvoke", "dataLocal") and the event channel
// "flatEvent", hands the event send function to the dispatch module, and keeps the window's
// size and maximised state in the settings.
class TovakiPlugin : public platform::Plugin {
 public:
  explicit TovakiPlugin(std::string data_folder) : data_folder_(std::move(data_folder)) {}

  void InitPlugin(platform::Messenger& messenger) override;
  void InitPluginGLFW(platform::Window& window) override;

 private:
  std::string data_folder_;
};

// Answers one call of the method channel: "flatInvoke" with the map {"method", "params"} (any
// other shape: the error "params error"), "dataLocal" with `data_folder`, anything else with the
// empty reply. A fatal error of the call is answered as an error reply, after the method, the
// channel, the error and its stack trace are written to standard output.
void HandleMethodCall(const platform::MethodCall& call, platform::MethodResult& result,
                      const std::string& data_folder);

}  // namespace cmd
