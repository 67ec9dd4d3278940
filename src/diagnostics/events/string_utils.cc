#include "diagnostics/events/string_utils.h"

#include <array>

namespace diagnostics {
namespace {

enum class CharClass : unsigned char { kOther, kBlank, kBase64 };

constexpr std::array<CharClass, 256> kClasses = [] {
  std::array<CharClass, 256> classes{};
  for (const unsigned char c : std::string_view(" \t\n\v\f\r")) classes[c] = CharClass::kBlank;
  for (int c = 0; c < 256; ++c) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (base64) classes[c] = CharClass::kBase64;
  }
  return classes;
}();

}  // namespace

bool ZorvLiveStringUtils::isBase64Data(std::string_view text) {
  size_t length = 0;
  for (const unsigned char c : text) {
    switch (kClasses[c]) {
      case CharClass::kOther:
        return false;
      case CharClass::kBlank:
        break;
      case CharClass::kBase64:
        ++length;
        break;
    }
  }
  constexpr size_t kGroup = 4;
  return length % kGroup == 0;
}

}  // namespace diagnostics
