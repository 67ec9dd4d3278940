#include "diagnostics/crash/report_template.h"

#include <unistd.h>

#include <chrono>

#include "base/string_format.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "os/clock.h"
#include "platform/device_info.h"
#include "platform/settings.h"

namespace avbase::crash {
namespace {

// When the library was loaded, which for most applications is their start.
const int64_t kLaunchUs = os::WallMicros();

struct LocalTime {
  LocalTime(int64_t wall_us, int64_t utc_offset_s) {
    using namespace std::chrono;
    const sys_time<milliseconds> moment(milliseconds(wall_us / 1000) + seconds(utc_offset_s));
    const year_month_day date(floor<days>(moment));
    const hh_mm_ss time(moment - floor<days>(moment));
    year = static_cast<int>(date.year());
    month = static_cast<unsigned>(date.month());
    day = static_cast<unsigned>(date.day());
    hour = static_cast<int>(time.hours().count());
    minute = static_cast<int>(time.minutes().count());
    second = static_cast<int>(time.seconds().count());
    millisecond = static_cast<int>(time.subseconds().count());
  }

  int year, hour, minute, second, millisecond;
  unsigned month, day;
};

// A field of a file name must not end the field, leave the directory or break a form's header.
std::string CheckNameField(std::string text) {
  const auto unsafe = [](unsigned char c) {
    return c <= ' ' || c == 0x7F || std::string_view("_/\\\"'|").find(c) != std::string_view::npos;
  };
  std::ranges::replace_if(text, unsafe, '-');
  return text;
}

std::string GetCrashDeviceId() {
  constexpr char kKey[] = "NEXO_CRASH_DEVICEID";
  std::string id = platform::ReadUserDefault(kKey).value_or("");
  if (id.empty()) platform::WriteUserDefault(kKey, id = rtc::CreateUuid());
  return id;
}

std::string IdentityBlock(const CrashSDKInfo& info) {
  const std::string machine = platform::MachineModel();
  const std::filesystem::path executable = platform::ExecutablePath();
  const std::pair<std::string, std::string> lines[] = {
      {"Incident Identifier", rtc::CreateUuid()},
      {"CrashReporter Key", GetCrashDeviceId()},
      {"Hardware Model", machine},
      {"Process", rtc::StringPrintf("%.16s [%d]", executable.filename().c_str(), getpid())},
      {"Path", executable},
      {"Identifier", info.appPkgName},
      {"Version", info.sdkVersion},
      {"AppVersion", info.appVersion},
      {"BundleVersion", info.appVersion},
      {"k_crash_ver", "1.4.0"},
      {"UDID", info.uid},
      {"Code Type", machine == "x86_64" ? "X86-64" : "unSupport"},
      {"Parent Process", rtc::StringPrintf("? [%d]", getppid())},
      {"SdkSubVer", info.sdkSubVer},
      {"SdkBuildId", info.sdkBuildId},
      {"SdkBuildTime", info.sdkBuildTime},
      {"SdkBuildType", info.sdkType}};
  std::string block;
  for (const auto& [key, value] : lines) {
    block += rtc::StringPrintf("%-21s%s\n", (key + ":").c_str(), value.c_str());
  }
  return block;
}

}  // namespace

ReportTemplate::ReportTemplate(const CrashSDKInfo& info, std::string crash_dir,
                               std::vector<std::string> filter_modules,
                               const std::map<std::string, std::string>& business_info)
    : directory(std::move(crash_dir)),
      modules(std::move(filter_modules)),
      device_id(info.uid),
      executable_path(platform::ExecutablePath()),
      name_suffix("_0_" + CheckNameField(info.sdkSubVer) + ".crash"),
      identity_block(IdentityBlock(info)),
      os_version(platform::SystemName() + " " + platform::SystemVersion()),
      user_info{{"kst_sdkVersion", info.sdkVersion}, {"kst_sdkSubVer", info.sdkSubVer},
                {"kst_sdkBuildId", info.sdkBuildId}, {"kst_sdkBuildTime", info.sdkBuildTime},
                {"kst_sdkType", info.sdkType},       {"kst_appPkgName", info.appPkgName}},
      launch_us(kLaunchUs),
      utc_offset_s(rtc::LocalUtcOffsetSeconds(os::WallMicros())) {
  for (const std::string& field :
       {info.crashAppId, info.getUploadVersion(), info.sdkBuildTime, info.uid}) {
    name_prefix += CheckNameField(field) + "_";
  }
  for (const auto& [key, value] : business_info) user_info["kst_" + key] = value;
  // The report writer fills these in; they are here to keep their place in the order.
  for (const char* key : {"kst_appFirstIndex", "kst_moduleFirstIndex", "kst_stackDeep",
                          "kst_crashTag", "kst_crashMsg"}) {
    user_info[key].clear();
  }
}

FixedText<40> ReportTemplate::FormatDate(int64_t wall_us) const {
  const LocalTime t(wall_us, utc_offset_s);
  const auto zone = static_cast<int>(utc_offset_s / 3600 * 100 + utc_offset_s / 60 % 60);
  return FixedText<40>().Add("%04d-%02u-%02u %02d:%02d:%02d.%03d %+05d", t.year, t.month, t.day,
                             t.hour, t.minute, t.second, t.millisecond, zone);
}

FixedText<512> ReportTemplate::GenerateFileName(int64_t wall_us) const {
  const LocalTime t(wall_us, utc_offset_s);
  return FixedText<512>().Add("%s%4d%02u%02u%02d%02d%02d%s", name_prefix.c_str(), t.year, t.month,
                              t.day, t.hour, t.minute, t.second, name_suffix.c_str());
}

}  // namespace avbase::crash
