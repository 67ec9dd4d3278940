#include "core/cloud_config.h"

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "base/logging.h"
#include "base/string_format.h"
#include "core/biz_event.h"
#include "core/cloud_config_answer.h"
#include "core/string_map_json.h"
#include "os/condition_variable.h"
#include "os/files.h"
#include "platform/device_info.h"
#include "platform/http_client.h"

namespace avcore {
namespace {

constexpr char kTag[] = "CloudConfig";
constexpr char kServicePath[] = "/configservice/v2/getLivePushConfig";
constexpr char kCacheFileName[] = "cloud_config_cache_v2.dat";
constexpr size_t kTooBigBytes = 10 << 20;
constexpr size_t kSessionDigits = 40;
constexpr int kHttpOk = 200;

std::string DrawSessionId() {
  std::minstd_rand random(std::random_device{}());
  std::string session(kSessionDigits, '0');
  for (char& digit : session) digit = "0123456789abcdef"[random() & 0xf];
  return session;
}

std::string BuildRequestBody(const CloudConfigRequest& request) {
  return ToJsonObject(JsonMembers{{"host", request.host},
                                  {"client_appid", request.client_appid},
                                  {"device_id", request.device_id},
                                  {"session", request.session},
                                  {"sdk_version", request.sdk_version},
                                  {"os_name", request.os_name},
                                  {"url", request.url},
                                  {"os_version", request.os_version},
                                  {"device_name", request.device_name},
                                  {"brand_name", request.brand_name}});
}

// Empty unless the service answered with text.
std::string TakeAnswer(platform::HttpResponse response) {
  if (response.error == platform::HttpError::kTooLarge) {
    NEXO_LOGF(LS_ERROR, kTag, "config file size is so big, ignore this data, size=%zu",
              kTooBigBytes);
  } else if (response.error != platform::HttpError::kNone) {
    NEXO_LOGF(LS_WARNING, kTag, "callfailed, %s", response.error_text.c_str());
  }
  if (response.status != kHttpOk || !IsValidUtf8(response.body)) return {};
  return std::move(response.body);
}

}  // namespace

// The service chooses its per-device settings by these facts, so they describe this machine as it
// is: a Linux machine given out as another system would be handed that system's tuning.
CloudConfigRequest::CloudConfigRequest()
    : brand_name(rtc::ToLowerAscii(platform::DeviceVendor())),
      device_name(platform::MachineModel()),
      os_name(rtc::ToLowerAscii(platform::SystemName())),
      os_version(platform::SystemVersion()),
      session(DrawSessionId()) {}

struct CloudConfig::State {
  // Returns whether `text` passed the checks and became the configuration. With `mutex` held.
  bool Accept(const std::string& text) {
    auto parsed = ParseCloudConfigAnswer(text);
    if (!parsed) return false;
    modules = std::move(*parsed);
    accepted_text = text;
    return true;
  }

  void OnAnswer(const std::string& answer) {
    const std::lock_guard lock(mutex);
    if (!answer.empty() && answer != accepted_text && Accept(answer) && cache_file &&
        !os::ReplaceFile(*cache_file, answer)) {
      NEXO_LOGF(LS_WARNING, kTag, "cannot write %s", cache_file->c_str());
    }
    fetch_ended = true;
    fetch_signal.NotifyAll();
  }

  template <typename Value>
  Value Get(std::string_view module_name, std::string_view key, Value fallback) {
    const std::lock_guard lock(mutex);
    const auto module = modules.find(module_name);
    if (module == modules.end()) return fallback;
    const auto entry = module->second.find(key);
    if (entry != module->second.end() && std::holds_alternative<Value>(entry->second)) {
      return std::get<Value>(entry->second);
    }
    NEXO_LOGF(LS_ERROR, kTag, "invalid data type for module[%s] key[%s]", module->first.c_str(),
              std::string(key).c_str());
    return fallback;
  }

  std::mutex mutex;
  std::map<Environment, std::string> hosts;
  Environment environment = Environment::kProduction;
  std::optional<std::filesystem::path> cache_file;
  bool cache_loaded = false;

  bool fetch_started = false;
  bool fetch_ended = false;
  os::ConditionVariable fetch_signal;

  CloudConfigModules modules;
  std::string accepted_text;
};

CloudConfig& CloudConfig::GetInstance() {
  static auto* const instance = new CloudConfig;  // Read until the last thread has ended.
  return *instance;
}

CloudConfig::CloudConfig() : state_(std::make_shared<State>()) {}

void CloudConfig::SetServiceHost(Environment environment, std::string host) {
  const std::lock_guard lock(state_->mutex);
  state_->hosts[environment] = std::move(host);
}

void CloudConfig::SetCacheDir(Environment environment, const std::string& directory) {
  const std::lock_guard lock(state_->mutex);
  if (state_->cache_file) return;
  state_->environment = environment;
  state_->cache_file = std::filesystem::path(directory) / kCacheFileName;
  const std::optional<std::string> cached = os::ReadFile(*state_->cache_file);
  state_->cache_loaded = cached && state_->Accept(*cached);
}

void CloudConfig::StartFetch(const CloudConfigRequest& request, int wait_ms) {
  std::unique_lock lock(state_->mutex);
  const std::string host = state_->hosts[state_->environment];
  if (host.empty() || std::exchange(state_->fetch_started, true)) return;
  lock.unlock();

  NEXO_LOGF(LS_WARNING, kTag, "cloud config request: session=%s, sdk_version=%s",
            request.session.c_str(), request.sdk_version.c_str());
  FetchAsync("https://" + host + kServicePath, BuildRequestBody(request));

  lock.lock();
  if (!state_->cache_loaded) {
    const bool ended = state_->fetch_signal.WaitFor(lock, std::chrono::milliseconds(wait_ms),
                                                    [this] { return state_->fetch_ended; });
    NEXO_LOGF(LS_INFO, kTag, "wait for fetch config result: %d", ended ? 0 : 1);
  }
  NEXO_LOGF(LS_INFO, kTag, "fetch config return");
}

void CloudConfig::FetchAsync(const std::string& url, std::string body) {
  platform::SendHttpAsync(
      {.method = platform::HttpMethod::kPost,
       .url = url,
       .body = std::move(body),
       .max_response_bytes = kTooBigBytes - 1},
      [state = state_, url, start_ms = os::MonotonicMillis()](platform::HttpResponse response) {
        const std::string answer = TakeAnswer(std::move(response));
        ReportBizEvent(BizGroup::kUsage, kBizCloudConfig, {{"config_url", url}, {"data", answer}});
        state->OnAnswer(answer);
        NEXO_LOGF(LS_INFO, kTag, "fetch config takes %" PRId64 "ms",
                  os::MonotonicMillis() - start_ms);
      });
}

bool CloudConfig::GetBool(std::string_view module, std::string_view key, bool fallback) const {
  return state_->Get(module, key, fallback);
}

int CloudConfig::GetInt(std::string_view module, std::string_view key, int fallback) const {
  return state_->Get(module, key, fallback);
}

bool GetDeviceConfigBool(std::string_view key, bool fallback) {
  return CloudConfig::GetInstance().GetBool(kDeviceConfigModule, key, fallback);
}

int GetDeviceConfigInt(std::string_view key, int fallback) {
  return CloudConfig::GetInstance().GetInt(kDeviceConfigModule, key, fallback);
}

bool GetSdkConfigBool(std::string_view part, std::string_view key, bool fallback) {
  const std::string joined = std::string(part) + "_" + std::string(key);
  return CloudConfig::GetInstance().GetBool(kSdkConfigModule, joined, fallback);
}

}  // namespace avcore
