/*
 * Takes the file name out of a path and reads its dot-separated numbers from the right, blend
 * first and then count. Whatever the name does not carry keeps the caller's default.
 */
#include "effects/media/makeup_file_name.h"

#include <cctype>
#include <string_view>

namespace bellis {
namespace {

constexpr int kMaxBlend = 998;
constexpr int kCap = 1'000'000'000;

// Leading decimal digits with an optional sign; 0 without digits. Larger values stop at the cap
// (or its negative), which an int holds.
int LeadingNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Below kCap / 10 a further digit gives at most 99,999,999 * 10 + 9 = 999,999,999, so nothing
    // overflows; once at the cap, the value stays there.
    value = value >= kCap / 10 ? kCap : value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::string_view FileName(std::string_view path) {
  const size_t backslash = path.rfind('\\');
  if (backslash != std::string_view::npos && backslash + 1 < path.size()) {
    return path.substr(backslash + 1);
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(slash + 1);
}

}  // namespace

MakeupFileNumbers ReadMakeupFileNumbers(const std::string& path, MakeupFileNumbers defaults) {
  const std::string_view name = FileName(path);
  size_t end = name.rfind('.');  // The extension starts here.
  // "eye.12.300.png" gives blend 300, then count 12; "eye.300.png" ends after the blend. A blend
  // of 999 is passed over, yet the count is still read.
  for (int field = 0; field < 2 && end != std::string_view::npos && end > 0; ++field) {
    const size_t dot = name.rfind('.', end - 1);
    if (dot == std::string_view::npos || dot == 0) break;
    const int value = LeadingNumber(name.substr(dot + 1, end - dot - 1));
    if (field == 0) {
      if (value >= 0 && value <= kMaxBlend) defaults.blend = value;
    } else {
      defaults.count = value;
    }
    end = dot;
  }
  return defaults;
}

}  // namespace bellis
