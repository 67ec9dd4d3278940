// Packing a publish request and parsing its answer: the largest signalling messages.

#include <benchmark/benchmark.h>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/signaling/signaling_helper.h"
#include "realtime/signaling/wire/skein_rtcp_app.h"
#include "support/vrtc_wire.h"

namespace zorvnet {
namespace {

// One AAC track and one H.264 track, each with a single SSRC. Logging is turned off first, so that
// it does not add to the timings.
skein::MessageBody PublishBody() {
  NetsdkLogSettings::Instance().SetLogParam(nullptr, nullptr, LogLevel::kOff, false);
  StreamParam param{.url = "vrtc://host/live/name", .stream_mode = StreamMode::kWend};
  param.audio_tracks.emplace_back().ssrc_infos.push_back({1});
  param.audio_tracks[0].codec = Codec::kAac;
  param.video_tracks.emplace_back().ssrc_infos.push_back({2});
  param.video_tracks[0].codec = Codec::kH264;
  const RtpExtensionRequest extensions[] = {{1, 5}};
  return BuildPubParam(param, "cookie", extensions, "");
}

// The body is static: the first call builds it and later ones reuse it, so the benchmark measures
// the packing rather than the filling in of parameters.
skein::Bytes Pack(const skein::SkeinRtcpApp& app) {
  static const skein::MessageBody body = PublishBody();
  return app.PackMessage({.subtype = skein::Subtype::kPublish, .body = &body},
                         skein::kPlainVersion);
}

void PackPublish(benchmark::State& state) {
  const skein::SkeinRtcpApp app;
  for (auto _ : state) benchmark::DoNotOptimize(Pack(app));
}
BENCHMARK(PackPublish);

void ParsePublishAnswer(benchmark::State& state) {
  skein::SkeinRtcpApp app;
  // The answer is derived from a real request, which the test peer parses and accepts. This
  // happens once, before the loop, so only OnReceivePacket is timed.
  const skein::Bytes answer = nexo::test::vrtc::Signal::Parse(Pack(app))->Accept("trace").Pack();
  for (auto _ : state) benchmark::DoNotOptimize(app.OnReceivePacket(answer));
}
BENCHMARK(ParsePublishAnswer);

}  // namespace
}  // namespace zorvnet
