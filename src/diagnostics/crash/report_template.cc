#include "diagnostics/crash/report_template.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <ranges>
#include <vector>

#include "base/logging.h"
#include "base/string_format.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "os/clock.h"
#include "os/files.h"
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

constexpr size_t kProcessNameBytes = 16;

// A field of a file name must not end the field, leave the directory or break a form's header.
std::string CheckNameField(std::string text, const char* label) {
  if (text.find('_') != text.npos) {
    NEXO_LOGF(LS_WARNING, "CrashSDK", "Param(%s) include inValid char: crashSplit(%s)", label, "_");
  }
  const auto unsafe = [](unsigned char c) {
    return c <= ' ' || c == 0x7F || std::string_view("_/\\\"'|").find(c) != std::string_view::npos;
  };
  std::ranges::replace_if(text, unsafe, '-');
  return text;
}

// When the process started: its start in clock ticks after boot, from /proc/self/stat, and the
// moment of boot by the wall clock.
uint64_t ProcessStartMicros(std::string_view after_name) {
  constexpr size_t kStartTimeField = 19;  // Counted from the state, which follows the name.
  std::vector<std::string_view> fields;
  for (const auto word : after_name | std::views::split(' ')) {
    if (!word.empty()) fields.emplace_back(word.begin(), word.end());
  }
  uint64_t ticks = 0;
  if (fields.size() <= kStartTimeField ||
      std::from_chars(fields[kStartTimeField].begin(), fields[kStartTimeField].end(), ticks).ec !=
          std::errc()) {
    return 0;
  }
  timespec boot;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  const int64_t boot_us = os::WallMicros() - (boot.tv_sec * 1'000'000 + boot.tv_nsec / 1'000);
  return boot_us + ticks * 1'000'000 / ticks_per_second;
}

// The system's name and release, then its build: for Linux, the kernel's version text.
std::string GetOSVersionText() {
  utsname names;
  const std::string build = uname(&names) == 0 ? names.version : "";
  const std::string text = platform::SystemName() + " " + platform::SystemVersion();
  return build.empty() ? text : text + " (" + build + ")";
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
  const CrashProcessInfo& process = CrashProcessInfo::Get();
  const std::pair<std::string, std::string> lines[] = {
      {"Incident Identifier", rtc::CreateUuid()},
      {"CrashReporter Key", GetCrashDeviceId()},
      {"Hardware Model", machine},
      {"Process", rtc::StringPrintf("%.40s [%d]", process.name.c_str(), process.pid)},
      {"Path", executable},
      {"Identifier", info.appPkgName},
      {"Version", info.sdkVersion},
      {"AppVersion", info.appVersion},
      {"BundleVersion", info.appVersion},
      {"k_crash_ver", "1.4.0"},
      {"UDID", info.uid},
      {"Code Type", GetCodeType(machine)},
      {"Parent Process", rtc::StringPrintf("? [%d]", process.parentPid)},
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

const CrashProcessInfo& CrashProcessInfo::Get() {
  static const CrashProcessInfo process = [] {
    CrashProcessInfo info = {.pid = getpid()};
    // "PID (NAME) STATE PPID ...", where the name may hold spaces and parentheses.
    const std::string stat = os::ReadFile("/proc/self/stat").value_or("");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == stat.npos || close == stat.npos || close < open) return info;
    info.name = DecodeProcessName(std::string_view(stat).substr(open + 1, close - open - 1));
    if (info.name.empty()) {
      NEXO_LOGF(LS_WARNING, "CrashSDK", "Failed to decode p_comm for pid=%d as UTF-8!", info.pid);
    }
    info.parentPid = getppid();
    info.launchTimeMicros = ProcessStartMicros(std::string_view(stat).substr(close + 1));
    return info;
  }();
  return process;
}

std::string DecodeProcessName(std::string_view name) {
  name = name.substr(0, std::min(name.find('\0'), kProcessNameBytes));
  if (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
  const auto is_follower = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t valid = 0;
  while (valid < name.size()) {
    const auto lead = static_cast<unsigned char>(name[valid]);
    if ((lead >= 0x80 && lead < 0xC0) || lead >= 0xF8) break;
    const size_t followers = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (valid + followers >= name.size() ||
        !std::ranges::all_of(name.substr(valid + 1, followers), is_follower)) {
      break;
    }
    valid += 1 + followers;
  }
  return std::string(name.substr(0, valid));
}

std::string GetCodeType(std::string_view machine) {
  if (machine == "x86_64") return "X86-64";
  if (machine == "aarch64" || machine == "arm64") return "ARM-64";
  if (machine.starts_with("arm")) return "ARM";
  if (machine.size() == 4 && machine.starts_with('i') && machine.ends_with("86")) return "X86";
  if (machine.starts_with("ppc") && !machine.starts_with("ppc64")) return "PPC";
  return "unSupport";
}

ReportTemplate::ReportTemplate(const CrashSDKInfo& info, std::string crash_dir,
                               std::vector<std::string> filter_modules,
                               const std::map<std::string, std::string>& business_info)
    : directory(std::move(crash_dir)),
      modules(std::move(filter_modules)),
      device_id(info.uid),
      executable_path(platform::ExecutablePath()),
      name_suffix("_0_" + CheckNameField(info.sdkSubVer, "sdkInfo.sdkSubVer") + ".crash"),
      identity_block(IdentityBlock(info)),
      os_version(GetOSVersionText()),
      user_info{{"kst_sdkVersion", info.sdkVersion}, {"kst_sdkSubVer", info.sdkSubVer},
                {"kst_sdkBuildId", info.sdkBuildId}, {"kst_sdkBuildTime", info.sdkBuildTime},
                {"kst_sdkType", info.sdkType},       {"kst_appPkgName", info.appPkgName}},
      launch_us(CrashProcessInfo::Get().launchTimeMicros != 0
                    ? static_cast<int64_t>(CrashProcessInfo::Get().launchTimeMicros)
                    : kLaunchUs),
      utc_offset_s(rtc::LocalUtcOffsetSeconds(os::WallMicros())) {
  const std::pair<std::string, const char*> fields[] = {
      {info.crashAppId, "sdkInfo.crashAppId"},
      {info.getUploadVersion(), "sdkInfo.getUploadVersion()"},
      {info.sdkBuildTime, "sdkInfo.sdkBuildTime"},
      {info.uid, "sdkInfo.uid"}};
  for (const auto& [field, label] : fields) name_prefix += CheckNameField(field, label) + "_";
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
