#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "os/clock.h"

// Takes the process clock off the system's clocks, so that time moves only on request. Every timed
// wait in the library then ends when Advance() carries the clock to its deadline. Any thread.
namespace os::manual_time {

void Start(TimePoint now, int64_t wall_micros);
void Stop();

// Moves the monotonic time and the time of day together and wakes the waits that have run out.
void Advance(Duration step);
// Moves the time of day alone.
void SetWallMicros(int64_t wall_micros);

// The number of threads in a timed wait that has not run out, and the first of their deadlines.
int SleeperCount();
// Blocks until SleeperCount() is at least `count`, without polling; false if `real_limit` of real
// time passed first.
bool WaitForSleepers(int count, std::chrono::milliseconds real_limit);
std::optional<TimePoint> NextDeadline();

}  // namespace os::manual_time
