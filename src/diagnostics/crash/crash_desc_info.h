// The one-line description of a crash, by which the next run learns of it.

#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/crash/fixed_text.h"

namespace avbase::crash {

inline constexpr char kDescFileName[] = ".crash_desc_info";

// 3 and 4 are valid in a description, but nothing here captures them.
enum class CrashType { kSignal = 0, kAllocation = 1, kUncaughtException = 2 };
enum class CaptureResult { kWritten = 0, kNotWritten = 1 };

// Where in the crash's stack the application and the module that is blamed first appear.
struct CrashStackInfo {
  int appFirstIndex = -1;
  int moduleFirstIndex = -1;
  int stackDeep = 0;
  FixedText<17> crashTag;   // That frame's offset in its image, in hexadecimal.
  FixedText<256> crashMsg;  // The name of that image.
};

struct CrashDescInfo {
  std::string crashModule;
  std::string crashTime;  // Seconds since 1970.
  int crashType = -1;
  std::string crashFileName;
  std::string crashFilePath;
  int captureResult = -1;
  std::string crashId;
  int appFirstIndex = -1;
  int moduleFirstIndex = -1;
  int stackDeep = 0;
  std::string crashTag;
  std::string crashMsg;
  std::string stackId;
};

// What a crash handler knows. It owns nothing.
struct CapturedCrash {
  const char* module;
  std::time_t time;
  CrashType type;
  const char* file_name;
  const char* file_path;
  CaptureResult result;
  const char* device_id;
  const CrashStackInfo& stack;
};

using DescLine = FixedText<8192>;

// These are safe in a signal handler.
FixedText<33> Md5Hex(std::string_view text);
void FormatCrashDescLine(const CapturedCrash& crash, DescLine& line);
// Formats the line into `line` and writes it to the description file in `directory`, replacing
// an older one. A failure to write is ignored.
void saveCrashDescInfo(const CapturedCrash& crash, const char* directory, DescLine& line);

// A line of this run's own crash may have an empty tag and message, which the next run refuses.
std::optional<CrashDescInfo> parseCrashDescContent(std::string_view line,
                                                   bool from_this_run = false);
// Reads the description that the previous run left in `directory`, and deletes it.
std::optional<CrashDescInfo> parseCrashDescInfo(const std::string& directory);

// The local time in the fifth field of a report's file name.
std::optional<std::time_t> parseCrashTime(std::string_view file_name);

}  // namespace avbase::crash
