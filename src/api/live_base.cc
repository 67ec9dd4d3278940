#include "nexo/live_base.h"

#include "api/app_info.h"
#include "core/build_info.h"
#include "core/cloud_config.h"
#include "core/time_helpers.h"
#include "engine/process_settings.h"
#include "os/files.h"
#include "platform/app_lifecycle.h"
#include "platform/device_info.h"

namespace nexo {

NexoSDKInfo NexoLiveBase::getSDKInfo() {
  const auto [version, git_hash, id, timestamp] = avcore::GetBuildInfo();
  return {std::string(version), std::string(git_hash), std::string(id), std::string(timestamp)};
}

int64_t NexoLiveBase::nowMicros() { return avcore::GetNowUs(); }

void NexoLiveBase::setLogLevel(NexoLogLevel level) { engine::SetLogLevel(static_cast<int>(level)); }

void NexoLiveBase::setConsoleEnable(bool enabled) { engine::SetConsoleEnabled(enabled); }

bool NexoLiveBase::setLogPath(const std::string& directory, int maxPartFileSizeInKB) {
  if (!os::MakeDirectories(directory, 0700) || !os::IsWritable(directory)) return false;
  engine::SetLogPath(directory, maxPartFileSizeInKB);
  return true;
}

void NexoLiveBase::setAppInfo(const std::string& name, const std::string& version) {
  api::SetAppInfo(name, version);
}

void NexoLiveBase::setServiceHosts(const NexoServiceHosts& hosts) {
  avcore::CloudConfig::GetInstance().SetServiceHost(avcore::CloudConfig::Environment::kProduction,
                                                    hosts.configuration);
}

void NexoLiveBase::notifyAppEvent(NexoAppEvent event) {
  static_assert(static_cast<int>(NexoAppEvent::kSignificantTimeChange) ==
                static_cast<int>(platform::AppEvent::kSignificantTimeChange));
  platform::PostAppEvent(static_cast<platform::AppEvent>(event));
}

std::string NexoLivePusherHardwareInfo::getAPPName() { return api::AppName(); }

float NexoLivePusherHardwareInfo::getCurrentCPU() { return platform::ProcessCpuPercent(); }

float NexoLivePusherHardwareInfo::getCurrentMemoryUsed() {
  return static_cast<float>(platform::ProcessResidentBytes()) / (1024 * 1024);
}

}  // namespace nexo
