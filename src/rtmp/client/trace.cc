/*
 * Formats the client's log messages and passes them to a sink that can be replaced while running.
 * RTMP_Trace hands every message to the current sink; the threshold is applied inside the default
 * sink, so a replacement receives all levels and must filter for itself. Hex dumps test the
 * threshold before formatting and then go through RTMP_Trace line by line. Threshold and sink are
 * atomics shared by all sessions.
 */
#include "rtmp/client/trace.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace rtmp {
namespace {

// Indexed by the level's number, so the order must follow TraceLevel.
constexpr const char* kLevelNames[] = {"CRIT",  "ERROR",  "WARNING", "INFO",
                                       "DEBUG", "DEBUG2", "ALL"};
constexpr size_t kBytesPerLine = 16;
// Two digits and a blank for each byte, and a blank in the middle.
constexpr int kDigitsWidth = 3 * kBytesPerLine + 1;

std::atomic<TraceLevel> g_threshold = TraceLevel::kError;
std::atomic<TraceSink> g_sink = RTMP_DefaultLogSink;

void TraceHexLine(TraceLevel level, size_t offset, std::span<const uint8_t> line) {
  std::string digits;
  std::string characters;
  for (size_t i = 0; i < line.size(); ++i) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x ", line[i]);
    digits += text;
    if (i + 1 == kBytesPerLine / 2) digits += ' ';
    characters += std::isprint(line[i]) ? static_cast<char>(line[i]) : '.';
  }
  // Padding to 49 columns keeps the characters aligned when the last line is short: 20 bytes give
  // a full line at 0000 and four bytes at 0010.
  RTMP_Trace(level, "%04zx: %-*s %s", offset, kDigitsWidth, digits.c_str(), characters.c_str());
}

}  // namespace

void RTMP_SetLogLevel(TraceLevel threshold) { g_threshold = threshold; }

void RTMP_SetLogSink(TraceSink sink) { g_sink = sink; }

void RTMP_DefaultLogSink(TraceLevel level, const char* format, va_list arguments) {
  // Read once, so both tests below use the same value even if another thread changes it.
  const TraceLevel threshold = g_threshold;
  if (level > threshold) return;
  char text[2048];
  std::vsnprintf(text, sizeof text, format, arguments);
  if (threshold < TraceLevel::kAll && std::strstr(text, "no-name") != nullptr) return;
  std::fprintf(stderr, "%s: %s\n", kLevelNames[static_cast<int>(level)], text);
}

void RTMP_Trace(TraceLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  g_sink.load()(level, format, arguments);
  va_end(arguments);
}

void RTMP_TraceHex(TraceLevel level, std::span<const uint8_t> bytes) {
  if (level > g_threshold) return;
  for (size_t offset = 0; offset < bytes.size(); offset += kBytesPerLine) {
    TraceHexLine(level, offset,
                 bytes.subspan(offset, std::min(kBytesPerLine, bytes.size() - offset)));
  }
}

}  // namespace rtmp
