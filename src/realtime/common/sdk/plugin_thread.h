#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/clock.h"
#include "os/condition_variable.h"
#include "os/thread.h"
#include "realtime/common/sdk/msg.h"

namespace zorvnet {

// A thread with one message queue for all the plugins on it. A full queue sheds media messages
// only. Ticks keep to a fixed schedule: late ones are made up for, with the queue served between.
// Plugins are added and stopped by one thread at a time; the rest is callable from any.
class PluginThread {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The message is destroyed afterwards; the plugin may move out of it.
    virtual void OnProcessMsg(Msg& msg) = 0;
    virtual void OnTime() = 0;
    virtual void NotifyMsgsProcessed() = 0;
  };

  // For every plugin thread of the process.
  static void SetMsgQueueSize(int size);

  PluginThread(std::string name, bool ticking, int tick_interval_ms);
  ~PluginThread();

  // Ticks can only be switched on and made more frequent.
  void RequestTicks(bool ticking, int tick_interval_ms);

  // The first plugin starts the thread.
  void AddCallback(const PluginAddr& addr, Callback& callback);
  // Waits until the plugin has handled what is queued for it. The last plugin ends the thread.
  void Stop(const PluginAddr& addr);

  // Returns whether the message was queued.
  bool PushMsg(const PluginAddr& addr, MsgPtr msg);
  // Has NotifyMsgsProcessed() called once what is queued now has been handled.
  void ProcessRemainMsgs(const PluginAddr& addr);
  void Flush(const PluginAddr& addr);
  // Drops the media messages queued for the plugin. Returns the video frames among them.
  size_t ClearMsgAllowedDiscard(const PluginAddr& addr);

 private:
  struct Entry {
    int plugin_id;
    MsgPtr msg;
  };

  void OnRun();
  // Empties the queue. Returns false once the last plugin has left.
  bool ProcessMsg(std::unique_lock<std::mutex>& lock);
  os::TimePoint NextTick();
  void Tick(std::unique_lock<std::mutex>& lock);
  void ProcessDropMsg(const PluginAddr& addr, const Msg& msg);

  const std::string name_;

  std::mutex mutex_;  // Never held while a plugin runs.
  os::ConditionVariable wake_;
  os::ConditionVariable plugin_left_;
  std::deque<Entry> queue_;
  std::map<int, Callback*> callbacks_;
  bool ticking_;
  std::chrono::milliseconds tick_interval_;
  std::optional<os::TimePoint> tick_start_;
  int64_t tick_count_ = 0;
  int64_t last_drop_log_ms_ = 0;

  os::Thread thread_;
};

// The thread of that name, which lives for as long as somebody holds it. What follows a '/' in the
// name is all that the system is told of it.
std::shared_ptr<PluginThread> GetPluginThread(const std::string& name, bool ticking,
                                              int tick_interval_ms);

}  // namespace zorvnet
