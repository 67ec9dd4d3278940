// NativeLivePusher: from the plugins' messages to the application's functions.

#include <map>
#include <string>
#include <thread>
#include <utility>

#include "core/biz_event.h"
#include "core/event_codes.h"
#include "engine/native_live_pusher.h"
#include "os/thread.h"

namespace engine {
namespace {

// A camera slowed for the encoder's sake runs this much below what the encoder can take, so that
// the backlog drains.
constexpr int kEncoderHeadroomFps = 2;

}  // namespace

int NativeLivePusher::SetCustomFilterCallbacks(void* context, avcore::FilterCreateFunction create,
                                               avcore::FilterProcessFunction process,
                                               avcore::CustomFilter::DestroyFunction destroy,
                                               avcore::FilterPassesFunction passes,
                                               avcore::FilterShedFunction shed) {
  const int result = custom_filter_->SetCallbacks(context, create, process, destroy);
  if (result == kOk) {
    custom_filter_->SetPassesQuery(passes);
    custom_filter_->SetShedListener(shed);
  }
  return result;
}

int NativeLivePusher::SetCustomDetectorCallbacks(void* context,
                                                 avcore::DetectorCreateFunction create,
                                                 avcore::DetectorProcessFunction process,
                                                 avcore::CustomDetector::DestroyFunction destroy,
                                                 avcore::DetectorWatchesFunction watches) {
  const int result = custom_detector_->SetCallbacks(context, create, process, destroy);
  if (result == kOk) custom_detector_->SetWatchesQuery(watches);
  return result;
}

void NativeLivePusher::SetSnapshotCallback(SnapshotCallback::Function function, void* context) {
  snapshot_callback_->SetCallback(function, context);
}

void NativeLivePusher::SetAudioSampleCallback(avcore::AudioDataObserverCallback::Function function,
                                              void* context) {
  audio_data_observer_->SetCallback(function, context);
}

void NativeLivePusher::InitEventNotify(avcore::LivePusherEventCallback callback, void* context) {
  event_callback_ = callback;
  event_context_ = context;
  micro_core_.RegisterExternMsgHandler([this](const auto& msg) { return PluginMsgProcess(msg); });
}

void NativeLivePusher::PostEvent(int64_t code, avcore::LivePusherCallbackData params) {
  micro_core_.SendExternMsg(std::make_shared<avcore::ExEventMsg>(code, std::move(params)));
}

int NativeLivePusher::PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg) {
  if (!msg) return Refuse(LS_ERROR, "input is error in PluginMsgProcess", kErrInvalidParam);

  Event event;
  if (const auto* plain = dynamic_cast<const avcore::ExEventMsg*>(msg.get())) {
    event = *plain;
  } else if (const auto* notice = dynamic_cast<const avcore::EventNotifyReq*>(msg.get())) {
    event = OnEventNotifyReq(*notice);
  } else if (const auto* device = dynamic_cast<const avcore::CaptureEventNotifyReq*>(msg.get())) {
    event = OnCaptureEventNotifyReq(*device);
  } else if (const auto* report = dynamic_cast<const avcore::VideoEncoderStateRsp*>(msg.get())) {
    event = OnVideoEncoderStateRsp(*report);
  } else if (const auto* request = dynamic_cast<const avcore::AudioPlayBGMReq*>(msg.get())) {
    if (!config().useZorvPlayerForBGM) OnMusicRequest(*request);
  } else if (msg->type() != avcore::PluginMsgType::kAudioEncoderState) {
    return Refuse(LS_WARNING, "msg type is unknow!", kErrInvalidParam);
  }
  if (!event) return kOk;

  NEXO_LOG(LS_VERBOSE) << "event callback, evt.id=" << event->code;
  // The pusher raises it inside the reconnection that failed, before ReconnectPush returns.
  if (static_cast<uint32_t>(event->code) == static_cast<uint32_t>(avcore::kErrReconnectFailed)) {
    Update([&](Shared& shared) { shared.reconnect_answer = event->params; });
  }
  std::unique_lock lock(events_mutex_);
  const uint64_t number = next_event_++;
  if (connect_ && IsFromConnect()) {
    if (!connect_->held_from) connect_->held_from = number;
    connect_->raised.push_back(*event);
  }
  const int64_t code = event->code;
  waiting_events_.emplace(number, std::move(*event));
  lock.unlock();
  events_changed_.notify_all();
  if (numbered_hook_) numbered_hook_(code);
  // Another thread may have numbered an event before this one and not yet posted its task: the
  // task tells the application every event up to its own, in their order, unless a connect's wait
  // has told them first.
  const int posted = task_queue_->Post(NEXO_FROM_HERE, "ExternMsgProcess",
                                       [this, number] { DeliverEventsUpTo(number); });
  if (posted != kOk) {
    lock.lock();
    waiting_events_.erase(number);  // Lost, as the queue has stopped or is full.
  }
  return kOk;
}

// A connect can wait long for a server that says nothing. Meanwhile this task, which the calls
// made after it wait behind, tells the application what the preview does, in the order of the
// events. What the pusher says of its start waits behind the task as before, for the push is not
// yet built: the application hears of it once it can use the push.
int NativeLivePusher::StartTelling(Pusher& pusher) {
  connect_answer_ = {};
  if (!IsOnQueue() || in_event_callback_) return StartWithEventsWaiting(pusher);
  std::unique_lock lock(events_mutex_);
  connect_ = Connect{.pusher_queue = pusher.plugin()->GetTaskQueue().get()};
  lock.unlock();
  os::Thread start("pusher_connect", [this, &pusher] {
    std::unique_lock lock(events_mutex_);
    connect_->thread = std::this_thread::get_id();
    lock.unlock();
    const int result = pusher.Start();
    lock.lock();
    connect_->result = result;
    events_changed_.notify_all();
  });

  lock.lock();
  while (true) {
    events_changed_.wait(lock, [this] { return connect_->result || HasEventToTell(); });
    if (connect_->result) break;
    const uint64_t before = connect_->held_from.value_or(next_event_);
    std::map<uint64_t, avcore::ExEventMsg> due;
    while (!waiting_events_.empty() && waiting_events_.begin()->first < before) {
      due.insert(waiting_events_.extract(waiting_events_.begin()));
    }
    lock.unlock();
    telling_inside_task_ = true;
    for (const auto& [number, event] : due) DeliverEvent(event);
    telling_inside_task_ = false;
    lock.lock();
  }
  const int result = *connect_->result;
  // The event of the failure, which the application hears of once the call has returned, also
  // says why to the call's caller.
  for (const avcore::ExEventMsg& raised : connect_->raised) {
    if (result != kOk && static_cast<uint32_t>(raised.code) == static_cast<uint32_t>(result)) {
      connect_answer_ = raised.params;
    }
  }
  connect_.reset();
  lock.unlock();
  start.Join();
  return result;
}

// The events that the start raises wait their turn behind the task that runs it (the delegate's
// call it is made from, for one), and still say why to the call's caller.
int NativeLivePusher::StartWithEventsWaiting(Pusher& pusher) {
  std::unique_lock lock(events_mutex_);
  const uint64_t first = next_event_;
  lock.unlock();
  const int result = pusher.Start();
  if (result == kOk) return result;
  lock.lock();
  for (auto it = waiting_events_.lower_bound(first); it != waiting_events_.end(); ++it) {
    if (static_cast<uint32_t>(it->second.code) == static_cast<uint32_t>(result)) {
      connect_answer_ = it->second.params;
    }
  }
  return result;
}

// Under `events_mutex_`.
bool NativeLivePusher::IsFromConnect() const {
  return std::this_thread::get_id() == connect_->thread || connect_->pusher_queue->IsCurrent();
}

// Under `events_mutex_`.
bool NativeLivePusher::HasEventToTell() const {
  return !waiting_events_.empty() &&
         (!connect_->held_from || waiting_events_.begin()->first < *connect_->held_from);
}

// One at a time, for the application may call the engine from the callback, and raise events.
void NativeLivePusher::DeliverEventsUpTo(uint64_t last) {
  std::unique_lock lock(events_mutex_);
  while (!waiting_events_.empty() && waiting_events_.begin()->first <= last) {
    const avcore::ExEventMsg event = std::move(waiting_events_.begin()->second);
    waiting_events_.erase(waiting_events_.begin());
    lock.unlock();
    DeliverEvent(event);
    lock.lock();
  }
}

void NativeLivePusher::DeliverEvent(const avcore::ExEventMsg& event) {
  void* const context = event_context_;
  if (!context) return;
  avcore::LivePusherCallbackData params = event.params;
  const bool was_inside = std::exchange(in_event_callback_, true);
  event_callback_(static_cast<int32_t>(event.code), params, context);
  in_event_callback_ = was_inside;
}

// A restart hides the stop and the start that it is made of. An error ends it and is reported.
NativeLivePusher::Event NativeLivePusher::FilterRestart(int64_t code) {
  if (restarting_ && !avcore::PassesRestartFilter(code)) return std::nullopt;
  if (avcore::PassesRestartFilter(code)) restarting_ = false;
  return avcore::ExEventMsg(code);
}

NativeLivePusher::Event NativeLivePusher::OnEventNotifyReq(
    const avcore::EventNotifyReq& notification) {
  const bool restarted =
      notification.code == avcore::kEventPushStarted && restarting_.exchange(false);
  Event event = restarted ? avcore::ExEventMsg(avcore::kEventPushRestarted)
                          : FilterRestart(notification.code);
  if (notification.code == avcore::kErrFallbackToRtmp) {
    avcore::PostBizEventMsg(micro_core_, avcore::BizGroup::kPushFailure, avcore::kBizDownToRtmp,
                            {{"errCode", std::to_string(notification.value)}});
    // So that the application can be told why.
    if (event) event->params.param1 = notification.value;
  }
  NEXO_LOG(LS_VERBOSE) << "OnEventNotifyReq type=," << notification.code
                       << ", throw=" << event.has_value();
  return event;
}

NativeLivePusher::Event NativeLivePusher::OnCaptureEventNotifyReq(
    const avcore::CaptureEventNotifyReq& notification) {
  Event event = FilterRestart(notification.code);
  NEXO_LOG(LS_VERBOSE) << "OnCaptureEventNotifyReq type=" << notification.code
                       << " , throw=" << event.has_value();
  if (event && !notification.cause.empty()) {
    std::string cause = notification.cause;
    if (cause.ends_with('.')) cause.pop_back();
    event->params.text2 = std::move(cause);
  }
  return event;
}

NativeLivePusher::Event NativeLivePusher::OnVideoEncoderStateRsp(
    const avcore::VideoEncoderStateRsp& report) {
  NEXO_LOG(LS_INFO) << "VideoEncoderStateRsp";
  const avcore::LivePusherConfig config = this->config();
  if (report.code == avcore::kErrVideoEncoderInterrupted) {
    NEXO_LOG(LS_ERROR) << "Video  Encode Error with "
                       << (config.videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::PostBizEventMsg(micro_core_, avcore::BizGroup::kPushFailure,
                            avcore::kBizVideoEncoderError,
                            {{"errCode", std::to_string(report.code)},
                             {"encoderErrorRet", std::to_string(report.encoder_result)}});
  }
  const PluginSlots slots = plugins();
  if (report.code != avcore::kEncoderQueueFull || !slots.capture) return std::nullopt;

  NEXO_LOG(LS_VERBOSE) << "VideoEncoderStateRsp dstFps " << report.target_fps;
  const int current_fps = slots.capture->GetFrameRate();
  const int new_fps = std::min(current_fps, report.target_fps) - kEncoderHeadroomFps;
  if (new_fps < 1) return std::nullopt;
  slots.video_encoder->FlushQueue();
  SetCaptureFrameRate(new_fps);
  if (new_fps < config.minFps && !paused_) PostEvent(avcore::kErrLowPerformance);
  return avcore::ExEventMsg(avcore::kEventFrameRateChanged,
                            {.param1 = current_fps, .param2 = new_fps});
}

}  // namespace engine
