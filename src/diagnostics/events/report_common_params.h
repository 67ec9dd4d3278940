#pragma once

#include <optional>
#include <string>

#include "base/uuid.h"
#include "diagnostics/events/report_info.h"

namespace diagnostics {

// The fields that do not depend on the event or the push. One thread at a time.
class ZorvLiveEventReportCommonParams {
 public:
  // Event ids for `sendEvent`: of the once-only fields, the periodic ones, and a crash.
  static constexpr int kOnceEventId = 6001;
  static constexpr int kCyclistEventId = 6002;
  static constexpr int kCrashEventId = 6005;

  // All but "time" are those of the first call.
  ReportParams getCommonParamsDic();
  static ReportParams getCommonOnceParamDic();
  static ReportParams getCommonCyclistParamDic();

  // "UTC+8"; minutes are left out.
  static std::string getTimeZone();

 private:
  const std::string session_id_ = rtc::CreateUuid();
  std::optional<ReportParams> common_;
};

}  // namespace diagnostics
