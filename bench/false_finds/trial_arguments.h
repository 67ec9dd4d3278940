// The command-line checks that the trial programs share.

#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

namespace nexo::trials {

// Whether `text` is wholly a finite number, read into `*value`.
inline bool FiniteNumber(const std::string& text, float* value) {
  char* end = nullptr;
  *value = std::strtof(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(*value);
}

// Why the pictures from argv[first] on cannot be used, or nothing: at least one is given, none is
// another mode, and unless `list`, each place after a picture's '@' is X,Y of finite numbers.
inline std::string PicturesRefusal(int argc, char** argv, int first, bool list) {
  if (argc <= first) return "no PICTURE given";
  for (int i = first; i < argc; ++i) {
    const std::string picture = argv[i];
    if (picture.starts_with("--")) return "one mode a run, not also " + picture;
    const size_t place = picture.rfind('@');
    if (place == std::string::npos || list) continue;
    const size_t comma = picture.find(',', place);
    float x = 0, y = 0;
    if (comma == std::string::npos ||
        !FiniteNumber(picture.substr(place + 1, comma - place - 1), &x) ||
        !FiniteNumber(picture.substr(comma + 1), &y)) {
      return picture + ": the place after '@' must be X,Y";
    }
  }
  return {};
}

}  // namespace nexo::trials
