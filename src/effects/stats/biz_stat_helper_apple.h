// Carries usage-statistics events to the log service. Every event is cached and, as it arrives,
// every cached record that is neither delivered nor in flight goes out in one POST: a JSON
// document compressed as one LZ4 block. A failed request leaves its records for the next event.
// The service's address is a setting ("bellis_stats_host", for instance "https://logs.example"),
// empty by default; while it is empty nothing is cached or sent. Nothing is stored on disk.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task_queue.h"
#include "effects/base/safe_dictionary.h"
#include "effects/base/version.h"
#include "effects/stats/biz_stat_helper.h"

namespace bellis {

// One cached event.
struct BellisStatItem {
  enum Status { kPending = 0, kUploading = 1, kUploaded = 2, kFailed = 3 };

  static std::shared_ptr<BellisStatItem> itemEventDict(std::map<std::string, std::string> record);

  std::atomic<int> uploadStatus{kPending};
  std::map<std::string, std::string> eventDict;  // "event", "args" and "stm".
  uint64_t sequence = 0;                         // Order of arrival, for trimming the cache.
};

// The process-wide uploader. Any thread; each call waits until its request has been built and
// started, not until it completes.
class BizStatHelperAppleClass {
 public:
  // The setting that names the service, scheme and host without a path.
  static constexpr const char* kHostSetting = "bellis_stats_host";
  static constexpr const char* kPath = "/logstores/https_log/track";
  static constexpr const char* kTestingPath = "/logstores/testing_https_log/track";
  // Undelivered records beyond this many are dropped, oldest first.
  static constexpr size_t kCacheCap = 256;

  static BizStatHelperAppleClass& shared();

  // Caches the event and sends every undelivered record. Ignored when either string is empty or
  // no host is set.
  void statWithEvent(const std::string& event, const std::string& args, bool debug_env);

  // Replaces the host read from the setting; empty stops all sending.
  void SetHost(std::string host);
  std::string GetHost() const;
  // The SDK version reported in "sdkv": the library's own unless replaced.
  void SetSdkVersion(std::string version);

  // One LZ4 block; nothing for empty input. The buffer is as large as the worst case.
  static std::optional<std::string> getLz4CompressDataWithSrcData(const std::string& data);
  // A stable identifier of this installation: 32 hexadecimal digits, made once and stored.
  static const std::string& getUUID();
  static std::string appVersion();
  static std::string build();
  // "v" and appVersion, with "(build)" appended when the two differ.
  static std::string versionBuild();

  const std::string& sessionID() const { return session_id_; }
  BellisSafeMutableDictionary<std::shared_ptr<BellisStatItem>>& logsCache() { return logs_cache_; }
  // Blocks until every upload step posted so far has run. For tests.
  void Flush() { stat_queue_->Flush(); }

 private:
  BizStatHelperAppleClass();

  std::string NewKey(const std::string& event, const std::string& stm);
  void Upload(std::map<std::string, std::string> record, bool debug_env);
  void TrimCache();
  std::string BuildBody(const std::vector<std::map<std::string, std::string>>& records) const;

  const std::string session_id_;
  BellisSafeMutableDictionary<std::shared_ptr<BellisStatItem>> logs_cache_;
  mutable std::mutex mutex_;
  std::string host_;
  std::string sdk_version_ = kBellisVersion;
  uint64_t sequence_ = 0;  // statQueue only.
  std::unique_ptr<rtc::TaskQueue> stat_queue_;
};

// The statistics object the engine makes: it hands each finished event to the uploader.
class BizStatHelperApple : public BizStatHelper {
 public:
  static SharedRef<BizStatHelper> Create(Engine* engine);

  void stat(const std::string& event, const std::string& args) override;
  using BizStatHelper::stat;
};

}  // namespace bellis
