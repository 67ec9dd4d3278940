#pragma once

#include <cstdint>

namespace rtqos {

class ProcessThread;

// Something that a process thread runs periodically.
class Module {
 public:
  virtual ~Module() = default;

  // Milliseconds until Process() is due; 0 or less means now.
  virtual int64_t TimeToNextProcess() = 0;
  virtual void Process() = 0;
  virtual void AttachProcessThread(ProcessThread* /*thread*/) {}
};

}  // namespace rtqos
