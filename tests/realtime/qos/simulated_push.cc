/*
 * Drives a real QoS engine against a simulated receiver on a manual clock and gathers what the
 * tests check. Run() encodes made-up video and audio at the advised rate, and Step() then moves
 * time on: the engine's packets cross the uplink to the peer, whose RTCP returns over the
 * downlink. Engine callbacks keep the latest advice and the key frame requests, which
 * EncodeVideo() reads for its next frame. OnLost() and OnArrival() share a mutex and match lost
 * packets with the copies that arrive later.
 */
#include "realtime/qos/simulated_push.h"

#include <string>
#include <utility>

#include "base/checks.h"
#include "realtime/rtp/rtp_extension_types.h"

namespace nexo::test {
namespace {

constexpr int kSleepingThreads = 3;  // The pacer, congestion control and the quality scaler.
constexpr int64_t kStatusIntervalMs = 100;
constexpr int64_t kAudioIntervalMs = 20;
// 120 bytes every 20 ms make 48,000 bits a second, the def_bw of AudioProfile().
constexpr size_t kAudioFrameBytes = 120;
constexpr int64_t kRtpTicksPerMs = 90;

constexpr int kPictureIdExtensionId = 7;

rtqos::RtpExtension TransportSequenceExtension() {
  return {std::string(rtqos::RtpExtensionUri(rtqos::RtpExtensionType::kTransportSequenceNumber)),
          5};
}

rtqos::RtpExtension PictureIdExtension() {
  return {std::string(rtqos::RtpExtensionUri(rtqos::RtpExtensionType::kPictureId)),
          kPictureIdExtensionId};
}

// Of RTP only: RTCP shares the way out.
std::optional<RtpReceiverPeer::RtpView> ReadRtp(std::span<const uint8_t> datagram) {
  // The second byte tells the two apart: payload type 96 reads as 96, or as 224 with the marker
  // bit set, and 111 as 111 or 239, so neither falls in 192 to 223. A new payload type must keep
  // clear of that range too.
  constexpr uint8_t kFirstRtcpType = 192, kLastRtcpType = 223;
  if (datagram.size() < 2 || (datagram[1] >= kFirstRtcpType && datagram[1] <= kLastRtcpType)) {
    return std::nullopt;
  }
  return RtpReceiverPeer::ReadRtp(datagram);
}

SimulatedLink::Options Uplink(const SimulatedPush::Path& path) {
  // Each direction takes half the round trip, so an rtt_ms of 60 gives 30 ms here and 30 ms on the
  // downlink.
  return {.rate_bps = path.rate_bps, .delay_ms = path.rtt_ms / 2, .loss = path.loss};
}

// One slice, behind parameter sets if it is a key frame. `number` makes each frame different.
std::vector<uint8_t> MakeFrame(size_t size, bool key, size_t number) {
  std::vector<uint8_t> frame;
  if (key) {
    frame = {0,    0,    0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40,
             0x16, 0xe4, 0, 0, 0,    1,    0x68, 0xce, 0x3c, 0x80};
  }
  frame.insert(frame.end(), {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)});
  // Filler bytes run from 1 to 251 and are never zero, so no start code can appear inside the
  // slice.
  for (size_t i = 0; i < size; ++i) frame.push_back(static_cast<uint8_t>(1 + (number + i) % 251));
  return frame;
}

}  // namespace

rtqos::rqse_stream_profile_s VideoProfile(uint32_t max_bps) {
  return {.ssrc = kVideoSsrc,
          .msid = "cygnet_video_camera_large",
          .cname = "stream1",
          .codec = "H264",
          .pt = 96,
          .def_bw = max_bps,
          .min_bw = 100'000,
          .extensions = {TransportSequenceExtension(), PictureIdExtension()},
          .width = 1280,
          .height = 720,
          .fps = 25};
}

rtqos::rqse_stream_profile_s AudioProfile() {
  return {.ssrc = kAudioSsrc,
          .is_audio = true,
          .msid = "cygnet_audio",
          .cname = "stream1",
          .codec = "AAC",
          .pt = 111,
          .def_bw = 48'000,
          .extensions = {TransportSequenceExtension()},
          .spl_rt = 48'000,
          .chn_cnt = 1};
}

void AdvanceInStep(ManualClock& clock, int64_t ms) {
  // Blocks rather than spins: a spinning thread hands its turn to whatever else runs on a busy
  // machine, and waits a whole time slice each round.
  NEXO_CHECK(clock.WaitForSleepers(kSleepingThreads)) << "the engine's threads never slept";
  // With all the threads asleep, none is still working by the old time when the clock moves.
  clock.AdvanceMs(ms);
  // The second wait lets the threads woken by the new time finish before the caller looks at the
  // results.
  NEXO_CHECK(clock.WaitForSleepers(kSleepingThreads)) << "the engine's threads never slept";
}

// The engine is the last member declared, so it is built after the links and the peer that its
// callbacks reach, and destroyed before them.
SimulatedPush::SimulatedPush(const Path& path, uint32_t max_video_bps)
    : path_(path),
      uplink_(Uplink(path),
              [this](std::span<const uint8_t> packet, int64_t us) {
                OnArrival(packet, us);
                peer_.OnPacket(packet, us);
              }),
      downlink_({.delay_ms = path.rtt_ms / 2},
                [this](std::span<const uint8_t> packet, int64_t) {
                  // Checked as a packet leaves the downlink, so turning feedback off also drops
                  // reports already on their way.
                  if (path_.feedback) engine_.AddRtcp(packet);
                }),
      peer_({.send_rtcp = [this](std::span<const uint8_t> packet) { downlink_.Send(packet); },
             .on_frame = [this](RtpReceiverPeer::Frame frame) { OnFrame(std::move(frame)); },
             .report_interval_ms = path.receiver_report_ms}),
      engine_(MakeCallbacks()) {
  uplink_.SetLossObserver(
      [this](std::span<const uint8_t> packet, int64_t us) { OnLost(packet, us); });
  engine_.UpdateGrayConfig(rtqos::kDefaultGrayFlags, {});
  const rtqos::rqse_stream_profile_s profiles[] = {AudioProfile(), VideoProfile(max_video_bps)};
  engine_.UpdateStreams(profiles, rtqos::StreamOperation::kAdd);
  // Packets as old as their stream would never be resent.
  Idle(kFrameIntervalMs);
}

rtqos::QosCallbacks SimulatedPush::MakeCallbacks() {
  return {.send_rtp = [this](std::span<const uint8_t> packet, auto&) { uplink_.Send(packet); },
          .send_rtcp = [this](std::span<const uint8_t> packet) { uplink_.Send(packet); },
          .audio_strategy = [](auto&) {},
          .video_status_strategy = [this](auto& status) { advice_ = status; },
          .video_event_strategy = [this](auto& event) { key_frame_requests_ += event.key; }};
}

void SimulatedPush::OnFrame(RtpReceiverPeer::Frame frame) {
  if (frame.media == RtpReceiverPeer::Media::kAudio) {
    ++received_audio_frames_;
  } else {
    received_video_.push_back(std::move(frame.data));
  }
}

void SimulatedPush::OnLost(std::span<const uint8_t> datagram, int64_t sent_us) {
  const std::optional<RtpReceiverPeer::RtpView> rtp = ReadRtp(datagram);
  if (!rtp) return;
  const std::lock_guard lock(losses_mutex_);
  if (rtp->payload.empty()) {
    ++losses_.padding;
    return;
  }
  const std::pair key(rtp->ssrc, rtp->sequence_number);
  // A copy lost after another has arrived costs the receiver nothing and is not counted.
  if (arrived_.contains(key)) return;
  ++losses_.media;
  // try_emplace keeps an existing entry, so the time stays that of the first loss. Lost at 100 ms
  // and again at 190 ms, then arriving at 250 ms, a packet yields a recovery of 150 ms with 2
  // copies lost.
  ++missing_.try_emplace(key, Missing{sent_us, 0}).first->second.copies_lost;
}

void SimulatedPush::OnArrival(std::span<const uint8_t> datagram, int64_t arrival_us) {
  const std::optional<RtpReceiverPeer::RtpView> rtp = ReadRtp(datagram);
  if (!rtp || rtp->payload.empty()) return;
  const std::lock_guard lock(losses_mutex_);
  const std::pair key(rtp->ssrc, rtp->sequence_number);
  // Only the first copy to arrive can close a loss; later duplicates stop here.
  if (!arrived_.insert(key).second) return;
  const auto missing = missing_.find(key);
  if (missing == missing_.end()) return;
  losses_.recoveries.push_back(
      {(arrival_us - missing->second.first_loss_us) / 1000, missing->second.copies_lost});
  missing_.erase(missing);
}

SimulatedPush::Losses SimulatedPush::losses() const {
  const std::lock_guard lock(losses_mutex_);
  Losses losses = losses_;
  losses.unrecovered = std::ssize(missing_);
  return losses;
}

void SimulatedPush::SetPath(const Path& path) {
  path_ = path;
  uplink_.SetOptions(Uplink(path));
  downlink_.SetOptions({.delay_ms = path.rtt_ms / 2});
}

void SimulatedPush::Step() {
  // Hands over media queued since the last step before time moves.
  engine_.Flush();
  AdvanceInStep(clock_, kStepMs);
  uplink_.Deliver();
  peer_.Process(clock_.NowUs());
  downlink_.Deliver();
  // The feedback just delivered may change the advice, which may be read only after this flush.
  engine_.Flush();
  if (clock_.NowMs() % kStatusIntervalMs == 0) estimate_bps_ = engine_.GetStatus().twcc_bwe;
}

SimulatedPush::Figures SimulatedPush::Run(int64_t duration_ms) {
  uplink_.TakeStats();
  Figures figures;
  const int64_t steps = duration_ms / kStepMs;
  for (int64_t i = 0; i < steps; ++i) {
    // Sampled before each step and weighted equally, so the sum is a mean over time.
    figures.mean_estimate_bps += static_cast<double>(estimate_bps_) / steps;
    figures.mean_advice_bps += static_cast<double>(advice_.br) / steps;
    // Frames fall on multiples of the interval on the clock, not from the start of the call, so
    // the rhythm carries over from one Run() to the next.
    if (clock_.NowMs() % kFrameIntervalMs == 0) EncodeVideo();
    if (clock_.NowMs() % kAudioIntervalMs == 0) EncodeAudio();
    Step();
  }
  const SimulatedLink::Stats link = uplink_.TakeStats();
  // Bytes times 8000 over milliseconds gives bits a second: 250,000 bytes in 1,000 ms are
  // 2,000,000, or 0.5 of a 4,000,000 link.
  figures.utilisation = link.carried_bytes * 8000.0 / duration_ms / path_.rate_bps;
  figures.median_queue_ms = link.QueueDelayMs(0.5);
  figures.p95_queue_ms = link.QueueDelayMs(0.95);
  return figures;
}

void SimulatedPush::Idle(int64_t duration_ms) {
  // Rounds up to whole steps, where Run() rounds down: 7 ms makes two steps here and one there.
  for (int64_t ms = 0; ms < duration_ms; ms += kStepMs) Step();
}

std::optional<int64_t> SimulatedPush::MillisUntilEstimateFallsTo(int64_t bps, int64_t limit_ms) {
  for (int64_t ms = 0; ms <= limit_ms; ms += kStatusIntervalMs) {
    // Tested before running, so an estimate already low enough returns 0. Results are multiples of
    // 100 ms, as often as the estimate is refreshed.
    if (estimate_bps_ <= bps) return ms;
    Run(kStatusIntervalMs);
  }
  return std::nullopt;
}

void SimulatedPush::EncodeVideo() {
  // The met count starts at -1, so the first frame is a key frame without a request. Several
  // requests between two frames bring one key frame.
  const bool key =
      std::exchange(key_frame_requests_met_, key_frame_requests_) != key_frame_requests_;
  // Bits a second times 40 ms over 8000 gives bytes: advice of 1,000,000 makes 5,000, before the
  // start code and headers.
  const auto size = static_cast<size_t>(advice_.br * kFrameIntervalMs / 8000);
  SendVideo(MakeFrame(size, key, sent_video_.size()), key);
}

bool SimulatedPush::SendVideo(std::vector<uint8_t> annex_b, bool key) {
  const rtqos::rqse_video_frame_s frame{.width = 1280,
                                        .height = 720,
                                        .payload = annex_b,
                                        .capture_time_us = clock_.NowUs() * kRtpTicksPerMs,
                                        .is_key_frame = key};
  if (!engine_.AddVideoFrame(kVideoSsrc, frame)) {
    ++refused_video_frames_;
    return false;
  }
  // Only accepted frames are kept, so tests can compare this list with what the receiver put
  // together.
  sent_video_.push_back(std::move(annex_b));
  return true;
}

void SimulatedPush::EncodeAudio() {
  const std::vector<uint8_t> payload(kAudioFrameBytes, 0x21);
  sent_audio_frames_ += engine_.AddAudioFrame(
      kAudioSsrc, {.rtp_timestamp = static_cast<uint32_t>(clock_.NowMs() * 48),
                   .capture_time_us = clock_.NowUs(),
                   .payload_type = static_cast<int8_t>(AudioProfile().pt),
                   .payload = payload});
}

}  // namespace nexo::test
