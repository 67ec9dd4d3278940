/*
 * Finds plugins by id and turns each message for one into a task on that plugin's own queue, while
 * a message to the engine runs the handler on the sender's thread. One mutex guards both the map
 * and the handler. Senders copy a shared pointer under it and use the copy after unlocking, so a
 * handler may call back in without deadlock.
 */
#include "core/msg_center.h"

#include <utility>

#include "base/logging.h"
#include "core/plugin_interface.h"

namespace avcore {

int MsgCenter::RegisterPlugin(std::shared_ptr<PluginInterface> plugin) {
  if (!plugin) return kErrNullMessage;
  std::shared_ptr<PluginInterface> replaced;
  {
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(plugins_[plugin->id()], plugin);
  }
  NEXO_LOG(LS_INFO) << "msg center register plugin=" << plugin.get() << ", name=" << plugin->name()
                    << ", id =" << plugin->id() << (replaced ? ", Replace" : ", New");
  return kOk;
}

int MsgCenter::UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrNullMessage;
  // Declared before the lock so that it is destroyed after unlocking: dropping the last reference
  // runs the plugin's destructor, which may stop its queue.
  Plugins::node_type released;
  const std::lock_guard lock(mutex_);
  released = plugins_.extract(plugin->id());
  return kOk;
}

void MsgCenter::Clear() {
  Plugins released;
  const std::lock_guard lock(mutex_);
  released.swap(plugins_);
}

int MsgCenter::SendMsg(int plugin_id, std::shared_ptr<PluginMsg> msg) {
  if (!msg) return kErrNullMessage;
  const auto plugin = FindPlugin(plugin_id);
  if (!plugin) return kOk;
  // The task holds a weak reference, so a waiting message does not keep its plugin alive.
  return plugin->GetTaskQueue()->PostTask(
      CoreTask::create(NEXO_FROM_HERE, "PluginMsgProcess", TaskKind::kMessage,
                       [weak = std::weak_ptr(plugin), msg = std::move(msg)] {
                         if (const auto target = weak.lock()) target->MsgProcess(msg);
                       }));
}

void MsgCenter::RegisterExternMsgHandler(ExternMsgHandler handler) {
  // An empty handler becomes null, which `SendExternMsg` takes as none. After the swap this
  // variable holds the old handler, released outside the lock.
  auto replacement =
      handler ? std::make_shared<const ExternMsgHandler>(std::move(handler)) : nullptr;
  {
    const std::lock_guard lock(mutex_);
    extern_handler_.swap(replacement);
  }
  NEXO_LOG(LS_INFO) << "msg center register extern msg.handler";
}

int MsgCenter::SendExternMsg(const std::shared_ptr<const PluginMsg>& msg) {
  std::unique_lock lock(mutex_);
  const auto handler = extern_handler_;
  lock.unlock();
  return handler ? (*handler)(msg) : kOk;
}

std::shared_ptr<PluginInterface> MsgCenter::FindPlugin(int plugin_id) {
  const std::lock_guard lock(mutex_);
  const auto found = plugins_.find(plugin_id);
  return found == plugins_.end() ? nullptr : found->second;
}

}  // namespace avcore
