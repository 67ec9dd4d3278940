// The remote configuration: settings that a service tunes for each kind of device. It is fetched
// once in a process and cached in a file, so that the next start has it at once. Any thread may
// call; a read never fails, since each has a fallback.

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace avcore {

inline constexpr char kDeviceConfigModule[] = "device_config";
inline constexpr char kSdkConfigModule[] = "sdk_config";
inline constexpr char kNetworkConfigModule[] = "network_config";

// How the SDK describes itself to the service.
struct CloudConfigRequest {
  // Describes this machine and draws a session id; the other fields start empty.
  CloudConfigRequest();

  std::string client_appid;
  std::string sdk_version;
  std::string brand_name;
  std::string device_name;
  std::string os_name;
  std::string os_version;
  std::string device_id;
  std::string session;
  std::string url;
  std::string host;
};

class CloudConfig {
 public:
  enum class Environment { kProduction = 0, kPreRelease = 1 };

  static CloudConfig& GetInstance();

  CloudConfig();

  // "host" or "host:port" of the service, which is reached over HTTPS. There is none by default,
  // and then nothing is fetched.
  void SetServiceHost(Environment environment, std::string host);

  // Chooses the service and loads the cache in `directory`. Only the first call acts.
  void SetCacheDir(Environment environment, const std::string& directory);

  // Asks the service, unless that has been done before. If no cache was loaded, waits up to
  // `wait_ms` for the answer; a later one still takes effect. Only an answer that passes every
  // check replaces the configuration and the cache.
  void StartFetch(const CloudConfigRequest& request, int wait_ms);

  bool GetBool(std::string_view module, std::string_view key, bool fallback) const;
  int GetInt(std::string_view module, std::string_view key, int fallback) const;

 private:
  struct State;

  void FetchAsync(const std::string& url, std::string body);

  const std::shared_ptr<State> state_;  // Shared with a fetch in progress.
};

// These read the process-wide configuration.
bool GetDeviceConfigBool(std::string_view key, bool fallback);
int GetDeviceConfigInt(std::string_view key, int fallback);
// Reads the key `part` + "_" + `key`.
bool GetSdkConfigBool(std::string_view part, std::string_view key, bool fallback);

}  // namespace avcore
