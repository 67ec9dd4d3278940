#pragma once

#include <cstdint>
#include <optional>

namespace engine {

// Keeps the camera from delivering more than the renderer can draw. A backlog lowers the capture
// rate at once; it is given back one frame a second at a time. Engine queue only.
class FrameRateGovernor {
 public:
  // The last second.
  struct Load {
    int configured_fps = 0;
    int min_fps = 0;
    std::optional<int> capture_fps = {};  // Nothing without a camera.
    int render_backlog = 0;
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

  Decision OnTick(const Load& load, int64_t now_ms);

 private:
  Decision OnBacklog(const Load& load, int64_t now_ms);
  Decision OnCalm(const Load& load);

  bool fps_lowered_ = false;
  int calm_ticks_ = 0;
  std::optional<int64_t> last_low_performance_ms_;
};

}  // namespace engine
