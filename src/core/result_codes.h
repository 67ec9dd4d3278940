// What the operations of the micro core, its queues and the engine return.

#pragma once

namespace avcore {

inline constexpr int kOk = 0;

// The step failed or was refused: a queue was full, or a link exists already.
inline constexpr int kErrFailed = -1;
inline constexpr int kErrInvalidParam = -2;

inline constexpr int kErrBadArgument = static_cast<int>(0x80000066);
inline constexpr int kErrNullMessage = static_cast<int>(0x80000102);
// The queue has stopped, a plugin is gone, or the micro core has been closed.
inline constexpr int kErrWrongState = static_cast<int>(0x800003e9);
inline constexpr int kErrNotFound = static_cast<int>(0x800003ea);

}  // namespace avcore
