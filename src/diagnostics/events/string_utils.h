// Checks on texts that the event reports make. A text that is absent is the empty view. Any thread.

#pragma once

#include <string_view>

namespace diagnostics {

struct ZorvLiveStringUtils {
  static bool isEmpty(std::string_view text) { return text.empty(); }
  static bool isNotEmpty(std::string_view text) { return !isEmpty(text); }
  // Whether `part` occurs in `text`.
  static bool stringA(std::string_view text, std::string_view part) {
    return text.find(part) != text.npos;
  }
  // Whether `text`, once rid of white space and line breaks, is whole groups of four characters of
  // the base64 alphabet (letters, digits, "+", "/" and "=").
  static bool isBase64Data(std::string_view text);
};

}  // namespace diagnostics
