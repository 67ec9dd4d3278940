#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/overlay/floating_controller.h"
#include "platform/main_queue.h"

namespace diagnostics {

// The debug overlay: a picture that the application draws over its own screen, and the pointer
// events that steer it. It never enters the pushed stream. While shown, it asks for fresh counters
// every three seconds, on the main queue. Any thread may call.
class NexoPushFloatingWindow {
 public:
  enum class PointerAction { kDown, kMove, kUp };
  using DataBlock = std::function<std::optional<NexoPushDebugInfo>()>;

  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba = {};
  };

  static NexoPushFloatingWindow& sharedInstance();

  // Also for a change of size. The log and the charts survive `remove`.
  void show(int screen_width, int screen_height);
  void remove();
  bool IsShown() const;

  // The latest of the blocks that have been started and not stopped is asked. Stopping waits for a
  // call in progress.
  void startUpdateDebugData(const void* owner, DataBlock block);
  void stopUpdateDebugData(const void* owner);
  // Ignored unless shown, and so is an empty text.
  void addDebugLog(const std::string& text);
  [[gnu::format(printf, 2, 3)]] void addDebugLogWithFormat(const char* format, ...);

  // Returns whether the overlay has taken the event; if not, it is the application's. A point with
  // a coordinate that is not a finite number is never taken.
  bool HandlePointer(PointerAction action, Point at);
  // Empty while hidden.
  Picture Render() const;

  // Reads the model; after the first `show`.
  template <typename Reader>
  auto Inspect(Reader reader) {
    const std::lock_guard lock(mutex_);
    return reader(*controller_);
  }

 private:
  struct Touch {
    Point start;
    Point last;
    bool dragging = false;
  };

  void updateTimerAction();
  void Move(Touch& touch, Point at);

  std::mutex blocks_mutex_;  // Held while a block runs.
  std::vector<std::pair<const void*, DataBlock>> blocks_;

  mutable std::mutex mutex_;
  std::optional<NexoPushFloatingController> controller_;
  Rect screen_;
  Animated alpha_ = Animated(0);
  std::optional<Touch> touch_;
  os::TimePoint last_touch_time_;
  std::unique_ptr<platform::MainQueueTimer> timer_;  // Exists while shown.
};

}  // namespace diagnostics
