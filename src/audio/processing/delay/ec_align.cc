/*
 * Serves each near frame with the stored far frame that precedes its echo by the configured
 * margin. ProcessFar queues samples and feeds the direct estimator at once. ProcessNear moves one
 * queued frame into the store, asks the store estimator for the delay and copies from
 * read_offset_. CheckQueue then tests whether the echo belongs to a frame still queued, and if so
 * replaces the output and empties the queue into the store. Configure must run before Reset, which
 * needs the frame length.
 */
#include "audio/processing/delay/ec_align.h"

#include <cstdlib>
#include <utility>

#include "base/checks.h"
#include "media/audio_block.h"

namespace corvyn_apm {
namespace {

constexpr int kStoreReserveMs = 100;
// A little more than one fingerprint hop, so that wavering between two neighbours moves nothing.
constexpr float kRetargetToleranceMs = 12;

}  // namespace

void ECAlign::Configure(const Config& config) {
  NEXO_CHECK(config.marginms >= 0 && config.marginms <= 50);
  config_ = config;
  const auto parameters = DelayParameters::ForPreset(config.preset, config.rate);
  for (ECDelay* estimator : {&store_estimator_, &direct_estimator_}) {
    estimator->Init(parameters);
    estimator->Reset();
  }
  framelen_ = static_cast<size_t>(avbase::SamplesPerBlock(config.rate));
  // The store spans the whole search plus 100 ms: 16000 * (1000 + 100) / 1000 = 17600 samples for
  // kEcho at 16 kHz.
  remainlen_ =
      static_cast<size_t>(config.rate * (parameters.search_span_ms + kStoreReserveMs) / 1000);
  // Room for one frame beyond remainlen_ lets either fifo take a Put before it is trimmed; a full
  // Fifo would silently drop samples.
  NEXO_CHECK(framelen_ <= kMaxBandLength && remainlen_ + framelen_ <= kSampleFifoCapacity);
}

void ECAlign::Reset() {
  store_.Clear();
  store_.PutZeros(kSampleFifoCapacity - framelen_);
  queue_.Clear();
  queue_.PutZeros(framelen_);
  read_offset_ = 0;
  near_started_ = false;
  store_estimator_.Reset();
  direct_estimator_.Reset();
}

int ECAlign::SamplesIn(float ms) const {
  return static_cast<int>(ms / 1000 * static_cast<float>(config_.rate));
}

void ECAlign::ProcessFar(std::span<const int16_t> far, const Fingerprints* fingerprints) {
  NEXO_CHECK(far.size() == framelen_);
  if (near_started_) {
    queue_.Put(far);
    if (queue_.size() > remainlen_) StoreWholeQueue(AlignJump::kQueueOverflowed);
  }
  if (fingerprints != nullptr) {
    direct_estimator_.ProcessFar(*fingerprints);
  } else {
    Int16Band dithered;
    direct_estimator_.ProcessFar(direct_estimator_.Dither(far, dithered));
  }
}

void ECAlign::StoreQueuedFrame() {
  const std::span<const int16_t> far = queue_.contents().first(framelen_);
  Int16Band dithered;
  store_estimator_.ProcessFar(store_estimator_.Dither(far, dithered));
  store_.Put(far);
  queue_.Drop(framelen_);
  // Trimming shifts the contents, so the offset moves back by as much and still points at the same
  // sound. It can fall below 0 until ServeFromStore clamps it.
  read_offset_ -= static_cast<int>(store_.KeepNewest(remainlen_));
  new_far_ = far_started_ = true;
}

void ECAlign::StoreWholeQueue(AlignJump jump) {
  while (queue_.size() >= framelen_) StoreQueuedFrame();
  jump_ = jump;
}

float ECAlign::ProcessNear(std::span<const int16_t> near, std::span<int16_t> aligned_far) {
  NEXO_CHECK(near.size() == framelen_ && aligned_far.size() == framelen_);
  near_started_ = true;
  if (queue_.size() >= framelen_) StoreQueuedFrame();
  std::ranges::fill(aligned_far, int16_t{0});
  if (!far_started_) return kNoFarEnd;

  const float delay_ms = ServeFromStore(near, aligned_far);
  CheckQueue(aligned_far);
  return delay_ms;
}

float ECAlign::ServeFromStore(std::span<const int16_t> near, std::span<int16_t> aligned_far) {
  jump_ = AlignJump::kNone;
  store_estimator_.ProcessNear(near);
  const std::optional<float> delay_ms = store_estimator_.UpdateSmoothedDelay();
  if (!delay_ms) {
    read_offset_ = newest_offset();
    if (queue_.size() >= framelen_) {
      std::ranges::copy(queue_.contents().last(framelen_), aligned_far.begin());
    }
    return kNoDelay;
  }

  // In steady state this cancels the trimming of one frame. Without a newly stored frame the
  // offset creeps towards the newest one, where the clamp holds it.
  read_offset_ += static_cast<int>(framelen_);
  // The flag is consumed only on a confirmed match, so a far frame stored during unconfirmed steps
  // still allows one retarget later.
  if (store_estimator_.match_confirmed() && std::exchange(new_far_, false)) Retarget(*delay_ms);
  read_offset_ = std::clamp(read_offset_, 0, newest_offset());
  std::copy_n(store_.contents().begin() + read_offset_, framelen_, aligned_far.begin());
  return *delay_ms;
}

void ECAlign::Retarget(float delay_ms) {
  const float lead_ms = std::max(delay_ms - static_cast<float>(config_.marginms), 0.f);
  // With 17600 samples stored at 16 kHz, a delay of 200 ms and a margin of 50 give 17440 - 2400 =
  // 15040.
  const int target = newest_offset() - SamplesIn(lead_ms);
  if (std::abs(target - read_offset_) <= SamplesIn(kRetargetToleranceMs)) return;
  read_offset_ = target;
  jump_ = AlignJump::kRetargeted;
}

void ECAlign::CheckQueue(std::span<int16_t> aligned_far) {
  // ServeFromStore has just extracted these near fingerprints, so it must run first.
  direct_estimator_.ProcessNear(store_estimator_.near_fingerprints());
  const std::optional<float> delay_ms = direct_estimator_.UpdateSmoothedDelay();
  const auto queued = static_cast<int>(queue_.size());
  if (!delay_ms || !direct_estimator_.match_confirmed() || SamplesIn(*delay_ms) >= queued) return;

  const int newest = queued - static_cast<int>(framelen_);
  const int behind_newest =
      std::clamp(SamplesIn(*delay_ms) - SamplesIn(static_cast<float>(config_.marginms)), 0, newest);
  // With 800 samples queued at 16 kHz, a delay of 20 ms and no margin, the copy starts at 640 -
  // 320 = 320.
  std::copy_n(queue_.contents().begin() + (newest - behind_newest), framelen_, aligned_far.begin());
  StoreWholeQueue(AlignJump::kServedFromQueue);
  // The distance from the newest frame stays valid although the whole queue has moved into the
  // store.
  read_offset_ = newest_offset() - behind_newest;
}

}  // namespace corvyn_apm
