#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "realtime/qos/call/call.h"
#include "realtime/qos/engine/host_adapter.h"
#include "realtime/qos/engine/server_reports.h"
#include "realtime/qos/stream_profile.h"

namespace rtqos {

// Keeps the call's send streams, the subscription list and the choice of the padding stream in step
// with what the host publishes. Under the engine's lock.
class StreamRegistry {
 public:
  using Profiles = std::span<const rqse_stream_profile_s>;

  StreamRegistry(EngineSharedState& state, Call& call, ServerReports& reports, HostAdapter& host);

  void Apply(Profiles profiles, StreamOperation operation);
  void ProcessModifyCodec(const ModifyCodecRequest& request);
  // Keeps padding off the streams that have lost their subscribers.
  void OnSubscriptionsChanged();

 private:
  enum class Listed { kGo, kStay };

  void Add(Profiles profiles);
  void AddAudio(const rqse_stream_profile_s& profile);
  void AddVideo(const rqse_stream_profile_s& profile);
  void Delete(Profiles profiles, Listed listed);
  void SetSuspended(Profiles profiles, bool suspended);
  void UpdateVideoProfiles(Profiles profiles);

  StreamType TypeOfLabel(std::string_view label) const;
  SendStreamConfig MakeConfig(const rqse_stream_profile_s& profile) const;
  void UpdatePublishList();
  // Lets `edit` change the table of padding tracks, then chooses among them again.
  template <typename Edit>
  void EditPaddingTracks(Edit edit);

  EngineSharedState& state_;
  Call& call_;
  ServerReports& reports_;
  HostAdapter& host_;
};

}  // namespace rtqos
