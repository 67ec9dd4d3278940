#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/crash/crash_capture.h"
#include "diagnostics/crash/crash_uploader.h"

namespace avbase::crash {

struct CrashSDKConfig {
  std::string crashDir;
  std::string uploadUrl;  // Without one, reports stay on disk.
  bool uploadCrash = true;
  int maxUploadCount = 10;  // Of the reports that earlier runs left; -1 for all.
};

// One client of crash handling: the modules whose crashes it wants, what it adds to their reports,
// and whom it tells. Set it up, then install it. One thread at a time.
class CrashSDKProxy {
 public:
  // Only the process's first configuration and information count.
  CrashSDKProxy(const CrashSDKConfig& config, const CrashSDKInfo& info);
  ~CrashSDKProxy() { Uninstall(); }
  CrashSDKProxy(const CrashSDKProxy&) = delete;
  CrashSDKProxy& operator=(const CrashSDKProxy&) = delete;

  // Part of the file name of a shared library.
  void AddFilterModule(const std::string& name);
  // False if either is empty or the key is taken.
  bool AddBusinessInfo(const std::string& key, const std::string& value);
  // A copy of it may still run after the proxy has gone.
  void SetCrashCallback(CrashCallback callback) { callback_ = std::move(callback); }

  bool Install();
  void Uninstall();

 private:
  friend class CrashSDK;

  std::set<std::string> modules_;
  std::map<std::string, std::string> business_info_;
  CrashCallback callback_;
};

// A proxy under the identity by which the collection service knows this edition.
std::unique_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config, CrashSDKInfo info);

// The centre of crash handling: keeps the capture armed while there is a proxy, uploads reports,
// and remembers how the previous run ended. Any thread may call.
class CrashSDK {
 public:
  static CrashSDK& GetInstance();

  // Acts once. Takes in the previous run's description and uploads its reports.
  void InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info);
  bool RegisterProxy(const CrashSDKProxy& proxy);
  void UnregisterProxy(const CrashSDKProxy& proxy);
  std::optional<CrashDescInfo> GetLastCrashDescInfo();

 private:
  void checkUploadCrash();
  void PublishTemplate() const;
  void OnCrashCaptured(const CrashDescInfo& crash);

  std::mutex mutex_;
  std::optional<CrashSDKConfig> config_;  // Like the next three, never changed once set.
  CrashSDKInfo info_;
  std::optional<CrashDescInfo> last_crash_;
  std::unique_ptr<CrashUploader> uploader_;
  std::vector<const CrashSDKProxy*> proxies_;
};

}  // namespace avbase::crash
