#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/task_queue.h"
#include "diagnostics/events/report_common_params.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"

namespace diagnostics {

enum class ReportGroup { kNone = 0, kAction = 1, kEvent = 2, kError = 3, kRtc = 4, kBusiness = 5 };

// What a report says of the pusher that it is about. The default stands for no pusher.
struct ReportedPush {
  std::string url;  // Masked before it is sent.
  std::string push_id;
  std::string trace_id;
  std::string business_trace_id;
  bool pushing = false;
  bool external = false;
  bool audio_only = false;
  bool video_only = false;
};

// The pusher that reports are about, asked for its state at each report that does not bring its
// own. Any thread may ask.
class ReportedPushSource {
 public:
  virtual ~ReportedPushSource() = default;
  virtual ReportedPush Describe() const = 0;
};

// Sends usage and quality events to a log service, one HTTPS GET each. A request that fails is
// tried up to twice more, each time after some other request has succeeded. Without a host, nothing
// is sent or kept. Any thread may call, and no call waits for the network: reports are completed
// and sent in order on a queue of the reporter's own.
class ZorvLiveEventReportUtil : public std::enable_shared_from_this<ZorvLiveEventReportUtil> {
 public:
  // Reports kept for another try; a failure beyond them is not tried again.
  static constexpr size_t kMaxCachedRequests = 100;
  // Requests on their way at once. A report beyond them, while a silent service holds them, is not
  // sent but kept for another try as if it had failed.
  static constexpr size_t kMaxRequestsInFlight = 64;

  ZorvLiveEventReportUtil();
  ~ZorvLiveEventReportUtil();

  static ZorvLiveEventReportUtil& sharedInstance();

  // "host" or "host:port" of the log service's project.
  void SetHost(std::string host);
  bool IsEnabled() const;

  // The pusher whose state the reports carry when they do not bring their own; kept while it lives.
  void setLivePusher(std::weak_ptr<const ReportedPushSource> pusher);
  // The id of the push in progress, for the reports whose push does not name one.
  void setPushId(std::string id);
  // 1 is interactive, anything else basic.
  void setLivePusherMode(int mode);
  void setBeautyStatus(bool open);
  void setBeautyLevel(bool advanced);

  // Without `push`, the push keys are asked of the pusher when the report is completed.
  void commitMonitorWithGroupType(ReportGroup group, ReportParams params,
                                  std::optional<ReportedPush> push = std::nullopt);
  void sendEvent(int32_t event_id, std::string topic, ReportParams params,
                 std::optional<ReportedPush> push = std::nullopt);

  // Issues one request to `url`; `done` runs on the HTTP thread once the request has been counted
  // as a success or a failure (and, after a success, a cached one sent again). With
  // `kMaxRequestsInFlight` on their way, the request is counted as failed and `done` runs at once,
  // with the error kCancelled.
  void GET(const std::string& url,
           std::function<void(const platform::HttpResponse&)> done = nullptr);

  // Reports processor and memory use now and every ten seconds, until stopped. One thread at a
  // time.
  void cyclistHarewareInfoEvent();
  void stopHarewareInfoEvent();
  // One tick of it: sends the hardware report unless it has been stopped.
  void timerAction();
  void sendCyclistEvent();

 private:
  void Commit(ReportParams params, std::optional<ReportedPush> push);
  ReportedPush CurrentPush() const;
  // These need `mutex_`.
  ReportParams parseParam(ReportParams params, ReportedPush push);
  void addPushLiveKey(const ReportedPush& push, ReportParams& params) const;
  void sendLog(const ReportParams& params);
  bool HasRoom() const { return in_flight_.size() < kMaxRequestsInFlight; }
  void Issue(const std::string& url, std::function<void(const platform::HttpResponse&)> done);
  void addRequestToCache(const std::string& url);
  void checkCacheRequestWithSuccessUrl(const std::string& url);

  std::optional<platform::MainQueueTimer> timer_;
  std::atomic<bool> cyclist_stopped_ = false;

  mutable std::mutex mutex_;
  std::string host_;
  std::weak_ptr<const ReportedPushSource> live_pusher_;
  std::string push_id_;
  bool interactive_ = false;
  bool beauty_open_ = false;
  bool beauty_advanced_ = false;
  std::map<std::string, int> failure_counts_;  // By the URL to try again.
  std::multiset<std::string> in_flight_;

  // Last, so that it ends first. Shared, so that a task that holds the last reference to the
  // reporter can leave the queue to end elsewhere.
  std::shared_ptr<rtc::TaskQueue> work_queue_;
};

}  // namespace diagnostics
