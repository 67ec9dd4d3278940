/*
 * Joins several proxies to the one set of crash hooks that a process has. A proxy collects
 * modules, business information and a callback; registering it merges these with the other
 * proxies' into a report template and installs the hooks. When a crash is captured, the proxies
 * that name the blamed module are called, and then the report is uploaded. Reports that are still
 * on disk are sent when the SDK is initialized, which only the first proxy of the process brings
 * about. The list of proxies is guarded by mutex_.
 */
#include "diagnostics/crash/crash_sdk.h"

#include <cstdio>
#include <filesystem>
#include <functional>

namespace avbase::crash {
namespace {

// As long as the crash handler waits for its callback, so a higher limit would gain nothing.
constexpr std::chrono::milliseconds kUploadLimit{5000};

}  // namespace

CrashSDKProxy::CrashSDKProxy(const CrashSDKConfig& config, const CrashSDKInfo& info) {
  CrashSDK::GetInstance().InitSDK(config, info);
}

void CrashSDKProxy::AddFilterModule(const std::string& name) {
  if (!name.empty()) modules_.insert(name);
}

bool CrashSDKProxy::AddBusinessInfo(const std::string& key, const std::string& value) {
  // The first value of a key stays; adding the key again returns false and changes nothing.
  return !key.empty() && !value.empty() && business_info_.emplace(key, value).second;
}

bool CrashSDKProxy::Install() { return CrashSDK::GetInstance().RegisterProxy(*this); }

void CrashSDKProxy::Uninstall() { CrashSDK::GetInstance().UnregisterProxy(*this); }

std::unique_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   CrashSDKInfo info) {
  // `info` is a copy, so the caller keeps the values that are replaced here.
  info.crashAppId = "nexo-corecast";
  info.sdkType = "Corecast";
  info.sdkSubVer = "live_pusher,bellis";
  info.sdkVersion = "1.6.0";
  return std::make_unique<CrashSDKProxy>(config, info);
}

// Never destroyed: a process may crash while it exits.
CrashSDK& CrashSDK::GetInstance() {
  static auto* const instance = new CrashSDK;
  return *instance;
}

void CrashSDK::InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info) {
  const std::lock_guard lock(mutex_);
  // Later proxies share the first configuration; their own directory and upload address are
  // ignored.
  if (config_) return;
  config_ = config;
  info_ = info;
  // Read before the early return, so the last crash is known even without uploading, and before
  // hooks are installed that could replace the file.
  last_crash_ = parseCrashDescInfo(config.crashDir);
  if (!config.uploadCrash || config.uploadUrl.empty()) return;
  uploader_ = std::make_unique<CrashUploader>();
  checkUploadCrash();
}

void CrashSDK::checkUploadCrash() {
  // A multimap, since two reports may bear the same second and both must be kept.
  std::multimap<std::time_t, std::filesystem::path, std::greater<>> newest_first;
  std::error_code ignored;
  for (std::filesystem::directory_iterator entry(config_->crashDir, ignored), end; entry != end;
       entry.increment(ignored)) {
    const std::string name = entry->path().filename();
    // The leading dot leaves out the description file. symlink_status looks at the link itself, so
    // links are skipped too.
    if (name.starts_with('.') || !is_regular_file(entry->symlink_status(ignored))) continue;
    if (const auto time = parseCrashTime(name)) newest_first.emplace(*time, entry->path());
  }
  for (int count = 0; const auto& [time, path] : newest_first) {
    // -1 means no limit. With a limit of 2, the third file raises the count to 3 and ends the
    // loop; the older files stay on disk.
    if (config_->maxUploadCount != -1 && ++count > config_->maxUploadCount) break;
    // The handler holds its own copy of the path, since the map is gone once this function
    // returns. A file that is not accepted stays for a later run.
    uploader_->UploadFile(config_->uploadUrl, path.filename(), path,
                          [file = path](const auto& response) {
                            if (response.code == CrashUploader::kAccepted)
                              std::remove(file.c_str());
                          });
  }
}

bool CrashSDK::RegisterProxy(const CrashSDKProxy& proxy) {
  const std::lock_guard lock(mutex_);
  if (std::ranges::count(proxies_, &proxy) > 0) return true;
  // The proxy joins the list before the template is built, and the template is set before the
  // hooks, so the first crash already finds this proxy's data.
  proxies_.push_back(&proxy);
  PublishTemplate();
  if (InstallCrashCapture(std::bind_front(&CrashSDK::OnCrashCaptured, this))) return true;
  proxies_.pop_back();
  return false;
}

void CrashSDK::UnregisterProxy(const CrashSDKProxy& proxy) {
  const std::lock_guard lock(mutex_);
  if (std::erase(proxies_, &proxy) == 0) return;
  // The last proxy to leave removes the hooks; before that, a new template drops what only this
  // proxy had added.
  proxies_.empty() ? UninstallCrashCapture() : PublishTemplate();
}

std::optional<CrashDescInfo> CrashSDK::GetLastCrashDescInfo() {
  const std::lock_guard lock(mutex_);
  return last_crash_;
}

// The caller holds mutex_. Modules keep the order of registration without repeats, and for a
// business key that two proxies share, the earlier proxy's value wins.
void CrashSDK::PublishTemplate() const {
  std::vector<std::string> modules;
  std::map<std::string, std::string> business_info;
  for (const CrashSDKProxy* proxy : proxies_) {
    for (const std::string& module : proxy->modules_) {
      if (std::ranges::count(modules, module) == 0) modules.push_back(module);
    }
    business_info.insert(proxy->business_info_.begin(), proxy->business_info_.end());
  }
  SetReportTemplate(std::make_unique<ReportTemplate>(info_, config_->crashDir, std::move(modules),
                                                     business_info));
}

void CrashSDK::OnCrashCaptured(const CrashDescInfo& crash) {
  // Copied under the lock and called without it, so a callback may itself use functions that take
  // the mutex, such as GetLastCrashDescInfo.
  std::vector<CrashCallback> callbacks;
  {
    const std::lock_guard lock(mutex_);
    for (const CrashSDKProxy* proxy : proxies_) {
      if (proxy->callback_ && proxy->modules_.contains(crash.crashModule)) {
        callbacks.push_back(proxy->callback_);
      }
    }
  }
  for (const CrashCallback& callback : callbacks) callback(crash);

  // Without a written report there is no file to send. One that is not accepted within the limit
  // stays on disk for checkUploadCrash in a later run.
  if (!uploader_ || crash.captureResult != static_cast<int>(CaptureResult::kWritten)) return;
  const auto response = uploader_->UploadFileSync(config_->uploadUrl, crash.crashFileName,
                                                  crash.crashFilePath, kUploadLimit);
  if (response.code == CrashUploader::kAccepted) std::remove(crash.crashFilePath.c_str());
}

}  // namespace avbase::crash
