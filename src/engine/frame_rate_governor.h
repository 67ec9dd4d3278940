#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace engine {

// Keeps the camera from delivering more than the renderer can draw. A backlog lowers the capture
// rate at once; it is given back one frame a second at a time, after ten ticks in a row that find
// no picture waiting at the renderer. A picture that it is drawing as the tick comes is not
// waiting: a renderer that takes a good part of each picture's time, and a tick that keeps
// falling within the drawing of a picture, would otherwise never give the rate back. Engine queue
// only.
class FrameRateGovernor {
 public:
  // The last second.
  struct Load {
    int configured_fps = 0;
    int min_fps = 0;
    std::optional<int> capture_fps = {};  // Nothing without a camera.
    // The pictures at the renderer not yet drawn, the one it is drawing among them.
    int render_backlog = 0;
    // Of those, the pictures that it has in hand (0 or 1): they are being drawn, not waiting.
    int render_in_hand = 0;
    int render_fps = 0;
    int render_cost_ms = 0;  // For one frame; 0 until measured.
    bool paused = false;
  };

  struct Decision {
    bool operator==(const Decision&) const = default;

    bool drop_backlog = false;
    std::optional<int> capture_fps = {};  // Lower with a backlog, otherwise higher.
    bool low_performance = false;
  };

  static int BacklogLimit(int configured_fps) { return 2 * configured_fps; }
  // Of a backlog, the pictures that the renderer has in hand when `queued` of them wait in its
  // queue, not yet begun: at most one, as it draws one at a time.
  static int InHand(int backlog, int queued) { return std::clamp(backlog - queued, 0, 1); }

  Decision OnTick(const Load& load, int64_t now_ms);

 private:
  Decision OnBacklog(const Load& load, int64_t now_ms);
  Decision OnCalm(const Load& load);

  bool fps_lowered_ = false;
  int calm_ticks_ = 0;
  std::optional<int64_t> last_low_performance_ms_;
};

}  // namespace engine
