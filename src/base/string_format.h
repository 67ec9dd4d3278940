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

// `text` as a message, a log line or an error may show it when it comes from outside (a file's
// name or field, a package, a model file, a URL): printable UTF-8 stays as it is; a control
// character (C0, DEL and C1, which a terminal may act on) and every byte that is not part of a
// well-formed UTF-8 character are written as \xNN, in lower-case hex.
std::string ShownText(std::string_view text);

// A log line's text as ShownText shows it, but for its line breaks, which stay: a report of
// several lines keeps them. What it quotes still reaches no terminal as a control sequence.
std::string ShownLine(std::string_view text);

// What follows the last slash or backslash.
constexpr std::string_view FileBaseName(std::string_view path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

}  // namespace rtc
