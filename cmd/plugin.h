// The plugin that connects the interface's two channels to the native side.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/host/embedder.h"
#include "tovaki/app.h"

namespace cmd {

// Registers the method channel "method" ("flatInvoke", "dataLocal") and the event channel
// "flatEvent" over `app`, hands the event send function to its event channel, and keeps the
// window's size and maximised state in its settings. `app` outlives the plugin and every call;
// the plugin takes its send function back when it goes. Calls still under way when the plugin
// goes (the embedder may end before its call threads) keep what they use alive.
class TovakiPlugin : public platform::Plugin {
 public:
  explicit TovakiPlugin(tovaki::App& app);
  ~TovakiPlugin() override;

  void InitPlugin(platform::Messenger& messenger) override;
  void InitPluginGLFW(platform::Window& window) override;

 private:
  struct Channels;

  tovaki::App& app_;
  // Shared with the handlers the plugin registers.
  std::shared_ptr<Channels> channels_;
};

// Answers one call of the method channel: "flatInvoke" with the map {"method", "params"} (any
// other shape: the error "params error") on `app`, "dataLocal" with its data folder, anything
// else with the empty reply. A fatal error of the call is answered as an error reply, after the
// method, the channel, the error and its stack trace are written to standard output.
void HandleMethodCall(tovaki::App& app, const platform::MethodCall& call,
                      platform::MethodResult& result);

}  // namespace cmd
