/*
 * Connects the controller to the outside: a timer brings in counters, pointer events become taps
 * and drags, and `Render` paints the result into a fresh picture. `mutex_` guards the model, the
 * touch and the fade, while `blocks_mutex_` guards the list of data blocks; no method here holds
 * both at once. A non-null `timer_` is what "shown" means, and it implies that `controller_`
 * exists, because `show` creates the controller before it stores the timer.
 */
#include "diagnostics/overlay/floating_window.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <utility>

#include "base/string_format.h"
#include "base/time_format.h"
#include "os/thread.h"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpdateInterval = 3s;
constexpr auto kDimAfter = 10s;
constexpr auto kFadeTime = 100ms;
constexpr double kFadedAlpha = 0.3;
// A pointer that strays no further than this is tapping.
constexpr double kTapTolerance = 5;
// Further off the screen than any pointer can be; a drag's steps to and from it stay finite.
constexpr double kFarOff = 1e9;

}  // namespace

NexoPushFloatingWindow& NexoPushFloatingWindow::sharedInstance() {
  static auto* const window = new NexoPushFloatingWindow;
  return *window;
}

// In both of these the old timer ends outside the lock, because it waits for its tick.
void NexoPushFloatingWindow::show(int screen_width, int screen_height) {
  auto timer = std::make_unique<platform::MainQueueTimer>(kUpdateInterval, kUpdateInterval,
                                                          [this] { updateTimerAction(); });
  // Locals are destroyed in reverse order, so this lock is released before `timer`, which by then
  // holds the old timer. A tick that is waiting for `mutex_` can therefore finish.
  const std::lock_guard lock(mutex_);
  screen_ = {0, 0, 1.0 * screen_width, 1.0 * screen_height};
  // Creating the controller just once is what keeps the log and the charts through a later `show`.
  if (!controller_) controller_.emplace(screen_.width, screen_.height);
  controller_->SetScreenSize(screen_.width, screen_.height);
  alpha_.MoveTo(1, kFadeTime);
  last_touch_time_ = os::Now();
  timer_.swap(timer);
}

void NexoPushFloatingWindow::remove() {
  std::unique_ptr<platform::MainQueueTimer> timer;
  const std::lock_guard lock(mutex_);
  timer_.swap(timer);
  touch_.reset();
  // Without the check, a second `remove` would start another fade and make `Render` draw the
  // hidden overlay again.
  if (timer) alpha_.MoveTo(kFadedAlpha, kFadeTime);
}

bool NexoPushFloatingWindow::IsShown() const {
  const std::lock_guard lock(mutex_);
  return timer_ != nullptr;
}

void NexoPushFloatingWindow::startUpdateDebugData(const void* owner, DataBlock block) {
  const std::lock_guard lock(blocks_mutex_);
  blocks_.emplace_back(owner, std::move(block));
}

void NexoPushFloatingWindow::stopUpdateDebugData(const void* owner) {
  const std::lock_guard lock(blocks_mutex_);
  // Drops every entry of this owner, however often it has started one; the block added last among
  // the rest takes over.
  std::erase_if(blocks_, [owner](const auto& entry) { return entry.first == owner; });
}

void NexoPushFloatingWindow::addDebugLog(const std::string& text) {
  if (text.empty()) return;
  const std::lock_guard lock(mutex_);
  if (!timer_) return;
  const std::string time = rtc::FormatLocalTime(os::WallMicros(), "%H:%M:%S").substr(0, 8);
  const int thread = os::IsMainThread() ? 1 : os::CurrentThreadId();
  controller_->debugLogView().addDebugLog(
      rtc::StringPrintf("[%s]<thread:%d> %s\n", time.c_str(), thread, text.c_str()));
}

void NexoPushFloatingWindow::addDebugLogWithFormat(const char* format, ...) {
  if (format == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string text = rtc::StringPrintfV(format, arguments);
  va_end(arguments);
  addDebugLog(text);
}

void NexoPushFloatingWindow::updateTimerAction() {
  std::unique_lock blocks_lock(blocks_mutex_);
  // The block runs without `mutex_`, so it may itself call `addDebugLog`. It must not start or
  // stop a block, since that would lock `blocks_mutex_` a second time on the same thread.
  const auto info = blocks_.empty() ? std::nullopt : blocks_.back().second();
  blocks_lock.unlock();

  const std::lock_guard lock(mutex_);
  // `remove` can have come in while the block was running.
  if (!timer_) return;
  controller_->updateMonitorData(info);
  // Checked once a tick, so dimming comes between 10 and about 13 seconds after the last touch:
  // touched right at a tick, the overlay dims at the fourth one after it, at 12 seconds.
  if (os::Now() - last_touch_time_ > kDimAfter) controller_->hiddenActiveView();
}

bool NexoPushFloatingWindow::HandlePointer(PointerAction action, Point at) {
  if (!std::isfinite(at.x) || !std::isfinite(at.y)) return false;
  at = {std::clamp(at.x, -kFarOff, kFarOff), std::clamp(at.y, -kFarOff, kFarOff)};
  const std::lock_guard lock(mutex_);
  if (!timer_) return false;
  if (action == PointerAction::kDown) {
    // Forgets a touch whose end was not reported. If the new one begins outside the active frame,
    // its moves and its release are left to the application as well.
    touch_.reset();
    if (controller_->activeFrame().Contains(at)) touch_ = {at, at};
  }
  if (!touch_) return false;

  last_touch_time_ = os::Now();
  // Comes before the release is judged, so a jump in the final event still counts as a drag.
  Move(*touch_, at);
  if (action == PointerAction::kUp) {
    touch_->dragging ? controller_->EndDrag() : controller_->Tap(at);
    touch_.reset();
  }
  return true;
}

void NexoPushFloatingWindow::Move(Touch& touch, Point at) {
  // Once set, the flag stays set, even if the pointer returns to its start. From (100, 100), a
  // move to (103, 104) is exactly 5 away and still a tap; (104, 104) is about 5.7 away and a drag.
  touch.dragging |= std::hypot(at.x - touch.start.x, at.y - touch.start.y) > kTapTolerance;
  // `last` stays at the starting point until dragging begins, so the first step makes up for the
  // whole distance covered so far, (4, 4) in that example.
  if (touch.dragging) controller_->Drag(at, at - std::exchange(touch.last, at));
}

NexoPushFloatingWindow::Picture NexoPushFloatingWindow::Render() const {
  const std::lock_guard lock(mutex_);
  // After `remove` the overlay is still drawn until its fade has ended.
  if (!timer_ && !alpha_.moving()) return {};
  const auto width = static_cast<int>(screen_.width);
  const auto height = static_cast<int>(screen_.height);
  Painter painter(width, height);
  const auto draw = [&] { controller_->Draw(painter); };
  painter.Layer(screen_, draw, alpha_.shown());
  return {width, height, painter.Rgba()};
}

}  // namespace diagnostics
