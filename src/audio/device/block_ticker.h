#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/event.h"
#include "os/thread.h"

namespace rtmedia {

// Calls `block` a hundred times a second on a thread of its own, for as long as it lives. After a
// stall it makes up at most three calls on each tick, until it is back on its schedule.
class BlockTicker {
 public:
  // `log_name` heads its verbose lines.
  BlockTicker(std::string thread_name, const char* log_name, std::function<void()> block);
  // Waits for the tick under way.
  ~BlockTicker() { stop_.Set(); }

 private:
  void Run();
  void Tick(int64_t now_ms);

  const char* const log_name_;
  const std::function<void()> block_;
  int64_t second_start_ms_;
  int64_t schedule_base_ms_;  // When this second's first block was due.
  int64_t ticks_this_second_ = 0;
  rtc::Event stop_;
  os::Thread thread_;
};

}  // namespace rtmedia
