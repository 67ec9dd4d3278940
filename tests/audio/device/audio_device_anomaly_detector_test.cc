/*
 * Feeds the detector one pair of reports at a time and spells its answers as text, so the position
 * of a digit tells after how many reports an anomaly was raised. The slot must be connected and a
 * direction set active before its reports count. The last test covers the lock between a running
 * callback and Disconnect.
 */
#include "audio/device/audio_device_anomaly_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/event.h"

namespace rtmedia {
namespace {

using Report = AudioDeviceAnomalyDetector::Report;

// Spells the anomaly of each report, or '.' for none.
struct Slot : AudioDeviceAnomalySlot {
  // Overwrites the last character, so the string must not be empty: a test appends a '.' before
  // the report that may raise an anomaly.
  void onRecordErrorReported(RecordAnomaly code) override {
    record.back() = '0' + static_cast<int>(code);
  }
  void onPlayoutErrorReported(PlayoutAnomaly code) override {
    playout.back() = '0' + static_cast<int>(code);
  }
  void onDeviceEventReported(AudioDeviceEvent, int32_t, int64_t) override { on_event(); }

  std::string record;
  std::string playout;
  std::function<void()> on_event;
};

// Speed scales the measured rate, so 0.88 at 48000 gives 42240; a speed of zero also clears the
// flag and makes a stall.
Report Sound(int16_t level, float speed = 1, uint32_t rate = 48000) {
  return {rate, 1, speed > 0, level, speed * static_cast<float>(rate)};
}

TEST(AudioDeviceAnomalyDetector, ReportsASymptomThatLastsTenSeconds) {
  const Report stall = Sound(0, 0);
  // The third bad report in a row raises the anomaly. One good report takes a stall back a step
  // (1, 2, 1, 2, 3: fifth report) but only pauses the count of a low level (1, 2, 2, 3: fourth).
  const struct {
    const char* what;
    std::vector<Report> reports;  // The last one repeats.
    std::string record;
    std::string playout;
  } cases[] = {
      {"healthy", {Sound(30, 1.09f)}, "......", "......"},
      {"stalled", {stall}, "..0..0", "..0..0"},
      {"silent", {Sound(0)}, "..1..1", "......"},
      {"low", {Sound(29)}, "..2", "..."},
      {"fast", {Sound(500, 1.12f)}, "..3", "..1"},
      {"silent and slow", {Sound(0, 0.88f)}, "..4", "..1"},
      {"low and slow", {Sound(5, 0.88f)}, "..5", "..1"},
      {"a stall is forgiven", {stall, stall, Sound(500), stall}, "....0", "....0"},
      {"a low level is not", {Sound(5), Sound(5), Sound(500), Sound(5)}, "...2", "...."},
      {"a new rate starts afresh", {stall, stall, Sound(0, 0, 16000)}, "....0", "....0"},
  };
  for (const auto& c : cases) {
    AudioDeviceAnomalyDetector detector;
    Slot slot;
    detector.Connect(&slot);
    detector.SetRecordActive(true);
    detector.SetPlayoutActive(true);
    for (size_t i = 0; i < c.record.size(); ++i) {
      slot.record += '.';
      slot.playout += '.';
      const Report& report = c.reports[std::min(i, c.reports.size() - 1)];
      detector.OnStates(report, report);
    }
    EXPECT_EQ(slot.record, c.record) << c.what;
    EXPECT_EQ(slot.playout, c.playout) << c.what;
  }
}

// Playout is never set active and recording has its detection off, so six stalls, enough for two
// anomalies, leave both dots.
TEST(AudioDeviceAnomalyDetector, IgnoresAStoppedOrVirtualDirection) {
  AudioDeviceAnomalyDetector detector;
  Slot slot;
  slot.record = slot.playout = ".";
  detector.Connect(&slot);
  detector.SetRecordActive(true);
  detector.EnableRecordDetection(false);
  for (int i = 0; i < 6; ++i) detector.OnStates(Sound(0, 0), Sound(0, 0));
  EXPECT_EQ(slot.record + slot.playout, "..");
}

TEST(AudioDeviceAnomalyDetector, DisconnectWaitsForAnotherThreadButNotForItself) {
  AudioDeviceAnomalyDetector detector;
  Slot slot;
  rtc::Event entered;
  std::atomic<bool> left = false;
  slot.on_event = [&] {
    detector.Disconnect(&slot);
    entered.Set();
    // Gives a Disconnect that fails to wait the time to return while left is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    left = true;
  };
  detector.Connect(&slot);
  std::jthread emitter([&] { detector.NotifyDeviceEvent(AudioDeviceEvent::kInitCost, 0, 0); });
  entered.Wait();
  detector.Disconnect(&slot);
  EXPECT_TRUE(left);
}

}  // namespace
}  // namespace rtmedia
