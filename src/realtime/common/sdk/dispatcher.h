#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/common/sdk/plugin.h"

namespace zorvnet {

// Finds the plugin that a message is addressed to. One for the process; callable from any thread.
// A plugin must outlive the threads that post to it.
class Dispatcher {
 public:
  static Dispatcher& Instance();

  // Plugins that give the same thread name share a thread, which ticks at the shortest interval.
  void RegPlugin(Plugin& plugin, ThreadType type, const std::string& thread_name,
                 int tick_interval_ms);
  // The plugin still handles what was queued for it, and nothing once this has returned. Not on
  // the plugin's thread.
  void UnregPlugin(Plugin& plugin);

  // Returns 0, or -1 if no plugin has the address.
  int PostMsg(MsgPtr msg, const PluginAddr& source, const PluginAddr& destination);

 private:
  std::mutex mutex_;  // Never held while a plugin runs.
  std::vector<Plugin*> plugins_;
  std::atomic<int> next_id_ = 0;
};

}  // namespace zorvnet
