#pragma once

#include <string_view>

namespace avcore {

// Fixed when the build is configured.
struct BuildInfo {
  std::string_view version;    // Of the SDK: "4.4.8".
  std::string_view git_hash;   // Seven hexadecimal digits.
  std::string_view id;         // The decimal build number.
  std::string_view timestamp;  // YYMMDDhhmmss, UTC.
};

BuildInfo GetBuildInfo();

}  // namespace avcore
