/*
 * Joins plugins into a graph. It keeps the list of links and tells both ends of each change
 * through a task on the plugin's own queue, so the list may be ahead of what a plugin knows. Data
 * is handed to the destination plugin for delivery, while messages pass through the message
 * center, which is available until `UnlinkAll`. The lock guards the list and the pointer to the
 * center, and is released before a task is posted or the center is called.
 */
#include "core/micro_core.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/logging.h"
#include "core/build_info.h"
#include "core/tasks/task_dispatcher.h"

namespace avcore {
namespace {

using LinkOperation = int (PluginInterface::*)(std::shared_ptr<PluginLinkInfo>);

// A plugin that is gone, or whose queue has stopped, is simply not told.
void Tell(const rtc::Location& location, const std::shared_ptr<PluginInterface>& plugin,
          LinkOperation operation, const std::shared_ptr<PluginLinkInfo>& link) {
  if (!plugin) return;
  // The task shares ownership of the plugin and the link, so both live until it has run or been
  // discarded. The caller does not wait for it.
  plugin->GetTaskQueue()->PostTask(
      CoreTask::create(location, "link", TaskKind::kLink,
                       [plugin, operation, link] { ((*plugin).*operation)(link); }));
}

std::string DescribeLink(const PluginInterface& source, const PluginInterface& dest,
                         const PluginLinkConfig* config) {
  return "source=" + source.Describe() + ", dest=" + dest.Describe() + ", link conf=[" +
         (config ? config->ToString() : " ") + "]";
}

bool HasId(const std::shared_ptr<PluginInterface>& plugin, int id) {
  return plugin && plugin->id() == id;
}

}  // namespace

MicroCoreHandler::MicroCoreHandler() : msg_center_(std::make_shared<MsgCenter>()) {
  NEXO_LOG(LS_INFO) << "micro core git version=" << GetBuildInfo().git_hash;
  TaskBaseDispatcher::Instance().Start();
}

MicroCoreHandler::~MicroCoreHandler() {
  // While this object is whole: the destructor of a plugin that is released may still call it.
  UnlinkAll();
  // Comes after `UnlinkAll`, which still posts tasks to the plugins' queues.
  TaskBaseDispatcher::Instance().Stop();
}

int MicroCoreHandler::RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrBadArgument;
  // After `UnlinkAll` there is no center: nothing is registered, yet the result is still `kOk`.
  if (const auto center = msg_center()) center->RegisterPlugin(plugin);
  return kOk;
}

int MicroCoreHandler::UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrBadArgument;
  // The links have left the list before their ends are told, so a search no longer finds them.
  // Both ends are told, the plugin itself included.
  for (const auto& link : TakeLinksOfPlugin(plugin->id())) UnlinkPluginByLinkInfo(link);
  if (const auto center = msg_center()) center->UnregisterPlugin(plugin);
  return kOk;
}

int MicroCoreHandler::LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                                     const std::shared_ptr<PluginInterface>& dest,
                                     const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !dest) return kErrBadArgument;
  NEXO_LOG(LS_INFO) << "link plugin: " << DescribeLink(*source, *dest, config.get());
  if (FindLink(source, dest, config)) {
    NEXO_LOG(LS_ERROR) << "MicroCoreHandler::LinkSourceDest, link is already exist, srcid="
                       << source->id() << ", dstid=" << dest->id();
    return kErrFailed;
  }
  auto link = std::make_shared<PluginLinkInfo>(source, dest, config);
  // The destination is told first, so its task is posted before the source learns where to send.
  // With separate queues this orders the posting, not the running.
  Tell(NEXO_FROM_HERE, dest, &PluginInterface::AddUpstreamLink, link);
  Tell(NEXO_FROM_HERE, source, &PluginInterface::AddDownstreamLink, link);

  const std::lock_guard lock(mutex_);
  links_.push_back(std::move(link));
  return kOk;
}

int MicroCoreHandler::UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                                       const std::shared_ptr<PluginInterface>& dest,
                                       const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !dest) return kErrBadArgument;
  NEXO_LOG(LS_INFO) << "unlink plugin: " << DescribeLink(*source, *dest, config.get());
  // Both ends must get the stored object, the same one that `LinkSourceDest` gave them, rather
  // than a new link with equal contents.
  const auto link = FindLink(source, dest, config);
  if (!link) {
    NEXO_LOG(LS_ERROR) << "MicroCoreHandler::UnLinkSourceDest, link does not exist, srcid="
                       << source->id() << ", dstid=" << dest->id();
    return kErrNotFound;
  }
  // The reverse of the order in `LinkSourceDest`: the source hears first that it should no longer
  // send along this link.
  Tell(NEXO_FROM_HERE, source, &PluginInterface::RemoveDownstreamLink, link);
  Tell(NEXO_FROM_HERE, dest, &PluginInterface::RemoveUpstreamLink, link);
  EraseLink(link);
  return kOk;
}

void MicroCoreHandler::UnlinkAll() {
  std::unique_lock lock(mutex_);
  // Both members are emptied under the lock but used after it is released, because a call back
  // into this object would need the same lock. A second call, such as the destructor's after an
  // explicit one, finds nothing left to do.
  const auto center = std::exchange(msg_center_, nullptr);
  const Links links = std::exchange(links_, {});
  lock.unlock();

  if (center) center->Clear();
  for (const auto& link : links) UnlinkPluginByLinkInfo(link);
}

int MicroCoreHandler::SendData(const std::shared_ptr<PluginInterface>& dest,
                               std::shared_ptr<PluginData> data) {
  if (!dest || !data) return kErrBadArgument;
  return PluginInterface::Deliver(NEXO_FROM_HERE, dest, std::move(data), nullptr);
}

int MicroCoreHandler::RefuseDataIfFull(const rtc::Location& location,
                                       const std::shared_ptr<PluginInterface>& dest,
                                       PluginDataType type) {
  if (!dest) return kErrBadArgument;
  // Needs only the type, so a caller can ask before it has built the data.
  return PluginInterface::RefuseIfFull(location, *dest, TaskQueueMonitor::DataClass(type));
}

int MicroCoreHandler::SendMsg(int plugin_id, std::shared_ptr<PluginMsg> msg) {
  if (plugin_id == 0 || !msg) return kErrBadArgument;
  const auto center = msg_center();
  if (!center) {
    NEXO_LOG(LS_ERROR) << "msg center must registe first";
    return kErrWrongState;
  }
  return center->SendMsg(plugin_id, std::move(msg));
}

void MicroCoreHandler::RegisterExternMsgHandler(ExternMsgHandler handler) {
  if (const auto center = msg_center()) center->RegisterExternMsgHandler(std::move(handler));
}

int MicroCoreHandler::SendExternMsg(const std::shared_ptr<const PluginMsg>& msg) {
  const auto center = msg_center();
  // Without a center the message is dropped and the result is `kOk`, unlike in `SendMsg`, which
  // reports `kErrWrongState`.
  return center ? center->SendExternMsg(msg) : kOk;
}

void MicroCoreHandler::UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link) {
  // Leaves the list alone, so callers take the link out first. An end that is already gone reads
  // as null and is skipped, and the other end is still told.
  Tell(NEXO_FROM_HERE, link->dest(), &PluginInterface::RemoveUpstreamLink, link);
  Tell(NEXO_FROM_HERE, link->source(), &PluginInterface::RemoveDownstreamLink, link);
}

std::shared_ptr<MsgCenter> MicroCoreHandler::msg_center() const {
  const std::lock_guard lock(mutex_);
  // Returns a shared copy, so the center stays alive for the caller even if `UnlinkAll` lets go of
  // it at the same time.
  return msg_center_;
}

std::shared_ptr<PluginLinkInfo> MicroCoreHandler::FindLink(
    const std::shared_ptr<PluginInterface>& source, const std::shared_ptr<PluginInterface>& dest,
    const std::shared_ptr<PluginLinkConfig>& config) const {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(
      links_, [&](const auto& link) { return link->Matches(source, dest, config); });
  return found == links_.end() ? nullptr : *found;
}

void MicroCoreHandler::EraseLink(const std::shared_ptr<PluginLinkInfo>& link) {
  const std::lock_guard lock(mutex_);
  // Compares pointers; if another thread has already taken the link out, nothing changes.
  std::erase(links_, link);
}

MicroCoreHandler::Links MicroCoreHandler::TakeLinksOfPlugin(int plugin_id) {
  const std::lock_guard lock(mutex_);
  Links taken;
  // Emptying the list first lets the loop refill it with the links that stay, in their old order.
  // For plugin 2 and the links 1-2, 2-3 and 3-4, the first two are taken and the last goes back. A
  // link whose ends are both gone matches no id and stays.
  for (auto& link : std::exchange(links_, {})) {
    const bool touches_plugin = HasId(link->source(), plugin_id) || HasId(link->dest(), plugin_id);
    (touches_plugin ? taken : links_).push_back(std::move(link));
  }
  return taken;
}

}  // namespace avcore
