#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>

// Trace events for a profiler. The library installs no receiver, and without one an event costs a
// test of a pointer. Any thread; all texts are static.
namespace rtc {

enum class TracePhase : char { kBegin = 'B', kEnd = 'E', kInstant = 'I', kCounter = 'C' };

struct TraceArgument {
  const char* name;
  std::variant<int64_t, const char*> value;
};

class TraceReceiver {
 public:
  virtual ~TraceReceiver() = default;
  virtual bool IsCategoryEnabled(const char* category) const = 0;
  virtual void AddEvent(TracePhase phase, const char* category, const char* name,
                        std::span<const TraceArgument> arguments) = 0;
};

// The receiver must outlive every thread that traces; null removes it.
void SetTraceReceiver(TraceReceiver* receiver);

bool TraceCategoryEnabled(const char* category);
// Does nothing unless the category is enabled.
void TraceAddEvent(TracePhase phase, const char* category, const char* name,
                   std::initializer_list<TraceArgument> arguments = {});

// Brackets a scope with a begin and an end event.
class [[nodiscard]] TraceScope {
 public:
  TraceScope(const char* category, const char* name,
             std::initializer_list<TraceArgument> arguments = {})
      : category_(category), name_(name) {
    TraceAddEvent(TracePhase::kBegin, category, name, arguments);
  }
  ~TraceScope() { TraceAddEvent(TracePhase::kEnd, category_, name_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* const category_;
  const char* const name_;
};

}  // namespace rtc
