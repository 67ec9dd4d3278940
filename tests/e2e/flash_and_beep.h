// Measures how far sound and picture are apart: once a second the picture flashes and a beep
// begins, at the same instant. The camera "pattern" and the microphone "tone" do that too.

#pragma once

#include <thread>
#include <vector>

#include "e2e/recording.h"
#include "nexo/nexo.h"

namespace nexo::test {

// Feeds an initialised pusher with `externMainStream` in real time, until the thread is stopped.
// The picture is a moving texture, which takes what bitrate it is given.
std::jthread FeedFlashAndBeep(NexoLivePusher& pusher);

struct SyncPoint {
  double seconds = 0;  // Of the flash, in the recording.
  double beep_after_flash_ms = 0;
};

// Passes over a flash or a beep whose beginning was dropped on the way.
std::vector<SyncPoint> MeasureSync(const Recording& recording, int fps);

}  // namespace nexo::test
