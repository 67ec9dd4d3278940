#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtmp/client/amf.h"
#include "rtmp/client/chunk_stream.h"

namespace rtmp {

using Bytes = std::vector<uint8_t>;

// The client's part of the handshake, and the server's.
inline constexpr size_t kHandshakeSize = 1 + 2 * 1536;

// What a scripted server says after the handshake.
class Script {
 public:
  Script& Message(MessageType type, const Bytes& body) {
    ChunkWriter([this](std::span<const uint8_t> chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      return true;
    }).Write({HeaderType::kLarge, type, kCommandChunkStream}, {body});
    return *this;
  }
  // A whole message in one chunk, as after a change of the chunk size.
  Script& OneChunk(MessageType type, const Bytes& body) {
    const uint8_t head[] = {static_cast<uint8_t>(kCommandChunkStream),
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(body.size() >> 16),
                            static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size()),
                            static_cast<uint8_t>(type),
                            0,
                            0,
                            0,
                            0};
    bytes.insert(bytes.end(), std::begin(head), std::end(head));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  Script& Command(const char* name, double transaction, AMFProp information = AMFProp::Null()) {
    return Message(MessageType::kCommand,
                   *AMF_Encode({AMFProp::String(name), AMFProp::Number(transaction),
                                AMFProp::Null(), std::move(information)}));
  }
  Script& Status(const char* code, const char* description = "", const char* level = "status") {
    return Command(
        "onStatus", 0,
        AMFProp::Object({AMFProp::String(level).Named("level"), AMFProp::String(code).Named("code"),
                         AMFProp::String(description).Named("description")}));
  }
  Script& Error(double transaction, const char* code, const char* description) {
    return Command("_error", transaction,
                   AMFProp::Object({AMFProp::String("error").Named("level"),
                                    AMFProp::String(code).Named("code"),
                                    AMFProp::String(description).Named("description")}));
  }
  Script& Accept() {
    Command("_result", 1).Command("_result", 4, AMFProp::Number(1));
    return Status("NetStream.Publish.Start", "streamkey is now published");
  }

  Bytes bytes;
};

// Answers a client's handshake and publish (Script::Accept) on `client`, a connected socket with
// Send and Receive, and returns a reader of the client's chunks from it.
template <typename Client>
ChunkReader AcceptPublish(Client& client) {
  client.Send(Bytes(kHandshakeSize, 3));
  client.Receive(kHandshakeSize);
  client.Send(Script().Accept().bytes);
  return ChunkReader([&client](std::span<uint8_t> bytes) {
    const Bytes part = client.Receive(bytes.size());
    std::copy(part.begin(), part.end(), bytes.begin());
    return part.size() == bytes.size();
  });
}

// Reads the client's messages up to its first of `type`; false if it ends first.
inline bool ReadUpTo(ChunkReader& reader, MessageType type) {
  RTMPMessage message;
  for (ChunkReader::Result result;
       (result = reader.Read(message)) != ChunkReader::Result::kFailed;) {
    if (result == ChunkReader::Result::kComplete && message.header.type == type) return true;
  }
  return false;
}

}  // namespace rtmp
