#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace rtc {

// Formats into `buffer`, cutting the text to fit and always terminating it. Returns its length.
[[gnu::format(printf, 3, 4)]] int FormatTo(char* buffer, size_t size, const char* format, ...);
[[gnu::format(printf, 3, 0)]] int FormatToV(char* buffer, size_t size, const char* format,
                                            va_list arguments);

[[gnu::format(printf, 1, 2)]] std::string StringPrintf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string StringPrintfV(const char* format, va_list arguments);

// `text` with the letters A to Z made lower case.
std::string ToLowerAscii(std::string text);

// What follows the last slash or backslash.
constexpr std::string_view FileBaseName(std::string_view path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

}  // namespace rtc
