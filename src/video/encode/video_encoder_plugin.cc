/*
 * Encodes the pictures that arrive on the plugin's queue and sends the packets downstream. `run_`
 * belongs to that queue, so calls from outside that need it go through Invoke, while `statistics_`
 * and `last_qp_` lie behind a mutex and can be read without waiting for the queue. DataProcess
 * checks the backlog, converts to I420, follows the input rate and encodes, and Deliver hands the
 * packet on. InitEnc must have succeeded before, or pictures are refused and counted as lost.
 */
#include "video/encode/video_encoder_plugin.h"

#include <algorithm>
#include <utility>

#include "base/byte_reader.h"
#include "base/logging.h"
#include "core/event_codes.h"
#include "core/micro_core.h"
#include "os/clock.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoEncoder";
constexpr int kMaxBacklogSeconds = 2;
constexpr int kMinBacklogFrames = 30;
constexpr double kCostSmoothing = 0.1;

std::shared_ptr<VideoPacket> MakePacket(const avbase::EncodedVideoFrame& frame) {
  const avbase::EncodedVideoFrame::Info& info = frame.info();
  auto packet = std::make_shared<VideoPacket>(frame.bytes());
  packet->kind = frame.IsKeyFrame() ? FrameKind::kVideoKey : FrameKind::kVideo;
  packet->timestamp = packet->dts = info.dts_us;
  // Microseconds to milliseconds; 0 here, as the encoder gives both times the same value.
  packet->composition_offset_ms = (info.pts_us - info.dts_us) / 1000;
  packet->width = info.width;
  packet->height = info.height;
  packet->capture_time_ms = info.capture_timing[0];
  packet->fallback_capture_time_ms = info.capture_timing[1];
  packet->encode_begin_ms = info.encode_start_ms;
  packet->encode_end_ms = info.encode_end_ms;
  packet->encode_cost_ms = info.encode_end_ms - info.encode_start_ms;
  return packet;
}

// The SPS and PPS with which a key frame starts.
std::span<const uint8_t> ParameterSetsOf(const VideoPacket& key_frame) {
  // Relies on the packet opening with two length-prefixed units. With lengths of 20 and 4 the
  // position ends at 4 + 20 + 4 + 4 = 32. The span points into the packet's data and must not
  // outlive it.
  rtc::ByteReader in(key_frame.data);
  in.Skip(in.ReadU32());
  in.Skip(in.ReadU32());
  return std::span(key_frame.data).first(in.position());
}

}  // namespace

VideoEncoderPlugin::VideoEncoderPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "ve") {}

int VideoEncoderPlugin::InitEnc(const VideoEncoderConfig& config) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // The old run goes first, so a failed start leaves the plugin uninitialised rather than
    // running with the former settings.
    UnInitEnc();
    auto run = std::make_unique<Run>();
    run->input_fps = config.fps;
    const int result =
        run->encoder.Init({config.width, config.height, config.initial_bitrate_kbps * 1000,
                           config.fps, config.gop_frames});
    if (result != 0) {
      ReportState(kErrVideoEncoderInterrupted, 0, result);
      return kErrVideoEncoderInterrupted;
    }
    // Stored only once the encoder has accepted the settings, so a `run_` that exists has been
    // initialised.
    run_ = std::move(run);

    // Read just here: a SetMode that comes later has no effect until the next InitEnc.
    if (const int render_id = render_plugin_id_; render_id != kNoPluginId) {
      const LivePusherCallbackData software = {.param2 = static_cast<int>(ImageFormat::kI420)};
      handler()->SendMsg(render_id, std::make_shared<ExEventMsg>(kMsgEncoderChosen, software));
    }
    const std::lock_guard lock(statistics_mutex_);
    // From here on `statistics_` exists as long as `run_` does, which is why the queue's code uses
    // it without a check.
    statistics_.emplace(config.fps, config.initial_bitrate_kbps);
    return kOk;
  });
}

int VideoEncoderPlugin::UnInitEnc() {
  return Invoke(NEXO_FROM_HERE, [&] {
    run_.reset();
    const std::lock_guard lock(statistics_mutex_);
    statistics_.reset();
    return kOk;
  });
}

int VideoEncoderPlugin::UpdateConfigReq(int bitrate_kbps, int /*max_bitrate_kbps*/) {
  return Invoke(NEXO_FROM_HERE, [&] { return SetBitrate(bitrate_kbps * 1000); });
}

// Takes bits per second, whereas the statistics count in kilobits. If the encoder refuses the
// value, their target stays as it was.
int VideoEncoderPlugin::SetBitrate(int bitrate_bps) {
  if (!run_) {
    NEXO_LOGF(LS_WARNING, kTag, "updateconfig ,video encoder without init");
    return kErrVideoEncoderWrongState;
  }
  NEXO_LOGF(LS_INFO, kTag, "Encoder set bitrate %d", bitrate_bps);
  if (run_->encoder.SetBitrate(bitrate_bps) != 0) return kErrInvalidParam;
  const std::lock_guard lock(statistics_mutex_);
  statistics_->SetTargetBitrate(bitrate_bps / 1000);
  return kOk;
}

int VideoEncoderPlugin::SwitchEncoderType(int /*hardware*/) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (!run_) return kErrVideoEncoderWrongState;
    run_->encoder.RequestKeyFrame();
    return kOk;
  });
}

void VideoEncoderPlugin::FlushQueue() {
  GetTaskQueue()->ClearDataTasks();
  monitor().Reset();
}

EncoderRealtimeInfo VideoEncoderPlugin::GetEncoderRealtimeInfo() {
  const std::lock_guard lock(statistics_mutex_);
  if (!statistics_) return {};
  EncoderRealtimeInfo info = statistics_->GetRealtimeInfo();
  info.last_qp = last_qp_;
  info.is_software_encoder = true;
  return info;
}

int VideoEncoderPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  const auto* request = dynamic_cast<const ExEventMsg*>(msg.get());
  // A message that comes before InitEnc is dropped without an error.
  if (request == nullptr || !run_) return kOk;
  // The message carries bits per second, unlike UpdateConfigReq, which takes kilobits.
  if (request->code == kMsgSetBitrate) return SetBitrate(request->params.param1);
  if (request->code == kMsgForceKeyFrame) run_->encoder.RequestKeyFrame();
  return kOk;
}

int VideoEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier = TrackConsumption(data->type());
  // Pictures reach the encoder only along a push's road. One still on its way as the push
  // unlinks the encoder, or shuts it, is lost here, and counted here.
  if (!run_ || !HasDownstreamLink()) {
    CountLost();
    return kErrVideoEncoderWrongState;
  }
  if (ShedBacklog()) {
    CountLost();
    return kOk;
  }

  const auto* frame = dynamic_cast<const wend::VideoFrame*>(data.get());
  wend::WENDVideoFrame input;
  // The planes may lie in `data` or in the converter, so the picture must be encoded before the
  // next Convert. Data of another type leaves `input.frame` null and ends in the same error as a
  // failed conversion, so `frame` is not null below.
  if (frame != nullptr) input.frame = run_->converter.Convert(*frame);
  if (!input.frame) {
    CountLost();
    ReportState(kErrVideoEncoderInput);
    return kErrVideoEncoderInput;
  }
  input.frame_tag = frame->frame_tag();
  input.source_id = frame->stream_id();
  if (const auto fps = run_->input_counter.Count(frame->pts())) {
    // The measured rate replaces the configured one, for the encoder as for the backlog limit.
    run_->encoder.SetFrameRate(run_->input_fps = *fps);
  }
  // A picture skipped by the rate control counts as consumed too, though also as lost.
  if (Encode(input)) notifier.MarkConsumed();
  return kOk;
}

// Returns whether the picture in hand is too old to be worth encoding.
bool VideoEncoderPlugin::ShedBacklog() {
  const int waiting = GetTaskQueue()->DataTaskCount();
  // Overload ends only when the queue has run empty, not as soon as it is below the limit, so the
  // two reports cannot alternate quickly.
  if (waiting == 0 && std::exchange(run_->overloaded, false)) ReportState(kEncoderQueueEmpty);
  // Two seconds of pictures, but no fewer than 30: the limit is 60 at 30 fps and 30 at 10 fps.
  if (waiting <= std::max(kMaxBacklogSeconds * run_->input_fps, kMinBacklogFrames)) return false;

  // After a mere stall the encoder catches up by itself, and the camera need not slow down.
  const double sustainable_fps = 1e6 / std::max(run_->average_cost_us, 1.0);
  // An average cost of 50000 us sustains 20 fps, so an input of 30 fps is reported, once, with the
  // value 20. At 10000 us the encoder could do 100 fps, and the picture is dropped without a
  // report.
  if (sustainable_fps < run_->input_fps && !std::exchange(run_->overloaded, true)) {
    ReportState(kEncoderQueueFull, static_cast<int>(sustainable_fps));
  }
  return true;
}

bool VideoEncoderPlugin::Encode(const wend::WENDVideoFrame& input) {
  const int64_t start_us = os::MonotonicMicros();
  const auto [error, encoded] = run_->encoder.Encode(*input.frame);
  const auto cost_us = static_cast<double>(os::MonotonicMicros() - start_us);
  // A moving average that starts at 0, so it trails the true cost at first: with a steady 50 ms it
  // stands at 5 ms after one picture and about 33 ms after ten.
  run_->average_cost_us += kCostSmoothing * (cost_us - run_->average_cost_us);
  if (error != 0) {
    CountLost();
    ReportState(kErrVideoEncoderInterrupted, 0, error);
    return false;
  }
  if (!encoded) {
    CountLost();  // The rate control skipped it.
    return true;
  }

  const auto packet = MakePacket(*encoded);
  packet->source_plugin_id = id();
  packet->frame_tag = input.frame_tag;
  {
    const std::lock_guard lock(statistics_mutex_);
    statistics_->AddPacket(packet->size(), packet->width, packet->height, packet->dts,
                           packet->kind);
    last_qp_ = encoded->info().last_slice_qp;
  }
  // Sent after the lock is released, so that readers of the statistics do not wait for what
  // happens downstream.
  Deliver(packet);
  return true;
}

void VideoEncoderPlugin::Deliver(const std::shared_ptr<VideoPacket>& packet) {
  if (IsKey(packet->kind)) {
    const std::span<const uint8_t> sets = ParameterSetsOf(*packet);
    // `parameter_sets` is empty after InitEnc, so the first key frame is marked as changed.
    packet->parameter_sets_changed = !std::ranges::equal(sets, run_->parameter_sets);
    run_->parameter_sets.assign(sets.begin(), sets.end());
  }
  if (SendDownstream(packet) == kOk) return;
  // The pusher's queue is full. What follows must not refer to the picture that was lost.
  run_->encoder.RequestKeyFrame();
  // The lost packet may have been the one that announced new sets. With nothing to compare to, the
  // next key frame announces them again.
  run_->parameter_sets.clear();
}

void VideoEncoderPlugin::CountLost() { monitor().CountDiscarded(TrafficClass::kVideo); }

void VideoEncoderPlugin::ReportState(int code, int value, int encoder_result) {
  NEXO_LOGF(LS_INFO, kTag, "send event msgid %d %d", code, value);
  SendExternMsg(std::make_shared<VideoEncoderStateRsp>(code, value, encoder_result));
}

}  // namespace avcore
