#include <benchmark/benchmark.h>

#include "rtmp/rtmp_pusher.h"
#include "support/canned_media.h"
#include "support/nginx_server.h"

namespace {

// Packaging, chunking and sending to a real server on loopback. Target: 100 Mbit/s.
void RtmpSendPictures(benchmark::State& state) {
  const nexo::test::NginxServer server;
  avcore::RtmpPusher pusher;
  if (pusher.Connect(server.Url(), nullptr, "bench") != avcore::RtmpConnectResult::kConnected) {
    return state.SkipWithError("cannot publish");
  }
  avcore::VideoPacket picture(nexo::test::CannedKeyFrame(192, 112, 128));
  picture.kind = avcore::FrameKind::kVideoKey;
  for (auto _ : state) {
    picture.timestamp += 33;
    if (!pusher.SendH264(picture)) return state.SkipWithError("the connection was lost");
  }
  state.counters["Mbit"] = {8e-6 * picture.size(), benchmark::Counter::kIsIterationInvariantRate};
}
BENCHMARK(RtmpSendPictures)->UseRealTime()->MinTime(2);

}  // namespace
