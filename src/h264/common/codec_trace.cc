/*
 * Formats the encoder's diagnostic lines and passes them to a replaceable writer. ZuziCodecTrace
 * goes through the handle to its context, whose FormatAndWrite filters by level.
 */
#include "h264/common/codec_trace.h"

#include <cinttypes>
#include <cstdio>

#include "h264/common/runtime_wrappers.h"

namespace h264 {
namespace {

constexpr int kLineBytes = 1024;

const char* LevelWord(int level) {
  switch (level) {
    case kTraceError:
      return "Error:";
    case kTraceWarning:
      return "Warning:";
    case kTraceInfo:
      return "Info:";
    case kTraceDebug:
      return "Debug:";
    default:
      return "Detail:";
  }
}

}  // namespace

int ZuziTraceWriteStderr(void*, int, const char* text) {
  return std::fprintf(stderr, "%s\n", text);
}

void ZuziCodecTrace(const ZuziTraceHandle* handle, int level, const char* format, ...) {
  if (!handle || !handle->context) return;
  va_list arguments;
  va_start(arguments, format);
  handle->context->FormatAndWrite(level, format, arguments);
  va_end(arguments);
}

void ZuziTraceContext::Init() {
  level_ = kTraceWarning;
  writer_ = ZuziTraceWriteStderr;
  writer_context_ = nullptr;
  // The handle points back at this object, so a copied context would carry a handle to the old
  // one.
  handle_ = {.context = this};
}

void ZuziTraceContext::FormatAndWrite(int level, const char* format, va_list arguments) const {
  // Higher numbers are more detailed: at the default level of 2, an Info line of 4 is dropped.
  if (level > level_ || !writer_) return;
  char line[kLineBytes];
  char message[kLineBytes];
  ZuziFormatString(line, kLineBytes, "[Larkspur] this = 0x%" PRIxPTR ", %s",
                   reinterpret_cast<uintptr_t>(handle_.codec_instance), LevelWord(level));
  ZuziFormatStringV(message, kLineBytes, format, arguments);
  // Prefix and message share the 1024 bytes, so a long message loses its end.
  ZuziAppendString(line, kLineBytes, message);
  writer_(writer_context_, level, line);
}

}  // namespace h264
