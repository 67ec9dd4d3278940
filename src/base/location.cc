/*
 * Formats a Location in a fixed 256-byte buffer and returns it as a string.
 */
#include "base/location.h"

#include "base/string_format.h"

namespace rtc {

std::string Location::ToString() const {
  char text[256];
  FormatTo(text, sizeof(text), "%s@%s", function_name_, file_and_line_);
  return text;
}

}  // namespace rtc
