#include "core/tasks/core_task.h"

#include "os/clock.h"

namespace avcore {

CoreTask::CoreTask(const rtc::Location& location, const char* name, TaskKind kind)
    : name_(name), location_(location), kind_(kind), creation_time_ms_(os::MonotonicMillis()) {}

}  // namespace avcore
