#pragma once

#include <functional>
#include <utility>

namespace avcore {

// What became of a data item that a plugin took from its queue.
enum class ConsumeState { kConsumed = 0, kDropped = 1 };

// Reports the fate of one data item exactly once, on whichever path the scope is left. The item
// counts as dropped until `MarkConsumed`. See `PluginInterface::TrackConsumption`.
class [[nodiscard]] ConsumeStateNotifier {
 public:
  explicit ConsumeStateNotifier(std::function<void(ConsumeState)> callback)
      : callback_(std::move(callback)) {}
  ~ConsumeStateNotifier() { Report(); }

  ConsumeStateNotifier(const ConsumeStateNotifier&) = delete;
  ConsumeStateNotifier& operator=(const ConsumeStateNotifier&) = delete;

  void set_state(ConsumeState state) { state_ = state; }
  void MarkConsumed() { state_ = ConsumeState::kConsumed; }

  // The item lives on, in a send queue say, and whoever finishes with it will report it.
  void HandOver() { callback_ = nullptr; }

  // Reports now rather than at the end of the scope.
  void Report() {
    if (const auto callback = std::exchange(callback_, nullptr)) callback(state_);
  }

 private:
  std::function<void(ConsumeState)> callback_;
  ConsumeState state_ = ConsumeState::kDropped;
};

}  // namespace avcore
