// The server's answers to the engine's requests.

#include <algorithm>
#include <cinttypes>
#include <iterator>
#include <utility>

#include "realtime/net/engine/netsdk_engine.h"
#include "realtime/signaling/signaling_helper.h"

namespace zorvnet {
namespace {

constexpr int64_t kAlwaysTimed = 0;

// A server may accept fewer extensions than were asked for, so this only warns.
void CheckExtensions(const StreamInfo& stream, const char* media, bool (*applies)(int type),
                     std::span<const RtpExtensionAnswer> answer) {
  std::vector<RtpExtensionRequest> request;
  std::ranges::copy_if(stream.requested_extensions, std::back_inserter(request), applies,
                       &RtpExtensionRequest::type);
  if (VerifyRtpHeaderExtentionResponse(request, answer)) return;
  NETSDK_LOG_TAG(kWarn, stream.invocation, "on %s, %s rtp ext fail", ServiceName(stream.service),
                 media);
}

MsgId QosMsgId(Service service, bool update) {
  if (service == Service::kPublish) return update ? MsgId::kStreamPubUpdate : MsgId::kStreamPub;
  return update ? MsgId::kStreamSubUpdate : MsgId::kStreamSub;
}

}  // namespace

void NetsdkEngine::OnStreamResult(StreamResultMsg& result, Service service, bool update) {
  NETSDK_LOG_TAG(kInfo, result.invocation, "[n_eng][event] netsdk engine %s result %d url %s",
                 ServiceName(service), static_cast<int>(result.code), result.param.url.c_str());
  if (const std::lock_guard lock(mutex_); !ApplyStreamResult(result, service, update)) return;
  ReportResult(service, update,
               {result.invocation, result.param, result.status, result.server_code},
               MapSignalingResult(result.code));
}

bool NetsdkEngine::ApplyStreamResult(StreamResultMsg& result, Service service, bool update) {
  const std::string& tag = result.invocation;
  const char* const name = ServiceName(service);
  const StreamInfoRef stream = streams_.GetStreamInfoByUrl(result.param.url);
  if (!stream) {
    NETSDK_LOG_TAG(kError, tag, "[n_eng][event][%s]invalid stream, url=%s", name,
                   result.param.url.c_str());
    return false;
  }
  if (stream->status != (update ? StreamStatus::kUpdateRequested : StreamStatus::kRequested)) {
    NETSDK_LOG_TAG(kError, tag, "[n_eng][event][%s]invalid status=%d", name,
                   static_cast<int>(stream->status));
    return false;
  }
  if (result.code == SignalResult::kFirstRequestTimeout && fallback_connect_timeout_ms_) {
    NETSDK_LOG_TAG(kInfo, tag, "[n_eng][event][first_frame]first %s timeout and degrade, url=%s",
                   name, result.param.url.c_str());
    Degrade();
    return false;
  }

  fallback_connect_timeout_ms_.reset();
  stream->signal_status = result.status;
  result.param.stream_id = stream->param.stream_id;
  if (result.code == SignalResult::kOk) {
    AcceptStream(*stream, result, update);
  } else {
    NETSDK_LOG_TAG(kError, tag,
                   "[n_eng][event][first_frame]%s fail, ret=%d, id=%d, signal_cost=%" PRId64
                   ", transmitt_count=%d, url=%s",
                   name, static_cast<int>(MapSignalingResult(result.code)), result.param.stream_id,
                   result.status.sct, result.status.stc, result.param.url.c_str());
    // A refused update leaves the stream as it was.
    stream->status = update ? StreamStatus::kWorking : StreamStatus::kFailed;
  }
  return true;
}

void NetsdkEngine::AcceptStream(StreamInfo& stream, StreamResultMsg& result, bool update) {
  if (!update) {
    CheckExtensions(stream, "audio", RtpHeaderExtensionIsAudio, result.audio_extensions);
    CheckExtensions(stream, "video", RtpHeaderExtensionIsVideo, result.video_extensions);
  }
  result.param.stream_mode = stream.param.stream_mode;
  if (stream.service == Service::kPublish) UpdateTrackParam(result.param, stream.param);
  stream.param = result.param;
  stream.status = StreamStatus::kWorking;
  NETSDK_LOG_TAG(kInfo, result.invocation,
                 "[n_eng][event][first_frame] on %s, stream id=%d, signal_cost_time=%" PRId64
                 ", sendcnt=%d, param=%s",
                 ServiceName(stream.service), stream.param.stream_id, result.status.sct,
                 result.status.stc, stream.param.ToString().c_str());

  auto accepted = std::make_unique<StreamRequestMsg>(QosMsgId(stream.service, update));
  accepted->invocation = result.invocation;
  accepted->param = stream.param;
  accepted->audio_extensions = result.audio_extensions;
  accepted->video_extensions = result.video_extensions;
  PostMsgTo(std::move(accepted), qos_.GetAddr());
}

void NetsdkEngine::OnStopResult(const UrlResultMsg& result, Service service) {
  UnpublishResult stopped{.invocation = result.invocation, .status = result.status};
  if (const std::lock_guard lock(mutex_);
      const StreamInfoRef stream = streams_.GetStreamInfoByUrl(result.url)) {
    stopped.stream_id = stream->param.stream_id;
  } else {
    NETSDK_LOG_TAG(kError, result.invocation, "on un%s, invalid url=%s", ServiceName(service),
                   result.url.c_str());
    if (service == Service::kPublish) return;
  }
  const NetResult code = MapSignalingResult(result.code);
  NETSDK_LOG_TAG(kInfo, result.invocation,
                 "[n_eng][event][un%s] stream id=%d, result=%d, signal_cost_time=%" PRId64
                 ", sendcnt=%d",
                 ServiceName(service), stopped.stream_id, static_cast<int>(code), result.status.sct,
                 result.status.stc);
  if (service == Service::kPublish) {
    const TimeCost cost("cb cost for onunpub", kAlwaysTimed);
    callback_.OnUnPublish(stopped, code);
  } else {
    const TimeCost cost("cb cost for onunsub", kAlwaysTimed);
    callback_.OnUnSubscribe(stopped, code);
  }
}

// The records have left the manager, so nobody else touches them.
void NetsdkEngine::OnResetCallBack(const EngineResetCallBackMsg& msg) {
  for (const StreamInfoRef& stream : msg.streams) {
    NETSDK_LOG_TAG(kInfo, stream->invocation, "reset callback: service=%d, status=%d, param=%s",
                   static_cast<int>(stream->service), static_cast<int>(stream->status),
                   stream->param.ToString().c_str());
    ReportResult(stream->service, stream->status == StreamStatus::kUpdateRequested,
                 {stream->invocation, stream->param, stream->signal_status}, NetResult::kReset);
  }
}

void NetsdkEngine::ReportResult(Service service, bool update, const PublishResult& result,
                                NetResult code) {
  if (service == Service::kPublish) {
    const TimeCost cost(update ? "cb cost for onpubupd" : "cb cost for onpub", kAlwaysTimed);
    update ? callback_.OnPublishUpdate(result, code) : callback_.OnPublish(result, code);
  } else {
    const TimeCost cost(update ? "cb cost for onsubupd" : "cb cost for onsub", kAlwaysTimed);
    update ? callback_.OnSubscribeUpdate(result, code) : callback_.OnSubscribe(result, code);
  }
}

}  // namespace zorvnet
