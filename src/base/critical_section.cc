/*
 * Retries a contended lock up to 3000 times, yielding before each try, then blocks.
 */
#include "base/critical_section.h"

#include <thread>

void CriticalSection::LockContended() {
  constexpr int kTriesBeforeSleeping = 3000;
  for (int i = 0; i < kTriesBeforeSleeping; ++i) {
    std::this_thread::yield();
    if (TryLock()) return;
  }
  mutex_.lock();
}
