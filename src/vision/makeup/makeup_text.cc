/*
 * Turns resource text into numbers in three steps: read a line, split it, convert a field. The
 * fields are views into the caller's text, which must outlive them.
 */
#include "vision/makeup/makeup_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace bellis::algorithm {

LineRead ReadResourceLine(std::istream& stream, std::string& line) {
  line.clear();
  if (!std::getline(stream, line)) return line.empty() ? LineRead::kEnd : LineRead::kLine;
  // Dropped before the length check, so 255 characters and "\r\n" still pass.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > kMaxResourceLineLength ? LineRead::kTooLong : LineRead::kLine;
}

std::vector<std::string_view> SplitText(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

float TextToFloat(std::string_view text) {
  // The conversion needs a terminated string; run on the view itself, an empty field before " 2"
  // would read 2.
  const std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

int64_t TextToInteger(std::string_view text) {
  const std::string copy(text);
  errno = 0;
  return std::strtoll(copy.c_str(), nullptr, 10);  // Saturates on overflow.
}

uint16_t TextToUint16(std::string_view text) {
  // So -1 gives 65535 and 65537 gives 1.
  return static_cast<uint16_t>(static_cast<uint64_t>(TextToInteger(text)));
}

}  // namespace bellis::algorithm
