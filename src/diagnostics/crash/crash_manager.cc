/*
 * Decides whether crash handling is installed for an engine, describes the app and the build to
 * the crash SDK, and turns crashes into business events. Init does the work in a fixed order:
 * check the switch and the common parameters, obtain a directory, create the proxy, fill it,
 * install it, and then report how the previous run ended. The same crash_params go into the
 * proxy's business information and into the events, so that reports and events can be matched. The
 * default switch and the upload host are shared by the whole process and are read during Init.
 */
#include "diagnostics/crash/crash_manager.h"

#include <atomic>

#include "base/logging.h"
#include "core/biz_event.h"
#include "core/build_info.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/string_map_json.h"
#include "diagnostics/crash/crash_sdk.h"
#include "os/files.h"

namespace avcore {
namespace {

using namespace avbase::crash;
using std::to_string;

constexpr char kFilterModule[] = "NexoLivePusher";
constexpr char kSdkType[] = "none";

// Atomic because one thread may set it while another is in Init.
std::atomic<bool> g_enabled_by_default = false;

SharedStringMap& Settings() {
  // Allocated once and not destroyed, so it can still be used while the process exits.
  static auto* const settings = new SharedStringMap;
  return *settings;
}

BizRecord GetBuildInfoMap() {
  const auto [version, git_hash, id, timestamp] = GetBuildInfo();
  return {{"build_timestamp", std::string(timestamp)},
          {"build_git_hash", std::string(git_hash)},
          {"build_version_name", std::string(version)},
          {"build_version_code", "none"},
          {"build_id", std::string(id)},
          {"build_sdk_type", kSdkType}};
}

CrashSDKInfo DescribeSdk() {
  const auto [version, git_hash, id, timestamp] = GetBuildInfo();
  const CommonParams& app = CommonParams::GetInstance();
  // Builds whose version contains "snapshot", in lower or upper case only, report under the
  // separate "-dev" id.
  const bool snapshot =
      version.find("snapshot") != version.npos || version.find("SNAPSHOT") != version.npos;
  return {.crashAppId = snapshot ? "nexo-livepusher-ios-dev" : "nexo-livepusher-ios",
          .sdkVersion = std::string(version),
          .sdkBuildId = std::string(id),
          .sdkBuildTime = std::string(timestamp),
          .sdkType = kSdkType,
          .appPkgName = app.GetAppId(),
          .appVersion = app.GetAppVersion(),
          .uid = app.GetDeviceId()};
}

// Empty if it cannot be had.
std::string GetCrashDir() {
  const std::string cache = CommonParams::GetInstance().cache_log_path();
  if (cache.empty()) NEXO_LOG(LS_ERROR) << "crash dir is null!!!";
  // A cache path of "/a" gives "/a/crash/". Without a cache path this stays empty, and the
  // conditions below then fall through to the error.
  const std::string directory = cache.empty() ? "" : os::WithTrailingSlash(cache) + "crash/";
  if (!cache.empty() && os::MakeDirectories(directory, 0700) && os::IsWritable(directory)) {
    return directory;
  }
  NEXO_LOG(LS_ERROR) << "create crash log directory failed!!! " << directory;
  return {};
}

BizRecord DescInfoToMap(const CrashDescInfo& crash) {
  // Nested as JSON text within the outer record, under "crash_stack_info", because the record's
  // values are strings.
  const BizRecord stack = {
      {"app_first_index", to_string(crash.appFirstIndex)},
      {"module_first_index", to_string(crash.moduleFirstIndex)},
      {"stack_deep", to_string(crash.stackDeep)},
      {"crash_tag", crash.crashTag},
      {"crash_msg", crash.crashMsg},
      {"stack_id", crash.stackId},
      {"module_match_exactly", crash.appFirstIndex == crash.moduleFirstIndex ? "1" : "0"}};
  return {{"crash_module", crash.crashModule},
          {"crash_time", crash.crashTime},
          {"crash_type", to_string(crash.crashType)},
          {"crash_file_name", crash.crashFileName},
          {"crash_file_path", crash.crashFilePath},
          {"capture_result", to_string(crash.captureResult)},
          {"crash_id", crash.crashId},
          {"crash_stack_info", ToJsonObject(stack)}};
}

// Returns the JSON that it reported as "crash_info".
std::string ReportEvent(const char* name, const BizRecord& crash_params, BizRecord facts = {}) {
  facts.insert(crash_params.begin(), crash_params.end());
  const std::string json = ToJsonObject(facts);
  ReportBizEvent(BizGroup::kUsage, name,
                 {{"build_info", ToJsonObject(GetBuildInfoMap())}, {"crash_info", json}});
  return json;
}

// Runs through the proxy's callback while the process is dying, so the time it takes comes out of
// the few seconds that the crash handler waits.
void OnCrashCaptured(const BizRecord& crash_params, const CrashDescInfo& crash) {
  const std::string json = ReportEvent(kBizCrashCaptured, crash_params, DescInfoToMap(crash));
  // 0 is CaptureResult::kWritten: the report file was written.
  NEXO_LOG(LS_ERROR) << "find crash " << (crash.captureResult == 0 ? "success" : "failed") << "! "
                     << json;
}

void CheckLastExit(const BizRecord& crash_params) {
  if (const auto crash = CrashSDK::GetInstance().GetLastCrashDescInfo()) {
    const std::string json =
        ReportEvent(kBizLastExitWithCrash, crash_params, DescInfoToMap(*crash));
    NEXO_LOG(LS_ERROR) << "exit crash last time! " << json;
  } else {
    NEXO_LOG(LS_INFO) << "exit normally last time";
  }
}

// Null if there is nothing against installing.
const char* ReasonNotToInstall(bool installed) {
  // The switch comes first, so a disabled SDK gives that reason whatever else is wrong.
  if (!GetSdkConfigBool("crash", "sdk_enabled", g_enabled_by_default)) {
    return "cloud config set crash sdk disabled!!!";
  }
  if (installed) return "already installed crash handler!!!";
  // The directory, the app's name and version and the device id are all read from these parameters
  // later in Init.
  return CommonParams::GetInstance().IsParamsSet() ? nullptr : "common instance not initialized!!!";
}

}  // namespace

void CrashManager::SetEnabledByDefault(bool enabled) { g_enabled_by_default = enabled; }

void CrashManager::SetUploadHost(std::string host) {
  Settings().Replace({{"upload_url", host.empty() ? "" : "https://" + host + "/upload"}});
}

// Defined here and not in the header, where CrashSDKProxy is only declared and a unique_ptr to it
// could not be destroyed.
CrashManager::CrashManager() = default;

CrashManager::~CrashManager() {
  if (proxy_) NEXO_LOG(LS_INFO) << "uninstall crash handler";
}

void CrashManager::Init() {
  if (const char* reason = ReasonNotToInstall(proxy_ != nullptr)) {
    NEXO_LOG(LS_ERROR) << reason;
    return;
  }
  const std::string directory = GetCrashDir();
  if (directory.empty()) return;

  const CrashSDKInfo info = DescribeSdk();
  // Uses the ids from DescribeSdk. CreateCrashSDKProxy puts others into its own copy of `info`, so
  // the two sets differ on purpose of use: these go to events and business keys.
  const BizRecord crash_params = {{"upload_crash", "1"},
                                  {"crash_dir", directory},
                                  {"ingest_id", info.crashAppId},
                                  {"sdk_version", info.sdkVersion},
                                  {"sdk_type", info.sdkType}};
  NEXO_LOG(LS_INFO) << "crash params: " << ToJsonObject(crash_params);
  // Creating the proxy also reads the previous run's description, which CheckLastExit needs below.
  proxy_ = CreateCrashSDKProxy({directory, Settings().Get("upload_url")}, info);
  NEXO_LOG(LS_INFO) << "AddFilterModule: " << kFilterModule;
  // Modules and business information must be added before Install, which copies them into the
  // report template.
  proxy_->AddFilterModule(kFilterModule);
  NEXO_LOG(LS_INFO) << "build info map: " << ToJsonObject(GetBuildInfoMap());
  for (const BizRecord& record : {GetBuildInfoMap(), crash_params}) {
    // The prefix comes from this file's SDK type: "build_id" is stored as "none_build_id".
    for (const auto& [key, value] : record)
      proxy_->AddBusinessInfo(info.sdkType + "_" + key, value);
  }
  // bind_front keeps its own copy of crash_params, so the callback does not depend on this call's
  // locals.
  proxy_->SetCrashCallback(std::bind_front(OnCrashCaptured, crash_params));

  if (proxy_->Install()) {
    ReportEvent(kBizCrashInstalled, crash_params);
    NEXO_LOG(LS_INFO) << "install crash handler success!";
  } else {
    NEXO_LOG(LS_ERROR) << "install crash handler failed!";
  }
  // Also runs if installing failed, since the previous crash was read when the proxy was created.
  CheckLastExit(crash_params);
}

}  // namespace avcore
