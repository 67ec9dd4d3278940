/*
 * Wraps the H.264 encoder so that one call takes an I420 picture and gives back a packet of
 * length-prefixed NAL units. Encode builds the encoder anew through Init if there is none or the
 * picture's size has changed, and `settings_` carries bitrate, rate and key frame interval over to
 * the new one. The encoder writes into `output_`, which the next picture overwrites, so CopyOutput
 * copies each result into a buffer of its own.
 */
#include "video/encode/software_video_encoder.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/byte_writer.h"
#include "base/logging.h"
#include "h264/encoder/encoder_options.h"
#include "h264/encoder/params/pusher_settings.h"
#include "h264/encoder/svc_encoder.h"
#include "os/clock.h"
#include "os/thread.h"

namespace avbase {
namespace {

constexpr int kMaxFps = 60;
constexpr int kMaxThreads = 4;
// What one thread encodes in a second with time to spare for hard pictures.
constexpr int64_t kPixelsPerThread = int64_t{1280} * 720 * 45;

constexpr size_t kStartCodeSize = 4;
// The RTMP pusher takes anything shorter for a broken frame, yet a still picture can be.
constexpr size_t kMinFrameSize = 11;
constexpr uint8_t kFillerUnit[] = {0, 0, 0, 3, 0x0C, 0xFF, 0x80};

// Levels other than error are logged as warnings.
int OnEncoderTrace(void* /*context*/, int level, const char* line) {
  constexpr int kError = 1;
  NEXO_LOGF_AT(level == kError ? rtc::LS_ERROR : rtc::LS_WARNING, "H264Encoder", "%s", line);
  return 0;
}

// One thread for each started share of `kPixelsPerThread`, at most four and no more than there are
// processors. 1280x720 at 30 fps gives 0 + 1 = 1, 1920x1080 at 30 gives 1 + 1 = 2, and at 60 it
// gives 3 + 1 = 4. If the processor count is unknown, one thread is used.
int ThreadsFor(const SoftwareVideoEncoder::Settings& settings) {
  const int64_t pixels = int64_t{settings.width} * settings.height * settings.fps;
  const int available = std::min(os::AvailableProcessorCount().value_or(1), kMaxThreads);
  return static_cast<int>(std::min<int64_t>(pixels / kPixelsPerThread + 1, available));
}

h264::SvcEncodeParamExt ParamsFor(const SoftwareVideoEncoder::Settings& settings) {
  return h264::PusherEncodeParams({.width = settings.width,
                                   .height = settings.height,
                                   .frame_rate = static_cast<float>(settings.fps),
                                   .bitrate = settings.bitrate_bps,
                                   .key_frame_interval = static_cast<uint32_t>(settings.gop_frames),
                                   .threads = ThreadsFor(settings)});
}

// Expects the units one behind the other, each opening with a start code of four bytes that its
// size includes. The length takes the place of the start code, so the output is as long as the
// input.
void WriteWithLengths(const h264::LayerBsInfo& layer, rtc::FixedByteWriter& out) {
  const uint8_t* unit = layer.pPayload;
  for (const int32_t size : std::span(layer.pNalLengthInByte, layer.iNalCount)) {
    const auto payload = std::span(unit, size).subspan(kStartCodeSize);
    out.WriteU32(static_cast<uint32_t>(payload.size()));
    out.WriteBytes(payload);
    unit += size;
  }
}

}  // namespace

SoftwareVideoEncoder::SoftwareVideoEncoder() : output_(std::make_unique<h264::FrameBsInfo>()) {}

SoftwareVideoEncoder::~SoftwareVideoEncoder() = default;

int SoftwareVideoEncoder::Init(const Settings& settings) {
  // Encode passes `settings_` itself, so both names may mean the same object.
  settings_ = settings;
  settings_.fps = std::clamp(settings.fps, 1, kMaxFps);
  encoder_ = h264::MakeSvcEncoder();
  if (!encoder_) return h264::cmMemoryError;

  // The option takes a pointer to the function pointer, hence the variable. It is set before
  // InitializeExt so that messages from there are logged too.
  const h264::TraceCallback trace = OnEncoderTrace;
  encoder_->SetOption(h264::ENCODER_OPTION_TRACE_CALLBACK, &trace);
  const h264::SvcEncodeParamExt param = ParamsFor(settings_);
  const int result = encoder_->InitializeExt(&param);
  // Without an encoder the next Encode tries Init again.
  if (result != h264::cmResultOk) encoder_.reset();
  return result;
}

int SoftwareVideoEncoder::SetBitrate(int bitrate_bps) {
  if (bitrate_bps <= 0) return h264::cmInitParaError;
  // Kept even while there is no encoder, so that the next Init starts with it.
  settings_.bitrate_bps = bitrate_bps;
  const h264::BitrateRequest request = {h264::SPATIAL_LAYER_ALL, bitrate_bps};
  return encoder_ ? encoder_->SetOption(h264::ENCODER_OPTION_BITRATE, &request) : h264::cmResultOk;
}

void SoftwareVideoEncoder::SetFrameRate(int fps) {
  fps = std::clamp(fps, 1, kMaxFps);
  // The new rate is stored in either case, but the encoder hears of it only if it differs.
  if (std::exchange(settings_.fps, fps) == fps || !encoder_) return;
  const auto rate = static_cast<float>(fps);
  encoder_->SetOption(h264::ENCODER_OPTION_FRAME_RATE, &rate);
}

SoftwareVideoEncoder::Result SoftwareVideoEncoder::Encode(const VideoFrame& i420) {
  // Taken before a possible Init, whose time thus counts as encoding time.
  const int64_t start_ms = os::WallMillis();
  if (!encoder_ || i420.width() != settings_.width || i420.height() != settings_.height) {
    settings_.width = i420.width();
    settings_.height = i420.height();
    if (const int error = Init(settings_); error != h264::cmResultOk) return {error};
  }
  // Asked again with each picture until an IDR frame comes out, since a skipped or failed picture
  // leaves the wish unfulfilled.
  if (key_frame_wanted_) encoder_->ForceIntraFrame(true, -1);

  const h264::SourcePicture picture = {.iStride = i420.strides(),
                                       .pPlane = {i420.DataY(), i420.DataU(), i420.DataV()},
                                       .iPicWidth = i420.width(),
                                       .iPicHeight = i420.height(),
                                       .uiTimeStamp = i420.timestamp_ms()};
  if (const int error = encoder_->EncodeFrame(&picture, output_.get()); error != h264::cmResultOk) {
    // After this error the next call starts with a new encoder; after others the present one stays
    // in use.
    if (error == h264::cmMemoryError) encoder_.reset();
    return {error};
  }
  // No error and no frame: this is how the caller recognises a skipped picture.
  if (output_->eFrameType == h264::videoFrameTypeSkipped || output_->iLayerNum == 0) return {};
  if (output_->eFrameType == h264::videoFrameTypeIDR) key_frame_wanted_ = false;
  return {.frame = CopyOutput(i420, start_ms)};
}

std::shared_ptr<EncodedVideoFrame> SoftwareVideoEncoder::CopyOutput(const VideoFrame& source,
                                                                    int64_t start_ms) const {
  // Lengths replace start codes byte for byte, so only the filler needs extra room. A frame of 9
  // bytes gets 9 + 7 = 16.
  const size_t capacity = static_cast<size_t>(output_->iFrameSize) + sizeof kFillerUnit;
  MallocBytes payload = AllocateBytes(capacity);
  rtc::FixedByteWriter out({payload.get(), capacity});
  for (const auto& layer : std::span(output_->sLayerInfo).first(output_->iLayerNum)) {
    WriteWithLengths(layer, out);
  }
  if (out.size() < kMinFrameSize) out.WriteBytes(kFillerUnit);

  h264::EncoderStatistics statistics;
  encoder_->GetOption(h264::ENCODER_OPTION_GET_STATISTICS, &statistics);
  const bool key_frame = output_->eFrameType == h264::videoFrameTypeIDR;
  return std::make_shared<EncodedVideoFrame>(
      std::move(payload), out.size(),
      EncodedVideoFrame::Info{
          .frame_type = key_frame ? EncodedFrameType::kKeyFrame : EncodedFrameType::kOtherPicture,
          .width = source.width(),
          .height = source.height(),
          .rotation = source.rotation(),
          .capture_time_ms = source.timestamp_ms(),
          .pts_us = source.timestamp_us(),
          .dts_us = source.timestamp_us(),
          .capture_timing = source.capture_timing(),
          .encode_start_ms = start_ms,
          .encode_end_ms = os::WallMillis(),
          .last_slice_qp = static_cast<int8_t>(statistics.uiAverageFrameQP)});
}

}  // namespace avbase
