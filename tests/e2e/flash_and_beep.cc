#include "e2e/flash_and_beep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <span>

#include "e2e/push_fixture.h"
#include "support/tones.h"

namespace nexo::test {
namespace {

constexpr int kBlocksPerSecond = 100;
constexpr int kSignalBlocks = 20;  // The length of the flash and of the beep.
constexpr int kBeepHz = 1000;
constexpr int kLoudSample = 4000;
constexpr int kDarkLuma = 40;
constexpr int kFlashLuma = 180;
constexpr int kLeastFlash = 50;  // Above the darkest picture.
constexpr int kTextureDepth = 32;
constexpr int kTextureGrain = 4;  // Pixels.
constexpr int kNeutralChroma = 128;

class MovingTexture {
 public:
  MovingTexture(int width, int height)
      : width_(width), height_(height), picture_(width * height * 3 / 2, kNeutralChroma) {}

  // Every fourth band is new, so no picture can be predicted whole.
  NexoVideoFrame Next(int luma, int64_t pts_us) {
    ++count_;
    for (int y = 0; y < height_; ++y) {
      const int band = y / kTextureGrain;
      std::minstd_rand random(1 + band + height_ * ((count_ + band / 4) / 4));
      uint8_t* const row = &picture_[y * width_];
      for (int x = 0; x < width_; x += kTextureGrain) {
        std::fill_n(row + x, std::min(kTextureGrain, width_ - x), luma + random() % kTextureDepth);
      }
    }
    return {.data = picture_, .width = width_, .height = height_, .ptsUs = pts_us};
  }

 private:
  int width_;
  int height_;
  int count_ = 0;
  std::vector<uint8_t> picture_;
};

std::vector<double> FrameTimes(const Recording& recording, const std::string& stream) {
  std::vector<double> times;
  for (const std::string& time : recording.Probe("frame=pts_time", stream)) {
    times.push_back(std::stod(time));
  }
  return times;
}

std::vector<double> FlashTimes(const Recording& recording, int fps) {
  const std::vector<double> times = FrameTimes(recording, "v");
  const std::vector<uint8_t> brightness = recording.Brightness();
  EXPECT_EQ(times.size(), brightness.size());
  if (brightness.empty()) return {};
  const int threshold = std::ranges::min(brightness) + kLeastFlash;
  const auto bright = [&](size_t i) { return brightness[i] > threshold; };
  std::vector<double> flashes;
  for (size_t i = 1; i < std::min(times.size(), brightness.size()); ++i) {
    const bool follows = times[i] - times[i - 1] < 1.5 / fps;
    if (follows && bright(i) && !bright(i - 1)) flashes.push_back(times[i]);
  }
  return flashes;
}

// Each packet is placed by its own time stamp, as a player would place it.
std::vector<double> BeepTimes(const Recording& recording) {
  constexpr double kRate = Recording::kSampleRate;
  constexpr size_t kQuietSamples = Recording::kSampleRate / 4;
  const std::vector<double> times = FrameTimes(recording, "a");
  const std::vector<int16_t> sound = recording.Sound();
  const double packet_samples = static_cast<double>(sound.size()) / times.size();
  std::vector<double> beeps;
  size_t last_loud = 0;
  for (size_t i = 0; i < sound.size(); ++i) {
    if (std::abs(sound[i]) < kLoudSample) continue;
    if (i - std::exchange(last_loud, i) < kQuietSamples) continue;
    const auto packet = static_cast<size_t>(i / packet_samples);
    const bool follows =
        packet >= 2 && times[packet] - times[packet - 2] < 3 * packet_samples / kRate;
    if (follows) beeps.push_back(times[packet] + (i - packet * packet_samples) / kRate);
  }
  return beeps;
}

}  // namespace

std::jthread FeedFlashAndBeep(NexoLivePusher& pusher) {
  const NexoLivePushConfig config = pusher.getLivePusherConfig().value();
  const int rate = config.audioSampleRate;
  const int64_t start_us = NexoLiveBase::nowMicros();
  return Every(std::chrono::milliseconds(1000 / kBlocksPerSecond),
               [=, &pusher, texture = MovingTexture(config.width, config.height),
                beep = Tone(kBeepHz, rate, rate / kBlocksPerSecond),
                silence = std::vector<int16_t>(rate / kBlocksPerSecond)](int block) mutable {
                 const bool signal = block % kBlocksPerSecond < kSignalBlocks;
                 pusher.sendAudioFrame({signal ? beep : silence, rate});
                 if (block * config.fps % kBlocksPerSecond >= config.fps) return;
                 const int64_t pts_us = start_us + int64_t{block} * 1'000'000 / kBlocksPerSecond;
                 pusher.sendVideoFrame(texture.Next(signal ? kFlashLuma : kDarkLuma, pts_us));
               });
}

std::vector<SyncPoint> MeasureSync(const Recording& recording, int fps) {
  const std::vector<double> beeps = BeepTimes(recording);
  std::vector<SyncPoint> points;
  for (const double flash : FlashTimes(recording, fps)) {
    const auto beep = std::ranges::lower_bound(beeps, flash - 0.5);
    if (beep != beeps.end() && *beep < flash + 0.5)
      points.push_back({flash, 1000 * (*beep - flash)});
  }
  return points;
}

}  // namespace nexo::test
