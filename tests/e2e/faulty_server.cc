#include "e2e/faulty_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/nginx_server.h"
#include "support/tcp_proxy.h"

namespace nexo::test {
namespace {

class FaultyRtmpServer : public FaultyServer {
 public:
  std::string Url() const override { return NginxServer::RtmpUrl(proxy_.port()); }
  void SetRunning(bool running) override {
    if (running) return server_.Start();
    server_.Stop();
    proxy_.Cut();
  }
  void Stall(bool stalled) override { proxy_.Stall(stalled); }
  void Throttle(int64_t bits_per_second) override { proxy_.Throttle(bits_per_second); }

  std::vector<Recording> Recordings() override {
    EXPECT_TRUE(server_.WaitUntilIdle());
    const std::vector<std::string> paths = server_.Recordings();
    return {paths.begin(), paths.end()};
  }

 private:
  NginxServer server_;
  TcpProxy proxy_{server_.port()};
};

}  // namespace

std::unique_ptr<FaultyServer> FaultyServer::Create(const std::string& scheme) {
  if (scheme == "rtmp") return std::make_unique<FaultyRtmpServer>();
  throw std::invalid_argument("no server for " + scheme);
}

}  // namespace nexo::test
