#include "api/app_info.h"

#include "core/common_params.h"
#include "engine/process_settings.h"
#include "platform/device_info.h"

namespace nexo::api {

void SetAppInfo(const std::string& name, const std::string& version) {
  engine::SetCommonParams({{"app_id", name}, {"app_v", version}});
}

std::string AppName() {
  const std::string name = avcore::CommonParams::GetInstance().GetAppId();
  return name.empty() ? platform::ExecutablePath().filename().string() : name;
}

void PublishCommonParams() {
  SetAppInfo(AppName(), avcore::CommonParams::GetInstance().GetAppVersion());
  engine::SetCommonParamsCacheDir(engine::GetCacheDir());
  avcore::SDKCommonConfig::GetInstance().Replace({{"package_name", AppName()}});
}

}  // namespace nexo::api
