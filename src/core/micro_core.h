#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/msg_center.h"
#include "core/plugin_interface.h"

namespace avcore {

// The plugin graph of one engine: its links and its message centre. The looper thread runs for as
// long as any micro core exists.
//
// Any thread may call. Plugins learn of link changes through commands on their own queues, which
// overtake pending data. A null plugin, item or message gives `kErrBadArgument`.
class MicroCoreHandler {
 public:
  MicroCoreHandler();
  ~MicroCoreHandler();

  MicroCoreHandler(const MicroCoreHandler&) = delete;
  MicroCoreHandler& operator=(const MicroCoreHandler&) = delete;

  int RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Also removes every link that has `plugin` at either end.
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);

  // Returns `kErrFailed` if the link exists already.
  int LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                     const std::shared_ptr<PluginInterface>& dest,
                     const std::shared_ptr<PluginLinkConfig>& config = nullptr);
  // Returns `kErrNotFound` if there is no such link.
  int UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                       const std::shared_ptr<PluginInterface>& dest,
                       const std::shared_ptr<PluginLinkConfig>& config = nullptr);
  // Removes every link and releases every plugin. No message is delivered afterwards.
  void UnlinkAll();

  // Injects an item without a link. Returns as `PluginLinkInfo::SendData`.
  int SendData(const std::shared_ptr<PluginInterface>& dest, std::shared_ptr<PluginData> data);
  // What `SendData` would return now for an item of `type` that `dest`'s full or stopped queue
  // refuses, with the refusal counted as that one would be; `kOk` where the queue has room. A
  // caller asks before it copies the item.
  int RefuseDataIfFull(const rtc::Location& location, const std::shared_ptr<PluginInterface>& dest,
                       PluginDataType type);
  // Queues `msg` for a plugin. Id 0 cannot be addressed; an unknown id is not an error.
  int SendMsg(int plugin_id, std::shared_ptr<PluginMsg> msg);

  void RegisterExternMsgHandler(ExternMsgHandler handler);
  // Calls the engine's handler on this thread and returns its result, or `kOk` without a handler.
  int SendExternMsg(const std::shared_ptr<const PluginMsg>& msg);

 private:
  using Links = std::vector<std::shared_ptr<PluginLinkInfo>>;

  // Tells both ends that `link` is gone.
  static void UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link);

  std::shared_ptr<MsgCenter> msg_center() const;
  std::shared_ptr<PluginLinkInfo> FindLink(const std::shared_ptr<PluginInterface>& source,
                                           const std::shared_ptr<PluginInterface>& dest,
                                           const std::shared_ptr<PluginLinkConfig>& config) const;
  void EraseLink(const std::shared_ptr<PluginLinkInfo>& link);
  Links TakeLinksOfPlugin(int plugin_id);

  mutable std::mutex mutex_;
  std::shared_ptr<MsgCenter> msg_center_;  // Null after `UnlinkAll`.
  Links links_;                            // In the order they were made.
};

}  // namespace avcore
