#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "realtime/common/gray_switches.h"
#include "realtime/common/qos_notifications.h"
#include "realtime/common/sdk/netsdk_configs.h"
#include "realtime/common/sdk/qos_notify.h"
#include "realtime/common/sdk/stream_param.h"
#include "realtime/qos/stream_profile.h"

// Between the network SDK's records and the QoS engine's.
namespace zorvnet {

// The engine's switch configuration: its flags word and its record.
uint32_t GrayFlagsOf(const ConfigMap& map);
rtqos::rqse_gray_config_t GrayConfigOf(const ConfigMap& map);

// The track must have a source.
rtqos::rqse_stream_profile_s GetQosPubProfile(const AudioTrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions);
rtqos::rqse_stream_profile_s GetQosPubProfile(const VideoTrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions);

// Has no rate, size or frame rate, and a redundancy payload type even if the server names none.
rtqos::rqse_stream_profile_s GetQosSubProfile(const TrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions);

// Nothing for a codec request that names no track.
std::optional<rtqos::notify_event_info> ToEngineNotification(const QosMsgParamBase& param);
// Null for the kinds that only a server sends.
QosMsgParamRef ToServerNotification(const rtqos::notify_event_info& info);

}  // namespace zorvnet
