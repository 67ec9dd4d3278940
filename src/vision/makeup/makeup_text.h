// Reading the makeup resource files: text lines of at most 255 characters, with numbers separated
// by single spaces, commas or colons. Numbers follow the C library's conversion rules (the leading
// number of the text; 0 for text that holds none). Any thread.

#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace bellis::algorithm {

// The longest line the resource files may hold, without its line end.
inline constexpr size_t kMaxResourceLineLength = 255;

enum class LineRead { kLine, kEnd, kTooLong };

// Reads the next line into `line` without its line end ("\n" or "\r\n"). kEnd at the end of the
// stream with nothing read; kTooLong for a line longer than kMaxResourceLineLength.
LineRead ReadResourceLine(std::istream& stream, std::string& line);

// The fields of `text` between the separators; the field after the last separator always counts,
// so "1 2 " gives three fields.
std::vector<std::string_view> SplitText(std::string_view text, char separator);

float TextToFloat(std::string_view text);
// The leading integer, saturated to the range of int64_t.
int64_t TextToInteger(std::string_view text);
// The leading integer reduced to 16 bits, as a C conversion to a 16-bit integer does.
uint16_t TextToUint16(std::string_view text);

}  // namespace bellis::algorithm
