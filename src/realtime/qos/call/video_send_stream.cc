/*
 * Carries encoded video frames of one stream to the RTP module and keeps the figures that describe
 * them. A frame is split into NAL units, counted, given a header and handed to the module, which
 * calls back with its running frame totals as it sends. Figures for frames handed in are kept
 * without a lock of their own, while those for frames sent sit behind sent_lock_, because that
 * callback can come from another thread. GetStats joins both sides and can start a new period.
 */
#include "realtime/qos/call/video_send_stream.h"

#include <utility>

#include "base/time_utils.h"
#include "media/h264_bitstream.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr size_t kMaxRtpPacketSize = 1200;
constexpr uint16_t kHistoryPackets = 600;
constexpr uint16_t kWendHistoryPackets = 1000;
constexpr int64_t kBytesPerKilobit = 125;

// Only the exact string "HEVC" selects HEVC; any other codec name is configured as H.264.
EncoderConfig EncoderConfigOf(const SendStreamConfig& config) {
  const rqse_stream_profile_s& profile = config.profile;
  return {.ssrc = profile.ssrc,
          .stream_label = profile.msid,
          .stream_kind = config.type,
          .codec = profile.codec == "HEVC" ? VideoCodecType::kHevc : VideoCodecType::kH264,
          .max_br = profile.def_bw,
          .min_br = profile.min_bw,
          .max_fps = profile.fps,
          .max_w = profile.width,
          .max_h = profile.height};
}

// The RTP module packetises H.264 and HEVC only; it refuses the others.
VideoCodecType HeaderCodecOf(const rqse_video_frame_s& frame) {
  using enum FrameCodecKind;
  // An explicit codec_kind wins; is_hevc decides only when the frame carries none.
  switch (frame.codec_kind.value_or(frame.is_hevc ? kHevc : kH264)) {
    case kVp8:
      return VideoCodecType::kVp8;
    case kVp9:
      return VideoCodecType::kVp9;
    case kH264:
      return VideoCodecType::kH264;
    case kHevc:
      return VideoCodecType::kHevc;
    case kGeneric:
      return VideoCodecType::kGeneric;
  }
  // Reached only if codec_kind holds a value that is none of the enumerators above.
  return VideoCodecType{};
}

VideoSendHeader HeaderOf(const rqse_video_frame_s& frame, StreamType type) {
  const bool screen = type == StreamType::kScreen;
  VideoSendHeader header;
  header.content_type = screen ? VideoSendHeader::kScreenContent : 0;
  header.codec = HeaderCodecOf(frame);
  // For other codecs only the content type and the codec are filled in; the remaining fields keep
  // their defaults.
  if (header.codec != VideoCodecType::kH264 && header.codec != VideoCodecType::kHevc) {
    return header;
  }
  header.pid = frame.picture.picture_id;
  header.tid = frame.picture.temporal_index;
  header.ref_picId_delta = frame.picture.ref_picture_delta;
  header.is_hardware_encoder = frame.picture.is_hardware_encoder;
  header.non_stand_scc = frame.picture.non_stand_scc;
  header.non_stand_rcc = frame.picture.non_stand_rcc;
  header.ltr_flag = frame.is_key_frame;
  header.extra_bits = screen ? 0 : static_cast<uint8_t>(type);
  return header;
}

}  // namespace

void VideoSendStream::IntervalMeter::OnEvent(int64_t now_ms) {
  // The first event has no predecessor and gives no sample, so n events give n - 1 intervals.
  if (last_ms_) intervals_.AddSample(static_cast<int32_t>(now_ms - *last_ms_));
  last_ms_ = now_ms;
}

SampleInterval::Stats VideoSendStream::IntervalMeter::GetStats(bool restart) {
  const SampleInterval::Stats stats = intervals_.GetStats();
  // last_ms_ survives the reset, so the interval that spans two periods is counted in the new one.
  if (restart) intervals_.Reset();
  return stats;
}

// Members are initialised in the order of their declaration: MakeModuleConfig() reads config_ and
// hands out the address of dynamic_control_, so both must come before rtp_. The parameter has been
// moved from by then, hence config_ throughout.
VideoSendStream::VideoSendStream(SendStreamConfig config)
    : config_(std::move(config)),
      dynamic_control_(EncoderConfigOf(config_), config_.state),
      rtp_(config_, MakeModuleConfig()) {
  const rqse_stream_profile_s& profile = config_.profile;
  RtpRtcp& module = rtp_.module();
  module.SetMaxRtpPacketSize(kMaxRtpPacketSize);
  // A refusal is logged and construction goes on. Registration has to stay ahead of rtp_.Start().
  if (module.RegisterVideoCodecPayload(static_cast<int8_t>(profile.pt), profile.codec) != 0) {
    RQSE_LOG(LS_ERROR) << "video payload refused: ssrc " << profile.ssrc << " pt " << profile.pt;
  }
  module.SetVideoProtectionTypesAndMode(profile.red_pt, profile.fec_pt);
  // wend_mode is read here only, so a later change does not resize the history of an existing
  // stream.
  module.SetStorePacketsStatus(
      true, config_.state.wend_mode != 0 ? kWendHistoryPackets : kHistoryPackets);
  rtp_.Start();
}

RtpRtcpModuleConfig VideoSendStream::MakeModuleConfig() {
  RtpRtcpModuleConfig config;
  config.video_kind_flag = config_.type == StreamType::kScreen;
  config.intra_frame_observer = &dynamic_control_;
  config.frame_count_observer = this;
  config.stream_name = config_.profile.msid;
  return config;
}

bool VideoSendStream::onEncodedFrame(const rqse_video_frame_s& frame) {
  fragmentation_.clear();
  for (const h264::NalUnitPosition& unit : h264::FindNalUnits(frame.payload)) {
    fragmentation_.push_back({unit.payload_start_offset, unit.payload_size});
  }
  // A payload without a start code is turned away before CountFrame(), so it appears in no
  // statistic.
  if (fragmentation_.empty()) {
    RQSE_LOG(LS_ERROR) << "Start code is not found!";
    return false;
  }
  CountFrame(frame);

  // Microseconds become milliseconds. The RTP timestamp argument is the same number cut to 32
  // bits, which wraps after about 49.7 days.
  const int64_t capture_time_ms = frame.capture_time_us / 1000;
  const VideoSendHeader header = HeaderOf(frame, config_.type);
  const bool sent = rtp_.module().SendOutgoingData(
      frame.is_key_frame ? FrameType::kVideoKey : FrameType::kVideoDelta,
      static_cast<int8_t>(config_.profile.pt), static_cast<uint32_t>(capture_time_ms),
      capture_time_ms, frame.payload, fragmentation_, &header, nullptr, frame.capture_ntp_ms);
  if (!sent) RQSE_LOG(LS_ERROR) << "VideoSendStream::onEncodedFrame(), send frame failed: 1";
  return sent;
}

void VideoSendStream::CountFrame(const rqse_video_frame_s& frame) {
  const int64_t now_ms = rtc::NowMillis();
  if (frame.is_key_frame) {
    const int64_t capture_time_ms = frame.capture_time_us / 1000;
    RQSE_LOG(LS_INFO) << "[first_frame] v_key_frame ssrc:" << config_.profile.ssrc
                      << " tm:" << static_cast<uint32_t>(capture_time_ms)
                      << " pid:" << frame.picture.picture_id
                      << " cap->in:" << now_ms - capture_time_ms;
  }
  // Counted before the send, so a frame that the module then fails to send is still included.
  ++frames_;
  qp_sum_ += frame.qp;
  byte_sum_ += std::ssize(frame.payload);
  encode_intervals_.OnEvent(now_ms);
}

void VideoSendStream::FrameCountUpdated(uint32_t key_frames, uint32_t delta_frames, uint32_t) {
  // Called before the lock is taken, so that the host is never called with sent_lock_ held.
  rtp_.ReportFirstFrame();
  const std::scoped_lock lock(sent_lock_);
  // The module gives running totals, not increments, so they replace the old values.
  sent_frames_ = {key_frames, delta_frames};
  send_intervals_.OnEvent(rtc::NowMillis());
}

// Copies just these five fields. The SSRC, payload types, codec and label were given to the module
// at construction and stay as they are.
void VideoSendStream::UpdateProfile(const rqse_stream_profile_s& profile) {
  rqse_stream_profile_s& own = config_.profile;
  own.width = profile.width;
  own.height = profile.height;
  own.fps = profile.fps;
  own.def_bw = profile.def_bw;
  own.min_bw = profile.min_bw;
  dynamic_control_.ConfigureEncoder(EncoderConfigOf(config_));
}

VideoSendStream::Stats VideoSendStream::GetStats(bool restart) {
  Stats stats;
  SendRates& rates = stats.rates = rtp_.module().GetSendRates();
  // The total is the sum of the four rates, replacing whatever the module put there.
  rates.total_bps = rates.video_bps + rates.nack_bps + rates.fec_bps + rates.padding_bps;
  RQSE_LOG(LS_VERBOSE) << "VideoSendStream stat: total rate:" << rates.total_bps
                       << ", video rate:" << rates.video_bps << ", nack rate:" << rates.nack_bps
                       << ", fec rate:" << rates.fec_bps << ", padding rate:" << rates.padding_bps;
  stats.packets = rtp_.GetPacketCounts(restart);

  // Without a frame in the period the previous average stands, which also avoids dividing by zero.
  if (frames_ > 0) avg_qp_ = static_cast<int32_t>(qp_sum_ / frames_);
  stats.frames = frames_;
  stats.avg_qp = avg_qp_;
  // 125 bytes are one kilobit: 250,000 bytes give 2,000.
  stats.sent_kbits = static_cast<int32_t>(byte_sum_ / kBytesPerKilobit);
  stats.encode_interval = encode_intervals_.GetStats(restart);
  if (restart) qp_sum_ = byte_sum_ = frames_ = 0;

  const std::scoped_lock lock(sent_lock_);
  // Totals less their values at the start of the period: 12 key frames now and 10 then give 2.
  stats.key_frames_sent = sent_frames_.key - sent_frames_at_period_start_.key;
  stats.delta_frames_sent = sent_frames_.delta - sent_frames_at_period_start_.delta;
  stats.send_interval = send_intervals_.GetStats(restart);
  if (restart) sent_frames_at_period_start_ = sent_frames_;
  return stats;
}

}  // namespace rtqos
