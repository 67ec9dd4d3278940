/*
 * Hands packets, padding and feedback to the attached RTP modules. The module list is ordered:
 * media and feedback try it from the front, and its first module is the one on which REMB is
 * switched on. Attaching, detaching and sending hold modules_lock_ throughout, so the list cannot
 * change under a send. A bitrate estimate first passes a rate check under remb_lock_, which is
 * released before modules_lock_ is taken.
 */
#include "realtime/pacing/packet_router.h"

#include <array>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "realtime/rtp/rtp_rtcp.h"

namespace rtqos {
namespace {

constexpr int64_t kRembIntervalMs = 200;
constexpr int64_t kRembFallPercent = 97;
constexpr size_t kMaxUdpPayloadBytes = 1472;

bool CanPad(const RtpRtcp& module) {
  return module.SendingMedia() && module.HasBandwidthExtension();
}

bool SendDirectly(const rtcp::TransportFeedback& packet, Transport& transport) {
  struct TempSender final : rtcp::RtcpPacket::PacketReadyCallback {
    explicit TempSender(Transport& transport) : transport(transport) {}
    void DeliverPacket(std::span<const uint8_t> datagram) override {
      if (!transport.SendRtcp(datagram)) failed = true;
    }

    Transport& transport;
    // Never cleared again, so one datagram that the transport refuses makes the whole result
    // false, even if another goes out.
    bool failed = false;
  } sender(transport);

  std::array<uint8_t, kMaxUdpPayloadBytes> buffer;
  return packet.BuildInto(buffer, sender) && !sender.failed;
}

}  // namespace

PacketRouter::PacketRouter(const EngineSharedState* shared_state)
    : shared_state_(shared_state), last_remb_time_ms_(rtc::NowMillis()) {}

void PacketRouter::AttachRtpModule(RtpRtcp* module) {
  if (!module) return;
  std::scoped_lock lock(modules_lock_);
  // Padding that repeats media is worth more, so modules that can send it are asked first.
  if (module->RtxMode() & kRtxRedundantPayloads) {
    if (!modules_.empty()) modules_.front()->SetRembEnabled(false);
    modules_.insert(modules_.begin(), module);
  } else {
    modules_.push_back(module);
  }
  // Holds after an insertion at the front, and after push_back into an empty list. Otherwise the
  // front module keeps the REMBs.
  if (modules_.front() == module) module->SetRembEnabled(true);
}

void PacketRouter::DetachRtpModule(RtpRtcp* module) {
  if (!module) return;
  std::scoped_lock lock(modules_lock_);
  std::erase(modules_, module);
  module->SetRembEnabled(false);
  if (!modules_.empty()) modules_.front()->SetRembEnabled(true);
}

bool PacketRouter::SendPacedPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                   bool retransmission, const PaceInfo& pace_info) {
  std::scoped_lock lock(modules_lock_);
  for (RtpRtcp* module : modules_) {
    if (module->SendingMedia() && (module->Ssrc() == ssrc || module->ExtraSsrc() == ssrc)) {
      return module->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                      pace_info);
    }
  }
  return true;
}

size_t PacketRouter::SendPaddingBytes(size_t bytes, const PaceInfo& pace_info) {
  std::scoped_lock lock(modules_lock_);
  size_t sent = 0;
  if (IsExtendedProtocolMode(shared_state_->protocol_mode)) {
    if (RtpRtcp* module = ChoosePaddingModule()) sent = module->TimeToSendPadding(bytes, pace_info);
  } else {
    for (RtpRtcp* module : modules_) {
      if (CanPad(*module)) sent += module->TimeToSendPadding(bytes - sent, pace_info);
      // Must follow each call: a module may send more than it was asked for, and bytes - sent
      // would then wrap round for the next one. Of 500 bytes wanted, 300 sent by the first module
      // leave 200 for the second.
      if (sent >= bytes) break;
    }
  }
  RQSE_LOG(LS_VERBOSE) << "padding diff: " << static_cast<int64_t>(bytes - sent)
                       << ", want: " << bytes << ", actual: " << sent;
  return sent;
}

// Needs modules_lock_ held. The first choice wins at once, the second replaces an earlier pick,
// and failing both the first usable module stays. With usable SSRCs 10, 20 and 30 and choices 30
// and 20, the pick goes from 10 to 20 to 30. A choice of 0 matches nothing.
RtpRtcp* PacketRouter::ChoosePaddingModule() const {
  uint32_t first_choice = shared_state_->padding_prefer_ssrc_main;
  uint32_t second_choice = shared_state_->padding_prefer_ssrc_v;
  if (Gray().enable_padding_opt_mode) std::swap(first_choice, second_choice);

  RtpRtcp* chosen = nullptr;
  for (RtpRtcp* module : modules_) {
    if (!CanPad(*module) || !module->GetRtpState().media_has_been_sent) continue;
    const uint32_t ssrc = module->Ssrc();
    if (ssrc != 0 && ssrc == first_choice) return module;
    if (!chosen || (ssrc != 0 && ssrc == second_choice)) chosen = module;
  }
  return chosen;
}

void PacketRouter::OnRemoteBitrateChanged(std::span<const uint32_t> ssrcs, uint32_t bitrate_bps) {
  if (IsRembDue(bitrate_bps)) SendRembToModule(bitrate_bps, ssrcs);
}

bool PacketRouter::IsRembDue(uint32_t bitrate_bps) {
  const int64_t now_ms = rtc::NowMillis();
  std::scoped_lock lock(remb_lock_);
  const int64_t sent_bps = last_sent_remb_bps_;
  // Applies the change since the last report to the last REMB sent. After a REMB of 1000000 and a
  // report of 1200000, a new 1165000 gives 965000, below the limit of 970000, so it goes out at
  // once. The sum is in 64 bits, so a fall cannot wrap. Before the first REMB only the interval
  // counts.
  const bool fell = sent_bps != 0 &&
                    sent_bps + bitrate_bps - last_reported_bps_ < sent_bps * kRembFallPercent / 100;
  last_reported_bps_ = bitrate_bps;
  if (!fell && now_ms - last_remb_time_ms_ < kRembIntervalMs) return false;
  last_remb_time_ms_ = now_ms;
  last_sent_remb_bps_ = bitrate_bps;
  return true;
}

bool PacketRouter::SendRembToModule(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs) {
  std::scoped_lock lock(modules_lock_);
  if (modules_.empty()) return false;
  modules_.front()->SetRembData(bitrate_bps, ssrcs);
  return true;
}

bool PacketRouter::SendTransportFeedback(rtcp::TransportFeedback& packet) {
  std::scoped_lock lock(modules_lock_);
  for (RtpRtcp* module : modules_) {
    // Set anew for each module, since the packet names its sender. If all refuse, the direct path
    // sends it with the last module's SSRC; with no modules, the caller's value stays.
    packet.sender_ssrc = module->Ssrc();
    if (module->SendFeedbackPacket(packet)) return true;
  }
  return shared_state_->transport && SendDirectly(packet, *shared_state_->transport);
}

}  // namespace rtqos
