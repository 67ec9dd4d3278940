/*
 * Counts the turns in which threads draw, in total and per thread, and has an exit handler block
 * until the exiting thread's own turns are the only ones left.
 */
#include "platform/gl/exit_gate.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Never destroyed, so that it outlasts every exit handler.
struct Gate {
  static Gate& Get() {
    static auto* const gate = new Gate;
    return *gate;
  }

  std::mutex mutex;
  std::condition_variable turn_ended;
  int turns = 0;  // Held by all threads.
  bool exiting = false;
};

thread_local int own_turns = 0;

void CloseAtExit() {
  Gate& gate = Gate::Get();
  std::unique_lock lock(gate.mutex);
  gate.exiting = true;
  // Waiting for zero would hang an exit from within a turn. With 3 turns in all, 1 of them this
  // thread's, the wait ends when `turns` falls to 1.
  gate.turn_ended.wait(lock, [&] { return gate.turns == own_turns; });
}

}  // namespace

bool BeginGlTurn() {
  Gate& gate = Gate::Get();
  const std::lock_guard lock(gate.mutex);
  if (gate.exiting) return false;
  ++gate.turns;
  ++own_turns;
  return true;
}

void EndGlTurn() {
  Gate& gate = Gate::Get();
  {
    const std::lock_guard lock(gate.mutex);
    --gate.turns;
    --own_turns;
  }
  gate.turn_ended.notify_all();
}

void InstallGlExitGate() {
  static std::once_flag installed;
  std::call_once(installed, [] { std::atexit(CloseAtExit); });
}

}  // namespace platform
