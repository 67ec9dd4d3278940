#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/common/sdk/messages.h"

namespace zorvnet {

enum class Service { kSubscribe = 1, kPublish = 2 };
constexpr const char* ServiceName(Service service) {
  return service == Service::kPublish ? "pub" : "sub";
}

enum class StreamStatus {
  kCreated = 1,
  kAwaitingAddress = 2,  // The last host lookup failed.
  kRequested = 3,
  kUpdateRequested = 4,
  kFailed = 5,
  kWorking = 6,
  kStopping = 7,
};

struct StreamInfo {
  Service service = Service::kPublish;
  StreamStatus status = StreamStatus::kCreated;
  StreamParam param;     // Its URL is what the server is told.
  std::string full_url;  // As the host gave it.
  std::string invocation;
  SignalCommonStatus signal_status;
  std::set<std::string> track_labels;  // Of the tracks on which media has flowed.
  std::vector<RtpExtensionRequest> requested_extensions;
};

using StreamInfoRef = std::shared_ptr<StreamInfo>;

// The engine's streams, by id, URL and SSRC. URLs are compared without their parameters. Guarded,
// like the records, by the engine's mutex.
class StreamInfoManager {
 public:
  // A published track without a source gets a random one. A stream that has failed or stopped is
  // replaced and keeps its id; one that is in use makes this return null.
  StreamInfoRef GenStreamInfoRef(StreamMode mode, Service service, const StreamParam& param,
                                 const std::string& invocation);

  // These three return null if there is none.
  StreamInfoRef GetStreamInfoById(int id) const;
  StreamInfoRef GetStreamInfoByUrl(std::string_view url) const;
  StreamInfoRef GetStreamInfoBySsrc(uint32_t ssrc) const;
  std::vector<StreamInfoRef> GetStreamInfosByStatus(std::initializer_list<StreamStatus> list) const;

  void Remove(const StreamInfo& stream) { streams_.erase(stream.param.stream_id); }
  // Ids are not used again.
  void Clear() { streams_.clear(); }
  size_t GetStreamCount() const { return streams_.size(); }

  // Of the first stream ever made.
  const std::string& first_url() const { return first_url_; }
  const std::string& first_invocation() const { return first_invocation_; }

 private:
  int CreateNewStreamId(std::string_view url, Service service);
  void GenNewTrack(const StreamInfo& stream, TrackParam& track);

  std::map<int, StreamInfoRef> streams_;
  int next_stream_id_ = 0;
  std::string first_url_;
  std::string first_invocation_;
  UniqueRandomIdGenerator ssrc_generator_;
};

}  // namespace zorvnet
