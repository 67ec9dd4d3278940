#pragma once

#include <cstdint>
#include <span>

#include "audio/processing/delay/ec_delay.h"
#include "audio/processing/dsp/fifo.h"

namespace corvyn_apm {

// Why the far end that is handed out does not continue the last frame.
enum class AlignJump {
  kNone = 0,
  kRetargeted = 1,       // The estimated delay changed.
  kServedFromQueue = 2,  // The echo came from a far frame that was still waiting.
  kQueueOverflowed = 3,
};

// Keeps a second or two of the far end, and hands out for every near frame the far frame that
// slightly precedes its echo. Frames are 10 ms. One thread at a time.
//
// Far frames wait in a queue and enter the store one per near frame, so that bursts on either side
// do not disturb the delay. A second estimator sees them as they arrive, and notices when the queue
// has grown so long that the echo would come before its cause.
class ECAlign {
 public:
  // What ProcessNear returns before any far frame, and before a delay has been found.
  static constexpr float kNoFarEnd = -123;
  static constexpr float kNoDelay = -2345.6f;

  struct Config {
    int rate = kBandRate;
    DelayPreset preset = DelayPreset::kEcho;
    int marginms = 0;  // By how much the far end leads its echo; at most 50.
  };

  // Restarts the estimators and keeps the stored sound.
  void Configure(const Config& config);
  // Replaces the stored sound by silence. Call it once after the first Configure.
  void Reset();

  // `fingerprints`, when given, are those of `far` and save extracting them again.
  void ProcessFar(std::span<const int16_t> far, const Fingerprints* fingerprints = nullptr);
  // Fills `aligned_far` and returns the delay in ms, or one of the negative values above.
  float ProcessNear(std::span<const int16_t> near, std::span<int16_t> aligned_far);

  AlignJump jump() const { return jump_; }

 private:
  int SamplesIn(float ms) const;
  int newest_offset() const { return static_cast<int>(store_.size() - framelen_); }
  void StoreQueuedFrame();
  void StoreWholeQueue(AlignJump jump);
  float ServeFromStore(std::span<const int16_t> near, std::span<int16_t> aligned_far);
  void Retarget(float delay_ms);
  void CheckQueue(std::span<int16_t> aligned_far);

  Config config_;
  size_t framelen_ = 0;
  size_t remainlen_ = 0;  // How much the store keeps.
  SampleFifo queue_;
  SampleFifo store_;
  ECDelay store_estimator_;
  ECDelay direct_estimator_;
  int read_offset_ = 0;  // In the store.
  bool far_started_ = false;
  bool near_started_ = false;
  bool new_far_ = false;  // Since the last chance to retarget.
  AlignJump jump_ = AlignJump::kNone;
};

}  // namespace corvyn_apm
