#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/plugin_msg.h"

namespace avcore {

class PluginInterface;

// Runs on the thread of whoever sends the message, so it must return quickly.
using ExternMsgHandler = std::function<int(const std::shared_ptr<const PluginMsg>&)>;

// Holds the registered plugins by id and carries messages to them and to the engine. Any thread
// may call. A null plugin or message gives `kErrNullMessage`.
class MsgCenter {
 public:
  // Replaces the plugin registered under the same id.
  int RegisterPlugin(std::shared_ptr<PluginInterface> plugin);
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  void Clear();

  // Queues `msg` for the plugin's `MsgProcess`. An unknown id is not an error.
  int SendMsg(int plugin_id, std::shared_ptr<PluginMsg> msg);

  void RegisterExternMsgHandler(ExternMsgHandler handler);
  // Returns the handler's result, or `kOk` if there is no handler.
  int SendExternMsg(const std::shared_ptr<const PluginMsg>& msg);

 private:
  using Plugins = std::map<int, std::shared_ptr<PluginInterface>>;

  std::shared_ptr<PluginInterface> FindPlugin(int plugin_id);

  std::mutex mutex_;  // Never held while a handler runs or a plugin is destroyed.
  std::shared_ptr<const ExternMsgHandler> extern_handler_;
  Plugins plugins_;
};

}  // namespace avcore
