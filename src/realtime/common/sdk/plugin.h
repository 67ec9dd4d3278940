#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/condition_variable.h"
#include "realtime/common/sdk/msg.h"
#include "realtime/common/sdk/plugin_thread.h"

namespace zorvnet {

enum class ThreadType {
  kPlain = 0,    // A named thread.
  kTicking = 1,  // A named thread that also calls OnTime().
  kInline = 2,   // No thread: messages are handled on the poster's.
};

// One actor of the network SDK. It is registered with the Dispatcher, and from then on gets its
// messages and ticks on its plugin thread, one call at a time. Any thread may post.
class Plugin : public PluginThread::Callback {
 public:
  // The plugin's name is `class_word` followed by its address.
  explicit Plugin(std::string_view class_word);
  ~Plugin() override;

  void OnProcessMsg(Msg&) override {}
  void OnTime() override {}

  const PluginAddr& GetAddr() const { return addr_; }
  // Set before the plugin first posts.
  void SetSinkAddr(const PluginAddr& addr);
  void SetEventAddr(const PluginAddr& addr);

  // These return 0, or -1 if posting is off or nobody has the address.
  int PostMsg(MsgPtr msg, bool to_event = true);
  int PostMsgTo(MsgPtr msg, const PluginAddr& destination);

  // Switch what this plugin may post.
  void SetMessagePostEnable(bool enable);
  void SetMediaMessagePostEnable(bool enable);

  // Returns once what is queued for this plugin has been handled. Not on the plugin's thread.
  void WaitMsgsProcessed();
  // Drop everything queued for this plugin, or only its media messages; the latter returns the
  // video frames among them.
  void Flush();
  size_t ClearMsgAllowedDiscard();

 private:
  friend class Dispatcher;

  void Init(ThreadType type, const std::string& thread_name, int tick_interval_ms);
  void Uninit();
  int RecvMsg(MsgPtr msg);
  bool CheckMsgPostEnable(const Msg& msg) const;
  void NotifyMsgsProcessed() override;

  PluginAddr addr_;
  PluginAddr event_addr_;
  PluginAddr sink_addr_;
  bool initialized_ = false;
  std::atomic<bool> post_enable_ = true;
  std::atomic<bool> media_post_enable_ = true;
  ThreadType thread_type_ = ThreadType::kPlain;
  std::shared_ptr<PluginThread> thread_;

  std::mutex wait_mutex_;
  os::ConditionVariable wait_condition_;
  bool processed_ = false;
};

}  // namespace zorvnet
