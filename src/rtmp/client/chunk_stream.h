// RTMP's framing: messages are cut into chunks, whose headers leave out what the previous message
// on the same chunk stream already said.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <vector>

namespace rtmp {

enum class HeaderType : uint8_t { kLarge = 0, kMedium = 1, kSmall = 2, kMinimum = 3 };

enum class MessageType : uint8_t {
  kChunkSize = 1,
  kBytesRead = 3,
  kUserControl = 4,
  kWindowSize = 5,
  kPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kFlexStream = 15,
  kFlexSharedObject = 16,
  kFlexMessage = 17,
  kNotify = 18,
  kSharedObject = 19,
  kCommand = 20,
  kAggregate = 22,
};

inline constexpr uint32_t kControlChunkStream = 2;
inline constexpr uint32_t kCommandChunkStream = 3;
inline constexpr uint32_t kMediaChunkStream = 4;

inline constexpr size_t kDefaultChunkSize = 128;
inline constexpr size_t kMaxBodySize = 0xFFFFFF;

struct MessageHeader {
  // When sending, the most that the header says; the writer may shorten it.
  HeaderType header_type = HeaderType::kLarge;
  MessageType type = {};
  uint32_t chunk_stream = 0;
  uint32_t timestamp_ms = 0;
  uint32_t stream_id = 0;
};

struct RTMPMessage {
  MessageHeader header;
  std::vector<uint8_t> body;
};

// A body in parts, so that a tag head can precede a picture without copying the picture.
using BodyParts = std::initializer_list<std::span<const uint8_t>>;

inline size_t BodySize(BodyParts body) {
  size_t size = 0;
  for (const auto part : body) size += part.size();
  return size;
}

class ChunkWriter {
 public:
  // Receives one whole chunk a call, and returns whether it was written.
  using Output = std::function<bool(std::span<const uint8_t>)>;

  explicit ChunkWriter(Output output) : output_(std::move(output)) {}

  bool Write(MessageHeader header, BodyParts body);

 private:
  struct Previous {
    MessageHeader header;
    size_t body_size = 0;
  };

  const Output output_;
  std::map<uint32_t, Previous> previous_;  // By chunk stream.
  std::vector<uint8_t> chunk_;
};

class ChunkReader {
 public:
  enum class Result { kFailed, kIncomplete, kComplete };
  // Fills the whole buffer, or fails.
  using Input = std::function<bool(std::span<uint8_t>)>;

  explicit ChunkReader(Input input) : input_(std::move(input)) {}

  // Reads one chunk. When it completes a message, that is moved to `message`.
  Result Read(RTMPMessage& message);

  void set_chunk_size(size_t size) { chunk_size_ = size; }

 private:
  struct Channel {
    RTMPMessage message;  // Its time stamp is that of the last message completed.
    size_t body_size = 0;
    uint32_t timestamp_field = 0;
    bool absolute_timestamp = false;
    bool extended_timestamp = false;
  };

  bool ReadBasicHeader(HeaderType& type, uint32_t& chunk_stream);
  bool ReadMessageHeader(HeaderType type, Channel& channel);
  bool ReadPayload(Channel& channel);

  const Input input_;
  size_t chunk_size_ = kDefaultChunkSize;
  std::map<uint32_t, Channel> channels_;
  size_t buffered_bytes_ = 0;  // Of all incomplete messages.
};

}  // namespace rtmp
