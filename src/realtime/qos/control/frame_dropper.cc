/*
 * Decides which frames to drop so that the encoder's output keeps to the target bitrate. SetRates
 * sizes the bucket and its drain, Fill takes in what was encoded, Leak drains one frame's share
 * and updates the smoothed drop ratio, and DropFrame turns that ratio into a regular pattern of
 * drops and kept frames. Apart from a reset, the ratio changes only in Leak, so DropFrame works
 * from the last Leak. While disabled, Fill and Leak do nothing and DropFrame keeps each frame.
 */
#include "realtime/qos/control/frame_dropper.h"

#include <algorithm>
#include <cstdlib>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/qos/control/video_control_types.h"

namespace rtqos {
namespace {

constexpr float kKeyRatioAlpha = 0.99f;
constexpr float kFrameSizeAlpha = 0.9f;
constexpr float kDropRatioAlpha = 0.9f;
constexpr float kFastDropRatioAlpha = 0.8f;
constexpr float kMaxDropRatio = 0.96f;
constexpr float kInitialKeyRatio = 1.f / 300;

constexpr float kBucketSeconds = 0.5f;
constexpr float kMaxBacklogSeconds = 3;
constexpr float kMaxDropSeconds = 4;
constexpr float kLargeFrameFactor = 3;
constexpr float kMinSpreadFrames = 5;
constexpr float kTinyRatio = 1e-5f;

// How many frames of the other kind go with each one of a kind that makes up `ratio` of all.
int32_t RunLength(float ratio) {
  return static_cast<int32_t>(1 / std::max(ratio, kTinyRatio) - 1 + 0.5f);
}

}  // namespace

FrameDropper::FrameDropper(const EngineSharedState& state)
    : state_(state),
      key_frame_ratio_(kKeyRatioAlpha),
      delta_frame_size_avg_kbits_(kFrameSizeAlpha),
      drop_ratio_(kDropRatioAlpha, kMaxDropRatio) {
  Reset();
}

// Restores the default 300 kbit/s and 30 frames/s too, so SetRates has to follow. Whether the
// dropper is enabled, and the measured output rate, are kept.
void FrameDropper::Reset() {
  key_frame_ratio_.Reset(kKeyRatioAlpha);
  key_frame_ratio_.Apply(1, kInitialKeyRatio);
  delta_frame_size_avg_kbits_.Reset(kFrameSizeAlpha);
  drop_ratio_.Reset(kDropRatioAlpha);
  drop_ratio_.Apply(0, 0);
  bucket_ = {};
}

void FrameDropper::SetRates(float bitrate_kbps, float incoming_frame_rate) {
  if (state_.is_network_ok && Gray().enable_dropframebpsx2_when_net_ok) bitrate_kbps *= 2;
  bucket_.accumulator_max = kBucketSeconds * bitrate_kbps;
  if (bitrate_kbps < bucket_.target_bitrate && bucket_.accumulator > bucket_.accumulator_max) {
    // Scales the backlog with the rate, so that it lasts as long as before. Going from 600 to 300
    // kbit/s with 200 kbit held, above the new limit of 150, leaves 100. This needs the old
    // target_bitrate, so it comes before the assignment.
    bucket_.accumulator *= bitrate_kbps / bucket_.target_bitrate;
  }
  bucket_.target_bitrate = bitrate_kbps;
  bucket_.incoming_frame_rate = incoming_frame_rate;
  CapAccumulator();
}

void FrameDropper::Fill(size_t bytes, bool delta_frame) {
  if (!enabled_) return;
  VDC_LOG(LS_VERBOSE) << "\t encoded bytes \t" << bytes;
  encoded_kbps_.Update(bytes * 8, rtc::NowMillis());
  const float kbits = static_cast<float>(bytes) * 8 / 1000;
  const float average_kbits = delta_frame_size_avg_kbits_.filtered();
  const float key_ratio = key_frame_ratio_.Apply(1, delta_frame ? 0 : 1);
  const bool can_spread = bucket_.spread_frames_left == 0;

  // A key frame is spread over no more frames than usually lie between key frames, so that its
  // parts are in before the next one: a key ratio of 0.2 allows 5. While an earlier frame is still
  // being spread, the new one goes in whole.
  if (can_spread && !delta_frame) {
    Spread(kbits, std::min(bucket_.spread_frames, 1 / std::max(key_ratio, kTinyRatio)));
  } else if (can_spread && average_kbits != rtc::ExpSmoother::kUndefined &&
             kbits > kLargeFrameFactor * average_kbits) {
    Spread(kbits, bucket_.spread_frames);
  } else {
    // Key frames and the large frames that are spread stay out of the average, which would
    // otherwise rise and hide the next large one.
    if (delta_frame) delta_frame_size_avg_kbits_.Apply(1, kbits);
    bucket_.accumulator += kbits;
  }
  VDC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Fill framesize_kbits \t" << kbits
                      << "\t accumulator_ \t" << bucket_.accumulator
                      << "\t large_frame_accumulation_count_ \t " << bucket_.spread_frames_left
                      << " \t large_frame_accumulation_chunk_size_ \t" << bucket_.spread_chunk
                      << " \t delta_frame_size_avg_kbits \t " << average_kbits;
  CapAccumulator();
}

void FrameDropper::Spread(float kbits, float frames) {
  bucket_.spread_frames_left = static_cast<int32_t>(frames + 0.5f);
  bucket_.spread_chunk = kbits / static_cast<float>(bucket_.spread_frames_left);
}

void FrameDropper::CapAccumulator() {
  bucket_.accumulator = std::min(bucket_.accumulator, kMaxBacklogSeconds * bucket_.target_bitrate);
}

void FrameDropper::Leak(uint32_t input_framerate) {
  if (!enabled_ || input_framerate == 0) return;
  bucket_.input_framerate = static_cast<float>(input_framerate);
  bucket_.spread_frames = std::max(kMinSpreadFrames, bucket_.input_framerate / 2);

  float leaked = bucket_.target_bitrate / bucket_.input_framerate;
  VDC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Leak expected_bits_per_frame \t" << leaked
                      << " \t target_bitrate_ \t " << bucket_.target_bitrate
                      << " \t input_framerate \t" << bucket_.input_framerate
                      << "\t large_frame_accumulation_count_ \t" << bucket_.spread_frames_left;
  if (bucket_.spread_frames_left > 0) {
    // May turn negative, and the level then rises: 300 kbit spread over 15 frames makes parts of
    // 20, and against a drain of 10 each adds 10.
    leaked -= bucket_.spread_chunk;
    --bucket_.spread_frames_left;
  }
  // With the switch on, the level can fall below zero, so unused bitrate is saved, up to one
  // bucketful, for later frames.
  const float credit = Gray().adapt_resolution_framerate ? bucket_.accumulator_max : 0;
  bucket_.accumulator = std::max(bucket_.accumulator - leaked, -credit);
  UpdateDropRatio();
}

void FrameDropper::UpdateDropRatio() {
  const float level = bucket_.accumulator;
  const float max = bucket_.accumulator_max;
  // An unknown output rate equals neither true here nor false in DropFrame: it does not lower the
  // threshold to half, nor does it prevent drops.
  const bool overflow = level > max || (level > 0.5f * max && IsEncoderAboveTarget() == true);
  // Makes DropFrame start a new run, which normally begins with a drop, instead of first finishing
  // a run of kept frames.
  if (overflow && bucket_.was_below_max) bucket_.drop_next = true;
  drop_ratio_.SetAlpha(level > 1.3f * max ? kFastDropRatioAlpha : kDropRatioAlpha);
  drop_ratio_.Apply(1, overflow ? 1 : 0);
  VDC_LOG(LS_VERBOSE) << (overflow ? "\t drop_ratio accumulator_ > accumulator_max_\t "
                                   : "\t drop_ratio else accumulator_ > accumulator_max_\t ")
                      << drop_ratio_.filtered() << "\t accumulator_ \t" << level
                      << "\taccumulator_max_ \t" << max;
  bucket_.was_below_max = level < max;
  VDC_LOG(LS_VERBOSE) << "\t accumulator  all drop_ratio \t " << drop_ratio_.filtered()
                      << "\t accumulator_ \t" << level << "\taccumulator_max_ \t" << max;
}

std::optional<bool> FrameDropper::IsEncoderAboveTarget() {
  const std::optional<uint32_t> kbps = encoded_kbps_.Rate(rtc::NowMillis());
  if (!kbps || !Gray().adapt_resolution_framerate) return std::nullopt;
  return *kbps > static_cast<uint32_t>(bucket_.target_bitrate);
}

bool FrameDropper::DropFrame() {
  if (!enabled_) return false;
  if (bucket_.drop_next) {
    bucket_.drop_next = false;
    bucket_.drop_count = 0;
  }
  // When the output is known not to exceed the target, nothing is dropped whatever the ratio, and
  // the place in the run is held.
  if (IsEncoderAboveTarget() == false) return false;

  const float ratio = drop_ratio_.filtered();
  if (ratio >= 0.5f) return DropMostFrames(ratio);
  if (ratio > 0) return DropSomeFrames(ratio);
  bucket_.drop_count = 0;
  return false;
}

// A run of drops, then one kept frame.
bool FrameDropper::DropMostFrames(float ratio) {
  int32_t limit = std::min(RunLength(1 - ratio),
                           static_cast<int32_t>(bucket_.incoming_frame_rate * kMaxDropSeconds));
  if (bucket_.accumulator > 0 && bucket_.target_bitrate > 0) {
    const float expected_bits_per_frame = bucket_.target_bitrate / bucket_.input_framerate;
    // The number of drops that drains the backlog: 100 kbit at 300 kbit/s and 30 frames/s, so 10
    // kbit a frame, makes 10.
    const auto max_drop_frames =
        static_cast<int32_t>(bucket_.accumulator / expected_bits_per_frame);
    VDC_LOG(LS_VERBOSE) << "all drop_ratio max_drop_frames \t" << max_drop_frames << " \t limit \t"
                        << limit << "\t accumulator_\t" << bucket_.accumulator
                        << " \t expected_bits_per_frame \t" << expected_bits_per_frame;
    if (Gray().adapt_resolution_framerate) limit = std::min(limit, max_drop_frames);
  }
  VDC_LOG(LS_VERBOSE) << "all drop_ratio limit \t" << limit
                      << "\t all drop_ratio more 5 drop_ratio \t " << ratio << " \t limit \t "
                      << limit << "\tincoming_frame_rate_\t" << bucket_.incoming_frame_rate
                      << "\tmax_drop_duration_secs_" << kMaxDropSeconds;
  // The absolute value carries the count over when the ratio crosses 0.5 in the middle of a run.
  const int32_t dropped = std::abs(bucket_.drop_count);
  const bool drop = dropped < limit;
  bucket_.drop_count = drop ? dropped + 1 : 0;
  return drop;
}

// One drop, then a run of kept frames.
bool FrameDropper::DropSomeFrames(float ratio) {
  const int32_t position = std::abs(bucket_.drop_count);
  VDC_LOG(LS_VERBOSE) << "\t all drop_ratio less 5 drop_ratio \t " << ratio << "\tlimit\t"
                      << -RunLength(ratio) << "\tdrop_count_\t" << bucket_.drop_count;
  // At a ratio of 0.25 the run is 3: positions 0 to 2 are in it and only 0 drops, then position 3
  // resets the count, which makes one drop in four.
  const bool in_run = position < RunLength(ratio);
  bucket_.drop_count = in_run ? -(position + 1) : 0;
  return in_run && position == 0;
}

}  // namespace rtqos
