// What the engine's operations return, beside `kOk`, `kErrFailed`, `kErrInvalidParam` and the
// codes of its plugins.

#pragma once

#include <string_view>

#include "base/logging.h"
#include "core/result_codes.h"

namespace engine {

using avcore::kErrFailed;
using avcore::kErrInvalidParam;
using avcore::kOk;
using enum rtc::LoggingSeverity;

inline constexpr int kErrInvalidState = -4;
inline constexpr int kErrAlreadyPushing = -5;

// Keeps success and the two refusals; everything else is a failed step.
constexpr int Normalize(int result) {
  return result == kOk || result == kErrInvalidParam || result == kErrInvalidState ? result
                                                                                   : kErrFailed;
}

// Logs why an operation is refused, and returns `code`.
inline int Refuse(rtc::LoggingSeverity severity, std::string_view reason,
                  int code = kErrInvalidState) {
  NEXO_LOG_AT(severity) << reason;
  return code;
}

// Logs `text` and the result, and returns the result.
inline int Logged(rtc::LoggingSeverity severity, std::string_view text, int result) {
  NEXO_LOG_AT(severity) << text << result;
  return result;
}

// The same at error level, and only for a failure.
inline int LogIfFailed(std::string_view text, int result) {
  return result == kOk ? kOk : Logged(LS_ERROR, text, result);
}

}  // namespace engine
