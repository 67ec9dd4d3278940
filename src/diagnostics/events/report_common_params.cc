#include "diagnostics/events/report_common_params.h"

#include <cstdlib>

#include "base/string_format.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "core/build_info.h"
#include "os/clock.h"

namespace diagnostics {
namespace {

using Info = ZorvLiveEventReportInfoUtils;

// How the platform describes the local zone's offset: "GMT+8", "GMT-3:30".
std::string ZoneDescription() {
  constexpr int64_t kMinuteSeconds = 60;
  constexpr int64_t kHourMinutes = 60;
  const int64_t offset_s = rtc::LocalUtcOffsetSeconds(os::WallMicros());
  const long long minutes = std::llabs(offset_s) / kMinuteSeconds;
  std::string description =
      rtc::StringPrintf("GMT%c%lld", offset_s < 0 ? '-' : '+', minutes / kHourMinutes);
  if (minutes % kHourMinutes != 0)
    description += rtc::StringPrintf(":%02lld", minutes % kHourMinutes);
  return description;
}

}  // namespace

ZorvLiveEventReportCommonParams& ZorvLiveEventReportCommonParams::shared() {
  static auto* const instance = new ZorvLiveEventReportCommonParams();
  return *instance;
}

ZorvLiveEventReportCommonParams::ZorvLiveEventReportCommonParams()
    : date_pattern_("yyyy-MM-dd HH:mm:ss.SSS"), session_id_(createUUID()), zone_(getTimeZone()) {}

ReportParams ZorvLiveEventReportCommonParams::getCommonParamsDic() {
  const std::lock_guard lock(mutex_);
  if (!common_) common_ = setupCommonParamDic();
  (*common_)["time"] = timeStamp();
  return *common_;
}

ReportParams ZorvLiveEventReportCommonParams::setupCommonParamDic() const {
  ReportParams common = {{"livesdkv", std::string(avcore::GetBuildInfo().version)},
                         {"lv", "1.0.0"},
                         {"tt", Info::getTerminalType()},
                         {"den", Info::getDeviceModel()},
                         {"osn", Info::getSystemName()},
                         {"osv", Info::getSystemVersion()},
                         {"duuid", Info::getPhoneUUID()},
                         {"app_id", Info::getBundleId()},
                         {"app_n", Info::getAppDisplayName()},
                         {"sesid", session_id_},
                         {"zone", zone_},
                         {"module", "ZorvLiveSDK"}};
  std::erase_if(common, [](const auto& entry) { return entry.second.empty(); });
  return common;
}

ReportParams ZorvLiveEventReportCommonParams::getCommonOnceParamDic() {
  {
    const std::lock_guard lock(mutex_);
    if (once_) return *once_;
  }
  ReportParams once = setupOnceParamDic();  // Not under the lock: finding the GL version waits.
  const std::lock_guard lock(mutex_);
  if (!once_) once_ = std::move(once);
  return *once_;
}

ReportParams ZorvLiveEventReportCommonParams::setupOnceParamDic() {
  return {{"cp", Info::getCPUType()},
          {"ci", "unSupport"},
          {"gi", "unSupport"},
          {"gl_v", Info::getOpenGLVersion()},
          {"db", Info::getDeviceBrand()},
          {"dma", Info::getDeviceManufactor()}};
}

ReportParams ZorvLiveEventReportCommonParams::getCommonCyclistParamDic() {
  using Hardware = ZorvLiveEventReportHardwareInfo;
  return {{"cpu", rtc::StringPrintf("%f", Hardware::getCurrentCPU())},
          {"mem", rtc::StringPrintf("%f", Hardware::getCurrentMemoryUsed())},
          {"ele", rtc::StringPrintf("%f", Hardware::getCurrentElectric())}};
}

std::string ZorvLiveEventReportCommonParams::timeStamp() const {
  return rtc::FormatLocalDate(os::WallMicros(), date_pattern_);
}

std::string ZorvLiveEventReportCommonParams::getTimeZone() {
  const std::string description = ZoneDescription();
  const size_t gmt = description.rfind("GMT");
  const std::string_view offset =
      gmt == description.npos ? description : std::string_view(description).substr(gmt + 3);
  return "UTC" + std::string(offset.substr(0, 2));
}

std::string ZorvLiveEventReportCommonParams::createUUID() { return rtc::CreateUuid(); }

}  // namespace diagnostics
