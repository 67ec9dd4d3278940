/*
 * Runs one worker over a queue that several plugins share. Posters append under mutex_ and signal
 * wake_; the worker empties the queue, gives a tick if one is due, and otherwise sleeps until the
 * next tick or signal. Removing a plugin and waiting for its messages are themselves queued
 * messages, so they take effect after what was queued before them. The lock is released around
 * each call into a plugin, which lets a handler post to its own thread.
 */
#include "realtime/common/sdk/plugin_thread.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/string_format.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/common/sdk/plugin_thread_watcher.h"

namespace zorvnet {
namespace {

constexpr int64_t kDropLogIntervalMs = 5000;

std::atomic<size_t> queue_limit = 2048;

}  // namespace

void PluginThread::SetMsgQueueSize(int size) {
  const size_t last = queue_limit.exchange(static_cast<size_t>(size));
  NETSDK_LOG(kInfo, "msg queue size: last=%zu, now=%d", last, size);
}

PluginThread::PluginThread(std::string name, bool ticking, int tick_interval_ms)
    : name_(std::move(name)), ticking_(ticking), tick_interval_(tick_interval_ms) {}

PluginThread::~PluginThread() {
  NETSDK_LOG(kInfo, "destroy plug thread, name=%s, msg_queue_size=%zu", name_.c_str(),
             queue_limit.load());
}

void PluginThread::RequestTicks(bool ticking, int tick_interval_ms) {
  const std::lock_guard lock(mutex_);
  ticking_ |= ticking;
  if (ticking_ && tick_interval_ms > 0) {
    // The shortest interval asked for wins, as plugins share the schedule: after 15, a request for
    // 10 gives 10, and a later one for 20 leaves it at 10.
    tick_interval_ = std::min(tick_interval_, std::chrono::milliseconds(tick_interval_ms));
  }
  wake_.NotifyOne();
}

void PluginThread::AddCallback(const PluginAddr& addr, Callback& callback) {
  const std::lock_guard lock(mutex_);
  callbacks_.emplace(addr.id, &callback);
  if (thread_.joinable()) return;
  NETSDK_LOG(kInfo, "PluginThread start, name=%s", name_.c_str());
  // The new thread begins by taking mutex_, which is held here, so it runs on only once the
  // callback and thread_ are both in place.
  thread_ = os::Thread(std::string(rtc::FileBaseName(name_)), [this] { OnRun(); });
}

void PluginThread::Stop(const PluginAddr& addr) {
  NETSDK_LOG(kInfo, "PluginThread stop, thread_name=%s plug_name=%s", name_.c_str(),
             addr.name.c_str());
  PushMsg(addr, std::make_unique<Msg>(MsgId::kRemovePlugin));
  std::unique_lock lock(mutex_);
  // Only the worker erases callbacks, so a plugin that called Stop() from its own handler would
  // wait forever.
  plugin_left_.Wait(lock, [&] { return !callbacks_.contains(addr.id); });
  // Once this is true the worker is ending and takes no more work, so no plugin may be added
  // before Join() returns.
  const bool was_last = callbacks_.empty();
  lock.unlock();
  if (was_last) {
    NETSDK_LOG(kInfo, "PluginThread wait for task finished, thread=%s", name_.c_str());
    thread_.Join();
  }
  PluginThreadWatcher::Instance().RemovePlugin(name_, addr.name);
}

bool PluginThread::PushMsg(const PluginAddr& addr, MsgPtr msg) {
  {
    const std::lock_guard lock(mutex_);
    // The limit counts the messages of all plugins on the thread, media or not. With a limit of
    // 2048, a media message still enters a queue of 2048 and is shed at 2049; other messages enter
    // at any length.
    if (msg->media && queue_.size() > queue_limit) {
      ProcessDropMsg(addr, *msg);
      return false;
    }
    queue_.push_back({addr.id, std::move(msg)});
  }
  wake_.NotifyOne();
  return true;
}

void PluginThread::ProcessDropMsg(const PluginAddr& addr, const Msg& msg) {
  PluginThreadWatcher::Instance().AddDropCount(name_, addr.name, 1);
  const int64_t now_ms = ZorvnetNowMillis();
  // Each drop is counted, but the log is limited for the thread as a whole: after a line at 10000,
  // a drop at 15000 stays silent and one at 15001 is logged.
  if (now_ms - last_drop_log_ms_ <= kDropLogIntervalMs) return;
  last_drop_log_ms_ = now_ms;
  NETSDK_LOG(kError, "drop msgid=%d dst plugin[id:%d, name:%s], thread name=%s",
             static_cast<int>(msg.id), addr.id, addr.name.c_str(), name_.c_str());
}

void PluginThread::ProcessRemainMsgs(const PluginAddr& addr) {
  NETSDK_LOG(kInfo, "PluginThread wait until msgs processed, thread_name=%s plug_name=%s",
             name_.c_str(), addr.name.c_str());
  PushMsg(addr, std::make_unique<Msg>(MsgId::kProcessedMarker));
}

void PluginThread::Flush(const PluginAddr& addr) {
  NETSDK_LOG(kInfo, "PluginThread flush plugin msg list, thread=%s, plugin=%s", name_.c_str(),
             addr.name.c_str());
  const std::lock_guard lock(mutex_);
  // Somebody is waiting for each of the thread's own messages.
  std::erase_if(queue_, [&](const Entry& entry) {
    return entry.plugin_id == addr.id && entry.msg->id != MsgId::kRemovePlugin &&
           entry.msg->id != MsgId::kProcessedMarker;
  });
}

size_t PluginThread::ClearMsgAllowedDiscard(const PluginAddr& addr) {
  NETSDK_LOG(kInfo, "PluginThread clear plugin msg allowed discard, thread=%s, plugin=%s",
             name_.c_str(), addr.name.c_str());
  const std::lock_guard lock(mutex_);
  size_t video_frames = 0;
  std::erase_if(queue_, [&](const Entry& entry) {
    const bool dropped = entry.plugin_id == addr.id && entry.msg->media;
    // Adds 1 for a dropped video packet and 0 otherwise, so two video packets and one other media
    // message erase three entries and return 2.
    video_frames += dropped && entry.msg->id == MsgId::kVideoPacket;
    return dropped;
  });
  return video_frames;
}

void PluginThread::OnRun() {
  std::unique_lock lock(mutex_);
  while (ProcessMsg(lock)) {
    const os::TimePoint due = NextTick();
    if (os::Now() >= due) {
      Tick(lock);
    } else {
      // The lock is held from the moment the queue was found empty until the wait begins, so a
      // message pushed in between cannot go unnoticed.
      wake_.WaitUntil(lock, due);
    }
  }
  NETSDK_LOG(kInfo, "PluginThread task finished, thread=%s", name_.c_str());
}

bool PluginThread::ProcessMsg(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    const auto found = callbacks_.find(entry.plugin_id);
    if (found == callbacks_.end()) continue;

    if (entry.msg->id == MsgId::kRemovePlugin) {
      NETSDK_LOG(kInfo, "plugin[%d] stop msg thread, thread=%s", entry.plugin_id, name_.c_str());
      callbacks_.erase(found);
      plugin_left_.NotifyAll();
      if (callbacks_.empty()) return false;
      continue;
    }
    // Stays valid without the lock, because this thread alone erases callbacks and Stop() waits
    // for that.
    Callback& plugin = *found->second;
    lock.unlock();
    if (entry.msg->id == MsgId::kProcessedMarker) {
      NETSDK_LOG(kInfo, "plugin[%d] wait msg processed, thread=%s", entry.plugin_id, name_.c_str());
      plugin.NotifyMsgsProcessed();
    } else {
      plugin.OnProcessMsg(*entry.msg);
    }
    entry.msg.reset();
    lock.lock();
  }
  return true;
}

os::TimePoint PluginThread::NextTick() {
  if (!ticking_) return os::kNoDeadline;
  if (!tick_start_) tick_start_ = os::Now();
  // Counted from a fixed start, so delays do not add up. With an interval of 15 and three ticks
  // done, the next is due at 60; if it is already 100, the ticks for 60, 75 and 90 follow at once
  // and the next waits for 105.
  return *tick_start_ + (tick_count_ + 1) * tick_interval_;
}

void PluginThread::Tick(std::unique_lock<std::mutex>& lock) {
  // Only this thread removes plugins, so the iterator survives the unlocked calls.
  for (const auto& [id, plugin] : callbacks_) {
    lock.unlock();
    plugin->OnTime();
    lock.lock();
  }
  ++tick_count_;
}

std::shared_ptr<PluginThread> GetPluginThread(const std::string& name, bool ticking,
                                              int tick_interval_ms) {
  static std::mutex mutex;
  static auto& threads = *new std::map<std::string, std::weak_ptr<PluginThread>>;

  const std::lock_guard lock(mutex);
  std::erase_if(threads, [](const auto& entry) { return entry.second.expired(); });
  // A new name gets an empty weak_ptr here, whose lock() yields null and leads to creation below.
  std::shared_ptr<PluginThread> thread = threads[name].lock();
  if (thread) {
    NETSDK_LOG(kInfo, "GetPluginThread, thread has Created, name=%s", name.c_str());
    thread->RequestTicks(ticking, tick_interval_ms);
  } else {
    NETSDK_LOG(kInfo, "GetPluginThread, Created new thread, name=%s", name.c_str());
    thread = std::make_shared<PluginThread>(name, ticking, tick_interval_ms);
    threads[name] = thread;
  }
  return thread;
}

}  // namespace zorvnet
