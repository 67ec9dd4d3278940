#include "rtmp/client/chunk_stream.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

constexpr char kReadPacket[] = "RTMP_ReadPacket";

// In the time stamp field, says that the value follows the header in four bytes.
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr uint32_t kFirstTwoByteId = 64;
constexpr uint32_t kFirstThreeByteId = 320;
constexpr std::array<size_t, 4> kMessageHeaderSizes = {11, 7, 3, 0};  // By HeaderType.

void WriteBasicHeader(HeaderType type, uint32_t chunk_stream, rtc::ByteWriter& out) {
  const auto type_bits = static_cast<uint8_t>(static_cast<int>(type) << 6);
  if (chunk_stream < kFirstTwoByteId) {
    out.WriteU8(static_cast<uint8_t>(type_bits | chunk_stream));
  } else if (chunk_stream < kFirstThreeByteId) {
    out.WriteU8(type_bits);
    out.WriteU8(static_cast<uint8_t>(chunk_stream - kFirstTwoByteId));
  } else {
    out.WriteU8(type_bits | 1);
    out.WriteU16Le(static_cast<uint16_t>(chunk_stream - kFirstTwoByteId));
  }
}

// `header.timestamp_ms` is what goes on the wire: a difference unless the header is large.
void WriteHeader(const MessageHeader& header, size_t body_size, std::vector<uint8_t>& chunk) {
  rtc::ByteWriter out(chunk);
  WriteBasicHeader(header.header_type, header.chunk_stream, out);
  if (header.header_type <= HeaderType::kSmall) {
    out.WriteU24(std::min(header.timestamp_ms, kExtendedTimestamp));
  }
  if (header.header_type <= HeaderType::kMedium) {
    out.WriteU24(static_cast<uint32_t>(body_size));
    out.WriteU8(static_cast<uint8_t>(header.type));
  }
  if (header.header_type == HeaderType::kLarge) out.WriteU32Le(header.stream_id);
  if (header.timestamp_ms >= kExtendedTimestamp) out.WriteU32(header.timestamp_ms);
}

MessageHeader Compress(MessageHeader header, size_t body_size, const MessageHeader& previous,
                       size_t previous_body_size) {
  if (header.header_type == HeaderType::kLarge) return header;
  if (header.header_type == HeaderType::kMedium && body_size == previous_body_size &&
      header.type == previous.type) {
    header.header_type = HeaderType::kSmall;
  }
  header.timestamp_ms -= previous.timestamp_ms;
  if (header.header_type == HeaderType::kSmall && header.timestamp_ms == 0) {
    header.header_type = HeaderType::kMinimum;
  }
  return header;
}

}  // namespace

bool ChunkWriter::Write(MessageHeader header, BodyParts body) {
  const size_t body_size = BodySize(body);
  if (body_size > kMaxBodySize) return false;

  const Previous previous = std::exchange(previous_[header.chunk_stream], {header, body_size});
  header = Compress(header, body_size, previous.header, previous.body_size);
  chunk_.clear();
  WriteHeader(header, body_size, chunk_);
  header.header_type = HeaderType::kMinimum;

  size_t room = kDefaultChunkSize;
  for (std::span<const uint8_t> part : body) {
    while (!part.empty()) {
      if (room == 0) {
        if (!output_(chunk_)) return false;
        chunk_.clear();
        WriteHeader(header, body_size, chunk_);
        room = kDefaultChunkSize;
      }
      const auto piece = part.first(std::min(room, part.size()));
      chunk_.insert(chunk_.end(), piece.begin(), piece.end());
      part = part.subspan(piece.size());
      room -= piece.size();
    }
  }
  return output_(chunk_);
}

ChunkReader::Result ChunkReader::Read(RTMPMessage& message) {
  HeaderType type;
  uint32_t chunk_stream = 0;
  if (!ReadBasicHeader(type, chunk_stream)) return Result::kFailed;
  Channel& channel = channels_[chunk_stream];
  if (!ReadMessageHeader(type, channel) || !ReadPayload(channel)) return Result::kFailed;
  if (channel.message.body.size() < channel.body_size) return Result::kIncomplete;

  MessageHeader& header = channel.message.header;
  header.chunk_stream = chunk_stream;
  if (std::exchange(channel.absolute_timestamp, false)) header.timestamp_ms = 0;
  header.timestamp_ms += channel.timestamp_field;
  buffered_bytes_ -= channel.body_size;
  message = {header, std::exchange(channel.message.body, {})};
  return Result::kComplete;
}

bool ChunkReader::ReadBasicHeader(HeaderType& type, uint32_t& chunk_stream) {
  std::array<uint8_t, 2> bytes{};
  if (!input_(std::span(bytes).first(1))) {
    RTMP_Trace(kError, "%s, failed to read RTMP packet header", kReadPacket);
    return false;
  }
  type = static_cast<HeaderType>(bytes[0] >> 6);
  chunk_stream = bytes[0] & 0x3F;
  if (chunk_stream == 0) {
    if (!input_(std::span(bytes).first(1))) {
      RTMP_Trace(kError, "%s, failed to read RTMP packet header 2nd byte", kReadPacket);
      return false;
    }
    chunk_stream = kFirstTwoByteId + bytes[0];
  } else if (chunk_stream == 1) {
    if (!input_(bytes)) {
      RTMP_Trace(kError, "%s, failed to read RTMP packet header 3nd byte", kReadPacket);
      return false;
    }
    chunk_stream = kFirstTwoByteId + rtc::ByteReader(bytes).ReadU16Le();
    RTMP_Trace(kDebug, "%s, m_nChannel: %0x", kReadPacket, chunk_stream);
  }
  return true;
}

bool ChunkReader::ReadMessageHeader(HeaderType type, Channel& channel) {
  std::array<uint8_t, kMessageHeaderSizes[0]> storage;
  const auto bytes = std::span(storage).first(kMessageHeaderSizes[static_cast<size_t>(type)]);
  if (!input_(bytes)) {
    RTMP_Trace(kError, "%s, failed to read RTMP packet header. type: %x", kReadPacket,
               static_cast<int>(type));
    return false;
  }

  rtc::ByteReader in(bytes);
  if (type <= HeaderType::kSmall) {
    channel.message.header.header_type = type;
    channel.timestamp_field = in.ReadU24();
    channel.extended_timestamp = channel.timestamp_field == kExtendedTimestamp;
  }
  if (type <= HeaderType::kMedium) {
    buffered_bytes_ -= std::exchange(channel.message.body, {}).size();
    channel.body_size = in.ReadU24();
    channel.message.header.type = static_cast<MessageType>(in.ReadU8());
    channel.absolute_timestamp = type == HeaderType::kLarge;
  }
  if (type == HeaderType::kLarge) channel.message.header.stream_id = in.ReadU32Le();

  if (channel.extended_timestamp) {
    std::array<uint8_t, 4> extension;
    if (!input_(extension)) {
      RTMP_Trace(kError, "%s, failed to read extended timestamp", kReadPacket);
      return false;
    }
    channel.timestamp_field = rtc::ByteReader(extension).ReadU32();
  }
  return true;
}

bool ChunkReader::ReadPayload(Channel& channel) {
  std::vector<uint8_t>& body = channel.message.body;
  const size_t size = std::min(chunk_size_, channel.body_size - body.size());
  // Otherwise a server could leave a huge message open on each of 65,000 chunk streams.
  if (buffered_bytes_ + size > kMaxBodySize) {
    RTMP_Trace(kError, "%s, failed to allocate packet", kReadPacket);
    return false;
  }
  buffered_bytes_ += size;
  body.resize(body.size() + size);
  if (!input_(std::span(body).last(size))) {
    RTMP_Trace(kError, "%s, failed to read RTMP packet body. len: %zu", kReadPacket,
               channel.body_size);
    return false;
  }
  return true;
}

}  // namespace rtmp
