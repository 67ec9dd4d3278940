#include "e2e/faulty_server.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>

#include "e2e/rtp_recorder.h"
#include "support/nginx_server.h"
#include "support/tcp_proxy.h"
#include "support/vrtc_server.h"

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

class FaultyRealtimeServer : public FaultyServer {
 public:
  std::string Url() const override { return server_.Url(); }
  void SetRunning(bool running) override { running ? server_.Start() : server_.Stop(); }
  void Stall(bool stalled) override {
    server_.SetLoss(stalled ? 100 : 0);
    server_.SetSilent(stalled);
  }
  void Throttle(int64_t bits_per_second) override { server_.SetRate(bits_per_second); }

  std::vector<Recording> Recordings() override {
    server_.Stop();
    std::vector<Recording> recordings;
    for (RtpRecorder& recorder : recorders_) {
      if (recorder.has_video()) recordings.push_back(recorder.Finish());
    }
    return recordings;
  }

 private:
  void Begin() {
    if (!recorders_.empty()) recorders_.back().Finish();
    recorders_.emplace_back(dir_.File(std::to_string(recorders_.size()) + ".flv"));
  }

  const TempDir dir_;
  std::list<RtpRecorder> recorders_;  // The server's until it is stopped.
  VrtcServer server_{{.on_video = [this](const auto& frame) { recorders_.back().Add(frame); },
                      .on_audio = [this](const auto& frame) { recorders_.back().Add(frame); },
                      .on_publish = [this] { Begin(); }}};
};

}  // namespace

std::unique_ptr<FaultyServer> FaultyServer::Create(const std::string& scheme) {
  if (scheme == "rtmp") return std::make_unique<FaultyRtmpServer>();
  if (scheme == "vrtc") return std::make_unique<FaultyRealtimeServer>();
  throw std::invalid_argument("no server for " + scheme);
}

}  // namespace nexo::test
