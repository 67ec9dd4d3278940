/*
 * Moves data between pipeline stages and keeps the tally of what became of each item.
 * `SendDownstream` walks a snapshot of the links, each link calls `Deliver`, and that runs the
 * destination's `DataProcess` as a task on its queue, or directly if the queue has no thread. The
 * link list is copied, changed and swapped under its mutex, so sending never holds the lock.
 * `CommonInit` and `CommonUninit` bracket a plugin's working life.
 */
#include "core/plugin_interface.h"

#include <sstream>
#include <utility>

#include "base/logging.h"
#include "core/micro_core.h"
#include "os/clock.h"

namespace avcore {

// `task_queue_` takes its name from `name_`, so `name_` must stay declared before it. Tag "Gain"
// with id 3 gives the plugin name "Gain3" and the queue name "Gain3_tid".
PluginInterface::PluginInterface(MicroCoreHandler* handler, int id, std::string_view tag,
                                 std::string short_name, std::shared_ptr<TaskQueueMonitor> monitor,
                                 ThreadMode thread_mode)
    : handler_(handler),
      id_(id),
      name_(std::string(tag) + std::to_string(id)),
      short_name_(std::move(short_name)),
      task_queue_(
          SerialTaskQueue::Create(name_ + "_tid", thread_mode, nullptr, std::move(monitor))) {
  NEXO_LOG(LS_INFO) << "create plugin=" << this << ", name=" << name_ << ", id=" << id_
                    << ", task.queue=" << task_queue_.get() << ", task.queuue.tid=";
}

PluginInterface::~PluginInterface() {
  NEXO_LOG(LS_INFO) << "Plugin destroy. plugin=" << this << ", name=" << name_ << ", id=" << id_;
  // Without `CommonUninit`, a looper would keep the queue and its thread alive.
  if (task_queue_->is_valid()) task_queue_->Stop();
}

int PluginInterface::DataProcess(std::shared_ptr<PluginData>, std::shared_ptr<PluginLinkInfo>) {
  return kOk;
}

int PluginInterface::MsgProcess(std::shared_ptr<PluginMsg>) { return kOk; }

int PluginInterface::AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  const std::lock_guard lock(links_mutex_);
  // A send already under way goes on with the old list, so it misses this link.
  auto links = std::make_shared<Links>(*downstream_links_);
  links->push_back(std::move(link));
  downstream_links_ = std::move(links);
  return kOk;
}

int PluginInterface::RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  const std::lock_guard lock(links_mutex_);
  auto links = std::make_shared<Links>(*downstream_links_);
  // A link that is not in the list leaves it unchanged, and the result is still `kOk`.
  std::erase(*links, link);
  downstream_links_ = std::move(links);
  return kOk;
}

int PluginInterface::AddUpstreamLink(std::shared_ptr<PluginLinkInfo>) { return kOk; }

int PluginInterface::RemoveUpstreamLink(std::shared_ptr<PluginLinkInfo>) { return kOk; }

// `shared_from_this` throws unless a `shared_ptr` already owns the plugin, so this cannot be
// called from a constructor.
int PluginInterface::CommonInit() { return handler_->RegisterPlugin(shared_from_this()); }

int PluginInterface::CommonUninit() {
  // Keeps the plugin alive to the end of this method, since unregistering may drop the last other
  // reference.
  const auto self = shared_from_this();
  handler_->UnregisterPlugin(self);
  task_queue_->Stop();
  NEXO_LOG(LS_INFO) << "Plugin common UNinit success. plugin=" << this << ", name=" << name_
                    << ", id=" << id_;
  return kOk;
}

std::string PluginInterface::Describe() const {
  std::ostringstream text;
  text << this << "_" << name_ << "_" << id_;
  return text.str();
}

LooperHandle PluginInterface::StartLooper(const rtc::Location& location, int interval_ms,
                                          std::function<void()> body) {
  return task_queue_->StartLooperTask(interval_ms, WhileAlive(std::move(body)), location);
}

// The handle is cleared even when the queue has already stopped, so a second call does nothing.
void PluginInterface::StopLooper(LooperHandle& looper) {
  const LooperHandle stopped = std::exchange(looper, nullptr);
  if (stopped && task_queue_->is_valid()) task_queue_->StopLooperTask(stopped);
}

// A failure on one link does not stop the others, and all of them get the same item, not copies.
// Once a link has returned `kOk` the result stays so: `kErrFailed`, `kOk`, `kErrWrongState` in
// turn give `kOk`, while `kErrWrongState`, `kErrFailed` give `kErrFailed`.
int PluginInterface::SendDownstream(const std::shared_ptr<PluginData>& data) {
  const auto links = DownstreamLinks();
  int result = kErrNotFound;
  for (const auto& link : *links) {
    const int link_result = link->SendData(data);
    if (result != kOk) result = link_result;
  }
  return result;
}

bool PluginInterface::HasDownstreamLink() const { return !DownstreamLinks()->empty(); }

// The notifier keeps a plain `this`, so it must end before the plugin does. Within `DataProcess`
// that holds, because `Deliver` keeps a reference during the call.
ConsumeStateNotifier PluginInterface::TrackConsumption(PluginDataType type) const {
  return ConsumeStateNotifier([this, type](ConsumeState state) {
    monitor().CountConsumed(TaskQueueMonitor::DataClass(type), state);
  });
}

int PluginInterface::SendExternMsg(std::shared_ptr<const PluginMsg> msg) const {
  return handler_->SendExternMsg(msg);
}

int PluginInterface::SendEvent(int64_t code, LivePusherCallbackData params) const {
  return SendExternMsg(std::make_shared<ExEventMsg>(code, std::move(params)));
}

int PluginInterface::SendNotification(int64_t code, int32_t value, int32_t value2) const {
  return SendExternMsg(std::make_shared<EventNotifyReq>(code, value, value2));
}

namespace {

// Counts a data item as discarded by its destination unless it reaches `DataProcess`: a task that a
// full queue refuses, or that is cleared away, is destroyed without running.
class UnprocessedItem {
 public:
  UnprocessedItem(std::shared_ptr<PluginInterface> dest, TrafficClass traffic)
      : dest_(std::move(dest)), traffic_(traffic) {}
  // Moving leaves the other object's `dest_` null, so just one object counts the item however
  // often the task is moved. Declaring the move also rules out copies, which would count it twice.
  UnprocessedItem(UnprocessedItem&& other) noexcept
      : dest_(std::move(other.dest_)), traffic_(other.traffic_) {}
  UnprocessedItem& operator=(UnprocessedItem&&) = delete;
  ~UnprocessedItem() {
    if (dest_) dest_->monitor().CountNeverRun(traffic_);
  }

  // The item is being processed.
  std::shared_ptr<PluginInterface> Take() { return std::move(dest_); }

 private:
  std::shared_ptr<PluginInterface> dest_;
  const TrafficClass traffic_;
};

}  // namespace

// Each item is counted as posted, then as either run or never run, so the difference is what still
// waits. A queued item holds a strong reference to its destination until it runs or is discarded.
int PluginInterface::Deliver(const rtc::Location& location,
                             const std::shared_ptr<PluginInterface>& dest,
                             std::shared_ptr<PluginData> data,
                             std::shared_ptr<PluginLinkInfo> link) {
  const TrafficClass traffic = TaskQueueMonitor::DataClass(data->type());
  // Counted before posting, because the task may run on the other thread before `PostTask`
  // returns.
  dest->monitor().CountPosted(traffic);
  auto process = [item = UnprocessedItem(dest, traffic), traffic, data = std::move(data),
                  link = std::move(link)]() mutable {
    // Taking the plugin disarms the item's destructor, and the local reference keeps the plugin
    // alive for `CountRun`.
    const std::shared_ptr<PluginInterface> plugin = item.Take();
    plugin->DataProcess(std::move(data), std::move(link));
    plugin->monitor().CountRun(traffic);
  };

  if (dest->task_queue_->thread_mode() != ThreadMode::kNoThread) {
    return dest->task_queue_->PostTask(
        CoreTask::create(location, "data", TaskKind::kData, std::move(process)));
  }
  // Without a thread the item is processed on the caller's thread, so its cost is measured here.
  // The caller gets `kOk` whatever `DataProcess` returned.
  const int64_t start_us = os::MonotonicMicros();
  process();
  dest->monitor().AddCost(os::MonotonicMicros() - start_us);
  return kOk;
}

// `kOk` reserves no place: other senders may fill the queue before the item is posted, and
// `Deliver` can then still refuse it.
int PluginInterface::RefuseIfFull(const rtc::Location& location, const PluginInterface& dest,
                                  TrafficClass traffic) {
  if (dest.task_queue_->thread_mode() == ThreadMode::kNoThread) return kOk;
  const int refusal = dest.task_queue_->RefuseDataIfFull(location);
  if (refusal != kOk) {
    // Both counts are needed to match `Deliver`, where a refused item is first posted and then
    // destroyed unrun.
    dest.monitor().CountPosted(traffic);
    dest.monitor().CountNeverRun(traffic);
  }
  return refusal;
}

std::shared_ptr<const PluginInterface::Links> PluginInterface::DownstreamLinks() const {
  const std::lock_guard lock(links_mutex_);
  return downstream_links_;
}

}  // namespace avcore
