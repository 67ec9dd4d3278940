#include "platform/camera/simulated_cameras.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "os/clock.h"
#include "os/condition_variable.h"
#include "platform/file_playback.h"
#include "platform/y4m_reader.h"
#include "platform/yuv_range.h"

namespace platform {
namespace {

constexpr int64_t kSecondUs = 1'000'000;
constexpr int kMinSize = 16;
constexpr double kMaxFps = 1000;

// Takes a picture at every tick of a grid that passes through a moment of wall time, by default
// the whole seconds, and one as it starts: the picture of the tick that passed last, taken then.
// Like a real camera it does not wait for a slow reader: the ticks that were missed are lost.
class PacedCamera : public Camera {
 public:
  explicit PacedCamera(const CameraMode& mode) : mode_(mode) {}

  CameraMode mode() const override { return mode_; }

  bool Start() override {
    // Pacing on monotonic time keeps a change to the time of day from stalling the camera.
    const int64_t wall_us = os::WallMicros();
    started_ = os::Now();
    origin_ = started_ - std::chrono::microseconds(wall_us - GridOriginUs(wall_us));
    tick_ = LatestTick();
    taken_at_start_ = true;
    return true;
  }
  void Stop() override {}

  Arrival WaitForPicture(std::stop_token stop) override {
    const std::stop_callback wake(stop, [this] {
      const std::lock_guard lock(mutex_);
      stopping_.NotifyAll();
    });
    // The picture taken at the start is due at once; every later one at its tick.
    const int64_t due = taken_at_start_ ? tick_ : tick_ + 1;
    {
      std::unique_lock lock(mutex_);
      if (stopping_.WaitUntil(lock, taken_at_start_ ? os::Now() : TimeOf(due),
                              [&] { return stop.stop_requested(); })) {
        return {Arrival::kStopped};
      }
    }
    const int64_t tick = std::max(due, LatestTick());
    if (!Advance(tick - tick_)) return {Arrival::kFailed};
    const int64_t missed = tick - due;
    tick_ = tick;
    // The start's own picture was taken at the start, within its tick.
    const os::TimePoint taken = taken_at_start_ && tick == due ? started_ : TimeOf(tick);
    taken_at_start_ = false;
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(os::Now() - taken);
    return {Arrival::kPicture, os::WallMicros() - age.count(), missed};
  }

 protected:
  // The wall time, in microseconds, through which the grid passes, for a start at `now_us`.
  virtual int64_t GridOriginUs(int64_t now_us) { return now_us - now_us % kSecondUs; }
  virtual bool Advance(int64_t /*ticks*/) { return true; }

  // Of the current picture, counted from the grid's origin.
  int64_t ElapsedUs() const { return OffsetUs(tick_); }
  int64_t tick() const { return tick_; }
  int64_t OffsetUs(int64_t tick) const {
    return std::llround(static_cast<double>(tick) * kSecondUs / mode_.fps);
  }

 private:
  os::TimePoint TimeOf(int64_t tick) const {
    return origin_ + std::chrono::microseconds(OffsetUs(tick));
  }
  // Before an origin that is yet to come, the tick is negative.
  int64_t LatestTick() const {
    return static_cast<int64_t>(
        std::floor(std::chrono::duration<double>(os::Now() - origin_).count() * mode_.fps));
  }

  const CameraMode mode_;
  os::TimePoint origin_;
  os::TimePoint started_;
  int64_t tick_ = 0;
  bool taken_at_start_ = false;  // The picture taken at the start is still to be delivered.
  std::mutex mutex_;
  os::ConditionVariable stopping_;
};

// Nothing in the pattern is symmetric, so any mirroring or rotation shows.
class PatternCamera final : public PacedCamera {
 public:
  using PacedCamera::PacedCamera;

  bool ReadPicture(std::span<uint8_t> i420) override {
    constexpr int64_t kFlashUs = 100'000;
    constexpr int64_t kCrossingUs = 4 * kSecondUs;
    constexpr float kSquare = 0.125f;
    constexpr float kBarWidth = 1.0f / std::size(kBars);

    const bool flash = ElapsedUs() % kSecondUs < kFlashUs;
    for (size_t bar = 0; bar < std::size(kBars); ++bar) {
      const float left = static_cast<float>(bar) * kBarWidth;
      Fill(i420, {left, 0, left + kBarWidth, 0.5f}, kBars[bar]);
    }
    Fill(i420, {0, 0.5f, 1, 1}, flash ? kWhite : kDarkGrey);
    const float left = (1 - kSquare) * static_cast<float>(ElapsedUs() % kCrossingUs) / kCrossingUs;
    Fill(i420, {left, 0.625f, left + kSquare, 0.625f + kSquare}, kOrange);
    return true;
  }

 private:
  struct Colour {
    uint8_t y, u, v;
  };
  struct Area {
    float left, top, right, bottom;  // Fractions of the picture.
  };

  static constexpr Colour kWhite = {255, 128, 128};
  static constexpr Colour kDarkGrey = {40, 128, 128};
  static constexpr Colour kOrange = {151, 43, 202};
  // At 75 %: white, yellow, cyan, green, magenta, red, blue, black.
  static constexpr Colour kBars[] = {{191, 128, 128}, {169, 32, 144}, {134, 160, 32},
                                     {112, 65, 48},   {79, 191, 208}, {57, 96, 224},
                                     {22, 224, 112},  {0, 128, 128}};

  void Fill(std::span<uint8_t> i420, const Area& area, const Colour& colour) const {
    const CameraMode size = mode();
    const auto half = [](float fraction, int full) {
      return std::min(static_cast<int>(std::lround(fraction * static_cast<float>(full / 2))),
                      full / 2);
    };
    const int left = half(area.left, size.width);
    const int columns = half(area.right, size.width) - left;
    uint8_t* const u = i420.data() + size.luma_bytes();
    uint8_t* const v = u + size.luma_bytes() / 4;
    for (int row = half(area.top, size.height); row < half(area.bottom, size.height); ++row) {
      std::fill_n(&i420[2 * row * size.width + 2 * left], 2 * columns, colour.y);
      std::fill_n(&i420[(2 * row + 1) * size.width + 2 * left], 2 * columns, colour.y);
      std::fill_n(u + row * size.width / 2 + left, columns, colour.u);
      std::fill_n(v + row * size.width / 2 + left, columns, colour.v);
    }
  }
};

// Plays its file as a part of the recording that `FilePlayback` tells the start of, so that the
// picture at each tick is the one of that instant of the file, looped.
class FileCamera final : public PacedCamera {
 public:
  FileCamera(Y4mReader file, int64_t frame_count, PictureLayout layout)
      : PacedCamera({file.width(), file.height(), file.frame_rate(), layout}),
        file_(std::move(file)),
        frame_count_(frame_count) {
    if (layout != PictureLayout::kI420) planar_chroma_.resize(mode().luma_bytes() / 2);
  }

  std::string failure() const override { return failure_; }

  bool Start() override {
    PacedCamera::Start();
    // The file stands before the picture of the tick that has passed, the start's own.
    file_.Rewind();
    next_frame_ = 0;
    for (int64_t frame = (tick() % frame_count_ + frame_count_) % frame_count_; frame > 0;
         --frame) {
      if (!Skip()) return false;
    }
    unread_ = true;
    return true;
  }

  bool ReadPicture(std::span<uint8_t> picture) override {
    if (!unread_ || file_.ReadFrame(picture) != Y4mReader::ReadResult::kFrame) return false;
    ++next_frame_;
    unread_ = false;
    const CameraMode size = mode();
    const size_t luma_bytes = size.luma_bytes();
    const std::span<uint8_t> luma = picture.first(luma_bytes);
    const std::span<uint8_t> chroma = picture.subspan(luma_bytes, luma_bytes / 2);
    if (size.layout == PictureLayout::kI420) {
      if (!file_.full_range()) ExpandToFullRange(luma, chroma);
      return true;
    }
    // The file's U and V planes go aside, expanded on the way where they need it, and come back
    // in pairs; the luma stays where the file put it.
    if (file_.full_range()) {
      std::copy(chroma.begin(), chroma.end(), planar_chroma_.begin());
    } else {
      ExpandToFullRange(luma, {});
      ExpandToFullRange({}, chroma, {}, planar_chroma_);
    }
    const int half_width = size.width / 2;
    libyuv::MergeUVPlane(planar_chroma_.data(), half_width, planar_chroma_.data() + luma_bytes / 4,
                         half_width, chroma.data(), size.width, half_width, size.height / 2);
    return true;
  }

 private:
  bool Advance(int64_t ticks) override {
    for (; ticks > 0; --ticks, unread_ = true) {
      if (unread_ && !Skip()) return false;
      if (next_frame_ == frame_count_) {
        file_.Rewind();
        next_frame_ = 0;
      }
    }
    return true;
  }

  bool Skip() {
    if (!file_.SkipFrame()) {
      NEXO_LOG(LS_ERROR) << "camera file: " << file_.error();
      failure_ = file_.error();
      return false;
    }
    ++next_frame_;
    return true;
  }

  // A recording that no other device has begun begins with this camera's first picture, taken as
  // it starts.
  int64_t GridOriginUs(int64_t now_us) override {
    if (!playback_) playback_.emplace(now_us);
    return playback_->origin_us();
  }

  Y4mReader file_;
  std::vector<uint8_t>
      planar_chroma_;  // The file's U and V planes, for a layout other than its own.
  std::optional<FilePlayback> playback_;  // From the first start on.
  const int64_t frame_count_;
  int64_t next_frame_ = 0;  // The one that the file stands before.
  bool unread_ = false;     // The file still stands before the current picture.
  std::string failure_;
};

bool IsUsable(const CameraMode& mode, std::string* failure) {
  if (std::min(mode.width, mode.height) >= kMinSize &&
      std::max(mode.width, mode.height) <= Y4mReader::kMaxDimension && mode.width % 2 == 0 &&
      mode.height % 2 == 0 && mode.fps > 0 && mode.fps <= kMaxFps) {
    return true;
  }
  std::ostringstream text;
  text << "no camera can deliver " << mode.width << "x" << mode.height << " at " << mode.fps
       << " fps";
  NEXO_LOG(LS_ERROR) << text.str();
  if (failure != nullptr) *failure = text.str();
  return false;
}

}  // namespace

std::unique_ptr<Camera> OpenPatternCamera(const CameraMode& mode, std::string* failure) {
  // The pattern is drawn in I420 whatever was asked for.
  const CameraMode planar = {mode.width, mode.height, mode.fps};
  return IsUsable(planar, failure) ? std::make_unique<PatternCamera>(planar) : nullptr;
}

std::unique_ptr<Camera> OpenFileCamera(const std::string& y4m_path, PictureLayout layout,
                                       std::string* failure) {
  Y4mReader file;
  if (!file.Open(y4m_path) || !file.SkipFrame()) {
    NEXO_LOG(LS_ERROR) << "camera file " << y4m_path << ": " << file.error();
    if (failure != nullptr) *failure = file.error();
    return nullptr;
  }
  // The camera loops over the whole pictures, before any that is damaged.
  int64_t frame_count = 1;
  for (; !file.AtEnd(); ++frame_count) {
    if (!file.SkipFrame()) {
      NEXO_LOG(LS_WARNING) << "camera file " << y4m_path << ": " << file.error();
      break;
    }
  }
  file.Rewind();
  auto camera = std::make_unique<FileCamera>(std::move(file), frame_count, layout);
  return IsUsable(camera->mode(), failure) ? std::move(camera) : nullptr;
}

}  // namespace platform
