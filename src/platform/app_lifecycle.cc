/*
 * Keeps the application's state and a list of observers, and delivers each posted event to them in
 * the order they registered. One recursive mutex covers the list and the delivery, while the state
 * is atomic and read without it.
 */
#include "platform/app_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Observers {
  std::recursive_mutex mutex;  // Held during delivery; a callback may add and remove observers.
  std::vector<AppEventObserver*> list;
};

Observers& GetObservers() {
  // Never destroyed, so that observers with static lifetime can still unregister while the process
  // exits.
  static auto* const observers = new Observers;
  return *observers;
}

std::atomic<AppState> g_state = AppState::kActive;

AppState StateAfter(AppEvent event, AppState before) {
  switch (event) {
    case AppEvent::kDidBecomeActive:
      return AppState::kActive;
    case AppEvent::kWillEnterForeground:
    case AppEvent::kWillResignActive:
      return AppState::kInactive;
    case AppEvent::kDidEnterBackground:
      return AppState::kBackground;
    default:
      return before;
  }
}

}  // namespace

void PostAppEvent(AppEvent event) {
  Observers& observers = GetObservers();
  const std::lock_guard lock(observers.mutex);
  // Changed before delivery, so that callbacks already see the new state.
  g_state = StateAfter(event, g_state);
  // Walks a copy, since callbacks may change the list. An observer removed meanwhile is passed
  // over; one added waits for the next event.
  for (AppEventObserver* observer : std::vector(observers.list)) {
    const bool still_observing = std::ranges::count(observers.list, observer) > 0;
    // Calls a copy, because the callback may destroy its own observer and `callback_` with it.
    if (still_observing) std::function(observer->callback_)(event);
  }
}

AppState CurrentAppState() { return g_state; }

AppEventObserver::AppEventObserver(std::function<void(AppEvent)> callback)
    : callback_(std::move(callback)) {
  const std::lock_guard lock(GetObservers().mutex);
  GetObservers().list.push_back(this);
}

AppEventObserver::~AppEventObserver() {
  const std::lock_guard lock(GetObservers().mutex);
  std::erase(GetObservers().list, this);
}

}  // namespace platform
