#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "realtime/common/sdk/plugin.h"
#include "realtime/net/dns/local_dns.h"
#include "realtime/net/net_messages.h"

namespace zorvnet {

// Answers each DnsGetIpMsg with one DnsResultMsg, one lookup at a time. It has no thread: its
// messages are handled on the poster's, and posters must take turns.
class DnsPlugin final : public Plugin {
 public:
  DnsPlugin() : Plugin("DnsPlugin") {}

  void OnProcessMsg(Msg& msg) override;
  // Gives up a lookup that has passed its time limit.
  void OnTime() override;

 private:
  void OnRequest(const DnsGetIpMsg& request);
  // Returns whether a lookup was running, which is then the caller's to answer.
  bool EndLookup();
  void PostResult(DnsCode code, const std::string& url = {}, const std::string& ip = {});

  std::mutex mutex_;
  std::optional<int64_t> deadline_ms_;  // Set while a lookup runs.
  std::string request_tag_;

  LocalDns resolver_;  // Last, because its callback uses the rest.
};

}  // namespace zorvnet
