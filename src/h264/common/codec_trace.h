// The encoder's diagnostic lines. Lines may be written from any thread; the setters are not
// synchronised with them and belong to the thread that drives the encoder.
#pragma once

#include <cstdarg>

namespace h264 {

enum TraceLevel : int {
  kTraceQuiet = 0,
  kTraceError = 1,
  kTraceWarning = 2,
  kTraceInfo = 4,
  kTraceDebug = 8,
  kTraceDetail = 16,
};

// Receives each finished line, without a line feed. The result is ignored.
using ZuziTraceWriter = int (*)(void* context, int level, const char* text);

// The default writer.
int ZuziTraceWriteStderr(void* context, int level, const char* text);

class ZuziTraceContext;

// What code that writes lines is given: it can trace, but not change the settings.
struct ZuziTraceHandle {
  const ZuziTraceContext* context = nullptr;
  const void* codec_instance = nullptr;
};

// Writes one line of at most 1023 characters. A line above the context's level is dropped before
// anything is formatted, and so is every line of a null handle.
[[gnu::format(printf, 3, 4)]] void ZuziCodecTrace(const ZuziTraceHandle* handle, int level,
                                                  const char* format, ...);

// The trace settings of one encoder.
class ZuziTraceContext {
 public:
  ZuziTraceContext() { Init(); }
  ZuziTraceContext(const ZuziTraceContext&) = delete;
  ZuziTraceContext& operator=(const ZuziTraceContext&) = delete;

  // Back to the defaults: warnings and errors go to standard error, and no encoder is named.
  void Init();

  // The encoder whose address starts every line.
  void SetCodecInstance(const void* encoder) { handle_.codec_instance = encoder; }
  // A negative level is ignored.
  void SetLevel(int level) {
    if (level >= 0) level_ = level;
  }
  // Null silences the trace.
  void SetWriter(ZuziTraceWriter writer) { writer_ = writer; }
  void SetWriterContext(void* context) { writer_context_ = context; }
  void ClearWriter() { writer_ = nullptr; }

  int level() const { return level_; }
  const ZuziTraceHandle* handle() const { return &handle_; }

  [[gnu::format(printf, 3, 0)]] void FormatAndWrite(int level, const char* format,
                                                    va_list arguments) const;

 private:
  int level_;
  ZuziTraceWriter writer_;
  void* writer_context_;
  ZuziTraceHandle handle_;
};

}  // namespace h264
