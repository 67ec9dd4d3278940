#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/events/report_info.h"

namespace diagnostics {

// The fields of a report that do not depend on the event or the push, made once for the process
// (the session id, the zone and the device and application facts) but for the time. The one
// instance is `shared()`. Any thread.
class ZorvLiveEventReportCommonParams {
 public:
  static ZorvLiveEventReportCommonParams& shared();
  ZorvLiveEventReportCommonParams(const ZorvLiveEventReportCommonParams&) = delete;
  ZorvLiveEventReportCommonParams& operator=(const ZorvLiveEventReportCommonParams&) = delete;

  // Key names that reports of other kinds use; the reporter itself sends none of them.
  static constexpr std::string_view getSDKVersionkey() { return "av"; }
  static constexpr std::string_view getSubModuleNamekey() { return "md"; }
  static constexpr std::string_view getSessionIdkey() { return "ri"; }
  static constexpr std::string_view getTraceIdkey() { return "ti"; }
  static constexpr std::string_view getRequestIdkey() { return "reqid"; }
  static constexpr std::string_view getUserIdkey() { return "uid"; }
  static constexpr std::string_view getRoomIdkey() { return "rid"; }
  static constexpr std::string_view getVideoUrlkey() { return "vu"; }
  static constexpr std::string_view getVideoTypekey() { return "vt"; }
  static constexpr std::string_view getEnvironmentTypeKey() { return "se"; }
  static constexpr std::string_view getCorvynAppIdKey() { return "zorv_app_id"; }
  static constexpr std::string_view getRoleKey() { return "role"; }
  // Event ids for `sendEvent`: of the once-only fields, of the periodic ones, and of a crash.
  static constexpr int getOnceEventId() { return 6001; }
  static constexpr int getCyclistEventId() { return 6002; }
  static constexpr int getCrashEventId() { return 6005; }

  // A copy, with "time" set to now. A fact that cannot be had leaves its key out.
  ReportParams getCommonParamsDic();
  // "cp", "ci", "gi", "gl_v", "db" and "dma". The first call may take a moment to find out the GL
  // version.
  ReportParams getCommonOnceParamDic();
  // "cpu", "mem" and "ele" now.
  static ReportParams getCommonCyclistParamDic();
  // The common fields as one text: there is none, so always empty.
  static std::optional<std::string> getCommonParamsString() { return std::nullopt; }

  // Local time as "yyyy-MM-dd HH:mm:ss.SSS".
  std::string timeStamp() const;
  // "UTC" and the first two characters of the local zone's offset after "GMT": "UTC+8" for
  // GMT+8, "UTC-3" for GMT-3:30, and "UTC+1" for GMT+10 too.
  static std::string getTimeZone();
  // A random UUID: 36 characters, upper-case hexadecimal with dashes.
  static std::string createUUID();

  const std::string& sessionId() const { return session_id_; }
  const std::string& zone() const { return zone_; }

 private:
  ZorvLiveEventReportCommonParams();
  ReportParams setupCommonParamDic() const;
  static ReportParams setupOnceParamDic();

  const std::string_view date_pattern_;
  std::mutex mutex_;
  std::optional<ReportParams> common_;
  std::optional<ReportParams> once_;
  const std::string session_id_;
  const std::string zone_;
};

}  // namespace diagnostics
