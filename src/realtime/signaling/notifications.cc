/*
 * Turns the TLV payloads of quality-of-service notifications into records and, for the kinds a
 * client sends, records back into payloads. The tag enums are the contract both directions share.
 * A Read function fills a fresh record from the tags it knows, with per-stream data nested as one
 * list per stream. BuildNotifyParam goes the other way: it picks a writer by the record's type and
 * wraps the bytes with the record's ssrc and acknowledgement flag. The directions are not
 * symmetric, since an up-stream record is written in one form while the reader takes many more
 * fields.
 */
#include "realtime/signaling/notifications.h"

#include <memory>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

using skein::TLVReader;
using skein::TLVWriter;

namespace entry_tag {
// The values count on from 1, so kSsrc is 3 and kRecvRealSnCount is 15. A name put in the middle
// would renumber those behind it and change the bytes on the wire.
enum : uint8_t {
  kMsid = 1,
  kStreamTypeLevel,
  kSsrc,
  kAllocBw,
  kActualBw,
  kStatusCode,
  kSubNumNative,
  kSubNumH5,
  kSubNumMcu,
  kRealLoss,
  kFps,
  kExpandRate,
  kBeginRealSn,
  kEndRealSn,
  kRecvRealSnCount,
};
}
namespace up_tag {
enum : uint8_t {
  kRtt = 1,
  kLossRate,
  kAudioBw,
  kVideoBwSmall,
  kVideoBwLarge,
  kVideoBwSuper,
  kVideoBwScreen,
  kConsumerId,
  kMsgCode,
  kStream,
};
}
namespace down_tag {
// Numbered apart from up_tag: the message code is tag 1 here but tag 9 there, so the two sets
// cannot be mixed.
enum : uint8_t {
  kMsgCode = 1,
  kUrl,
  kPubRtt,
  kPubLossRate,
  kPubTotalBw,
  kPubStream,
  kSubRtt,
  kSubLossRate,
  kSubStream,
  kSubTotalBw,
};
}
namespace modify_tag {
enum : uint8_t { kMsid = 1, kType = 2, kRemoveNs = 4 };
}
constexpr uint8_t kSubInfoLabelTag = 1;

// The upstream message that counts received sequence numbers; the only one a client sends.
constexpr uint8_t kSequenceReportCode = 3;

// The results of the numeric reads are dropped, so an absent field is no error at this level.
// WriteSequenceReport, for one, fills just four of these fields.
QosNotifyStreamInfo ReadStreamEntry(const TLVReader& in) {
  using namespace entry_tag;
  QosNotifyStreamInfo entry;
  entry.msid = in.ReadString(kMsid);
  in.ReadU8(kStreamTypeLevel, entry.stream_type_level);
  in.ReadU32(kSsrc, entry.ssrc);
  in.ReadU16(kAllocBw, entry.alloc_bw);
  in.ReadU16(kActualBw, entry.actual_bw);
  in.ReadU8(kStatusCode, entry.status_code);
  in.ReadU16(kSubNumNative, entry.sub_num_native);
  in.ReadU16(kSubNumH5, entry.sub_num_h5);
  in.ReadU8(kSubNumMcu, entry.sub_num_mcu);
  in.ReadU8(kRealLoss, entry.real_loss);
  in.ReadU8(kFps, entry.fps);
  in.ReadU8(kExpandRate, entry.expand_rate);
  in.ReadU16(kBeginRealSn, entry.begin_real_sn);
  in.ReadU16(kEndRealSn, entry.end_real_sn);
  in.ReadU16(kRecvRealSnCount, entry.recv_real_sn_cnt);
  return entry;
}

std::vector<QosNotifyStreamInfo> ReadStreamEntries(const TLVReader& payload, uint8_t tag) {
  std::vector<QosNotifyStreamInfo> entries;
  for (const TLVReader& list : payload.ReadLists(tag)) entries.push_back(ReadStreamEntry(list));
  return entries;
}

TLVWriter WriteModifyCodec(const QosMsgParamModifyCodec& record) {
  TLVWriter payload;
  payload.WriteString(modify_tag::kMsid, record.msid);
  // One tag is written, with value 1. remove_ns wins if both fields are set, and a record with
  // neither set still goes out as kType.
  payload.WriteU8(record.remove_ns != 0 ? modify_tag::kRemoveNs : modify_tag::kType, 1);
  return payload;
}

TLVWriter WriteSequenceReport(const QosMsgParamUpStream& record) {
  TLVWriter payload;
  payload.WriteU8(up_tag::kMsgCode, kSequenceReportCode);
  // The ssrc that is sent comes from the entry, not from the map key, so whoever fills the map
  // must keep the two equal. An empty map still yields a message that holds the code alone.
  for (const auto& [ssrc, stream] : record.streams) {
    TLVWriter entry;
    entry.WriteU32(entry_tag::kSsrc, stream.ssrc);
    entry.WriteU16(entry_tag::kBeginRealSn, stream.begin_real_sn);
    entry.WriteU16(entry_tag::kEndRealSn, stream.end_real_sn);
    entry.WriteU16(entry_tag::kRecvRealSnCount, stream.recv_real_sn_cnt);
    payload.WriteList(up_tag::kStream, entry);
  }
  return payload;
}

}  // namespace

QosMsgParamRef ReadUpStream(const TLVReader& payload) {
  using namespace up_tag;
  auto record = std::make_shared<QosMsgParamUpStream>();
  payload.ReadU16(kRtt, record->rtt_ms);
  payload.ReadU8(kLossRate, record->loss_rate);
  payload.ReadU16(kAudioBw, record->audio_bw_kbps);
  payload.ReadU16(kVideoBwSmall, record->video_bw_small_kbps);
  payload.ReadU16(kVideoBwLarge, record->video_bw_large_kbps);
  payload.ReadU16(kVideoBwSuper, record->video_bw_super_kbps);
  payload.ReadU16(kVideoBwScreen, record->video_bw_screen_kbps);
  record->consumer_id = payload.ReadString(kConsumerId);
  payload.ReadU8(kMsgCode, record->msg_code);
  for (const QosNotifyStreamInfo& entry : ReadStreamEntries(payload, kStream)) {
    // Streams are keyed by ssrc, so an entry with 0 has no usable key and is dropped. A repeated
    // ssrc keeps the later entry: 7, 0, 7 leaves one stream, taken from the third entry.
    if (entry.ssrc != 0) record->streams[entry.ssrc] = entry;
  }
  return record;
}

QosMsgParamRef ReadDownStream(const TLVReader& payload) {
  using namespace down_tag;
  auto record = std::make_shared<QosMsgParamDownStream>();
  payload.ReadU8(kMsgCode, record->msg_code);
  record->url = payload.ReadString(kUrl);
  payload.ReadU16(kPubRtt, record->pub_rtt);
  payload.ReadU8(kPubLossRate, record->pub_loss_rate);
  payload.ReadU16(kPubTotalBw, record->pub_total_bw);
  record->pub_entries = ReadStreamEntries(payload, kPubStream);
  payload.ReadU16(kSubRtt, record->sub_rtt);
  payload.ReadU8(kSubLossRate, record->sub_loss_rate);
  payload.ReadU16(kSubTotalBw, record->sub_total_bw);
  record->sub_entries = ReadStreamEntries(payload, kSubStream);
  return record;
}

QosMsgParamRef ReadModifyCodec(const TLVReader& payload) {
  auto record = std::make_shared<QosMsgParamModifyCodec>();
  uint8_t value = 0;
  // kType decides whenever it is present. With kType 0 and kRemoveNs 1 in one payload, the second
  // is not looked at and the record stays without a change or msid.
  const bool has_type = payload.ReadU8(modify_tag::kType, value);
  if (!has_type) payload.ReadU8(modify_tag::kRemoveNs, value);
  if (value == 1) {
    (has_type ? record->modify_type : record->remove_ns) = 1;
    record->msid = payload.ReadString(modify_tag::kMsid);
  }
  return record;
}

QosMsgParamRef ReadSubInfo(const TLVReader& payload) {
  auto record = std::make_shared<QosMsgParamSubInfo>();
  record->track_labels = payload.ReadStrings(kSubInfoLabelTag);
  return record;
}

std::optional<skein::NotifyParam> BuildNotifyParam(const QosMsgParamBase& record) {
  const auto with_payload = [&](skein::NotifyType type, const TLVWriter& payload) {
    return skein::NotifyParam{type, record.notify_need_ack, payload.Data(), record.ssrc};
  };
  // The type field alone justifies the downcasts here, so it must match the record's real class; a
  // mismatch would be undefined behaviour.
  if (record.type == QosNotifyType::kModifyCodec) {
    return with_payload(skein::NotifyType::kModifyCodec,
                        WriteModifyCodec(static_cast<const QosMsgParamModifyCodec&>(record)));
  }
  if (record.type != QosNotifyType::kUpStream) return std::nullopt;

  const auto& upstream = static_cast<const QosMsgParamUpStream&>(record);
  // The other message codes have no writer. They are refused with a log line, while a record of
  // another type gives nothing silently.
  if (upstream.msg_code != kSequenceReportCode) {
    NETSDK_LOG(kError, "SkeinSignaling::SendRtcpNotify Error, not support upstreaminfo msgcode=%d.",
               upstream.msg_code);
    return std::nullopt;
  }
  return with_payload(skein::NotifyType::kUpStream, WriteSequenceReport(upstream));
}

}  // namespace zorvnet
