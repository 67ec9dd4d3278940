/*
 * Passes settings that belong to the process, not to one pusher, on to the engine, the diagnostics
 * and the platform layer, and reads build data, the clock and the load of the machine back from
 * them. No state is kept here: each call goes straight to the module concerned. Of the setters
 * only setLogPath tells its caller of a refusal.
 */
#include "nexo/live_base.h"

#include "api/app_info.h"
#include "api/service_hosts.h"
#include "core/build_info.h"
#include "core/cloud_config.h"
#include "core/time_helpers.h"
#include "diagnostics/crash/crash_manager.h"
#include "diagnostics/events/event_reporter.h"
#include "diagnostics/network_time/ntp_network_time.h"
#include "engine/process_settings.h"
#include "os/files.h"
#include "platform/app_lifecycle.h"
#include "platform/http_client.h"

namespace nexo {

NexoSDKInfo NexoLiveBase::getSDKInfo() {
  const auto [version, git_hash, id, timestamp] = avcore::GetBuildInfo();
  return {std::string(version), std::string(git_hash), std::string(id), std::string(timestamp)};
}

int64_t NexoLiveBase::nowMicros() { return avcore::GetNowUs(); }

void NexoLiveBase::setLogLevel(NexoLogLevel level) { engine::SetLogLevel(static_cast<int>(level)); }

void NexoLiveBase::setConsoleEnable(bool enabled) { engine::SetConsoleEnabled(enabled); }

bool NexoLiveBase::setLogPath(const std::string& directory, int maxPartFileSizeInKB) {
  // A part of no size would keep one line in each of the five files; a negative one, read as a
  // size without a sign, would never end a part.
  if (maxPartFileSizeInKB < 1) return false;
  // The directory is made first and then tested, so one that was already there must be writable
  // too. On a refusal the engine keeps the log path it had. 0700 leaves the directory to its owner
  // alone.
  if (!os::MakeDirectories(directory, 0700) || !os::IsWritable(directory)) return false;
  engine::SetLogPath(directory, maxPartFileSizeInKB);
  return true;
}

void NexoLiveBase::setAppInfo(const std::string& name, const std::string& version) {
  api::SetAppInfo(name, version);
}

// Every field is handed on at each call, the empty ones too, so a caller that changes one host
// must fill in the others again.
void NexoLiveBase::setServiceHosts(const NexoServiceHosts& hosts) {
  using api::HostOrNothing;
  avcore::CloudConfig::GetInstance().SetServiceHost(
      avcore::CloudConfig::Environment::kProduction,
      HostOrNothing("configuration", hosts.configuration));
  diagnostics::ZorvLiveEventReportUtil::sharedInstance().SetHost(
      HostOrNothing("events", hosts.events));
  std::vector<std::string> time_servers;
  for (const std::string& server : hosts.timeServers) {
    // A server for which HostOrNothing gives nothing is left out and the rest keep their order: of
    // three with a bad second, the first and third remain. If none remains, an empty list is set.
    if (std::string host = HostOrNothing("time server", server); !host.empty()) {
      time_servers.push_back(std::move(host));
    }
  }
  diagnostics::NetworkTimeClock::SetServers(std::move(time_servers));
  avcore::CrashManager::SetUploadHost(HostOrNothing("crash reports", hosts.crashReports));
  platform::SetHttpCaFile(hosts.caFile);
}

void NexoLiveBase::setCrashCaptureEnabled(bool enabled) {
  avcore::CrashManager::SetEnabledByDefault(enabled);
}

void NexoLiveBase::notifyAppEvent(NexoAppEvent event) {
  // The cast below needs both enums to number their events alike. An event added to one enum alone
  // ahead of this value shifts it and stops the build.
  static_assert(static_cast<int>(NexoAppEvent::kSignificantTimeChange) ==
                static_cast<int>(platform::AppEvent::kSignificantTimeChange));
  platform::PostAppEvent(static_cast<platform::AppEvent>(event));
}

std::string NexoLivePusherHardwareInfo::getAPPName() {
  return diagnostics::ZorvLiveEventReportInfoUtils::getAppDisplayName();
}

float NexoLivePusherHardwareInfo::getCurrentCPU() {
  return diagnostics::ZorvLiveEventReportHardwareInfo::getCurrentCPU();
}

float NexoLivePusherHardwareInfo::getCurrentMemoryUsed() {
  return diagnostics::ZorvLiveEventReportHardwareInfo::getCurrentMemoryUsed();
}

}  // namespace nexo
