/*
 * Calls a block function at the pace of 10 ms audio from a realtime thread. Run keeps the period,
 * while Tick compares the clock with the schedule and adds calls where it has fallen behind.
 */
#include "audio/device/block_ticker.h"

#include <algorithm>
#include <utility>

#include "audio/device/audio_device_types.h"
#include "audio/device/device_log.h"
#include "base/time_utils.h"

namespace rtmedia {
namespace {

constexpr int64_t kMaxExtraBlocks = 3;
constexpr int64_t kSecondMs = 1000;

}  // namespace

BlockTicker::BlockTicker(std::string thread_name, const char* log_name, std::function<void()> block)
    : log_name_(log_name),
      block_(std::move(block)),
      second_start_ms_(rtc::NowMillis()),
      schedule_base_ms_(second_start_ms_),
      thread_(std::move(thread_name), [this] { Run(); }) {
  thread_.SetPriority(os::ThreadPriority::kRealtime);
}

void BlockTicker::Run() {
  int64_t now_ms = 0;
  do {
    now_ms = rtc::NowMillis();
    Tick(now_ms);
  } while (!stop_.WaitUntil(os::TimePoint(std::chrono::milliseconds(now_ms + kAudioBlockMs))));
}

void BlockTicker::Tick(int64_t now_ms) {
  if (now_ms - second_start_ms_ >= kSecondMs) {
    second_start_ms_ += kSecondMs;
    // The base moves by the blocks made, not by a full second: after 98 ticks it gains 980 ms, so
    // 20 ms of lag carry over.
    schedule_base_ms_ += ticks_this_second_ * kAudioBlockMs;
    SHORT_LOG_AS(LS_VERBOSE, log_name_)
        << log_name_ << ": 1000ms total print index=" << ticks_this_second_
        << ",leftTime=" << now_ms - second_start_ms_ << ",currentTime=" << now_ms
        << ",process_left=" << second_start_ms_ - schedule_base_ms_;
    ticks_this_second_ = 0;
  }
  const int64_t lag_ms = now_ms - schedule_base_ms_ - ticks_this_second_ * kAudioBlockMs;
  block_();
  ++ticks_this_second_;
  // A lag of 57 ms gives three extra calls, not five. Ten milliseconds later it is 57 + 10 - 40 =
  // 27, and two more clear it.
  for (int64_t extra = std::min(lag_ms / kAudioBlockMs, kMaxExtraBlocks); extra > 0; --extra) {
    SHORT_LOG_AS(LS_VERBOSE, log_name_) << log_name_ << ": add left=" << lag_ms
                                        << ",times=" << extra << ",index=" << ticks_this_second_;
    block_();
    ++ticks_this_second_;
  }
}

}  // namespace rtmedia
