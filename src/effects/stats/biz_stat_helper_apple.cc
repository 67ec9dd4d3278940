/*
 * Turns each event into a timestamped record, gathers the records still waiting into one request
 * body and posts it compressed. The caller's thread checks and stamps the event, then waits while
 * a task on the stat queue caches it, trims the cache, claims the waiting records and starts the
 * request. The response callback only writes a status into the records it was given. The next
 * upload step reads those statuses to decide what to remove and what to send again. The mutex
 * guards just the host and the SDK version; key making, numbering and trimming rely on running on
 * the queue.
 */
#include "effects/stats/biz_stat_helper_apple.h"

#include <lz4.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "base/uuid.h"
#include "effects/base/log.h"
#include "effects/base/platform_utils.h"
#include "os/clock.h"
#include "platform/device_info.h"
#include "platform/http_client.h"
#include "platform/settings.h"

namespace bellis {
namespace {

// Until this runs out, an unanswered request keeps its records in flight, where they can be
// neither resent nor trimmed.
constexpr auto kUploadTimeout = std::chrono::seconds(30);

// The longest 64-bit value takes 20 characters with its sign, so 32 bytes hold it and the
// terminator.
std::string MillisText(int64_t millis) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(millis));
  return text;
}

// "major.minor.patch" of the kernel's release.
std::string OsVersion() {
  // Parts that sscanf doesn't reach keep their zero: "23.1" gives "23.1.0", and an empty string
  // "0.0.0".
  long major = 0;
  long minor = 0;
  long patch = 0;
  std::sscanf(platform::SystemVersion().c_str(), "%ld.%ld.%ld", &major, &minor, &patch);
  char text[64];
  std::snprintf(text, sizeof(text), "%ld.%ld.%ld", major, minor, patch);
  return text;
}

}  // namespace

std::shared_ptr<BellisStatItem> BellisStatItem::itemEventDict(
    std::map<std::string, std::string> record) {
  auto item = std::make_shared<BellisStatItem>();
  item->eventDict = std::move(record);
  return item;
}

BizStatHelperAppleClass& BizStatHelperAppleClass::shared() {
  // Never destroyed: uploads may complete while the process exits.
  static BizStatHelperAppleClass* instance = new BizStatHelperAppleClass;
  return *instance;
}

// The session id is the wall time in milliseconds at the first use of shared(), so it stays the
// same for the whole process. The host setting is read only here; a later change reaches the
// uploader through SetHost.
BizStatHelperAppleClass::BizStatHelperAppleClass()
    : session_id_(MillisText(os::WallMillis())),
      host_(platform::ReadUserDefault(kHostSetting).value_or("")) {
  char label[64];
  std::snprintf(label, sizeof(label), "bellis.statQueue_%p", static_cast<void*>(this));
  stat_queue_ = std::make_unique<rtc::TaskQueue>(label);
}

void BizStatHelperAppleClass::SetHost(std::string host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

// Returns a copy, so that the caller can go on using the text after the lock is released.
std::string BizStatHelperAppleClass::GetHost() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void BizStatHelperAppleClass::SetSdkVersion(std::string version) {
  std::lock_guard lock(mutex_);
  sdk_version_ = std::move(version);
}

void BizStatHelperAppleClass::statWithEvent(const std::string& event, const std::string& args,
                                            bool debug_env) {
  if (event.empty() || args.empty() || GetHost().empty()) return;
  // The time is taken on the calling thread, before queueing, and a resent record keeps it: "stm"
  // tells when the event happened, not when it was delivered.
  std::map<std::string, std::string> record = {
      {"event", event}, {"args", args}, {"stm", MillisText(os::WallMillis())}};
  std::promise<void> built;
  auto done = built.get_future();
  stat_queue_->PostTask([this, record = std::move(record), debug_env, &built]() mutable {
    Upload(std::move(record), debug_env);
    built.set_value();
  });
  // The task writes to a promise on this stack frame, so the function must not return before it
  // has run. Calling this from a task on the stat queue would wait for itself forever.
  done.wait();
}

// Event "20004" at 1700000000000 gets "200041700000000000"; a second one in that millisecond gets
// the same text with "_1" appended.
std::string BizStatHelperAppleClass::NewKey(const std::string& event, const std::string& stm) {
  // Two events of one code in one millisecond must not replace each other.
  std::string key = event + stm;
  for (int n = 1; logs_cache_.objectForKey(key); ++n) key = event + stm + "_" + std::to_string(n);
  return key;
}

// With 257 items the excess is 1, and the item with the lowest sequence that isn't in flight goes.
// Delivered items still in the cache count towards the cap and may be the ones dropped.
void BizStatHelperAppleClass::TrimCache() {
  auto items = logs_cache_.getDictionary();
  if (items.size() <= kCacheCap) return;
  std::vector<std::pair<uint64_t, std::string>> droppable;
  for (const auto& [key, item] : items) {
    if (item->uploadStatus != BellisStatItem::kUploading)
      droppable.emplace_back(item->sequence, key);
  }
  std::sort(droppable.begin(), droppable.end());
  size_t excess = items.size() - kCacheCap;
  for (const auto& [sequence, key] : droppable) {
    if (excess == 0) break;
    logs_cache_.removeObjectForKey(key);
    --excess;
  }
}

void BizStatHelperAppleClass::Upload(std::map<std::string, std::string> record, bool debug_env) {
  // Needs both fields, so it comes before the record is moved into the item.
  const std::string key = NewKey(record["event"], record["stm"]);
  auto item = BellisStatItem::itemEventDict(std::move(record));
  item->sequence = ++sequence_;
  logs_cache_.setObject(item, key);
  // Before this request claims its records: only records that are not in flight may go.
  TrimCache();

  std::vector<std::map<std::string, std::string>> records;
  std::vector<std::shared_ptr<BellisStatItem>> sent;
  for (const auto& cached_key : logs_cache_.allKeys()) {
    const auto cached = logs_cache_.objectForKey(cached_key);
    if (!cached || !*cached) continue;
    // Read once, because a response callback may change the status between the two tests below.
    const int status = (*cached)->uploadStatus;
    // Delivered records leave the cache here, at the next event, so the callback never has to
    // touch the cache.
    if (status == BellisStatItem::kUploaded) {
      logs_cache_.removeObjectForKey(cached_key);
    } else if (status == BellisStatItem::kPending || status == BellisStatItem::kFailed) {
      if ((*cached)->eventDict.empty()) {
        logs_cache_.removeObjectForKey(cached_key);
        continue;
      }
      (*cached)->uploadStatus = BellisStatItem::kUploading;
      // A copy: the cached item keeps its fields in case the request fails.
      records.push_back((*cached)->eventDict);
      sent.push_back(*cached);
    }
  }
  if (records.empty()) return;

  const std::string json = BuildBody(records);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = GetHost() + (debug_env ? kTestingPath : kPath);
  // The raw size is the JSON length before compression. An LZ4 block doesn't record it, so the
  // receiver needs it to size its output.
  request.headers = {{"x-log-apiversion", "0.6.0"},
                     {"x-log-bodyrawsize", std::to_string(json.size())},
                     {"x-log-compresstype", "lz4"}};
  request.body = getLz4CompressDataWithSrcData(json).value_or("");
  request.timeout = kUploadTimeout;
  // The callback shares ownership of the items and doesn't use this object. An HTTP 500 marks them
  // uploaded, a timeout marks them failed.
  platform::SendHttpAsync(std::move(request), [sent](platform::HttpResponse response) {
    // Any answer counts as delivered; only a failed exchange is sent again.
    const int status = response.error == platform::HttpError::kNone ? BellisStatItem::kUploaded
                                                                    : BellisStatItem::kFailed;
    for (const auto& item : sent) item->uploadStatus = status;
  });
}

std::string BizStatHelperAppleClass::BuildBody(
    const std::vector<std::map<std::string, std::string>>& records) const {
  std::string sdk_version;
  {
    std::lock_guard lock(mutex_);
    sdk_version = sdk_version_;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto field = [&writer](const char* name, const std::string& value) {
    writer.Key(name);
    // The explicit length keeps any zero bytes inside a value.
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  field("__topic__", "topic");
  field("__source__", "source");
  writer.Key("__logs__");
  writer.StartArray();
  for (const auto& record : records) {
    writer.StartObject();
    // The map is sorted, so each log entry lists "args", "event", "stm" in that order.
    for (const auto& [name, value] : record) field(name.c_str(), value);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("__tags__");
  writer.StartObject();
  // A key absent from Info.plist is sent as an empty string, so the set of tags stays the same.
  field("appid",
        BellisUtilsApple::getObjectFromInfoPlistWithKey("CFBundleIdentifier").value_or(""));
  field("appname",
        BellisUtilsApple::getObjectFromInfoPlistWithKey("CFBundleDisplayName").value_or(""));
  field("br", platform::DeviceVendor());
  field("mo", platform::DeviceProductName());
  field("logv", "v1.0");
  field("os", platform::SystemName());
  field("osv", OsVersion());
  field("sdkv", sdk_version);
  field("sid", session_id_);
  field("uid", getUUID());
  field("per", "1");
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<std::string> BizStatHelperAppleClass::getLz4CompressDataWithSrcData(
    const std::string& data) {
  // LZ4 takes its lengths as int; the upper limit also keeps the casts below from overflowing.
  if (data.empty() || data.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
  std::string compressed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))),
                         '\0');
  const int size =
      LZ4_compress_default(data.data(), compressed.data(), static_cast<int>(data.size()),
                           static_cast<int>(compressed.size()));
  if (size <= 0) return std::nullopt;
  compressed.resize(static_cast<size_t>(size));
  return compressed;
}

const std::string& BizStatHelperAppleClass::getUUID() {
  static const std::string uuid = [] {
    std::string id = platform::ReadOrCreateKeychainItem("bellis", "stats_installation_id",
                                                        [] { return rtc::CreateUuid(); });
    // A 36-character UUID loses its four hyphens, leaving 32 digits.
    std::erase(id, '-');
    return id;
  }();
  return uuid;
}

std::string BizStatHelperAppleClass::appVersion() {
  return BellisUtilsApple::getObjectFromInfoPlistWithKey("CFBundleShortVersionString").value_or("");
}

std::string BizStatHelperAppleClass::build() {
  return BellisUtilsApple::getObjectFromInfoPlistWithKey("CFBundleVersion").value_or("");
}

// Version "2.1" with build "57" gives "v2.1(57)"; with build "2.1" it gives "v2.1".
std::string BizStatHelperAppleClass::versionBuild() {
  const std::string version = "v" + appVersion();
  const std::string number = build();
  if (appVersion() == number) return version;
  return version + "(" + number + ")";
}

SharedRef<BizStatHelper> BizStatHelperApple::Create(Engine* engine) {
  return MakeRef<BizStatHelperApple>(engine);
}

// Doesn't look at the enable flag itself; the overload taking fields does that before calling
// here. The caller is held until the request has been started.
void BizStatHelperApple::stat(const std::string& event, const std::string& args) {
  BizStatHelper::stat(event, args);
  BizStatHelperAppleClass::shared().statWithEvent(event, args, false);
}

}  // namespace bellis
