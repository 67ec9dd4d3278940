#include "base/string_format.h"

#include <algorithm>
#include <cstdio>

namespace rtc {

int FormatTo(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = FormatToV(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

int FormatToV(char* buffer, size_t size, const char* format, va_list arguments) {
  if (size == 0) return 0;
  const int wanted = std::vsnprintf(buffer, size, format, arguments);
  const size_t length = std::min<size_t>(std::max(wanted, 0), size - 1);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

std::string StringPrintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = StringPrintfV(format, arguments);
  va_end(arguments);
  return text;
}

std::string StringPrintfV(const char* format, va_list arguments) {
  va_list measured;
  va_copy(measured, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  if (length <= 0) return {};
  std::string text(length, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

std::string ToLowerAscii(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace rtc
