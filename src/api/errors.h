#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/plugin_msg.h"
#include "nexo/error.h"

namespace nexo::api {

// A code of the engine or of a plugin, with its meaning in words.
NexoLivePushError ErrorOf(int code);

inline NexoLivePushError InvalidArgument(std::string description) {
  return {NexoErrorCode::kInvalidArgument, std::move(description)};
}

// No error if `value` lies from `min` to `max`; else one that names the field.
NexoLivePushError CheckRange(std::string_view field, int value, int min, int max);

// As `ErrorOf`, with what the event adds (core/event_codes.h): what the server answered when it
// refused, that it never answered, what else the pusher met (in `text2` alone), or why a real-time
// push could not go on.
NexoLivePushError WithServerAnswer(int code, const avcore::LivePusherCallbackData& event);

// These codes also arrive as events.
bool IsDeviceError(int code);
bool IsConnectError(int code);

// The first of `errors` that is one.
NexoLivePushError FirstOf(std::initializer_list<NexoLivePushError> errors);

}  // namespace nexo::api
