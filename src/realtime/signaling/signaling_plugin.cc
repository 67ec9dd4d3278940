/*
 * Carries requests from the plugin's messages to the signalling client, and the client's callbacks
 * back out as messages. OnProcessMsg picks the client call by message id and OnTime passes on the
 * ticks; the callback overrides pack what the client reports into new messages and post them.
 * Outgoing packets go to the transport address instead, which must be set before the first
 * request. Along the way the plugin counts packets, acknowledgements and retransmissions, and a
 * change in these counters is also what triggers a report.
 */
#include "realtime/signaling/signaling_plugin.h"

#include <cinttypes>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/signaling/skein_signaling.h"

namespace zorvnet {
namespace {

// The comparison is strict: a change exactly 5000 ms after the last report is not reported yet,
// one at 5001 ms is.
constexpr int64_t kReportIntervalMs = 5000;

template <typename Result>
std::unique_ptr<Result> MakeResult(const SignalOutcome& outcome) {
  auto result = std::make_unique<Result>();
  result->code = outcome.code;
  result->server_code = outcome.server_code;
  result->invocation = outcome.invoke_id;
  result->status = outcome.status;
  return result;
}

// Updates pass no extensions, so their results go out with default-made ones. The parameters are
// copied because the caller lends them for the length of the callback, and the message outlives
// it.
template <typename Result>
MsgPtr StreamResult(const char* log_title, const StreamParam& param, const SignalOutcome& outcome,
                    const AcceptedExtensions& extensions = {}) {
  param.PrintWithTitle(log_title, outcome.invoke_id);
  auto result = MakeResult<Result>(outcome);
  result->param = param;
  result->audio_extensions = extensions.audio;
  result->video_extensions = extensions.video;
  return result;
}

template <typename Result>
MsgPtr UrlResult(const std::string& url, const SignalOutcome& outcome) {
  auto result = MakeResult<Result>(outcome);
  result->url = url;
  return result;
}

// Sets the type alone; the callers fill in the fields that their event needs, and the rest keep
// their defaults.
std::unique_ptr<SignalingCallbackMsg> MakeEvent(SignalEvent type) {
  auto event = std::make_unique<SignalingCallbackMsg>();
  event->type = type;
  return event;
}

}  // namespace

// The cast has to be made here. SignalingBaseCallback is a private base, so the conversion would
// not be allowed inside make_unique. The base part is already constructed when the client receives
// the reference.
SignalingPlugin::SignalingPlugin(StreamMode mode)
    : Plugin("SignalingPlugin"),
      client_(std::make_unique<SkeinSignaling>(mode, static_cast<SignalingBaseCallback&>(*this))) {}

// Defined here because the header merely declares SkeinSignaling, and destroying client_ needs the
// complete type.
SignalingPlugin::~SignalingPlugin() {
  NETSDK_LOG(kDebug, "destroy plugin=%s", GetAddr().name.c_str());
}

// The casts are unchecked: the id alone vouches for the type, so a sender must pair each id with
// the struct that is cast to here. A new id needs its case, or the message ends in the error log.
void SignalingPlugin::OnProcessMsg(Msg& msg) {
  switch (msg.id) {
    case MsgId::kPluginReset:
      return Reset();
    case MsgId::kTransportStatistic:
      return client_->OnTransportStatistic(static_cast<TransportStatisticMsg&>(msg));
    case MsgId::kSignalingDisconnect:
      return client_->Disconnect();
    case MsgId::kJoinInfo:
      return client_->ReceiveJoinInfo(static_cast<JoinInfoMsg&>(msg));
    case MsgId::kSignalingConfig:
      return client_->RegisterConfig(static_cast<SignalingConfigMsg&>(msg).config);
    case MsgId::kSignalingClientRole:
      return client_->SetClientRole(static_cast<SignalingClientRoleMsg&>(msg).role);
    case MsgId::kByteData:
      return OnReceiveData(static_cast<ByteDataMsg&>(msg));
    case MsgId::kNotifySend:
      client_->SendRtcpNotify(static_cast<NotifySendMsg&>(msg));
      return;
    case MsgId::kStreamSub:
      return client_->Subscribe(static_cast<StreamRequestMsg&>(msg));
    case MsgId::kStreamPub:
      return client_->Publish(static_cast<StreamRequestMsg&>(msg));
    case MsgId::kStreamSubUpdate:
      return client_->SubscribeUpdate(static_cast<StreamRequestMsg&>(msg));
    case MsgId::kStreamPubUpdate:
      return client_->PublishUpdate(static_cast<StreamRequestMsg&>(msg));
    case MsgId::kStreamUnsub:
      return client_->Unsubscribe(static_cast<UrlMsgBase&>(msg).url, msg.invocation);
    case MsgId::kStreamUnpub:
      return client_->Unpublish(static_cast<UrlMsgBase&>(msg).url, msg.invocation);
    default:
      NETSDK_LOG(kError, "invalid msgId=%d", static_cast<int>(msg.id));
  }
}

void SignalingPlugin::OnTime() { client_->OnTimer(); }

void SignalingPlugin::Reset() {
  NETSDK_LOG(kInfo, "signali plug reset, handler=%p", static_cast<void*>(client_.get()));
  client_->Reset();
  // Both are cleared together, since a period is their difference. With reported_ left at 50 and
  // total_ back at 3, the next period would come out as -47.
  total_ = reported_ = {};
  last_report_ms_ = 0;
  // Below the lowest sequence number, so that an acknowledgement of 0 counts as new.
  highest_acked_sn_ = -1;
}

// Packets that are not signalling are passed on as well, but stay out of the counter.
void SignalingPlugin::OnReceiveData(const ByteDataMsg& msg) {
  if (msg.signal) {
    ++total_.rc;
    StatisticInfo();
  }
  client_->OnReceiveData(msg);
}

void SignalingPlugin::OnSubscribeResult(const StreamParam& param, const SignalOutcome& outcome,
                                        const AcceptedExtensions& extensions) {
  PostMsg(StreamResult<SignalingSubResult>("Signaling OnSub", param, outcome, extensions));
}

void SignalingPlugin::OnPublishResult(const StreamParam& param, const SignalOutcome& outcome,
                                      const AcceptedExtensions& extensions) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnPubResult code=%d", static_cast<int>(outcome.code));
  PostMsg(StreamResult<SignalingPubResult>("Signaling OnPub", param, outcome, extensions));
}

void SignalingPlugin::OnSubscribeUpdate(const StreamParam& param, const SignalOutcome& outcome) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnSubUpdate, code=%d", static_cast<int>(outcome.code));
  PostMsg(StreamResult<SignalingSubUpdateResult>("Signaling OnSubUpdate", param, outcome));
}

void SignalingPlugin::OnPublishUpdate(const StreamParam& param, const SignalOutcome& outcome) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnPubUpdate, code=%d", static_cast<int>(outcome.code));
  PostMsg(StreamResult<SignalingPubUpdateResult>("Signaling OnPubUpdate", param, outcome));
}

void SignalingPlugin::OnUnsubscribe(const std::string& url, const SignalOutcome& outcome) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnUnsub");
  PostMsg(UrlResult<SignalingUnsubResult>(url, outcome));
}

void SignalingPlugin::OnUnpublish(const std::string& url, const SignalOutcome& outcome) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnUnpub");
  PostMsg(UrlResult<SignalingUnpubResult>(url, outcome));
}

void SignalingPlugin::OnMessage(const SignalNotice& notice) {
  auto event = MakeEvent(notice.type);
  // Copies the bytes, so that the posted event does not depend on the notice, which is lent for
  // this call.
  event->data.assign(notice.data.begin(), notice.data.end());
  event->param1 = notice.param1;
  event->extra = notice.extra;
  NETSDK_LOG(kDebug, "SignalingPlugin::OnMessage code %d param1 %" PRId64 " param2 %" PRId64,
             static_cast<int>(event->type), event->param1, event->param2);
  PostMsg(std::move(event));
}

void SignalingPlugin::OnQosMessage(SignalEvent type, QosMsgParamRef param) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnQosMessage code %d", static_cast<int>(type));
  auto event = MakeEvent(type);
  event->qos_param = std::move(param);
  PostMsg(std::move(event));
}

void SignalingPlugin::OnFirstTempResponse() { PostMsg(MakeEvent(SignalEvent::kFirstTempResponse)); }

// No SignalOutcome comes with a mobility result, so MakeResult is not used, and the code and
// invocation keep their defaults.
void SignalingPlugin::OnMobilityResult(const std::string& domain, const std::string& session_id,
                                       const std::string& nonce, const SignalCommonStatus& status) {
  auto result = std::make_unique<SignalingMobilityResult>();
  result->status = status;
  result->domain = domain;
  result->sessionid = session_id;
  result->nonce = nonce;
  PostMsg(std::move(result));
}

void SignalingPlugin::OnSendByteData(std::span<const uint8_t> packet, bool connect) {
  NETSDK_LOG(kDebug, "SignalingPlugin::OnSendByteData len buffer %zu", packet.size());
  auto msg = std::make_unique<ByteDataMsg>();
  // The span is a view of the caller's bytes, while the message is handled after this call, so it
  // needs a copy of its own.
  msg->buffer = avbase::Buffer::Copy(packet);
  msg->signal = true;
  msg->rtcp = true;
  msg->connect = connect;

  // The subtype is read from the packet itself, which must therefore still be in plain form here.
  // Packets of other subtypes keep the message's default encrypt, disconnect and media flags.
  const skein::Subtype subtype = skein::SubtypeOf(packet);
  if (subtype == skein::Subtype::kRefresh) {
    NETSDK_LOG(kInfo, "rtcpapp is unencrypted, subtype=%d", static_cast<int>(subtype));
    msg->encrypt = false;
  } else if (subtype == skein::Subtype::kDisconnect) {
    NETSDK_LOG(kInfo, "rtcpapp disconnect signal");
    msg->disconnect = true;
    msg->media = false;  // It leaves while the engine stops, when media posting is already off.
  }
  // Counted before the report, so that a report falling due here includes this packet.
  ++total_.sc;
  StatisticInfo();
  PostMsgTo(std::move(msg), transport_addr_);
}

// Counts by distance, so one call can stand for several numbers. Starting from -1, sn 2 adds 3
// (for 0, 1 and 2), sn 5 then adds another 3, and a late 4 adds nothing. The highest number is
// held as an int to leave room for the -1.
void SignalingPlugin::OnAckSent(uint16_t sn) {
  if (sn <= highest_acked_sn_) return;
  total_.ac += sn - std::exchange(highest_acked_sn_, sn);
  StatisticInfo();
}

void SignalingPlugin::OnRetransmission() {
  ++total_.rtc;
  StatisticInfo();
}

// No timer leads here, so on a quiet link the latest changes stay unreported until a counter moves
// again.
void SignalingPlugin::StatisticInfo() {
  const int64_t now_ms = ZorvnetNowMillis();
  if (now_ms - last_report_ms_ <= kReportIntervalMs) return;
  last_report_ms_ = now_ms;

  // Takes the old snapshot and stores the new one in one step, so that successive periods add up
  // to the total. With 40 sent at the last report and 52 now, the period is 12 and the next one
  // starts from 52.
  const SignalCounts before = std::exchange(reported_, total_);
  const SignalCounts period = {total_.sc - before.sc, total_.ac - before.ac,
                               total_.rtc - before.rtc, total_.rc - before.rc};
  NETSDK_LOG(kInfo,
             "sig_stats:period[sc=%" PRId64 " ac=%" PRId64 " rtc=%" PRId64 " rc=%" PRId64
             "], total[sc=%" PRId64 " ac=%" PRId64 " rtc=%" PRId64 " rc=%" PRId64 "]",
             period.sc, period.ac, period.rtc, period.rc, total_.sc, total_.ac, total_.rtc,
             total_.rc);
  auto msg = std::make_unique<SignalingStatisticMsg>();
  msg->statistics = {period, total_, now_ms};
  PostMsg(std::move(msg));
}

}  // namespace zorvnet
