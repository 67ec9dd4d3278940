#include "diagnostics/events/report_common_params.h"

#include "base/string_format.h"
#include "base/time_format.h"
#include "core/build_info.h"
#include "os/clock.h"

namespace diagnostics {

using Info = ZorvLiveEventReportInfoUtils;

ReportParams ZorvLiveEventReportCommonParams::getCommonParamsDic() {
  if (!common_) {
    common_ = {{"livesdkv", std::string(avcore::GetBuildInfo().version)},
               {"lv", "1.0.0"},
               {"tt", Info::getTerminalType()},
               {"den", Info::getDeviceModel()},
               {"osn", Info::getSystemName()},
               {"osv", Info::getSystemVersion()},
               {"duuid", Info::getPhoneUUID()},
               {"app_id", Info::getBundleId()},
               {"app_n", Info::getAppDisplayName()},
               {"sesid", session_id_},
               {"zone", getTimeZone()},
               {"module", "ZorvLiveSDK"}};
  }
  (*common_)["time"] = rtc::FormatLocalTime(os::WallMicros(), "%Y-%m-%d %H:%M:%S.");
  return *common_;
}

ReportParams ZorvLiveEventReportCommonParams::getCommonOnceParamDic() {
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

std::string ZorvLiveEventReportCommonParams::getTimeZone() {
  constexpr int64_t kHourSeconds = 3600;
  const int64_t hours = rtc::LocalUtcOffsetSeconds(os::WallMicros()) / kHourSeconds;
  return rtc::StringPrintf("UTC%+lld", static_cast<long long>(hours));
}

}  // namespace diagnostics
