#include "base/trace.h"

#include <atomic>

namespace rtc {
namespace {

std::atomic<TraceReceiver*> g_receiver{nullptr};

TraceReceiver* ReceiverOf(const char* category) {
  TraceReceiver* const receiver = g_receiver;
  return receiver != nullptr && receiver->IsCategoryEnabled(category) ? receiver : nullptr;
}

}  // namespace

void SetTraceReceiver(TraceReceiver* receiver) { g_receiver = receiver; }

bool TraceCategoryEnabled(const char* category) { return ReceiverOf(category) != nullptr; }

void TraceAddEvent(TracePhase phase, const char* category, const char* name,
                   std::initializer_list<TraceArgument> arguments) {
  if (TraceReceiver* receiver = ReceiverOf(category)) {
    receiver->AddEvent(phase, category, name, arguments);
  }
}

}  // namespace rtc
