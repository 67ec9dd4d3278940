#pragma once

// The result codes of sessions, pipelines and executions. Codes an execution returns that are not
// listed here pass through unchanged. Included by every layer of the engine.

#include <cstdint>

namespace Tavro {

enum ErrorCode : int32_t {
  kNoError = 0,
  kOutOfMemory = 1,       // memory could not be acquired, or an execution was not valid
  kNotSupported = 2,      // no execution for a command, or an operator could not be decomposed
  kComputeSizeError = 3,  // shape inference failed, or a run while a resize is pending
  kNoExecution = 4,       // constant folding could not run an operator
  kInvalidValue = 5,      // a value the operation cannot take
  kSizeMismatch = 10,     // sizes that do not fit each other
};

}  // namespace Tavro
