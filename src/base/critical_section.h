#pragma once

#include <mutex>

// A recursive lock. A contending thread yields the processor for a while before it goes to sleep,
// since most sections are short. Where nothing re-enters, a std::mutex says more.
class CriticalSection {
 public:
  void Lock() {
    if (!TryLock()) LockContended();
  }
  bool TryLock() { return mutex_.try_lock(); }
  void Unlock() { mutex_.unlock(); }

  // For std::unique_lock and std::scoped_lock.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  void LockContended();

  std::recursive_mutex mutex_;
};

class [[nodiscard]] CriticalSectionScope {
 public:
  explicit CriticalSectionScope(CriticalSection* section) : guard_(*section) {}
  explicit CriticalSectionScope(CriticalSection& section) : guard_(section) {}

 private:
  std::lock_guard<CriticalSection> guard_;
};
