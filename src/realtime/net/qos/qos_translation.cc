/*
 * Converts stream parameters, switch settings and notifications between the network SDK's records
 * and the QoS engine's, in both directions for notifications. The profile builders share one base
 * built from the track's first source, then add or override what publishing or subscribing needs.
 * Incoming notifications are dispatched on their type tag to one overload for each kind, and
 * outgoing ones on the alternative the engine's variant holds. Nothing is kept between calls, so
 * results depend on the arguments alone; the side effect is debug logging.
 */
#include "realtime/net/qos/qos_translation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr size_t kMaxExtensions = 8;
constexpr uint16_t kFecTypeReedSolomon = 2;
// What a subscription assumes for redundancy when the server names none.
constexpr uint16_t kDefaultAudioRedPayloadType = 127;
constexpr uint16_t kDefaultVideoRedPayloadType = 98;

// Fills the fields that publishing and subscribing share. Only the first source of the track is
// used, and `front()` needs it to exist, so callers must not pass a track with an empty
// `ssrc_infos`. The `cname` comes from the stream id, so stream 7 gives "stream7" for both its
// audio and its video tracks.
rtqos::rqse_stream_profile_s CommonProfile(const TrackParam& track, int stream_id,
                                           std::span<const RtpExtensionAnswer> extensions) {
  const TrackSsrcInfo& source = track.ssrc_infos.front();
  rtqos::rqse_stream_profile_s profile{.ssrc = source.ssrc,
                                       .is_audio = track.type == TrackType::kAudio,
                                       .msid = track.track_label,
                                       .cname = "stream" + std::to_string(stream_id),
                                       .codec = CodecName(track.codec),
                                       .def_bw = track.bitrate_bps};
  // Audio and video payload types share the one `pt` field, as a profile describes a single
  // medium. Kinds other than these four are skipped, and a kind the source doesn't list leaves its
  // field at the profile's default, which the subscribing builder relies on for redundancy.
  for (const auto& [kind, payload_type] : source.payload) {
    if (kind == PayloadKind::kAudio || kind == PayloadKind::kVideo) {
      profile.pt = payload_type;
    } else if (kind == PayloadKind::kRed) {
      profile.red_pt = payload_type;
    } else if (kind == PayloadKind::kFec) {
      // The scheme is set only together with a payload type, so a track without an FEC entry keeps
      // the default `fec_type`.
      profile.fec_type = kFecTypeReedSolomon;
      profile.fec_pt = payload_type;
    }
  }
  // `first()` requires a count within the span, hence the `min`: 3 answers give 3 entries, 12 give
  // the first 8 and the rest are dropped. The pair is turned round on the way, from id and URI to
  // URI and id.
  for (const auto& [id, uri] : extensions.first(std::min(extensions.size(), kMaxExtensions))) {
    profile.extensions.push_back({uri, id});
  }
  return profile;
}

void LogStream(const char* list, size_t position, const rtqos::StreamInfo& s) {
  NETSDK_LOG(kDebug,
             "%s %zu : msid[%s], stream_type_level[%d], ssrc[%u], alloc_bw[%d], actual_bW[%d], "
             "status_code[%d], sub_num_native[%d], sub_num_h5[%d], sub_num_mcu[%d], real_loss[%d], "
             "fps[%d], expand_rate[%d], begin_real_sn[%d], end_real_sn[%d], recv_real_sn_cnt[%d]",
             list, position, s.msid.c_str(), s.stream_type_level, s.ssrc, s.alloc_bw, s.actual_bw,
             s.status_code, s.sub_num_native, s.sub_num_h5, s.sub_num_mcu, s.real_loss, s.fps,
             s.expand_rate, s.begin_real_sn, s.end_real_sn, s.recv_real_sn_cnt);
}

void LogStreams(const char* list, const std::vector<rtqos::StreamInfo>& streams) {
  for (size_t i = 0; i < streams.size(); ++i) LogStream(list, i, streams[i]);
}

// The server's record keys its streams by SSRC while the engine wants a plain list. The path
// figures are copied through the shared base, then the list is filled from the values; the key can
// be dropped because each entry carries its own `ssrc`.
rtqos::UpstreamInfo ToEngine(const QosMsgParamUpStream& up) {
  NETSDK_LOG(kDebug,
             "notify upstream : rtt_ms[%d], loss_rate[%d], audio_bw_kbps[%d], "
             "video_bw_small_kbps[%d], video_bw_large_kbps[%d], video_bw_super_kbps[%d] "
             "video_bw_screen_kbps[%d] consumer_id[%s] msg_code[%d] streams_info_num[%zu]",
             up.rtt_ms, up.loss_rate, up.audio_bw_kbps, up.video_bw_small_kbps,
             up.video_bw_large_kbps, up.video_bw_super_kbps, up.video_bw_screen_kbps,
             up.consumer_id.c_str(), up.msg_code, up.streams.size());
  rtqos::UpstreamInfo info{up, {}};
  for (const auto& [ssrc, stream] : up.streams) info.entries.push_back(stream);
  // Logged from the finished list, since `LogStreams()` takes a vector and not the keyed
  // container.
  LogStreams("notify upstream stream info", info.entries);
  return info;
}

// Both lists already have the engine's form, so the record converts on return without any field
// being changed here.
rtqos::DownstreamInfo ToEngine(const QosMsgParamDownStream& down) {
  NETSDK_LOG(kDebug, "notify pub stream info num is %zu sub is %zu", down.pub_entries.size(),
             down.sub_entries.size());
  LogStreams("notify downstream stream info pub", down.pub_entries);
  NETSDK_LOG(kDebug,
             "notify downstream : msg_code[%d], url[%s], pub_rtt[%d], pub_loss_rate[%d], "
             "pub_total_bw[%d] sub_rtt[%d] sub_loss_rate[%d] sub_total_bw[%d]",
             down.msg_code, down.url.c_str(), down.pub_rtt, down.pub_loss_rate, down.pub_total_bw,
             down.sub_rtt, down.sub_loss_rate, down.sub_total_bw);
  LogStreams("notify downstream stream info sub", down.sub_entries);
  return down;
}

std::optional<rtqos::notify_event_info> ToEngine(const QosMsgParamModifyCodec& request) {
  // Without a track label the engine couldn't tell which track is meant, so the request is dropped
  // before it is logged.
  if (request.msid.empty()) return std::nullopt;
  NETSDK_LOG(kDebug, "notify modify codec msid[%s] type[%d] remove_ns[%d] modify_codec_max_qp[%d]",
             request.msid.c_str(), request.modify_type, request.remove_ns,
             request.modify_codec_max_qp);
  // Types 1 to 3 pass unchanged and others become 0: a type of 2 gives `scc` 2, a type of 7 gives
  // 0. The request is still delivered in that case, because its other fields apply on their own.
  // `rcc` is set by exactly 1, so a `remove_ns` of 2 counts as off.
  const bool known_type = request.modify_type >= 1 && request.modify_type <= 3;
  return rtqos::ModifyCodecRequest{.msid = request.msid,
                                   .scc = known_type ? request.modify_type : 0,
                                   .rcc = request.remove_ns == 1,
                                   .ltr = request.modify_codec_max_qp};
}

// An empty label ends the list.
rtqos::VideoSubscriptions ToEngine(const QosMsgParamSubInfo& info) {
  // Copies the labels up to the first empty one: "a", "b", "", "c" gives "a" and "b". With no
  // empty label `find` returns the end and the whole list is taken; with an empty one in front the
  // engine gets an empty list.
  rtqos::VideoSubscriptions subscriptions{
      {info.track_labels.begin(), std::ranges::find(info.track_labels, "")}};
  for (size_t i = 0; i < subscriptions.msids.size(); ++i) {
    NETSDK_LOG(kDebug, "notify sub video: qos receive sub info track size is %zu string is %s",
               i + 1, subscriptions.msids[i].c_str());
  }
  return subscriptions;
}

// Only these two spellings are true; an absent key keeps `fallback`.
bool FlagOf(const ConfigMap& map, std::string_view key, bool fallback) {
  const auto entry = map.find(key);
  if (entry == map.end()) return fallback;
  // The fallback no longer matters once the key is present, so "1" or "True" switches off even a
  // flag that defaults to true.
  return entry->second == "true" || entry->second == "TRUE";
}

}  // namespace

// These switches default to on, so an empty map sets all three bits and a server has to name a key
// to clear its bit.
uint32_t GrayFlagsOf(const ConfigMap& map) {
  uint32_t flags = 0;
  if (FlagOf(map, "enable_new_gcc", true)) flags |= rtqos::kGrayFlagNewGcc;
  if (FlagOf(map, "enable_audio_25k_3red_nack", true)) flags |= rtqos::kGrayFlagAudio25k3RedNack;
  if (FlagOf(map, "enable_gcc_padding", true)) flags |= rtqos::kGrayFlagGccPadding;
  return flags;
}

// Unlike the flags word, most entries here are off when the map lacks them; those passed a
// fallback of 1 are on. The initializers must stay in the order in which the record declares its
// fields, or the code won't compile.
rtqos::rqse_gray_config_t GrayConfigOf(const ConfigMap& map) {
  const auto flag = [&](std::string_view key) -> int32_t { return FlagOf(map, key, false); };
  const auto number = [&](std::string_view key, int32_t fallback = 0) {
    const auto entry = map.find(key);
    if (entry == map.end()) return fallback;
    // Reads leading digits only: "12abc" gives 12, and text without a leading number gives 0
    // rather than the fallback, which is for absent keys.
    return static_cast<int32_t>(std::strtoll(entry->second.c_str(), nullptr, 10));
  };
  return {
      .enable_quality_preference_mode = flag("enable_quality_preference_mode"),
      .enable_neteq_optimize = number("enable_neteq_optimize"),
      .enable_avsync_opt = number("enable_avsync_opt", 1),
      .enable_video_softenc_scc = flag("enable_video_softenc_scc"),
      .enable_audio_bw_adpt = number("enable_audio_bw_adpt", 1),
      .enable_audio_arq_lag_opt = number("enable_audio_arq_lag_opt", 1),
      .enable_video_adapt_nack_rs = number("enable_video_adapt_nack_rs"),
      .enable_bw_alloc_adjust = number("enable_bw_alloc_adjust"),
      .enable_video_enc_strategy = number("enable_video_enc_strategy"),
      .enable_video_qos_bbr_strategy = number("enable_video_qos_bbr_strategy"),
      .enable_video_qos_bbr_strategy_extern = number("enable_video_qos_bbr_strategy_extern"),
      .enable_audio_opt_strategy = number("enable_audio_opt_strategy"),
      .enable_audio_opt_strategy_extern = number("enable_audio_opt_strategy_extern"),
      .push_by_sub_changeable = number("push_by_sub_changeable"),
      .enable_video_enc_strategy_extern = number("enable_video_enc_strategy_extern"),
  };
}

rtqos::rqse_stream_profile_s GetQosPubProfile(const AudioTrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions) {
  rtqos::rqse_stream_profile_s profile = CommonProfile(track, stream_id, extensions);
  profile.spl_rt = static_cast<uint32_t>(track.sample_rate);
  profile.chn_cnt = static_cast<uint8_t>(track.channels);
  return profile;
}

// Width, height and frame rate are narrowed to 16 bits, so values must stay within 0 to 65535. The
// track's normal bitrate is already in `def_bw` from the common part; only the lower bound is
// added here.
rtqos::rqse_stream_profile_s GetQosPubProfile(const VideoTrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions) {
  rtqos::rqse_stream_profile_s profile = CommonProfile(track, stream_id, extensions);
  profile.width = static_cast<uint16_t>(track.width);
  profile.height = static_cast<uint16_t>(track.height);
  profile.fps = static_cast<uint16_t>(track.fps);
  profile.min_bw = static_cast<uint32_t>(track.min_bitrate_bps);
  profile.scc = track.scc;
  profile.rcc = track.rcc;
  profile.ltr = track.ltr;
  return profile;
}

rtqos::rqse_stream_profile_s GetQosSubProfile(const TrackParam& track, int stream_id,
                                              std::span<const RtpExtensionAnswer> extensions) {
  const bool audio = track.type == TrackType::kAudio;
  rtqos::rqse_stream_profile_s profile = CommonProfile(track, stream_id, extensions);
  // The common part copied the track's bitrate, which describes sending, so it is cleared again
  // for a receiver.
  profile.def_bw = 0;
  // 0 means that the source listed no redundancy payload type. An audio track then gets 127 and a
  // video track 98, while a type the server did name is kept.
  if (profile.red_pt == 0) {
    profile.red_pt = audio ? kDefaultAudioRedPayloadType : kDefaultVideoRedPayloadType;
  }
  if (audio) {
    // The downcast relies on `type` agreeing with the object's real class; a track tagged as audio
    // must be an `AudioTrackParam`.
    const auto& audio_track = static_cast<const AudioTrackParam&>(track);
    profile.spl_rt = static_cast<uint32_t>(audio_track.sample_rate);
    profile.chn_cnt = static_cast<uint8_t>(audio_track.channels);
  } else {
    const auto& video_track = static_cast<const VideoTrackParam&>(track);
    profile.scc = video_track.scc;
    profile.rcc = video_track.rcc;
    profile.ltr = video_track.ltr;
  }
  return profile;
}

// Each cast trusts the `type` tag, so whoever builds a notification must set it to match the
// class. The switch has no default, which lets the compiler warn when a new kind is added; a value
// outside the enumeration falls through to the empty result.
std::optional<rtqos::notify_event_info> ToEngineNotification(const QosMsgParamBase& param) {
  switch (param.type) {
    case QosNotifyType::kUpStream:
      return ToEngine(static_cast<const QosMsgParamUpStream&>(param));
    case QosNotifyType::kDownStream:
      return ToEngine(static_cast<const QosMsgParamDownStream&>(param));
    case QosNotifyType::kModifyCodec:
      return ToEngine(static_cast<const QosMsgParamModifyCodec&>(param));
    case QosNotifyType::kSubInfo:
      return ToEngine(static_cast<const QosMsgParamSubInfo&>(param));
  }
  return std::nullopt;
}

QosMsgParamRef ToServerNotification(const rtqos::notify_event_info& info) {
  if (const auto* up = std::get_if<rtqos::UpstreamInfo>(&info)) {
    auto param = std::make_shared<QosMsgParamUpStream>();
    // Assigns through the shared base so that only the path figures are overwritten and the
    // notification's own members, such as its type, stay as constructed. The loop then rebuilds
    // the keyed container from the engine's list, the reverse of the upstream `ToEngine()`.
    static_cast<rtqos::UpstreamPath&>(*param) = *up;
    for (const rtqos::StreamInfo& entry : up->entries) param->streams.emplace(entry.ssrc, entry);
    return param;
  }
  if (const auto* request = std::get_if<rtqos::ModifyCodecRequest>(&info)) {
    auto param = std::make_shared<QosMsgParamModifyCodec>();
    param->msid = request->msid;
    param->modify_type = request->scc == 1 || request->scc == 2 ? request->scc : 0;
    param->remove_ns = request->rcc == 1;
    param->modify_codec_max_qp = request->ltr;
    return param;
  }
  return nullptr;
}

}  // namespace zorvnet
