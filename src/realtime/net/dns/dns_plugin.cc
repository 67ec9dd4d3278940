/*
 * Runs a host lookup against a deadline and posts the outcome as a message. While a lookup runs,
 * `deadline_ms_` is set; its callback, the timeout and a reset each clear it under the lock. A
 * callback that finds it already cleared posts nothing, and a reset clears it without an answer.
 */
#include "realtime/net/dns/dns_plugin.h"

#include <memory>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

void DnsPlugin::OnProcessMsg(Msg& msg) {
  switch (msg.id) {
    case MsgId::kDnsGetIp:
      OnRequest(As<DnsGetIpMsg>(msg));
      break;
    case MsgId::kDnsCheckTimeout:
      OnTime();
      break;
    case MsgId::kPluginReset:
      // Waits for a running callback, which locks `mutex_` itself, so that lock must not be held
      // here.
      resolver_.Abandon();
      EndLookup();
      break;
    default:
      break;
  }
}

void DnsPlugin::OnTime() {
  {
    const std::lock_guard lock(mutex_);
    // The limit itself still counts as in time: a lookup due at 1500 ends at the first tick from
    // 1501 on.
    if (!deadline_ms_ || ZorvnetNowMillis() <= *deadline_ms_) return;
    deadline_ms_.reset();
  }
  // Outside the block above, since PostResult() takes the same lock.
  PostResult(DnsCode::kTimedOut);
}

void DnsPlugin::OnRequest(const DnsGetIpMsg& request) {
  std::unique_lock lock(mutex_);
  request_tag_ = request.invocation;
  const bool busy = deadline_ms_.has_value();
  // Set before the lookup starts, which may answer at once.
  if (!busy) deadline_ms_ = ZorvnetNowMillis() + request.timeout_ms;
  lock.unlock();
  NETSDK_LOG_TAG(kInfo, request.invocation, "dns stat=%d, url=%s", busy, request.url.c_str());
  if (busy) return PostResult(DnsCode::kBusy);

  const auto on_result = [this, url = request.url](const std::optional<std::string>& ip) {
    if (EndLookup()) {
      PostResult(ip ? DnsCode::kResolved : DnsCode::kNoAddress, url, ip.value_or(""));
    } else {
      NETSDK_LOG(kDebug, "callback on Dns result skip");
    }
  };
  if (resolver_.GetIp(request.url, on_result)) return;
  NETSDK_LOG(kDebug, "GetIp error input");
  // Without this the refused request would leave its deadline set, and the next one would be
  // answered as busy.
  EndLookup();
  PostResult(DnsCode::kBadInput, request.url);
}

bool DnsPlugin::EndLookup() {
  const std::lock_guard lock(mutex_);
  return std::exchange(deadline_ms_, std::nullopt).has_value();
}

void DnsPlugin::PostResult(DnsCode code, const std::string& url, const std::string& ip) {
  auto result = std::make_unique<DnsResultMsg>();
  result->url = url;
  result->code = code;
  result->ip = ip;
  {
    const std::lock_guard lock(mutex_);
    result->invocation = request_tag_;
  }
  PostMsg(std::move(result));
}

}  // namespace zorvnet
