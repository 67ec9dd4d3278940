/*
 * Runs the sending side of a call: it owns the streams, the threads that serve them and the
 * congestion control they share. Incoming RTCP is offered to the streams under streams_lock_, and
 * the controller's arrival reports are routed back to the stream whose SSRC they name. Network
 * estimates are posted to the worker queue, where the observer runs and the feedback interval is
 * retuned. Start registers observers and modules before the thread that runs them, and Stop halts
 * the threads before removing the modules.
 */
#include "realtime/qos/call/call.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/time_utils.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtp/audio_uplink_delay_stats.h"

namespace rtqos {
namespace {

constexpr int64_t kMinPaddingPeriodMs = 501;
constexpr float kLossScale = 256;

}  // namespace

Call::Call(EngineSharedState& state, WorkerQueue& worker, NetworkObserver network_observer)
    : state_(state),
      worker_(worker),
      network_observer_(std::move(network_observer)),
      transport_(state),
      call_stats_(rtmedia::UnixRealTimeClock::Instance()),
      receive_side_feedback_(rtmedia::UnixRealTimeClock::Instance(),
                             [this](rtcp::TransportFeedback& feedback) {
                               // transport_ is declared before receive_side_feedback_, so it is
                               // built earlier and destroyed later than the proxy that calls
                               // through it.
                               return transport_.packet_router().SendTransportFeedback(feedback);
                             }) {}

Call::~Call() { RQSE_LOG(LS_INFO) << "CallInstance Destroy."; }

void Call::Start() {
  // Set before the observer is registered, because OnNetworkChanged discards estimates while this
  // is false.
  running_ = true;
  RQSE_LOG(LS_INFO) << "call do start. " << this;
  controller().RegisterNetworkObserver(this);
  controller().SetPacketArrivedObserver(this);
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
  controller().SetBweBitrates(RtpTransportControllerSend::kMinBitrateBps,
                              RtpTransportControllerSend::kStartBitrateBps,
                              RtpTransportControllerSend::kMaxBitrateBps);
  call_stats_.AddObserver(&receive_side_feedback_);
  call_stats_.AddObserver(&controller());

  module_thread_.RegisterModule(&call_stats_, NEXO_FROM_HERE);
  module_thread_.RegisterModule(&controller(), NEXO_FROM_HERE);
  module_thread_.Start();
  pacer_thread_.RegisterModule(&transport_.pacer(), NEXO_FROM_HERE);
  pacer_thread_.Start();
  if (fec_thread_) {
    fec_thread_->SetName("RQSE_fec_thread");
    fec_thread_->Start();
  }
}

void Call::Stop() {
  RQSE_LOG(LS_INFO) << "call do stopping ";
  // Cleared first, so estimates that arrive during the shutdown are no longer posted.
  running_ = false;
  pacer_thread_.Stop();
  if (fec_thread_) {
    fec_thread_->Stop();
    fec_thread_.reset();
  }
  // The threads must be stopped before their modules are unregistered and the observers removed,
  // and Reset() comes last, when neither thread is running.
  module_thread_.Stop();
  pacer_thread_.UnregisterModule(&transport_.pacer());
  module_thread_.UnregisterModule(&controller());
  module_thread_.UnregisterModule(&call_stats_);
  call_stats_.RemoveObserver(&receive_side_feedback_);
  call_stats_.RemoveObserver(&controller());
  Reset();
}

void Call::Reset() {
  RQSE_LOG(LS_INFO) << "call do reset. " << this;
  receive_side_feedback_.Reset();
  controller().ResetNetwork();
}

void Call::CreateAudioSendStream(SendStreamConfig config) {
  // The delay statistics are a shared instance, so they are cleared before the new stream can
  // record into them; otherwise the last stream's times would enter its average.
  AudioUplinkDelayStats::Instance().Reset();
  // Built outside the lock, so RTCP delivery does not wait for the construction.
  auto stream = std::make_unique<AudioSendStream>(std::move(config));
  {
    const CriticalSectionScope lock(streams_lock_);
    audio_stream_ = std::move(stream);
  }
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
}

void Call::DestroyAudioSendStream() {
  // Declared outside the locked scope, so the stream is destroyed on return, after the lock is
  // released.
  std::unique_ptr<AudioSendStream> going;
  {
    const CriticalSectionScope lock(streams_lock_);
    going = std::move(audio_stream_);
  }
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
}

VideoSendStream& Call::CreateVideoSendStream(SendStreamConfig config) {
  // Read now, since config is moved from below.
  const uint32_t ssrc = config.profile.ssrc;
  // A borrowed pointer: the call keeps ownership, and Stop() destroys the thread.
  config.fec_thread = fec_thread_.get();
  auto stream = std::make_unique<VideoSendStream>(std::move(config));
  // Moving the unique_ptr into the map leaves the object where it is, so this pointer stays good.
  // The returned reference lasts until the stream is destroyed or another is created with the same
  // SSRC, which replaces it.
  VideoSendStream* created = stream.get();
  {
    const CriticalSectionScope lock(streams_lock_);
    video_streams_[ssrc] = std::move(stream);
  }
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
  return *created;
}

// The stream goes once it is out of the table, so that RTCP cannot reach it meanwhile.
void Call::DestroyVideoSendStream(uint32_t ssrc) {
  std::unique_ptr<VideoSendStream> going;
  {
    const CriticalSectionScope lock(streams_lock_);
    const auto found = video_streams_.find(ssrc);
    // An unknown SSRC is ignored.
    if (found == video_streams_.end()) return;
    going = std::move(found->second);
    video_streams_.erase(found);
  }
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
}

void Call::SetMediaNetworkState(MediaKind kind, NetworkState state) {
  if (kind == MediaKind::kAudio) audio_network_state_ = state;
  if (kind == MediaKind::kVideo) video_network_state_ = state;
  RQSE_LOG(LS_VERBOSE) << "call network state " << static_cast<int>(network_state());
}

Call::NetworkState Call::network_state() const {
  const CriticalSectionScope lock(streams_lock_);
  // Both conditions count: audio marked up without an audio stream still leaves the call down
  // unless video is up.
  const bool audio_up = audio_stream_ && audio_network_state_ == NetworkState::kUp;
  const bool video_up = !video_streams_.empty() && video_network_state_ == NetworkState::kUp;
  return audio_up || video_up ? NetworkState::kUp : NetworkState::kDown;
}

AudioSendStream* Call::FindAudioStream(uint32_t ssrc) const {
  return audio_stream_ && audio_stream_->config().profile.ssrc == ssrc ? audio_stream() : nullptr;
}

VideoSendStream* Call::FindVideoStream(uint32_t ssrc) const {
  const auto found = video_streams_.find(ssrc);
  return found != video_streams_.end() ? found->second.get() : nullptr;
}

void Call::SetAllocatedBitrates(uint32_t min_send_bps, uint32_t max_padding_bps) {
  controller().SetAllocatedSendBitrateLimits(min_send_bps, max_padding_bps);
}

void Call::OnSentPacket(const SentPacketReport& report) { controller().OnSentPacket(report); }

void Call::CountReceivedBytes(size_t bytes) {
  const CriticalSectionScope lock(received_bytes_lock_);
  if (!received_bytes_.HasSample()) return;
  received_bytes_.Add(static_cast<int32_t>(bytes));
  received_rtcp_bytes_.Add(static_cast<int32_t>(bytes));
}

// A kind that is neither audio nor video goes to both tables. The |= does not short-circuit, so
// each chosen stream gets the packet even after another has parsed it.
bool Call::DeliverPacket(MediaKind kind, std::span<const uint8_t> packet) {
  CountReceivedBytes(packet.size());
  const CriticalSectionScope lock(streams_lock_);
  bool delivered = false;
  if (kind != MediaKind::kAudio) {
    for (const auto& [ssrc, stream] : video_streams_) delivered |= DeliverTo(stream->rtp(), packet);
  }
  if (kind != MediaKind::kVideo && audio_stream_) {
    delivered |= DeliverTo(audio_stream_->rtp(), packet);
  }
  return delivered;
}

// Needs streams_lock_, which guards feedback_stats_ against GetStats. The packet is parsed before
// the controller is asked, so its feedback can show in the figures read. They are refreshed even
// when parsing fails, and the round trip keeps its peak: 80, 120 and 90 leave 120.
bool Call::DeliverTo(RtpStream& stream, std::span<const uint8_t> packet) {
  const bool parsed = stream.module().IncomingRtcpPacket(packet) == 0;
  const TwccNetInfo info = controller().GetTwccNetInfo();
  feedback_stats_.twcc_loss_rate = info.loss_percent;
  feedback_stats_.twcc_lost_packets = info.lost_packets;
  feedback_stats_.twcc_expected_packets = info.expected_packets;
  feedback_stats_.max_rtt_ms = std::max(feedback_stats_.max_rtt_ms, info.rtt_ms);
  return parsed;
}

void Call::OnPacketsArrived(const ReceivedPacketsByStream& arrivals) {
  const CriticalSectionScope lock(streams_lock_);
  // Video is looked up first, then audio; arrivals for an SSRC without a stream are skipped.
  for (const auto& [ssrc, entries] : arrivals) {
    std::vector<PacketArrivalRecord> packets;
    packets.reserve(entries.size());
    for (const ReceivedPacketEntry& entry : entries) {
      packets.push_back({.sequence_number = entry.rtp_sequence_number, .ssrc = entry.ssrc});
    }
    if (VideoSendStream* video = FindVideoStream(ssrc)) {
      video->rtp().module().OnPacketArrive(packets);
      RQSE_LOG(LS_VERBOSE) << "OnPacketArrive vidoe ssrc " << ssrc << " size " << packets.size();
    } else if (AudioSendStream* audio = FindAudioStream(ssrc)) {
      audio->rtp().module().OnPacketArrive(packets);
      RQSE_LOG(LS_VERBOSE) << "OnPacketArrive audio ssrc " << ssrc << " size " << packets.size();
    }
  }
}

// Posted even from the worker queue: the controller calls with its lock held, and may itself have
// been called by the observer.
void Call::OnNetworkChanged(const NetworkEstimate& network) {
  if (!running_) return;
  // fraction_loss is in 256ths, so 64 becomes 0.25.
  const PathEstimate estimate{.bitrate_bps = network.target_bitrate_bps,
                              .loss = network.fraction_loss / kLossScale,
                              .rtt_ms = network.rtt_ms};
  worker_.Post([this, estimate] {
    // Checked again, because the call may have stopped while the task was queued. The task holds a
    // plain this, so it must not outlive the call.
    if (!running_) return;
    // The observer runs before up_bwe is updated, so during its call the shared state still holds
    // the previous estimate.
    network_observer_(estimate);
    state_.up_bwe = static_cast<int32_t>(estimate.bitrate_bps);
    receive_side_feedback_.RetuneFeedbackInterval(state_.up_bwe, state_.protocol_mode);
  });
}

Call::Stats Call::GetStats() {
  Stats stats;
  {
    const CriticalSectionScope lock(streams_lock_);
    // Copied and restarted under one lock, so no peak falls between the two. The assignment
    // replaces the whole struct, so it has to precede the fields filled in below.
    stats = feedback_stats_;
    feedback_stats_.max_rtt_ms = 0;
  }
  stats.send_bandwidth_bps = controller().GetTargetBitrate().value_or(0);
  stats.audio_queue_age_ms = transport_.pacer().AudioOldestPacketAgeMs();
  stats.video_queue_age_ms = transport_.pacer().VideoOldestPacketAgeMs();
  stats.received = receive_side_feedback_.GetTransportLossStats();
  stats.padding_bps = MeasurePaddingRate();
  return stats;
}

// The first call only sets the starting time and returns 0. A call less than 501 ms after the last
// measurement also returns 0 but leaves the baseline alone, so its bytes count in the next one.
int64_t Call::MeasurePaddingRate() {
  const int64_t now_ms = rtc::NowMillis();
  if (last_stats_time_ms_ == 0) last_stats_time_ms_ = now_ms;
  const int64_t elapsed_ms = now_ms - last_stats_time_ms_;
  if (elapsed_ms < kMinPaddingPeriodMs) return 0;

  const int64_t total_bytes = transport_.pacer().PaddingBytesSent();
  // The exchange stores the new total and yields the old one, leaving the bytes of this period.
  const int64_t bytes = total_bytes - std::exchange(last_padding_bytes_, total_bytes);
  // Bytes times 8000 over milliseconds gives bits per second: 12500 bytes in 1000 ms make 100000.
  const int64_t padding_bps = (bytes * 8000 + 500) / elapsed_ms;
  last_stats_time_ms_ = now_ms;
  RQSE_LOG(LS_VERBOSE) << "delta_bytes : " << bytes << " delta_ts : " << elapsed_ms
                       << " stats.padding_bps : " << padding_bps;
  return padding_bps;
}

}  // namespace rtqos
