#pragma once

#include <optional>

#include "realtime/common/sdk/qos_notify.h"
#include "realtime/signaling/wire/messages.h"

// The payloads of the quality-of-service notifications that client and server exchange.
namespace zorvnet {

QosMsgParamRef ReadUpStream(const skein::TLVReader& payload);
QosMsgParamRef ReadDownStream(const skein::TLVReader& payload);
QosMsgParamRef ReadModifyCodec(const skein::TLVReader& payload);
QosMsgParamRef ReadSubInfo(const skein::TLVReader& payload);

// Nothing for a record that a client does not send.
std::optional<skein::NotifyParam> BuildNotifyParam(const QosMsgParamBase& record);

}  // namespace zorvnet
