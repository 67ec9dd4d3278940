// Texts that reports and their callers make of values and of the time. Any thread.

#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>

namespace diagnostics {

struct ZorvLiveEventReportStringTools {
  // An object or an array as indented JSON text in UTF-8. Nothing for any other value, or for one
  // that holds a number JSON cannot write (NaN, an infinity) or a text that is not UTF-8.
  static std::optional<std::string> idObjectToJson(const rapidjson::Value& object);
  // Milliseconds since 1970 UTC, rounded to whole ones.
  static std::string getCurrentzTimeStamp();
  // The local time on the 12-hour clock, with no marker of the half of the day:
  // "2026-12-31 03:05:09 042".
  static std::string getCurrentTimeFormat();
};

}  // namespace diagnostics
