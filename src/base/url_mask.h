#pragma once

#include <string>
#include <string_view>

namespace rtc {

// What stands in for a secret in logs and reports.
inline constexpr std::string_view kMaskedText = "***";

// A push URL that is safe to log or report. The stream name is the publisher's key on most
// services, so only scheme, host and the first path segment are kept:
// "rtmp://user:pw@host/live/name?auth_key=1" becomes "rtmp://***@host/live/***"; what is kept is
// shown as ShownText shows outside text.
std::string MaskPushUrl(std::string_view url);

}  // namespace rtc
