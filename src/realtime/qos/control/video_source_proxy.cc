/*
 * Turns a bitrate into a picture size and a frame rate and keeps both within the configured
 * maxima. A step asks the resolution tables for a size, starting from the stored position, and
 * then divides the bitrate by what one frame of that size costs. FramerateAfterAnother tries a
 * step on a copy of the position, so it changes nothing. The configuration is held by reference
 * and can change between steps, which is why the getters apply its limits again. Reset or
 * SetMaxFramerate must come before the first step, because the frame rate limit starts at 0.
 */
#include "realtime/qos/control/video_source_proxy.h"

#include <algorithm>
#include <sstream>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"

namespace rtqos {
namespace {

constexpr int32_t kLeastCameraFps = 5;

// The cost comes from the table that belongs to the kind of step, so that size and frame rate rest
// on the same figures. It is used as a divisor and must not be 0.
uint32_t BitsPerFrame(VideoSourceProxy::Step step, int32_t pixels) {
  return step == VideoSourceProxy::Step::kUpForQuality
             ? AdaptiveResolutionAndFramerate::LadderBitratePerFrame(pixels)
             : AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(pixels);
}

// The smallest picture may run slower, since it cannot shrink.
int32_t MinFramerateForResolution(int32_t pixels) {
  const bool smallest = pixels <= LowestResolution();
  // The modes that favour sharpness accept a lower rate than the balanced one. Other modes set no
  // floor here, which leaves the one in TargetFramerate.
  switch (Gray().video_quality_mode) {
    case kBalanced:
      return smallest ? 5 : 7;
    case kPreferSharpness:
    case kKeepResolution:
      return smallest ? 2 : 5;
    default:
      return 0;
  }
}

}  // namespace

int32_t LowestResolution() {
  // Outside the balanced mode the other two switches have no effect. Within it, the 320x240 switch
  // wins if both are on, and with neither the limit falls to 160x120.
  if (Gray().video_quality_mode != kBalanced) return 640 * 480;
  if (Gray().enable_video_320_240_low_resolution) return 320 * 240;
  return Gray().enable_video_min_resolution ? 480 * 360 : 160 * 120;
}

VideoSourceProxy::VideoSourceProxy(const EncoderConfig& config,
                                   const AdaptiveResolutionAndFramerate& resolutions)
    : config_(config), resolutions_(resolutions) {
  VDC_LOG(LS_INFO) << "VideoSourceProxy::object=" << this;
}

VideoSourceProxy::~VideoSourceProxy() { VDC_LOG(LS_INFO) << "~VideoSourceProxy::object=" << this; }

void VideoSourceProxy::Reset() {
  // The frame rate must be 0 before SetMaxFramerate is called below, since that is what makes it
  // take the maximum as the new target.
  target_pixel_count_ = target_framerate_fps_ = 0;
  target_bitrate_bps_ = 0;
  position_ = {};
  cont_up_ = true;
  SetMaxFramerate(config_.max_fps);
  VDC_LOG(LS_INFO) << " max_Resolution=" << config_.max_pix() << ", ssrc=" << config_.ssrc;
}

void VideoSourceProxy::SetMaxFramerate(int32_t fps) {
  max_framerate_fps_ = fps;
  // A screen takes no steps, so it has to follow a new maximum at once. A camera that already has
  // a target keeps it until its next step.
  if (target_framerate_fps_ == 0 || config_.is_screen()) target_framerate_fps_ = fps;
  VDC_LOG(LS_VERBOSE) << " maxframerate=" << fps << ", ssrc=" << config_.ssrc;
}

void VideoSourceProxy::SetLastResolution(int32_t pixels) {
  position_.pixels = pixels;
  VDC_LOG(LS_INFO) << " SetLastResolution :" << pixels << ", ssrc=" << config_.ssrc;
}

// The caller chooses which position the step works on: the real one, or a copy to try it out. No
// value means that the size does not change.
std::optional<int32_t> VideoSourceProxy::Take(Step step, uint32_t bitrate_bps,
                                              Position& position) const {
  const int64_t now_ms = rtc::NowMillis();
  if (step == Step::kDown) return resolutions_.DownResolution(bitrate_bps, now_ms, position);
  return step == Step::kUpForQuality
             ? resolutions_.UpResolutionByLadder(bitrate_bps, now_ms, position)
             : resolutions_.UpResolution(bitrate_bps, now_ms, position);
}

bool VideoSourceProxy::AdaptResolutionAndFramerate(Step step, uint32_t bitrate_bps) {
  if (config_.is_screen()) {
    VDC_LOG(LS_ERROR) << " only for realtime video. encoder_config_.content_type=1";
    return false;
  }
  // Until the first step down, a step for bandwidth takes the size straight from the bitrate.
  // After that it goes through Take like the others, until Reset.
  const std::optional<int32_t> answer = step == Step::kUpForBandwidth && cont_up_
                                            ? resolutions_.ResolutionForBitrate(bitrate_bps)
                                            : Take(step, bitrate_bps, position_);
  if (step == Step::kDown) cont_up_ = false;
  VDC_LOG(LS_VERBOSE) << " adapt mode=" << static_cast<int>(step) << "\t bitrate_bps \t"
                      << bitrate_bps << " \t Resolution \t " << answer.value_or(-1)
                      << "\t bitrate_bps \t " << bitrate_bps;
  if (answer) {
    RQSE_LOG(LS_VERBOSE) << "adapt rease 9 set  Resolution\t" << *answer;
  } else {
    RQSE_LOG(LS_VERBOSE) << " adapt rease 4 set  last_resolution_\t" << position_.pixels;
  }

  // With a fixed size the table's answer is ignored and only the frame rate follows the bitrate.
  const bool fixed_size =
      Gray().video_quality_mode == kKeepResolution || config_.stream_kind == StreamType::kSmall;
  const int32_t max_pixels = config_.max_pix();
  // Without an answer the size stays where the encoder was last seen.
  target_pixel_count_ =
      fixed_size ? max_pixels : std::min(answer.value_or(position_.pixels), max_pixels);
  VDC_LOG(LS_VERBOSE) << "  RequestLowerAdaptResolutionAndFramerate---Resolution="
                      << target_pixel_count_;

  const uint32_t frame_bits = BitsPerFrame(step, target_pixel_count_);
  const auto fps = static_cast<int32_t>(bitrate_bps / frame_bits);
  // The maximum is applied last, so it wins over the floor. At 100000 bit/s and 20000 bits per
  // frame the quotient is 5; the balanced mode raises it to 7 for a picture above the smallest,
  // and a maximum of 6 brings it down to 6.
  target_framerate_fps_ =
      std::min(std::max(fps, MinFramerateForResolution(target_pixel_count_)), max_framerate_fps_);
  VDC_LOG(LS_INFO) << " AdaptResolutionAndFramerate:: mode=" << static_cast<int>(step)
                   << ", br=" << bitrate_bps << ", frame_br=" << frame_bits
                   << ", tar_fps=" << target_framerate_fps_ << ", tar_pixl=" << target_pixel_count_
                   << ", max_fps=" << max_framerate_fps_ << ", max_pixl=" << max_pixels
                   << ", cont_up=" << cont_up_ << ", ssrc=" << config_.ssrc;
  return true;
}

std::optional<int32_t> VideoSourceProxy::FramerateAfterAnother(Step step,
                                                               uint32_t bitrate_bps) const {
  Position position = position_;
  std::optional<int32_t> pixels = Take(step, bitrate_bps, position);
  if (!pixels) return std::nullopt;
  // A step up can lead beyond the configured size, so it is capped before the frame cost is looked
  // up.
  if (step != Step::kDown) pixels = std::min(*pixels, config_.max_pix());
  // The floor for the resolution is left out here: the result is what the bitrate pays for, and
  // may be 0.
  return std::min<uint32_t>(bitrate_bps / BitsPerFrame(step, *pixels), config_.max_fps);
}

int32_t VideoSourceProxy::TargetPixels() const {
  const int32_t max_pixels = config_.max_pix();
  return target_pixel_count_ != 0 ? std::min(target_pixel_count_, max_pixels) : max_pixels;
}

int32_t VideoSourceProxy::TargetFramerate() const {
  if (config_.is_screen()) return target_framerate_fps_;
  // A camera is advised at least 5 frames per second, unless its configured maximum is lower: with
  // a maximum of 3 the floor is 3.
  return std::max(target_framerate_fps_, std::min<int32_t>(config_.max_fps, kLeastCameraFps));
}

std::string VideoSourceProxy::SourceInfoString() const {
  std::ostringstream text;
  text << " source info:: target_pixel_count=" << TargetPixels()
       << " ,max_pixel_count=" << config_.max_pix() << " ,max_framerate_fps=" << TargetFramerate()
       << " ,target_bitrate_bps=" << target_bitrate_bps_ << " bps"
       << " ,stream_label " << config_.stream_label
       << " ,target_pixel_count_=" << target_pixel_count_
       << " ,max_pixel_count_=" << config_.max_pix()
       << " ,target_framerate_fps_=" << target_framerate_fps_
       << " ,max_framerate_fps_=" << max_framerate_fps_
       << " ,target_bitrate_bps_=" << target_bitrate_bps_ << " bps";
  return text.str();
}

}  // namespace rtqos
