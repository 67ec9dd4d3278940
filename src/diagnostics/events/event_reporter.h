#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "diagnostics/events/report_common_params.h"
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
// is sent or kept. Any thread may call, and no call waits for the network.
class ZorvLiveEventReportUtil : public std::enable_shared_from_this<ZorvLiveEventReportUtil> {
 public:
  static constexpr size_t kMaxCachedRequests = 100;

  static ZorvLiveEventReportUtil& sharedInstance();

  // "host" or "host:port".
  void SetHost(std::string host);
  bool IsEnabled() const;

  // The pusher whose state the hardware report carries; kept while it lives.
  void setLivePusher(std::weak_ptr<const ReportedPushSource> pusher);
  // The id of the push in progress, for the reports whose push does not name one.
  void setPushId(std::string id);
  void setLivePusherMode(int mode);
  void setBeautyStatus(bool open);
  void setBeautyLevel(bool advanced);

  void commitMonitorWithGroupType(ReportGroup group, ReportParams params, ReportedPush push = {});
  void sendEvent(int32_t event_id, std::string topic, ReportParams params, ReportedPush push = {});

  // Reports processor and memory use now and every ten seconds. One thread at a time.
  void cyclistHarewareInfoEvent();
  void stopHarewareInfoEvent() { timer_.reset(); }

 private:
  void Commit(ReportParams params, ReportedPush push);
  ReportedPush CurrentPush() const;
  // These need `mutex_`.
  ReportParams parseParam(ReportParams params, ReportedPush push);
  void addPushLiveKey(const ReportedPush& push, ReportParams& params) const;
  void sendLog(const ReportParams& params);
  void GET(const std::string& url);
  void addRequestToCache(const std::string& url);
  void checkCacheRequestWithSuccessUrl(const std::string& url);

  ZorvLiveEventReportCommonParams common_;  // Main queue only.
  std::optional<platform::MainQueueTimer> timer_;

  mutable std::mutex mutex_;
  std::string host_;
  std::weak_ptr<const ReportedPushSource> live_pusher_;
  std::string push_id_;
  bool interactive_ = false;
  bool beauty_open_ = false;
  bool beauty_advanced_ = false;
  std::map<std::string, int> failure_counts_;  // By the URL to try again.
  std::multiset<std::string> in_flight_;
};

}  // namespace diagnostics
