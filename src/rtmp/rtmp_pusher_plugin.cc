/*
 * Serves the requests of an RTMP push and keeps its connection alive. Requests go through
 * `Invoke`, which runs them on the plugin's queue, while `InterruptConnect` and `AddSeiInfo` act
 * on the caller's thread. `status_` gates the work: packets are sent while it is `kStarted`, which
 * `Start` and `DoReconnect` set after a successful connect and `BeginStream` follows with empty
 * queues and a request for a key frame. When the send step finds the connection gone,
 * `RecoverConnection` runs a blocking series of attempts that ends in success, in giving up or in
 * a stop through `stop_working_`.
 */
#include "rtmp/rtmp_pusher_plugin.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/logging.h"
#include "base/url_mask.h"
#include "core/event_codes.h"
#include "core/micro_core.h"
#include "os/clock.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RtmpPusherPlugin";
constexpr int kLooperIntervalMs = 10;
// A floor for the pause before each attempt: an interval of 200 ms still waits 1000 ms.
constexpr int kMinReconnectPauseMs = 1000;
constexpr int kErrNoRtmpUrl = -3;

// In force until `Init` says otherwise.
PusherInitReq DefaultSettings() {
  // The first two give `DoReconnect` a limit of 10 * 3000 = 30000 ms for a run. The last lets
  // sound run up to 100 s ahead of the picture in `NextTrack`.
  return {.retry_count = 10, .retry_interval_ms = 3000, .pts_max_diff_ms = 100'000};
}

// Case counts, and so does the colon: "rtmps:" and "RTMP:" are both refused.
bool IsRtmpUrl(const std::string& url) { return url.starts_with("rtmp:"); }

int StartErrorOf(RtmpConnectResult result) {
  switch (result) {
    case RtmpConnectResult::kBadArgument:
      return kErrRtmpConnect;
    case RtmpConnectResult::kBadLink:
      return kErrRtmpConnectStream;
    case RtmpConnectResult::kOpenFailed:
      return kErrRtmpBadUrl;
    // Takes whatever has no code of its own. `kConnected` would land here too, so callers ask only
    // after a failed connect.
    default:
      return kErrRtmpUnusable;
  }
}

template <typename Status>
void LogRequest(const char* name, Status status) {
  NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP %s, current status = %d", name,
            static_cast<int>(status));
}

}  // namespace

RtmpPusherPlugin::RtmpPusherPlugin(MicroCoreHandler* handler, int id, std::string version)
    : PluginInterface(handler, id, "RtmpPusher", "rtmp"),
      version_(std::move(version)),
      settings_(DefaultSettings()) {
  pusher_.SetSeiSentCallback([this] { SendNotification(kEventSeiSent); });
}

RtmpPusherPlugin::~RtmpPusherPlugin() = default;

int RtmpPusherPlugin::Init(const PusherInitReq& request) {
  return Invoke(NEXO_FROM_HERE, [&] {
    LogRequest("PusherInitReq", status_.load());
    // A repeated Init succeeds without applying its settings; they can change again after
    // `Uninit`.
    if (status_ != Status::kNone) return kOk;

    // The exchange yields the interval in force until now, so a request with 0 or less keeps it:
    // 3000 ms on a new plugin.
    const int previous_interval_ms = std::exchange(settings_, request).retry_interval_ms;
    if (request.retry_interval_ms <= 0) settings_.retry_interval_ms = previous_interval_ms;
    NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP PusherInitReq timeout %d ptsMaxDiff %" PRId64,
              request.retry_count * request.timeout_ms, request.pts_max_diff_ms);
    pusher_.SetTimeout(request.timeout_ms);
    status_ = Status::kInitialized;
    looper_ = StartLooper(NEXO_FROM_HERE, kLooperIntervalMs, [this] { OnLooper(); });
    return kOk;
  });
}

int RtmpPusherPlugin::Start(const std::string& url) {
  return Invoke(NEXO_FROM_HERE, [&] {
    LogRequest("PusherStartReq", status_.load());
    if (status_ == Status::kStarted) return kErrPusherWrongState;
    if (status_ == Status::kNone) status_ = Status::kInitialized;
    ResetAllStatisticsInfo();
    ForgetUnreceived();
    // Lifts the ban of an earlier stop. It has to come before the connect, so that a stop arriving
    // during the connect is still seen below.
    stop_working_ = false;
    url_ = url;
    NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP PusherStartReq url %s, %" PRId64,
              rtc::MaskPushUrl(url).c_str(), os::WallMicros());

    // Any other URL fails here without reaching `pusher_`, and is reported as `kErrRtmpBadUrl`.
    const RtmpConnectResult result = IsRtmpUrl(url) ? Connect() : RtmpConnectResult::kOpenFailed;
    NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP PusherStartReq done %" PRId64, os::WallMicros());
    connected_ = result == RtmpConnectResult::kConnected;
    const int64_t event = connected_ ? kEventPushStarted : StartErrorOf(result);
    NEXO_LOGF(LS_DEBUG, kTag, "===> OnService RTMPPusherStartReq url ret %d, type %d",
              static_cast<int>(result), static_cast<int>(event));
    gave_up_reconnecting_ = false;
    timeout_count_ = 0;
    // The application may answer the event at once, with an SEI message say.
    if (connected_) {
      status_ = Status::kStarted;
      BeginStream();
    }
    if (!connected_ && stop_working_) {
      // The application stopped the connect: no server failed it.
      NEXO_LOGF(LS_INFO, kTag, "the connect was stopped before the server answered");
    } else if (const auto& refusal = pusher_.refusal(); refusal && !connected_) {
      NEXO_LOGF(LS_ERROR, kTag, "the server refused: %s %s", refusal->code.c_str(),
                refusal->description.c_str());
      SendEvent(event, {.text1 = refusal->code, .text2 = refusal->description});
    } else if (!connected_ && pusher_.IsTimeout() && !pusher_.ServerAnswered()) {
      NEXO_LOGF(LS_ERROR, kTag, "the server did not answer within %d ms",
                RtmpPusher::kConnectLimitMs);
      // The event carries the limit in seconds.
      SendEvent(event, {.param1 = RtmpPusher::kConnectLimitMs / 1000});
    } else if (!connected_ && IsRtmpUrl(url) && !pusher_.failure().empty()) {
      // The URL is checked again because, without a connect, the failure text would not be about
      // this one.
      NEXO_LOGF(LS_ERROR, kTag, "the connect failed: %s", pusher_.failure().c_str());
      SendEvent(event, {.text2 = pusher_.failure()});
    } else {
      SendNotification(event);
    }
    // A stopped connect sends no event, yet its caller still gets the error. After any failure the
    // status is not `kStarted`, so Start may be called again.
    return connected_ ? kOk : StartErrorOf(result);
  });
}

int RtmpPusherPlugin::Reset() {
  return Invoke(NEXO_FROM_HERE, [&] {
    LogRequest("PusherStoptReq", status_.load());
    // Cleared before the status check, so that a refused Reset does not leave the count of an
    // earlier push.
    video_sent_at_stop_ = -1;
    if (status_ != Status::kStarted) return kErrPusherWrongState;
    // A lost connection is closed first: a server that read it to its end and then closed it
    // had every packet. One that the stop closed in order was not lost.
    const bool lost = !pusher_.IsConnected() && !pusher_.ClosedByStop();
    // `lost` is read beforehand because this forgets the outstanding packets of a working
    // connection but leaves those of a lost one to `CountUnreceivedLost`. That takes them off the
    // sent count: of 100 pictures sent with 3 unacknowledged, 97 are stored below, before
    // `EndPush` resets the statistics.
    Disconnect();
    if (lost) CountUnreceivedLost();
    // Nothing more is sent: what the push sent is final.
    video_sent_at_stop_ = GetCounters().video.push.sends;
    NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP PusherStopReq done %" PRId64, os::WallMicros());
    status_ = Status::kStopped;
    SendNotification(kEventPushStopped);
    EndPush();
    audio_.frame_rate.Reset();
    video_.frame_rate.Reset();
    ResetQueues();
    return kOk;
  });
}

int RtmpPusherPlugin::Uninit() {
  return Invoke(NEXO_FROM_HERE, [&] {
    LogRequest("PusherUninitReq", status_.load());
    if (status_ == Status::kNone) return kErrPusherWrongState;
    // After a Reset the connection is already closed and its losses counted.
    if (status_ != Status::kStopped) {
      const bool lost = !pusher_.IsConnected() && !pusher_.ClosedByStop();
      Disconnect();
      if (lost) CountUnreceivedLost();
    }
    status_ = Status::kNone;
    pusher_.ClearSei();
    EndPush();
    StopLooper(looper_);
    return kOk;
  });
}

int RtmpPusherPlugin::Reconnect(const std::string& url) {
  return Invoke(NEXO_FROM_HERE, [&] {
    LogRequest("PusherReconnectReq", status_.load());
    // Until `DoReconnect` succeeds the push does not count as started: SEI messages are refused,
    // and after a failure so are pictures and sound.
    status_ = Status::kInitialized;
    if (IsRtmpUrl(url)) url_ = url;
    // `url_` may itself be unusable, since `Start` stores what it is given before checking it.
    if (!IsRtmpUrl(url_)) {
      SendNotification(kErrReconnectFailed);
      return kErrNoRtmpUrl;
    }
    if (const int result = DoReconnect(); result != kOk) return result;
    NEXO_LOGF(LS_DEBUG, kTag, "OnService RTMP PusherReconnectReq connect success");
    // Without this, a push that had given up would not recover from its next loss, as
    // `RecoverConnection` returns at once while the flag is set.
    gave_up_reconnecting_ = false;
    timeout_count_ = 0;
    return kOk;
  });
}

int RtmpPusherPlugin::StopWorking() {
  // Comes first and on the caller's thread, because the task below waits behind the very connect
  // or run of attempts that is to end.
  InterruptConnect();
  return Invoke(NEXO_FROM_HERE, [&] {
    pusher_.Stop();
    return kOk;
  });
}

// The queue may be in a connect, or in a run of reconnection attempts.
void RtmpPusherPlugin::InterruptConnect() {
  {
    // The flag is atomic, but is set under the lock all the same: otherwise the notification could
    // fall between the waiter's check of the flag and its sleep, and the pause would run to its
    // end.
    const std::lock_guard lock(pause_mutex_);
    stop_working_ = true;
  }
  pause_ended_.NotifyAll();
  pusher_.Stop();
}

int RtmpPusherPlugin::AddSeiInfo(std::span<const uint8_t> data, const SeiRules& rules) {
  // Read once, so that the status logged is the one that was checked.
  if (const Status status = status_; status != Status::kStarted) {
    NEXO_LOGF(LS_ERROR, kTag, "OnService::PusherAddSeiInfoReq, status = %d",
              static_cast<int>(status));
    return kErrPusherWrongState;
  }
  return pusher_.AddSei(data, rules) ? kOk : kErrFailed;
}

RtmpConnectResult RtmpPusherPlugin::Connect() {
  const auto on_timeout = [this] { OnSendTimeout(); };
  return pusher_.Connect(url_, on_timeout, version_);
}

// The packets sent on a connection that still works, and is closed, are as good as received.
void RtmpPusherPlugin::Disconnect() {
  // Must be asked before `pusher_` disconnects, while it can still tell a working connection from
  // a lost one.
  if (pusher_.IsConnected() || pusher_.ClosedByStop()) ForgetUnreceived();
  pusher_.Disconnect();
  connected_ = false;
}

// Pauses before a reconnection. A lost connection is heard out meanwhile, and closed before the
// next is made; what its server then has not acknowledged is lost.
void RtmpPusherPlugin::AwaitLostConnection(int pause_ms) {
  // Fixed before listening, so that listening counts towards the pause: if it takes 1200 of 3000
  // ms, 1800 are left to wait, and if it takes them all the wait ends at once.
  const int64_t end_ms = os::MonotonicMillis() + pause_ms;
  pusher_.ListenToLostConnection(pause_ms);
  // Comes after listening, since acknowledgements that arrive meanwhile reduce the loss.
  CountUnreceivedLost();
  // A stop ends the pause, as it ends the waits of a connect.
  std::unique_lock lock(pause_mutex_);
  pause_ended_.WaitUntil(lock,
                         os::Now() + std::chrono::milliseconds(end_ms - os::MonotonicMillis()),
                         [this] { return stop_working_.load(); });
}

// Every connection carries a stream of its own, which starts at time 0 with a key frame.
void RtmpPusherPlugin::BeginStream() {
  unanswered_since_ms_ = -1;
  bytes_reached_ = 0;
  ResetQueues();
  // Video is dropped until a key frame comes, and so is sound unless the push is audio only;
  // asking for one shortens that gap.
  RequestIdr();
}

void RtmpPusherPlugin::EndPush() {
  // Empties the list that `CountUnreceivedLost` works from, so callers count the losses of a lost
  // connection before they end the push.
  ForgetUnreceived();
  unanswered_since_ms_ = -1;
  gave_up_reconnecting_ = false;
  timeout_count_ = 0;
  audio_.first_sent = false;
  video_.first_sent = false;
  // Reset here and not in `BeginStream`, so the event for the first packets is not repeated after
  // a reconnection.
  first_packets_pending_ = true;
  ResetAllStatisticsInfo();
}

void RtmpPusherPlugin::RecoverConnection() {
  unanswered_since_ms_ = -1;
  // The send step comes back here as long as packets are queued without a connection; after a
  // failed or stopped run this keeps it from starting another.
  if (gave_up_reconnecting_) return;
  if (connected_.exchange(false)) SendNotification(kEventConnectionLost, 0, -1);
  NEXO_LOGF(LS_DEBUG, kTag,
            "reconnect mCurrentConnectRetry %d , mMaxConnectRetryCount %d,mReconnectInterval %d", 0,
            settings_.retry_count, settings_.retry_interval_ms);
  {
    const std::lock_guard lock(mutex_);
    // Counts runs, whereas `DoReconnect` counts attempts: a loss mended at the third attempt adds
    // 1 here and 3 there.
    ++counters_.reconnections;
  }
  gave_up_reconnecting_ = DoReconnect() != kOk;
}

int RtmpPusherPlugin::DoReconnect() {
  const int64_t start_ms = os::MonotonicMillis();
  // Widened before multiplying, so that large settings do not overflow an int.
  const int64_t limit_ms = int64_t{settings_.retry_count} * settings_.retry_interval_ms;
  for (int attempt = 1;; ++attempt) {
    NEXO_LOGF(LS_DEBUG, kTag, "rtmp connect usetime %" PRId64 " max %" PRId64 " time %d",
              os::MonotonicMillis() - start_ms, limit_ms, attempt - 1);
    // A stop ends the run without the event for giving up, here and at the later checks.
    if (stop_working_) return kErrFailed;
    if (attempt == 1) {
      NEXO_LOGF(LS_ERROR, kTag, "NEXO_PUSHER_EVENT_PUSH_RECONNECT_START");
      SendNotification(kEventReconnectStarted);
    }
    // True when Reconnect is asked for over a working connection. A lost one is left for the pause
    // to hear out.
    if (pusher_.IsConnected()) Disconnect();
    AwaitLostConnection(std::max(settings_.retry_interval_ms, kMinReconnectPauseMs));
    // A stop during the pause forbids the connect after it, which the stop would not end.
    if (stop_working_) return kErrFailed;

    {
      const std::lock_guard lock(mutex_);
      ++counters_.reconnection_attempts;
    }
    NEXO_LOGF(LS_DEBUG, kTag, "===== to connect %s", rtc::MaskPushUrl(url_).c_str());
    if (Connect() == RtmpConnectResult::kConnected) break;
    // The application ended the try: no server failed it.
    if (stop_working_) return kErrFailed;
    // Checked after a failed connect, so at least one attempt is made even with a count of 0. With
    // a count of 10, an interval of 3000 ms and connects that fail after 2500 ms, the sixth
    // attempt ends at 33000 ms, past the limit of 30000, and is the last.
    if (attempt >= settings_.retry_count || os::MonotonicMillis() - start_ms > limit_ms) {
      ReportGivingUp();
      return kErrReconnectFailed;
    }
    NEXO_LOGF(LS_DEBUG, kTag, "reconnect sleep");
  }

  NEXO_LOGF(LS_INFO, kTag, "NEXO_PUSHER_EVENT_PUSH_RECONNECT_SUCCESS");
  connected_ = true;
  // Set ahead of the success event, so that an SEI message sent in answer to it is accepted.
  status_ = Status::kStarted;
  BeginStream();
  SendNotification(kEventReconnectSucceeded);
  return kOk;
}

// With what the last attempt met: the server's refusal in its words, or the failure.
void RtmpPusherPlugin::ReportGivingUp() {
  if (const auto& refusal = pusher_.refusal()) {
    NEXO_LOGF(LS_ERROR, kTag, "reconnect failed, the server refused: %s %s", refusal->code.c_str(),
              refusal->description.c_str());
    SendEvent(kErrReconnectFailed, {.text1 = refusal->code, .text2 = refusal->description});
    return;
  }
  NEXO_LOGF(LS_ERROR, kTag, "reconnect failed: %s", pusher_.failure().c_str());
  if (pusher_.failure().empty()) {
    SendNotification(kErrReconnectFailed);
  } else {
    SendEvent(kErrReconnectFailed, {.text2 = pusher_.failure()});
  }
}

void RtmpPusherPlugin::OnSendTimeout() {
  NEXO_LOGF(LS_ERROR, kTag, "send pkt time out");
  // With a limit of 3, three timeouts are only counted and a fourth in a row is reported. A
  // successful send or a drop of stale packets sets the count back to 0, and `OnIdle` makes such a
  // drop once the limit is reached.
  if (timeout_count_ < settings_.send_timeout_limit) {
    ++timeout_count_;
  } else {
    SendNotification(kErrSendTimeout);
  }
}

void RtmpPusherPlugin::RequestIdr() {
  // Copied once, as another thread may set a different encoder between the check and the message.
  const int encoder_id = video_encoder_plugin_id_;
  if (settings_.audio_only || encoder_id == kNoPluginId) return;
  handler()->SendMsg(encoder_id, std::make_shared<ExEventMsg>(kMsgForceKeyFrame));
}

}  // namespace avcore
