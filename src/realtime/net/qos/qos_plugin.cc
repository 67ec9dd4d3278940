/*
 * Runs the QoS adapter `qos_` for the other plugins: messages reaching OnProcessMsg() become calls
 * on the adapter, and what it calls back is posted to the transport, media or signalling plugin,
 * or sent out as an event. The adapter comes and goes with kQosHandlerLife, so qos_ can be null
 * when a message arrives. A published stream may outlast its unpublish request while it waits for
 * an acknowledgement; OnTime(), incoming RTCP and later changes collect such streams, and only
 * then is signalling told. The three plugin addresses must be set before anything is posted to
 * them.
 */
#include "realtime/net/qos/qos_plugin.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

std::mutex reset_hook_mutex;

// A local static is built on first use, so it does not depend on the order in which globals are
// set up. Touch it only with reset_hook_mutex held.
std::function<void()>& ResetHook() {
  static std::function<void()> hook;
  return hook;
}

// Copies the hook under the lock and calls the copy after releasing it, so a hook may itself call
// SetResetHookForTesting() without a deadlock.
void RunResetHook() {
  std::function<void()> hook;
  {
    const std::lock_guard lock(reset_hook_mutex);
    hook = ResetHook();
  }
  if (hook) hook();
}

}  // namespace

void QosPlugin::SetResetHookForTesting(std::function<void()> hook) {
  const std::lock_guard lock(reset_hook_mutex);
  ResetHook() = std::move(hook);
}

void QosPlugin::SetBufferDataProcessor(const PluginAddr& addr) {
  NETSDK_LOG(kDebug, "this plug=%s, signaling plug=%s", GetAddr().name.c_str(), addr.name.c_str());
  // Send() posts outgoing packets here.
  transport_addr_ = addr;
}

void QosPlugin::SetSignalingProcessor(const PluginAddr& addr) {
  NETSDK_LOG(kDebug, "this plug=%s, signaling plug=%s", GetAddr().name.c_str(), addr.name.c_str());
  // Unpublish requests and the adapter's notifications go here.
  signaling_addr_ = addr;
}

void QosPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  NETSDK_LOG(kDebug, "this plug=%s, media process plug=%s", GetAddr().name.c_str(),
             addr.name.c_str());
  // Deliver() posts the adapter's audio and video packets here.
  media_addr_ = addr;
}

void QosPlugin::OnProcessMsg(Msg& msg) {
  using enum MsgId;
  // A stream still waiting for its acknowledgement ends before a change that meets it: the end
  // of the session or of the adapter ends every one. A change of another stream leaves it waiting.
  switch (msg.id) {
    // This must come before the second switch: OnHandlerLife() gives up the adapter, and with it
    // the streams whose end signalling has yet to hear of.
    case kQosHandlerLife:
    case kPluginReset:
      CloseStreams(true);
      break;
    case kStreamPub:
    case kStreamPubUpdate: {
      const StreamParam& param = As<StreamRequestMsg>(msg).param;
      // Every source of every track is collected, not just the first, since any of them may belong
      // to a stream that is still closing.
      std::vector<uint32_t> ssrcs;
      const auto add = [&](const TrackParam& track) {
        for (const TrackSsrcInfo& info : track.ssrc_infos) ssrcs.push_back(info.ssrc);
      };
      std::ranges::for_each(param.audio_tracks, add);
      std::ranges::for_each(param.video_tracks, add);
      CloseStreamsMet(param.url, ssrcs);
      break;
    }
    case kStreamUnpub:
      // An unpublish request names no sources, so the URL alone decides.
      CloseStreamsMet(As<UrlMsgBase>(msg).url, {});
      break;
    default:
      break;
  }
  // The cases spelled out here have work to do even without an adapter: starting one, logging that
  // a setting was ignored, or passing on an unpublish request. Ignored settings are not kept for
  // an adapter that starts later.
  switch (msg.id) {
    case kQosHandlerLife:
      return OnHandlerLife(As<QosHandlerLifeMsg>(msg));
    case kQosConfig: {
      const QosConfig& config = As<QosConfigMsg>(msg).config;
      if (qos_) {
        NETSDK_LOG(kInfo, "qos config, qos=%p, rtp size=%d, time=%d",
                   static_cast<void*>(qos_.get()), config.rtp_packet_buffer_size,
                   config.rtp_packet_buffer_time);
        return qos_->SetQosConfig(config);
      }
      NETSDK_LOG(kError, "qos config ignored, rtp size=%d, time=%d", config.rtp_packet_buffer_size,
                 config.rtp_packet_buffer_time);
      return;
    }
    case kQosUserConfig:
      NETSDK_LOG(kInfo, "qos user config, type=%d",
                 static_cast<int>(As<QosUserConfigMsg>(msg).config.type));
      if (qos_) return qos_->SetUserConfig(As<QosUserConfigMsg>(msg).config);
      NETSDK_LOG(kError, "qos audio user config ignored");
      return;
    case kQosPerfConfig:
      if (qos_) return qos_->SetPerfConfig(As<QosPerfConfigMsg>(msg).value);
      NETSDK_LOG(kError, "qos Perf config ignored");
      return;
    case kQosUserEvent: {
      auto& event = As<QosUserEventMsg>(msg);
      NETSDK_LOG(kInfo, "qos user event type=%d", event.type);
      // The data moves to the adapter, so the message no longer holds it afterwards.
      if (qos_) return qos_->OnUserEvent(event.type, std::move(event.data));
      NETSDK_LOG(kError, "qos event ignored");
      return;
    }
    case kQosUpdateRqse:
      if (qos_) return qos_->UpdateRqse(As<QosUpdateRqseMsg>(msg).config);
      NETSDK_LOG(kError, "qos update rqse ignored");
      return;
    case kStreamUnpub:
      return OnUnpublish(As<UrlMsgBase>(msg));
    default:
      // Without an adapter, streams, packets and notifications are dropped silently.
      if (qos_) OnAdapterMsg(msg);
  }
}

// Needs an adapter: qos_ is used without a check, which the caller has made. Returns false for a
// message that has no case here.
bool QosPlugin::OnAdapterMsg(Msg& msg) {
  using enum MsgId;
  switch (msg.id) {
    case kPluginReset:
      NETSDK_LOG(kInfo, "qos plugin reset, handler=%p", static_cast<void*>(qos_.get()));
      // Runs while the adapter is still as it was before the reset.
      RunResetHook();
      qos_->Reset();
      return true;
    case kQosNotify: {
      const QosMsgParamRef& param = As<QosNotifyMsg>(msg).param;
      NETSDK_LOG(kDebug, "notify :qos notify packet %p", static_cast<const void*>(param.get()));
      if (param) qos_->OnReceivedNotify(*param);
      return true;
    }
    case kQosVideoDecodedResult: {
      auto& decoded = As<QosVideoDecodedResultMsg>(msg);
      qos_->AddVideoDecodedResult(decoded.ssrc, std::move(decoded.result));
      return true;
    }
    case kRtp:
      // The packet is moved out, so nothing may read it from the message after this.
      qos_->AddRtp(std::move(As<RtpMsg>(msg).packet));
      return true;
    case kRtcp:
      qos_->AddRtcp(As<RtcpMsg>(msg).buffer->bytes());
      // The packet may have brought the acknowledgement a closing stream waits for, so signalling
      // hears of it now and not at the next OnTime().
      CloseStreams(false);
      return true;
    case kVideoPacket:
      qos_->AddVideoPacket(As<PacketMsg>(msg));
      return true;
    case kAudioPacket:
      qos_->AddAudioPacket(As<PacketMsg>(msg));
      return true;
    case kStreamSub:
      qos_->AddReceiveStream(As<StreamRequestMsg>(msg));
      return true;
    case kStreamPub:
      qos_->AddSendStream(As<StreamRequestMsg>(msg));
      return true;
    case kStreamSubUpdate:
      qos_->UpdateReceiveStream(As<StreamRequestMsg>(msg));
      return true;
    case kStreamPubUpdate:
      qos_->UpdateSendStream(As<StreamRequestMsg>(msg));
      return true;
    case kStreamUnsub:
      qos_->RemoveReceiveStream(As<UrlMsgBase>(msg));
      return true;
    default:
      return false;
  }
}

// The regular check lets closing streams be collected even when no RTCP arrives.
void QosPlugin::OnTime() {
  if (!qos_) return;
  CloseStreams(false);
  qos_->Process();
}

// With `all` set, streams are taken even if they are still waiting; otherwise only those that have
// closed. Signalling gets one message for each stream taken, and closing_ then tells whether
// others remain.
void QosPlugin::CloseStreams(bool all) {
  if (!qos_ || !qos_->HasClosingStreams()) return;
  for (const UrlMsgBase& stream : qos_->TakeClosedStreams(all)) PassOnUnpublish(stream);
  closing_ = qos_->HasClosingStreams();
}

// Ends early only the closing streams that the URL or the SSRCs meet. If A and B are both waiting
// and A is published again, A's request is passed on, while B stays and closing_ remains true.
void QosPlugin::CloseStreamsMet(std::string_view url, std::span<const uint32_t> ssrcs) {
  if (!qos_ || !qos_->HasClosingStreams()) return;
  for (const UrlMsgBase& stream : qos_->TakeClosingStreamsMet(url, ssrcs)) PassOnUnpublish(stream);
  closing_ = qos_->HasClosingStreams();
}

// When RemoveSendStream() returns false the stream is still closing, so nothing is posted here;
// CloseStreams() or CloseStreamsMet() does it later. In the other cases, having no adapter
// included, the request goes on at once if `pass_on` asks for it.
void QosPlugin::OnUnpublish(const UrlMsgBase& stream) {
  if (qos_ && !qos_->RemoveSendStream(stream, /*finish=*/stream.pass_on)) {
    // Signalling hears of it once the stream has gone.
    closing_ = true;
    return;
  }
  if (stream.pass_on) PassOnUnpublish(stream);
}

// Also used long after the request came in, so the invocation is taken from the stream's own
// record of it, not from the message being handled.
void QosPlugin::PassOnUnpublish(const UrlMsgBase& stream) {
  auto msg = std::make_unique<StreamUnpubMsg>();
  msg->invocation = stream.invocation;
  msg->url = stream.url;
  PostMsgTo(std::move(msg), signaling_addr_);
}

void QosPlugin::OnHandlerLife(const QosHandlerLifeMsg& life) {
  NETSDK_LOG(kInfo,
             "qos handler, prev qos=%p, start=%d, audio factory=%p, audio mode=%d, video mode=%d",
             static_cast<void*>(qos_.get()), life.start,
             static_cast<void*>(life.audio_decoder_factory), life.audio_read, life.video_read);
  if (qos_) {
    // The old adapter lets go of the host's decoder factory and stops handing received frames to
    // the engine before it is ended.
    qos_->SetAudioDecoderFactory(nullptr);
    qos_->SetMediaReadMode(true, true);
    std::unique_ptr<ZorvrtcQos> ended;
    {
      // The count is added and the adapter taken away under one lock, so VideoFramesThrownOut()
      // neither misses these frames nor counts them twice: 5 from before and 3 here read as 8 on
      // both sides of the change. `ended` is declared outside the lock, so the adapter is
      // destroyed after its release and a reader need not wait for that.
      const std::lock_guard lock(adapter_mutex_);
      thrown_out_by_ended_adapters_ += qos_->VideoFramesThrownOut();
      ended = std::move(qos_);
    }
  }
  if (!life.start) return;
  // Built before the lock is taken, to keep the locked part short. The adapter is given this
  // plugin as its callback, so it must not outlive it.
  auto adapter = std::make_unique<ZorvrtcQos>(config_, static_cast<QosCallback&>(*this), receive_);
  {
    // The lock is for VideoFramesThrownOut(). The message handling reads qos_ without it, so the
    // pointer must not be replaced from another thread.
    const std::lock_guard lock(adapter_mutex_);
    qos_ = std::move(adapter);
  }
  NETSDK_LOG(kInfo, "qos handler, cur qos=%p", static_cast<void*>(qos_.get()));
  qos_->SetAudioDecoderFactory(life.audio_decoder_factory);
  qos_->SetMediaReadMode(life.audio_read, life.video_read);
}

// The total over all adapters so far, so it does not fall back to zero when one is replaced.
int64_t QosPlugin::VideoFramesThrownOut() const {
  const std::lock_guard lock(adapter_mutex_);
  return thrown_out_by_ended_adapters_ + (qos_ ? qos_->VideoFramesThrownOut() : 0);
}

void QosPlugin::OnSendVideoPacket(std::shared_ptr<const VideoPacket> packet, uint32_t ssrc,
                                  int stream_id, const std::string& track_label) {
  Deliver(MsgId::kVideoPacket, std::move(packet), ssrc, stream_id, track_label);
}

void QosPlugin::OnSendAudioPacket(std::shared_ptr<const AudioPacket> packet, uint32_t ssrc,
                                  int stream_id, const std::string& track_label) {
  NETSDK_LOG(kDebug, "qos call back send audio packet.");
  Deliver(MsgId::kAudioPacket, std::move(packet), ssrc, stream_id, track_label);
}

// The id tells the receiver which class the packet has, so it must match: kVideoPacket with a
// VideoPacket, kAudioPacket with an AudioPacket.
void QosPlugin::Deliver(MsgId id, PacketRef packet, uint32_t ssrc, int stream_id,
                        const std::string& track_label) {
  auto msg = std::make_unique<PacketMsg>(id);
  msg->ssrc = ssrc;
  msg->stream_id = stream_id;
  msg->track_label = track_label;
  msg->packet = std::move(packet);
  PostMsgTo(std::move(msg), media_addr_);
}

// The flag goes along so that the transport need not look into the bytes to tell RTCP from media.
void QosPlugin::Send(avbase::BufferRef packet, bool rtcp) {
  auto msg = std::make_unique<ByteDataMsg>();
  msg->buffer = std::move(packet);
  msg->rtcp = rtcp;
  PostMsgTo(std::move(msg), transport_addr_);
}

// This event and the next two are posted without a plugin address; the message id alone sets
// codec, stream and statistics events apart. Ownership of the event passes to the message.
void QosPlugin::OnEncodingStrategy(std::unique_ptr<NetEventBase> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaCodecEvent, std::move(event)));
}

void QosPlugin::OnFirstEvent(std::unique_ptr<AVFirstEvent> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaStreamEvent, std::move(event)));
}

void QosPlugin::OnMediaStats(std::unique_ptr<NetStats> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaStatsEvent, std::move(event)));
}

// The opposite way to kQosNotify: this notification comes from the adapter and leaves through
// signalling.
void QosPlugin::OnNotifySend(QosMsgParamRef param) {
  auto msg = std::make_unique<NotifySendMsg>();
  msg->param = std::move(param);
  PostMsgTo(std::move(msg), signaling_addr_);
}

// The mode is passed on unchanged and, like the events, without a plugin address.
void QosPlugin::OnNetChange(int mode) {
  auto msg = std::make_unique<QosNetChangeMsg>();
  msg->mode = mode;
  PostMsg(std::move(msg));
}

}  // namespace zorvnet
