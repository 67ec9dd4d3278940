/*
 * Keeps one process-wide list of registered plugins and hands each posted message to the plugin
 * whose address matches. The mutex covers only the list: Init, Uninit and RecvMsg are called
 * without it, so a call back into the dispatcher from there does not deadlock on it.
 */
#include "realtime/common/sdk/dispatcher.h"

#include <algorithm>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

Dispatcher& Dispatcher::Instance() {
  static auto* const dispatcher = new Dispatcher;
  return *dispatcher;
}

void Dispatcher::RegPlugin(Plugin& plugin, ThreadType type, const std::string& thread_name,
                           int tick_interval_ms) {
  // A plugin that registers again keeps the id it already has.
  if (plugin.addr_.id < 0) plugin.addr_.id = next_id_++;
  // Initialised before it is listed, so PostMsg cannot find it half set up.
  plugin.Init(type, thread_name, tick_interval_ms);
  NETSDK_LOG(kDebug, "register plugin=%s", plugin.addr_.name.c_str());
  const std::lock_guard lock(mutex_);
  plugins_.push_back(&plugin);
}

void Dispatcher::UnregPlugin(Plugin& plugin) {
  {
    const std::lock_guard lock(mutex_);
    if (plugins_.empty()) {
      NETSDK_LOG(kError, "unregister plugin by addr[id:%d] failed, list is empty.",
                 plugin.addr_.id);
    }
    // Off the list before Uninit, so later lookups miss it. A plugin that is not listed is left
    // alone.
    if (std::erase(plugins_, &plugin) == 0) return;
  }
  plugin.Uninit();
}

int Dispatcher::PostMsg(MsgPtr msg, const PluginAddr& source, const PluginAddr& destination) {
  std::unique_lock lock(mutex_);
  if (plugins_.empty()) {
    NETSDK_LOG(kWarn, "post msg fail, plug num=0, msg id=%d", static_cast<int>(msg->id));
    return -1;
  }
  // Id and name must both match.
  const auto found = std::ranges::find(plugins_, destination, &Plugin::GetAddr);
  if (found == plugins_.end()) {
    NETSDK_LOG(kError,
               "dispatcher postmsg failed, cannot found service[id:%d, name:%s], "
               "src service[id:%d, name:%s]",
               destination.id, destination.name.c_str(), source.id, source.name.c_str());
    return -1;
  }
  Plugin& receiver = **found;
  lock.unlock();
  return receiver.RecvMsg(std::move(msg));
}

}  // namespace zorvnet
