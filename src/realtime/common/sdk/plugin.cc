/*
 * Connects a plugin to the Dispatcher on one side and to its PluginThread on the other. An
 * outgoing message passes the posting switches and goes to the Dispatcher with the sender's
 * address; an incoming one enters at RecvMsg(), which either runs the handler on the caller's
 * thread or queues it for the plugin thread. Init() has to come before the first RecvMsg(),
 * because a threaded plugin has no thread_ until then.
 */
#include "realtime/common/sdk/plugin.h"

#include <utility>

#include "base/string_format.h"
#include "realtime/common/sdk/dispatcher.h"
#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

Plugin::Plugin(std::string_view class_word) {
  // The address of a member differs between live plugins, so two plugins with the same class word
  // still get different names.
  addr_.name = std::string(class_word) + rtc::StringPrintf("%p", static_cast<void*>(&addr_));
}

Plugin::~Plugin() {
  NETSDK_LOG(kInfo, "destroy base plugin=%p, name=%s", static_cast<void*>(this),
             addr_.name.c_str());
  if (initialized_) Dispatcher::Instance().UnregPlugin(*this);
}

void Plugin::SetSinkAddr(const PluginAddr& addr) {
  sink_addr_ = addr;
  NETSDK_LOG(kDebug, "this plug=%s, sink plug=%s", addr_.name.c_str(), addr.name.c_str());
}

void Plugin::SetEventAddr(const PluginAddr& addr) {
  event_addr_ = addr;
  NETSDK_LOG(kDebug, "this plug=%s, event plug=%s", addr_.name.c_str(), addr.name.c_str());
}

int Plugin::PostMsg(MsgPtr msg, bool to_event) {
  return PostMsgTo(std::move(msg), to_event ? event_addr_ : sink_addr_);
}

int Plugin::PostMsgTo(MsgPtr msg, const PluginAddr& destination) {
  if (!CheckMsgPostEnable(*msg)) return -1;
  return Dispatcher::Instance().PostMsg(std::move(msg), addr_, destination);
}

bool Plugin::CheckMsgPostEnable(const Msg& msg) const {
  // These two ids pass whatever the switches say. A media message needs both switches on, another
  // message only post_enable_.
  if (msg.id == MsgId::kRemovePlugin || msg.id == MsgId::kPluginReset) return true;
  if (!post_enable_) {
    NETSDK_LOG(kWarn, "post msg fail, enable=0, msg id=%d", static_cast<int>(msg.id));
    return false;
  }
  if (msg.media && !media_post_enable_) {
    NETSDK_LOG(kWarn, "post media msg fail, media enable=0, msg id=%d", static_cast<int>(msg.id));
    return false;
  }
  return true;
}

void Plugin::SetMessagePostEnable(bool enable) {
  NETSDK_LOG(kInfo, "plugin [%s] set message post enable %d", addr_.name.c_str(), enable);
  post_enable_ = enable;
}

void Plugin::SetMediaMessagePostEnable(bool enable) {
  NETSDK_LOG(kInfo, "plugin [%s] set media message post enable %d", addr_.name.c_str(), enable);
  media_post_enable_ = enable;
}

void Plugin::WaitMsgsProcessed() {
  NETSDK_LOG(kInfo, "plugin[%s] process remained msgs, type=%d, state=%d", addr_.name.c_str(),
             static_cast<int>(thread_type_), initialized_);
  if (!initialized_ || !thread_) return;
  std::unique_lock lock(wait_mutex_);
  // Cleared before the marker is queued: the thread may reach it at once, but
  // NotifyMsgsProcessed() then blocks on wait_mutex_ until Wait() releases it, so the signal is
  // not lost.
  processed_ = false;
  thread_->ProcessRemainMsgs(addr_);
  wait_condition_.Wait(lock, [this] { return processed_; });
}

void Plugin::NotifyMsgsProcessed() {
  // WaitMsgsProcessed() takes wait_mutex_ first and the thread's queue lock second, so the caller
  // must not hold the queue lock here, or the two could deadlock.
  const std::lock_guard lock(wait_mutex_);
  processed_ = true;
  wait_condition_.NotifyAll();
}

void Plugin::Flush() {
  if (thread_) thread_->Flush(addr_);
}

size_t Plugin::ClearMsgAllowedDiscard() {
  return thread_ ? thread_->ClearMsgAllowedDiscard(addr_) : 0;
}

void Plugin::Init(ThreadType type, const std::string& thread_name, int tick_interval_ms) {
  NETSDK_LOG(kInfo, "plugin[%s] init, type=%d, prev state=%d, thread name=%s", addr_.name.c_str(),
             static_cast<int>(type), initialized_, thread_name.c_str());
  thread_type_ = type;
  if (type != ThreadType::kInline) {
    thread_ = GetPluginThread(thread_name, type == ThreadType::kTicking, tick_interval_ms);
    thread_->AddCallback(addr_, *this);
  }
  initialized_ = true;
}

void Plugin::Uninit() {
  NETSDK_LOG(kInfo, "plugin[%s] uninit, type=%d, state=%d", addr_.name.c_str(),
             static_cast<int>(thread_type_), initialized_);
  // Returns only after the thread has let go of this plugin, so none of its handlers runs there
  // afterwards.
  if (initialized_ && thread_) thread_->Stop(addr_);
  initialized_ = false;
}

int Plugin::RecvMsg(MsgPtr msg) {
  if (thread_type_ == ThreadType::kInline) {
    OnProcessMsg(*msg);
  } else {
    thread_->PushMsg(addr_, std::move(msg));
  }
  return 0;
}

}  // namespace zorvnet
