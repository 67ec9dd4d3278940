// What the application says about its own life. Linux has no such notices, so the application
// posts them; until it does, it counts as active. Callable from any thread.

#pragma once

#include <functional>

namespace platform {

enum class AppEvent {
  kWillEnterForeground,
  kDidBecomeActive,
  kWillResignActive,
  kDidEnterBackground,
  kWillTerminate,
  kSignificantTimeChange,
};

enum class AppState { kActive, kInactive, kBackground };

// Calls every observer on the caller's thread, one event at a time.
void PostAppEvent(AppEvent event);

// Takes no lock, so a signal handler may call it.
AppState CurrentAppState();

// Receives events for as long as it lives. The destructor waits for a delivery in progress on
// another thread, so do not run it under a lock that the callback takes.
class AppEventObserver {
 public:
  explicit AppEventObserver(std::function<void(AppEvent)> callback);
  ~AppEventObserver();
  AppEventObserver(const AppEventObserver&) = delete;
  AppEventObserver& operator=(const AppEventObserver&) = delete;

 private:
  friend void PostAppEvent(AppEvent event);

  const std::function<void(AppEvent)> callback_;
};

}  // namespace platform
