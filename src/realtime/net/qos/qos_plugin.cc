#include "realtime/net/qos/qos_plugin.h"

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

void QosPlugin::OnProcessMsg(Msg& msg) {
  if (msg.id == MsgId::kQosHandlerLife) return OnHandlerLife(As<QosHandlerLifeMsg>(msg).start);
  if (!qos_) {
    if (!msg.media) NETSDK_LOG(kError, "qos msg ignored, id=%d", static_cast<int>(msg.id));
    return;
  }
  using enum MsgId;
  switch (msg.id) {
    case kPluginReset:
      return qos_->Reset();
    case kQosNotify:
      return qos_->OnReceivedNotify(*As<QosNotifyMsg>(msg).param);
    case kQosConfig:
      return qos_->SetQosConfig(As<QosConfigMsg>(msg).config);
    case kQosUserConfig:
      return qos_->SetUserConfig(As<QosUserConfigMsg>(msg).config);
    case kQosUpdateRqse:
      return qos_->UpdateRqse(As<QosUpdateRqseMsg>(msg).config);
    case kRtp:
      return qos_->AddRtp(std::move(As<RtpMsg>(msg).packet));
    case kRtcp:
      return qos_->AddRtcp(As<RtcpMsg>(msg).buffer->bytes());
    case kVideoPacket:
      return qos_->AddVideoPacket(As<PacketMsg>(msg));
    case kAudioPacket:
      return qos_->AddAudioPacket(As<PacketMsg>(msg));
    case kStreamSub:
      return qos_->AddReceiveStream(As<StreamRequestMsg>(msg));
    case kStreamPub:
      return qos_->AddSendStream(As<StreamRequestMsg>(msg));
    case kStreamSubUpdate:
      return qos_->UpdateReceiveStream(As<StreamRequestMsg>(msg));
    case kStreamPubUpdate:
      return qos_->UpdateSendStream(As<StreamRequestMsg>(msg));
    case kStreamUnsub:
      return qos_->RemoveReceiveStream(As<UrlMsgBase>(msg));
    case kStreamUnpub:
      return qos_->RemoveSendStream(As<UrlMsgBase>(msg));
    default:
      return;
  }
}

void QosPlugin::OnTime() {
  if (qos_) qos_->Process();
}

void QosPlugin::OnHandlerLife(bool start) {
  NETSDK_LOG(kInfo, "qos handler, prev qos=%p, start=%d", static_cast<void*>(qos_.get()), start);
  qos_.reset();
  if (start) qos_ = std::make_unique<ZorvrtcQos>(config_, static_cast<QosCallback&>(*this));
}

void QosPlugin::Send(avbase::BufferRef packet, bool rtcp) {
  auto msg = std::make_unique<ByteDataMsg>();
  msg->buffer = std::move(packet);
  msg->rtcp = rtcp;
  PostMsgTo(std::move(msg), transport_addr_);
}

void QosPlugin::OnEncodingStrategy(std::unique_ptr<NetEventBase> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaCodecEvent, std::move(event)));
}

void QosPlugin::OnFirstEvent(std::unique_ptr<AVFirstEvent> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaStreamEvent, std::move(event)));
}

void QosPlugin::OnMediaStats(std::unique_ptr<NetStats> event) {
  PostMsg(std::make_unique<EventMsg>(MsgId::kMediaStatsEvent, std::move(event)));
}

void QosPlugin::OnNotifySend(QosMsgParamRef param) {
  auto msg = std::make_unique<NotifySendMsg>();
  msg->param = std::move(param);
  PostMsgTo(std::move(msg), signaling_addr_);
}

void QosPlugin::OnNetChange(int mode) {
  auto msg = std::make_unique<QosNetChangeMsg>();
  msg->mode = mode;
  PostMsg(std::move(msg));
}

}  // namespace zorvnet
