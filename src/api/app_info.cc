#include "api/app_info.h"

#include "core/common_params.h"
#include "diagnostics/events/report_info.h"
#include "engine/process_settings.h"

namespace nexo::api {

void SetAppInfo(const std::string& name, const std::string& version) {
  engine::SetCommonParams({{"app_id", name}, {"app_v", version}});
}

void PublishCommonParams() {
  using Info = diagnostics::ZorvLiveEventReportInfoUtils;
  engine::SetCommonParams(Info::getCommomProperties());
  engine::SetCommonParamsCacheDir(engine::GetCacheDir());
  avcore::SDKCommonConfig::GetInstance().Replace({{"package_name", Info::getBundleId()}});
}

}  // namespace nexo::api
