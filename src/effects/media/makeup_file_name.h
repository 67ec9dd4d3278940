// The numbers a makeup picture's file name carries: "name.count.blend.ext" or "name.blend.ext".
// The name is what follows the last backslash, or else the last "/"; a path with neither
// carries no numbers. Used by the makeup loading of the media engine; a pure function, any thread.

#pragma once

#include <string>

namespace bellis {

struct MakeupFileNumbers {
  int blend = 0;  // Taken only from 0 to 998.
  int count = 1;
};

// `defaults` with what the file name of `path` replaces.
MakeupFileNumbers ReadMakeupFileNumbers(const std::string& path, MakeupFileNumbers defaults);

}  // namespace bellis
