/*
 * Formats through vsnprintf into fixed buffers or strings, and escapes text for display. The
 * variadic functions gather their arguments and hand them to the va_list ones. ShownText() walks
 * its input character by character, relying on CharacterLength() to tell what is well-formed, and
 * ShownLine() applies it between line breaks.
 */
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
  // There is no room even for the terminator, and size - 1 would wrap around below.
  if (size == 0) return 0;
  const int wanted = std::vsnprintf(buffer, size, format, arguments);
  // vsnprintf returns the length it wanted, not what it wrote, and a negative number on failure.
  // Wanting 20 in a buffer of 16 gives 15; a failure gives 0 and an empty text.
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
  // Measuring uses up a va_list, so it takes a copy and leaves the original for the second pass.
  va_copy(measured, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  if (length <= 0) return {};
  std::string text(length, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

std::string ToLowerAscii(std::string text) {
  // Unlike tolower(), this ignores the locale and leaves the bytes of longer UTF-8 characters
  // alone.
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

namespace {

// The length of the well-formed UTF-8 character that starts `text`, or 0 when its first byte
// starts none (a stray continuation byte, an over-long form, a surrogate, beyond U+10FFFF, or cut
// short).
size_t CharacterLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read without a check, so the text must not be empty; the loop in ShownText() ensures it.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte excludes what the lead byte alone cannot: E0 80 80 is over-long,
    // and ED A0 80 would be the surrogate U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string ShownText(std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    size_t length = CharacterLength(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    // C1 characters take two bytes, C2 80 to C2 9F, so U+0085 is shown as \xc2\x85.
    const bool control =
        lead < 0x20 || lead == 0x7F ||
        (lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[1]) < 0xA0);
    if (length == 0 || control) {
      // Each byte of a control character, one at a time for a byte that starts no character.
      if (length == 0) length = 1;
      for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        shown += "\\x";
        shown += kDigits[byte >> 4];
        shown += kDigits[byte & 0xF];
      }
    } else {
      shown.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return shown;
}

std::string ShownLine(std::string_view text) {
  std::string shown;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    shown += ShownText(text.substr(0, end)) + '\n';
    // The break goes too, having been copied above. Text after the last break is left for the
    // return.
    text.remove_prefix(end + 1);
  }
  return shown += ShownText(text);
}

}  // namespace rtc
