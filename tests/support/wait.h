#pragma once

#include <chrono>
#include <thread>

namespace nexo::test {

// Long enough that only a hang reaches it, even under a sanitizer on a busy machine.
inline constexpr std::chrono::seconds kPatience{90};

// Polls `condition` in real time until it holds; false if it never did.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nexo::test
