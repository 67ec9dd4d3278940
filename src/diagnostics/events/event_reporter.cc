#include "diagnostics/events/event_reporter.h"

#include <iterator>
#include <utility>

#include "base/string_format.h"
#include "base/url_mask.h"
#include "diagnostics/events/string_utils.h"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using Strings = ZorvLiveStringUtils;

constexpr const char* kTopics[] = {"none", "action", "event", "error", "zorvrtc", "biz"};
constexpr char kTrackPath[] = "/logstores/zorvlive-log/track?APIVersion=0.6.0";
constexpr char kRetryMark[] = "cache=true";
constexpr int kMaxRetries = 2;
constexpr int kStatusOk = 200;
constexpr int kInteractiveMode = 1;
constexpr auto kHardwareInterval = 10s;

const char* Text(bool value) { return value ? "true" : "false"; }

// The service wants slashes and question marks as they are.
std::string PercentEncode(std::string_view text) {
  std::string encoded;
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/?").find(static_cast<char>(c)) != text.npos;
    encoded += plain ? std::string(1, static_cast<char>(c)) : rtc::StringPrintf("%%%02X", c);
  }
  return encoded;
}

// An empty value stands for one that is missing, and adds nothing.
void Overwrite(ReportParams& params, const ReportParams& newer) {
  for (const auto& [key, value] : newer) {
    if (Strings::isNotEmpty(value)) params[key] = value;
  }
}

}  // namespace

ZorvLiveEventReportUtil::ZorvLiveEventReportUtil()
    : work_queue_(std::make_shared<rtc::TaskQueue>("event_reports")) {}

ZorvLiveEventReportUtil::~ZorvLiveEventReportUtil() {
  timer_.reset();
  // A queue cannot end from one of its own tasks.
  if (work_queue_->IsCurrent()) platform::PostToMainQueue([queue = std::move(work_queue_)] {});
}

ZorvLiveEventReportUtil& ZorvLiveEventReportUtil::sharedInstance() {
  static const auto* const instance = new auto(std::make_shared<ZorvLiveEventReportUtil>());
  return **instance;
}

void ZorvLiveEventReportUtil::SetHost(std::string host) {
  const std::lock_guard lock(mutex_);
  if (host != host_) failure_counts_.clear();
  host_ = std::move(host);
}

bool ZorvLiveEventReportUtil::IsEnabled() const {
  const std::lock_guard lock(mutex_);
  return !host_.empty();
}

void ZorvLiveEventReportUtil::setLivePusher(std::weak_ptr<const ReportedPushSource> pusher) {
  const std::lock_guard lock(mutex_);
  live_pusher_ = std::move(pusher);
}

void ZorvLiveEventReportUtil::setPushId(std::string id) {
  const std::lock_guard lock(mutex_);
  push_id_ = std::move(id);
}

void ZorvLiveEventReportUtil::setLivePusherMode(int mode) {
  const std::lock_guard lock(mutex_);
  interactive_ = mode == kInteractiveMode;
}

void ZorvLiveEventReportUtil::setBeautyStatus(bool open) {
  const std::lock_guard lock(mutex_);
  beauty_open_ = open;
}

void ZorvLiveEventReportUtil::setBeautyLevel(bool advanced) {
  const std::lock_guard lock(mutex_);
  beauty_advanced_ = advanced;
}

// A group without a topic sends none.
void ZorvLiveEventReportUtil::commitMonitorWithGroupType(ReportGroup group, ReportParams params,
                                                         std::optional<ReportedPush> push) {
  if (const auto index = static_cast<size_t>(group); index < std::size(kTopics)) {
    params["topic"] = kTopics[index];
  }
  Commit(std::move(params), std::move(push));
}

void ZorvLiveEventReportUtil::sendEvent(int32_t event_id, std::string topic, ReportParams params,
                                        std::optional<ReportedPush> push) {
  params["eventId"] = std::to_string(event_id);
  params["topic"] = std::move(topic);
  Commit(std::move(params), std::move(push));
}

void ZorvLiveEventReportUtil::cyclistHarewareInfoEvent() {
  cyclist_stopped_ = false;
  timer_.emplace(0s, kHardwareInterval, [this] { timerAction(); });
}

void ZorvLiveEventReportUtil::stopHarewareInfoEvent() {
  cyclist_stopped_ = true;
  timer_.reset();
}

void ZorvLiveEventReportUtil::timerAction() {
  if (!cyclist_stopped_) sendCyclistEvent();
}

void ZorvLiveEventReportUtil::sendCyclistEvent() {
  ReportParams params = ZorvLiveEventReportCommonParams::getCommonCyclistParamDic();
  params["value"] = "hardwareInfo";
  commitMonitorWithGroupType(ReportGroup::kEvent, std::move(params));
}

// Without a pusher, or after it has gone, every push key says "false".
ReportedPush ZorvLiveEventReportUtil::CurrentPush() const {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<const ReportedPushSource> pusher = live_pusher_.lock();
  lock.unlock();
  return pusher ? pusher->Describe() : ReportedPush{};
}

void ZorvLiveEventReportUtil::Commit(ReportParams params, std::optional<ReportedPush> push) {
  if (!IsEnabled()) return;
  work_queue_->PostTask(
      [weak = weak_from_this(), params = std::move(params), push = std::move(push)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        // These may read files or ask the pusher, so not under the lock.
        Overwrite(params, ZorvLiveEventReportCommonParams::shared().getCommonParamsDic());
        ReportedPush current = push ? std::move(*push) : self->CurrentPush();
        const std::lock_guard lock(self->mutex_);
        self->sendLog(self->parseParam(std::move(params), std::move(current)));
      });
}

ReportParams ZorvLiveEventReportUtil::parseParam(ReportParams params, ReportedPush push) {
  Overwrite(params, {{"extra", push.business_trace_id}, {"traceid", push.trace_id}});
  if (push.push_id.empty()) push.push_id = push_id_;
  addPushLiveKey(push, params);
  std::erase_if(params, [](const auto& entry) {
    return Strings::isEmpty(entry.first) || Strings::isEmpty(entry.second);
  });
  return params;
}

void ZorvLiveEventReportUtil::addPushLiveKey(const ReportedPush& push, ReportParams& params) const {
  if (Strings::isNotEmpty(push.url)) {
    params["pushurl"] = rtc::MaskPushUrl(push.url);
    params["pushprotocol"] = push.url.starts_with("vrtc") ? "wend" : "rtmp";
  }
  Overwrite(params, {{"pushid", push.push_id},
                     {"isPush", Text(push.pushing)},
                     {"extern", Text(push.external)},
                     {"audioonly", Text(push.audio_only)},
                     {"videoonly", Text(push.video_only)},
                     {"openbeauty", !beauty_open_      ? "Off"
                                    : beauty_advanced_ ? "Advance"
                                                       : "Basic"},
                     {"liveMode", interactive_ ? "interactive" : "basic"}});
}

void ZorvLiveEventReportUtil::sendLog(const ReportParams& params) {
  if (host_.empty()) return;
  std::string url = "https://" + host_ + kTrackPath;
  for (const auto& [key, value] : params) {
    url += "&" + PercentEncode(key) + "=" + PercentEncode(value);
  }
  HasRoom() ? Issue(url, nullptr) : addRequestToCache(url);
}

void ZorvLiveEventReportUtil::GET(const std::string& url,
                                  std::function<void(const platform::HttpResponse&)> done) {
  {
    const std::lock_guard lock(mutex_);
    if (HasRoom()) return Issue(url, std::move(done));
    addRequestToCache(url);
  }
  if (done) {
    done({.error = platform::HttpError::kCancelled, .error_text = "too many reports on their way"});
  }
}

void ZorvLiveEventReportUtil::Issue(const std::string& url,
                                    std::function<void(const platform::HttpResponse&)> done) {
  in_flight_.insert(url);
  platform::SendHttpAsync(
      {.url = url}, [weak = weak_from_this(), url, done = std::move(done)](const auto& response) {
        if (const auto self = weak.lock()) {
          const std::lock_guard lock(self->mutex_);
          self->in_flight_.extract(url);
          if (response.error == platform::HttpError::kNone && response.status == kStatusOk) {
            self->checkCacheRequestWithSuccessUrl(url);
          } else {
            self->addRequestToCache(url);
          }
        }
        if (done) done(response);
      });
}

// Up to `kMaxCachedRequests` reports wait for another try; past them, a new failure is dropped.
void ZorvLiveEventReportUtil::addRequestToCache(const std::string& url) {
  const std::string key = Strings::stringA(url, kRetryMark) ? url : url + "&" + kRetryMark;
  const auto entry = failure_counts_.find(key);
  if (entry == failure_counts_.end()) {
    if (failure_counts_.size() < kMaxCachedRequests) failure_counts_.emplace(key, 1);
  } else if (entry->second >= kMaxRetries) {
    failure_counts_.erase(entry);
  } else {
    ++entry->second;
  }
}

// Sends at most one cached report again, one that is not already on its way.
void ZorvLiveEventReportUtil::checkCacheRequestWithSuccessUrl(const std::string& url) {
  failure_counts_.erase(url);
  if (!HasRoom()) return;
  for (const auto& [cached_url, failures] : failure_counts_) {
    if (!in_flight_.contains(cached_url)) return Issue(cached_url, nullptr);
  }
}

}  // namespace diagnostics
