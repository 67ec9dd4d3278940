// The RTMP client's log. The settings are process-wide; callable from any thread.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>

namespace rtmp {

enum class TraceLevel { kCritical, kError, kWarning, kInfo, kDebug, kDebug2, kAll };

using TraceSink = void (*)(TraceLevel level, const char* format, va_list arguments);

// The threshold governs the default sink and the hexadecimal dumps.
void RTMP_SetLogLevel(TraceLevel threshold);
void RTMP_SetLogSink(TraceSink sink);
// Writes to standard error.
void RTMP_DefaultLogSink(TraceLevel level, const char* format, va_list arguments);

// Hands the message, unformatted and whatever its level, to the sink.
[[gnu::format(printf, 2, 3)]] void RTMP_Trace(TraceLevel level, const char* format, ...);
void RTMP_TraceHex(TraceLevel level, std::span<const uint8_t> bytes);

}  // namespace rtmp
