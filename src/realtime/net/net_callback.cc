/*
 * Writes the signalling status and the outcomes of publish and unpublish requests as key=value
 * text; both outcomes end with the items of SignalStatusToString().
 */
#include "realtime/net/net_callback.h"

#include <cinttypes>

#include "base/string_format.h"

namespace zorvnet {

std::string SignalStatusToString(const SignalCommonStatus& status) {
  return rtc::StringPrintf("sst=%" PRId64 "&set=%" PRId64 "&sct=%" PRId64 "&stc=%d", status.sst,
                           status.set, status.sct, status.stc);
}

std::string PublishResultToString(const PublishResult& result, NetResult code) {
  // The braces set the parameters' own text apart from the items around it.
  return rtc::StringPrintf("code=%d&param={%s}&%s", static_cast<int>(code),
                           result.param.ToString().c_str(),
                           SignalStatusToString(result.status).c_str());
}

std::string UnpublishResultToString(const UnpublishResult& result, NetResult code) {
  return rtc::StringPrintf("code=%d&stream_id=%d&%s", static_cast<int>(code), result.stream_id,
                           SignalStatusToString(result.status).c_str());
}

}  // namespace zorvnet
