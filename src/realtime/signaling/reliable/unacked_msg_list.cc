#include "realtime/signaling/reliable/unacked_msg_list.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

void RtcpAppSignalUnackedMsgList::Reset() {
  NETSDK_LOG(kInfo,
             "[n_sig][relsig] unack msg list, reset, size=%zu, head=%zu, tail=%zu, total msg "
             "cnt=%u, total msg time=%u",
             size_, head_, IndexOf(size_), total_msg_count_, total_msg_time_ms_);
  slots_.assign(kSlotCount, {});
  head_ = size_ = 0;
  max_send_use_time_ms_ = total_msg_count_ = total_msg_time_ms_ = 0;
}

RtcpAppSignalUnackedMsg& RtcpAppSignalUnackedMsgList::AddSignalMsg(RtcpAppSignalCachedMsg message) {
  return slots_[IndexOf(size_++)] = {std::move(message), ZorvnetNowMillis()};
}

RtcpAppSignalUnackedMsg* RtcpAppSignalUnackedMsgList::FindBySn(uint16_t sn) {
  const uint16_t distance = sn - slots_[IndexOf(0)].sn;
  return distance < size_ ? &slots_[IndexOf(distance)] : nullptr;
}

bool RtcpAppSignalUnackedMsgList::CheckIsUackQueueHeader(uint16_t sn) const {
  if (size_ == 0) {
    NETSDK_LOG(kError,
               "[n_sig][relsig] check header fail, sn=%u new_head=%zu tail=%zu new_head_used=0", sn,
               IndexOf(0), IndexOf(size_));
    return false;
  }
  return slots_[IndexOf(0)].sn == sn;
}

bool RtcpAppSignalUnackedMsgList::RecvAckTransportSn(
    uint16_t sn, std::vector<ReliableSignalingTimeoutMsg::Ref>& timers) {
  if (FindBySn(sn) == nullptr) return false;
  while (FindBySn(sn) != nullptr) {
    RtcpAppSignalUnackedMsg& oldest = slots_[IndexOf(0)];
    if (oldest.timer) timers.push_back(std::move(oldest.timer));
    const uint32_t use_time_ms = CountAcknowledged(oldest);
    if (oldest.invoke_id != "finalresp") {
      NETSDK_LOG(kInfo,
                 "[n_sig][relsig][inv:%s] send_use_time_ms %u , create time: %" PRId64
                 " max_send_use_time_ms %u pkt_msg_id_ %d",
                 oldest.invoke_id.c_str(), use_time_ms, oldest.created_ms, max_send_use_time_ms_,
                 oldest.msgid);
    }
    ReleaseOldest();
  }
  ReleaseSacked();
  return true;
}

ReliableSignalingTimeoutMsg::Ref RtcpAppSignalUnackedMsgList::RecvSAckTransportSn(uint16_t sn) {
  RtcpAppSignalUnackedMsg* const message = FindBySn(sn);
  if (message == nullptr) {
    NETSDK_LOG(kInfo,
               "[n_sig][relsig] Reliable: FindIndexBySn is return fail index : -1 , sn is %d", sn);
    return nullptr;
  }
  NETSDK_LOG(kInfo, "[n_sig][relsig] recv sack sn : %d index is %td", sn, message - slots_.data());
  ReliableSignalingTimeoutMsg::Ref timer = std::move(message->timer);
  message->sacked = true;
  ReleaseSacked();
  return timer;
}

uint32_t RtcpAppSignalUnackedMsgList::CountAcknowledged(const RtcpAppSignalUnackedMsg& message) {
  const auto use_time_ms = static_cast<uint32_t>(ZorvnetNowMillis() - message.created_ms);
  ++total_msg_count_;
  total_msg_time_ms_ += use_time_ms;
  max_send_use_time_ms_ = std::max(max_send_use_time_ms_, use_time_ms);
  return use_time_ms;
}

void RtcpAppSignalUnackedMsgList::ReleaseOldest() {
  head_ = IndexOf(0);
  slots_[head_] = {};
  --size_;
}

void RtcpAppSignalUnackedMsgList::ReleaseSacked() {
  while (size_ > 0 && slots_[IndexOf(0)].sacked) {
    CountAcknowledged(slots_[IndexOf(0)]);
    ReleaseOldest();
  }
}

}  // namespace zorvnet
