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
