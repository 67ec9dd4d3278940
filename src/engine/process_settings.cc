/*
 * Keeps the settings that all engines of the process share and passes them on to the log adapter,
 * the cloud configuration and the common parameters. The log settings sit in one record under a
 * mutex: each setter stores its value and applies it under the lock, so a log file opened later by
 * a LogFileLease gets the latest values.
 */
#include "engine/process_settings.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log_file/wend_log_adapter.h"
#include "base/logging.h"
#include "core/build_info.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "os/files.h"

namespace engine {
namespace {

constexpr int kCloudConfigWaitMs = 300;

struct LogSettings {
  std::mutex mutex;
  int level = rtc::LS_INFO;
  bool console = false;
  std::optional<std::string> path;
  int max_part_kb = 0;
  int leases = 0;
};

// Never destroyed: an application's pusher may be a global that outlives ours.
LogSettings& Log() {
  static auto* const settings = new LogSettings;
  return *settings;
}

}  // namespace

std::string GetSdkVersion() { return std::string(avcore::GetBuildInfo().version); }

std::string GetCacheDir() {
  if (os::HomeDirectory().empty()) {
    NEXO_LOG(LS_ERROR) << "getenv('HOME') failed";
    return {};
  }
  const std::string path = os::CachesDirectory() + "NexoLivePusher_Cache/";
  if (!os::IsWritable(path)) {
    // A failure is only logged and the path is returned all the same. Mode 0700 leaves the
    // directory to its owner.
    const bool made = os::MakeDirectories(path, 0700);
    NEXO_LOG(LS_INFO) << "mkdir for " << path << ", ret=" << (made ? 0 : -1);
  }
  return path;
}

void InitCloudConfig() {
  auto& cloud = avcore::CloudConfig::GetInstance();
  cloud.SetCacheDir(avcore::CloudConfig::Environment::kProduction, GetCacheDir());
  avcore::CloudConfigRequest request;
  request.client_appid = avcore::SDKCommonConfig::GetInstance().GetPackageName();
  request.sdk_version = GetSdkVersion();
  cloud.StartFetch(request, kCloudConfigWaitMs);
}

void SetCommonParams(std::map<std::string, std::string> params) {
  avcore::CommonParams::GetInstance().SetParams(std::move(params));
}

void SetCommonParamsCacheDir(const std::string& path) {
  avcore::CommonParams::GetInstance().SetCacheLogPath(path);
}

void SetLogLevel(int level) {
  LogSettings& log = Log();
  const std::lock_guard lock(log.mutex);
  // Stores the new level and compares the old one, so setting the same level twice does not touch
  // the adapter.
  if (std::exchange(log.level, level) == level) return;
  WendLogAdapter::SetLevel(level);
  // The console takes its level along with its switch, so it has to be set again.
  WendLogAdapter::SetConsole(log.console, level);
}

void SetConsoleEnabled(bool enabled) {
  NEXO_LOG(LS_INFO) << "SetConsoleEnabled";
  LogSettings& log = Log();
  const std::lock_guard lock(log.mutex);
  log.console = enabled;
  WendLogAdapter::SetConsole(enabled, log.level);
}

void SetLogPath(const std::string& path, int max_part_kb) {
  LogSettings& log = Log();
  const std::lock_guard lock(log.mutex);
  log.path = path;
  log.max_part_kb = max_part_kb;
  WendLogAdapter::Init(path, log.level, max_part_kb);
}

LogFileLease::LogFileLease() {
  LogSettings& log = Log();
  const std::lock_guard lock(log.mutex);
  // Only the step from 0 to 1 leases opens the file, and only if a path was set; a second engine
  // shares it.
  if (log.leases++ == 0 && log.path) WendLogAdapter::Init(*log.path, log.level, log.max_part_kb);
}

LogFileLease::~LogFileLease() {
  LogSettings& log = Log();
  const std::lock_guard lock(log.mutex);
  if (--log.leases == 0) WendLogAdapter::Release();
}

}  // namespace engine
