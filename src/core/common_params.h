// Values that belong to the process rather than to one pusher. Any thread may call. A value that
// is missing reads as an empty string.

#pragma once

#include <map>
#include <mutex>
#include <string>

namespace avcore {

// A string map that is replaced as a whole while other threads read it.
class SharedStringMap {
 public:
  using Entries = std::map<std::string, std::string>;

  void Replace(Entries entries);
  std::string Get(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
};

// Who the application and the device are, and where crash files go.
class CommonParams {
 public:
  static CommonParams& GetInstance();

  // Replaces all parameters and adds "build_info". An empty map is refused.
  void SetParams(SharedStringMap::Entries params);
  bool IsParamsSet() const;
  std::string GetAppId() const { return params_.Get("app_id"); }
  std::string GetAppVersion() const { return params_.Get("app_v"); }
  std::string GetDeviceId() const { return params_.Get("device_id"); }

  // A path that does not exist is ignored.
  void SetCacheLogPath(const std::string& path);
  std::string cache_log_path() const;

 private:
  SharedStringMap params_;
  mutable std::mutex path_mutex_;
  std::string cache_log_path_;
};

// Settings of the SDK itself. Empty unless the application interface fills it with `Replace`.
class SDKCommonConfig : public SharedStringMap {
 public:
  static SDKCommonConfig& GetInstance();

  std::string GetSdcardFilePath() const { return Get("sdcard_file_path"); }
  std::string GetPackageName() const { return Get("package_name"); }
};

}  // namespace avcore
