#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "realtime/common/sdk/messages.h"
#include "realtime/signaling/wire/messages.h"

namespace zorvnet {

enum class CommandType {
  kSubscribe = 0,
  kPublish = 1,
  kSubscribeUpdate = 2,
  kPublishUpdate = 3,
  kUnsubscribe = 4,
  kUnpublish = 5,
  kNotify = 6,
  kDisconnect = 7,
  kRefresh = 9,
};

const char* CommandTypeName(CommandType type);

// What the client asks a processor to send.
struct SignalingRequest {
  skein::Subtype subtype() const;
  // Publishes and subscribes: the requests that carry a cookie and can bring the link up.
  bool opens_stream() const {
    return type == CommandType::kPublish || type == CommandType::kSubscribe;
  }
  bool updates_stream() const {
    return type == CommandType::kPublishUpdate || type == CommandType::kSubscribeUpdate;
  }
  // Does nothing to a request that carries none.
  void SetCookie(const std::string& cookie);

  CommandType type;
  std::string url;  // Empty if it concerns the whole connection.
  skein::MessageBody body;
  std::string invoke_id;
  bool reliable = true;       // Otherwise it is sent a few times in a row, and never again.
  bool need_callback = true;  // Whether its result is reported.
};

// The unpublish or unsubscribe request for `url`, whose result nobody waits for.
SignalingRequest MakeStopRequest(CommandType type, const std::string& url,
                                 const std::string& invoke_id);

// A request that has been sent. Times are on the SDK clock.
struct SignalingCommand : SignalingRequest {
  using Ref = std::shared_ptr<SignalingCommand>;

  // As of now.
  SignalCommonStatus Status() const;

  uint16_t msgid = 0;
  int64_t created_ms = 0;
  int send_count = 1;

  // The recorder variant's.
  int64_t last_sent_ms = 0;
  bool resend_stopped = false;

  // The reliable variant's.
  bool first_request = false;    // The first publish or subscribe of the processor's life.
  bool connect_message = false;  // The first since the last reset.
  int transport_sn = -1;
  bool timed_out = false;
};

}  // namespace zorvnet
