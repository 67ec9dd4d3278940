/*
 * Checks, with no engine running, what the network code makes of the text it is handed: stream
 * URLs, host names, log lines and configuration values; a last test covers how streams are
 * registered and replaced. URL and lookup cases stand in tables that one loop runs through, with
 * the input in the trace. Names are resolved by a function the test supplies, and only address
 * literals go to the system's lookup.
 */
#include "realtime/net/engine/engine_helper.h"

#include <gmock/gmock.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/dns/local_dns.h"
#include "realtime/net/engine/stream_info_manager.h"

namespace zorvnet {
namespace {

TEST(NetUrl, NamesItsServers) {
  // Of repeated slb_ip values the first counts, while slb_i_multi takes a whole list and passes
  // over entries with an empty host or a port that is missing or out of range. An sfu_ip with its
  // port wins over slb_ip.
  const struct {
    const char* url;
    std::vector<ServerInfo> servers;
  } cases[] = {
      {"vrtc://h/a/b", {}},
      {"vrtc://h/a/b?slb_ip=1.1.1.1:80&slb_ip=2.2.2.2:81", {{"1.1.1.1", 80}}},
      {"vrtc://h/a/b?x&y=&slb_i_multi=1.1.1.1:80||2.2.2.2:81|", {{"1.1.1.1", 80}, {"2.2.2.2", 81}}},
      {"vrtc://h/a/b?slb_ip=1.1.1.1:80&z=1@sfu_ip=3.3.3.3&sfu_port=9", {{"3.3.3.3", 9}}},
      {"vrtc://h/a/b@sfu_ip=3.3.3.3", {}},
      {"vrtc://h/a/b?slb_i_multi=1.1.1.1:65536|:80|1.1.1.1:|1.1.1.1:-1", {}},
      // An IPv6 address stands in brackets; before, "[" was taken for the host.
      {"vrtc://h/a/b?slb_ip=[::1]:80", {{"::1", 80}}},
      {"vrtc://h/a/b?slb_i_multi=[2001:db8::7]:81|1.1.1.1:80|[]:82|[::1]:",
       {{"2001:db8::7", 81}, {"1.1.1.1", 80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ServerList list = ServersOfUrl(c.url);
    EXPECT_EQ(list.GetServer(false).has_value(), !c.servers.empty());
    // GetServer(false) stays on the current server and GetServer(true) moves on, back to the first
    // after the last: two servers must come as 0, 1, 0, 1.
    for (size_t i = 0; i < 2 * c.servers.size(); ++i) {
      EXPECT_EQ(list.GetServer(i > 0), c.servers[i % c.servers.size()]);
    }
  }
  // The media server alone, which the program and the interface check the load balancers by.
  EXPECT_EQ(MediaServerOfUrl("vrtc://h/a?slb_ip=1.1.1.1:80@sfu_ip=3.3.3.3&sfu_port=9"),
            (ServerInfo{"3.3.3.3", 9}));
  // None of these names a media server: an @ ahead of the path does not start the sfu part, and
  // address and port are both needed, the port no higher than 65535.
  for (const char* url : {"vrtc://u@h/a?slb_ip=1.1.1.1:80", "vrtc://h/a@sfu_ip=3.3.3.3",
                          "vrtc://h/a@sfu_ip=3.3.3.3&sfu_port=70000", "vrtc://h/a@sfu_port=9"}) {
    EXPECT_EQ(MediaServerOfUrl(url), std::nullopt) << url;
  }
  EXPECT_EQ(HostOfUrl("vrtc://host:80/a:b"), "host");
  EXPECT_EQ(HostOfUrl("host/a"), "host");
  EXPECT_EQ(HostOfUrl("vrtc://[::1]:80/a"), "::1");
  EXPECT_EQ(SystemHostLookup("::1"), "::1");
}

// A name's IPv4 address is taken where it has one; a name with IPv6 addresses alone is reached at
// its first, as a server in brackets is.
TEST(NetHostLookup, TakesTheIpv6AddressOfANameThatHasNoIpv4One) {
  // The literal 2001:db8::9 gets no answer here, so LookUpHost must recognize it as an address by
  // itself.
  const FamilyLookup names = [](const std::string& host, int family) -> std::optional<std::string> {
    if (host == "both") return family == AF_INET ? "192.0.2.1" : "2001:db8::1";
    if (host == "six")
      return family == AF_INET6 ? std::optional<std::string>("2001:db8::6") : std::nullopt;
    if (host == "four")
      return family == AF_INET ? std::optional<std::string>("192.0.2.4") : std::nullopt;
    return std::nullopt;
  };
  const struct {
    const char* host;
    std::optional<std::string> address;
  } cases[] = {
      {"both", "192.0.2.1"},  {"four", "192.0.2.4"},          {"six", "2001:db8::6"},
      {"none", std::nullopt}, {"2001:db8::9", "2001:db8::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LookUpHost(c.host, names), c.address);
  }
  // The system's own lookup of addresses.
  EXPECT_EQ(FirstAddressOfFamily("127.0.0.1", AF_INET), "127.0.0.1");
  EXPECT_EQ(FirstAddressOfFamily("::1", AF_INET6), "::1");
  EXPECT_EQ(FirstAddressOfFamily("::1", AF_INET), std::nullopt);
}

TEST(NetLog, MasksSecrets) {
  // In a stream URL the last path part goes along with the query, up to the comma; elsewhere only
  // the value of auth_key is masked, up to the next & or space.
  EXPECT_EQ(MaskSecrets("url=vrtc://h/live/key?auth_key=1-2, mode=1"),
            "url=vrtc://h/live/***, mode=1");
  EXPECT_EQ(MaskSecrets("a?auth_key=1-2&b=3 auth_key=4"), "a?auth_key=***&b=3 auth_key=***");
}

TEST(NetConfig, TakesOnlyValuesInRange) {
  TransConfig config;
  // Digits count up to the first other character, so "12ms" gives 12. A refused value is not moved
  // to the nearest limit: -1 for the port gives 8080.
  config.ConvertFromMap({{"timer_interval", "12ms"},
                         {"ws_ping_timeout", "10000"},
                         {"ws_default_port", "-1"},
                         {"trans_stats_interval", "4294968296"},
                         {"max_send_cache_size", "4096"}});
  EXPECT_EQ(config.timer_interval, 12);
  EXPECT_EQ(config.ws_ping_timeout, 5000);
  EXPECT_EQ(config.ws_default_port, 8080);
  EXPECT_EQ(config.trans_stats_interval, 1000);
  EXPECT_EQ(config.max_send_cache_size, 4096);
}

TEST(NetStreams, ReplacesOnlyAStreamThatHasEnded) {
  StreamInfoManager streams;
  const auto publish = [&](const char* url) {
    StreamParam param;
    param.url = url;
    param.audio_tracks.emplace_back();
    return streams.GenStreamInfoRef(StreamMode::kWend, Service::kPublish, param, "");
  };
  // The part from the @ on is not kept in the stored URL.
  const StreamInfoRef first = publish("vrtc://h/a?x=1@sfu_ip=1");
  EXPECT_EQ(first->param.url, "vrtc://h/a?x=1");
  EXPECT_EQ(streams.GetStreamInfoBySsrc(first->param.audio_tracks[0].ssrc_infos.at(0).ssrc), first);
  // The query does not tell streams apart, so this is the same stream as the first and is refused
  // until that one has failed.
  EXPECT_EQ(publish("vrtc://h/a?x=2"), nullptr);
  first->status = StreamStatus::kFailed;
  EXPECT_EQ(publish("vrtc://h/a?x=2")->param.stream_id, 0);
  streams.Clear();
  // Clear drops the streams but does not restart the numbering: the next id is 1, not 0.
  EXPECT_EQ(publish("vrtc://h/a")->param.stream_id, 1);
}

}  // namespace
}  // namespace zorvnet
