#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/location.h"

namespace avcore {

// Every kind but `kData` is a command, and commands overtake data.
enum class TaskKind { kInvoke = 0, kMessage = 1, kData = 2, kLink = 3, kLooper = 4, kFlush = 6 };

// One piece of work for a `SerialTaskQueue`. Its name and location are quoted when it is dropped
// or slow; the name must be a string literal.
class CoreTask {
 public:
  // `body` takes nothing and may be move-only.
  template <typename Body>
  static std::shared_ptr<CoreTask> create(const rtc::Location& location, const char* name,
                                          TaskKind kind, Body&& body);

  virtual ~CoreTask() = default;

  CoreTask(const CoreTask&) = delete;
  CoreTask& operator=(const CoreTask&) = delete;

  virtual void Run() = 0;

  // `callback` runs in place of a command that is still pending when its queue stops. Set it
  // before posting.
  void SetDiscardCallback(std::function<void()> callback) {
    discard_callback_ = std::move(callback);
  }

  const char* name() const { return name_; }
  const rtc::Location& location() const { return location_; }
  TaskKind kind() const { return kind_; }
  int64_t creation_time_ms() const { return creation_time_ms_; }
  // When the task was last posted; 0 before that.
  int64_t post_time_us() const { return post_time_us_.load(std::memory_order_relaxed); }

 protected:
  CoreTask(const rtc::Location& location, const char* name, TaskKind kind);

 private:
  friend class SerialTaskQueue;

  const char* const name_;
  const rtc::Location location_;
  const TaskKind kind_;
  const int64_t creation_time_ms_;
  // A looper's task is posted again while its previous run is being accounted for.
  std::atomic<int64_t> post_time_us_ = 0;
  std::function<void()> discard_callback_;
};

// Holds its body inline, so that making a task takes a single allocation.
template <typename Body>
class CoreTaskImpl final : public CoreTask {
 public:
  CoreTaskImpl(const rtc::Location& location, const char* name, TaskKind kind, Body body)
      : CoreTask(location, name, kind), body_(std::move(body)) {}

  void Run() override { body_(); }

 private:
  Body body_;
};

template <typename Body>
std::shared_ptr<CoreTask> CoreTask::create(const rtc::Location& location, const char* name,
                                           TaskKind kind, Body&& body) {
  return std::make_shared<CoreTaskImpl<std::decay_t<Body>>>(location, name, kind,
                                                            std::forward<Body>(body));
}

}  // namespace avcore
