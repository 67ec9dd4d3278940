#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/crash/fixed_text.h"

namespace avbase::crash {

struct CrashSDKInfo {
  std::string getUploadVersion() const {
    return sdkVersion + (sdkType.empty() ? "" : "-") + sdkType;
  }

  std::string crashAppId;  // At the collection service; without "_".
  std::string sdkVersion;
  std::string sdkSubVer = "release";
  std::string sdkBuildId;
  std::string sdkBuildTime;
  std::string sdkType;
  std::string appPkgName;
  std::string appVersion;
  std::string uid;  // The device id.
};

// The process as its crash report names it.
struct CrashProcessInfo {
  // Read once; a fact that cannot be read is 0 or empty.
  static const CrashProcessInfo& Get();

  int pid = 0;
  int parentPid = 0;
  std::string name;               // The kernel's name of the process, when it is valid UTF-8.
  uint64_t launchTimeMicros = 0;  // When the process started, since 1970.
};

// The valid UTF-8 start of a kernel process name (at most 16 bytes, ended early by a NUL), less a
// leading byte order mark.
std::string DecodeProcessName(std::string_view name);
// "X86-64" and the like, for the machine field of uname; "unSupport" for others.
std::string GetCodeType(std::string_view machine);

// All of a report that can be known before the crash, because afterwards the heap and the locks
// cannot be trusted. Never changed once made.
struct ReportTemplate {
  ReportTemplate(const CrashSDKInfo& info, std::string crash_dir,
                 std::vector<std::string> filter_modules,
                 const std::map<std::string, std::string>& business_info);

  // Both are safe in a signal handler. The first gives "2022-12-02 10:59:43.000 +0800".
  FixedText<40> FormatDate(int64_t wall_us) const;
  FixedText<512> GenerateFileName(int64_t wall_us) const;

  std::string directory;
  std::vector<std::string> modules;  // A crash is ours if its stack has one of these.
  std::string device_id;
  std::string executable_path;
  std::string name_prefix;
  std::string name_suffix;
  std::string identity_block;
  std::string os_version;
  std::map<std::string, std::string, std::less<>> user_info;
  int64_t launch_us;
  int64_t utc_offset_s;
};

}  // namespace avbase::crash
