// The network SDK against nexo-vrtc-peer, which is a process of its own so that its work is not
// counted: how long a publish takes, and what share of a core a stream of 8 Mbit/s costs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/byte_order.h"
#include "realtime/net/corvyn_net_api.h"
#include "support/canned_media.h"
#include "support/tools.h"
#include "support/wait.h"

namespace zorvnet {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kBitrate = 8'000'000;
constexpr int kFps = 30;
constexpr int kWarmUpSeconds = 5;
constexpr int kMeasuredSeconds = 10;
constexpr char kLabel[] = "wend video";

// Port 0 lets the system choose a free port, so the address has to be read from what the process
// prints.
class Peer {
 public:
  std::string Url() {
    // Waiting for the newline keeps a half-printed address from being used. The newline itself is
    // cut off below, and if none comes in time the result is empty.
    if (!nexo::test::WaitUntil([&] { return process_.Out().ends_with('\n'); })) return {};
    const std::string line = process_.Out();
    const size_t start = line.find("vrtc://");
    return line.substr(start, line.size() - 1 - start);
  }
  uintmax_t VideoBytes() const { return std::filesystem::file_size(dir_.File("video.h264")); }

 private:
  // Declared before process_, which takes its path, and so removed only after the process object
  // is gone.
  nexo::test::TempDir dir_;
  nexo::test::Subprocess process_{
      {nexo::test::ProgramPath("nexo-vrtc-peer"), "--port", "0", "--out", dir_.path()}};
};

class Publisher : private ZorvNetCallBack {
 public:
  Publisher() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { ZorvNet::SetLogCallback(nullptr, nullptr, LogLevel::kOff); });
    net_.Create({.callback = this});
    net_.SetUserConfig({.type = UserConfig::Type::kWendMode, .wend_mode = 2});
  }
  ~Publisher() override { net_.Destory(); }

  // Blocks until OnPublish delivers the result, or returns false at once on a negative id. Call it
  // once per object, because the promise hands out its future only once.
  bool Publish(const std::string& url) {
    StreamParam stream{.url = url, .stream_mode = StreamMode::kWend};
    VideoTrackParam& video = stream.video_tracks.emplace_back();
    video.track_label = kLabel;
    video.codec = Codec::kH264;
    video.bitrate_bps = 2 * kBitrate;
    video.fps = kFps;
    stream_id_ = net_.Publish(stream, "bench");
    return stream_id_ >= 0 && result_.get_future().get() == NetResult::kOk;
  }

  // Each frame is due at a time counted from the start, so a late one does not delay the rest. The
  // first frame of every second is a key frame.
  void Stream(int seconds) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < seconds * kFps; ++i) {
      net_.WriteFrame(stream_id_, kLabel, MakeFrame(i % kFps == 0));
      std::this_thread::sleep_until(start + Seconds(i + 1.0) / kFps);
    }
  }

 private:
  // A tiny picture whose last slice is drawn out to the size that the bitrate asks for.
  static PacketRef MakeFrame(bool key) {
    std::vector<uint8_t> bytes =
        key ? nexo::test::CannedKeyFrame(16, 16, 1) : nexo::test::CannedRepeatFrame(16, 16, 1);
    // Replaces each four-byte length with the start code 00 00 00 01. The length is read before it
    // is overwritten, since it leads to the next unit: one of 10 bytes at 0 puts that at 14.
    for (size_t at = 0, length = 0; at < bytes.size(); at += 4 + length) {
      length = rtc::LoadBigEndian<uint32_t>(&bytes[at]);
      rtc::StoreBigEndian<4>(&bytes[at], 1);
    }
    // 8'000'000 / 8 / 30 gives 33'333 bytes. The filler has no zero bytes, so it cannot form
    // another start code.
    bytes.resize(kBitrate / 8 / kFps, 0x55);

    auto frame = std::make_shared<VideoPacket>();
    frame->payload = avbase::Buffer::Copy(bytes);
    frame->codec = Codec::kH264;
    frame->timestamp = ZorvnetNowMillis() * 90;
    frame->key_frame = key;
    frame->width = 720;
    frame->height = 1280;
    return frame;
  }

  void OnPublish(const PublishResult&, NetResult code) override { result_.set_value(code); }
  void OnUnPublish(const UnpublishResult&, NetResult) override {}
  void OnMediaEvents(const NetEventBase&) override {}

  std::promise<NetResult> result_;
  ZorvNet net_;
  int stream_id_ = -1;
};

void LoopbackPublish(benchmark::State& state) {
  Peer peer;
  const std::string url = peer.Url();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Publisher publisher;
    if (!publisher.Publish(url)) return state.SkipWithError("the publish failed");
    // Set before the publisher goes out of scope, so the time includes creating it but not tearing
    // it down.
    state.SetIterationTime(Seconds(Clock::now() - start).count());
  }
}
BENCHMARK(LoopbackPublish)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void StreamAt8Mbit(benchmark::State& state) {
  Peer peer;
  Publisher publisher;
  if (!publisher.Publish(peer.Url())) return state.SkipWithError("the publish failed");
  publisher.Stream(kWarmUpSeconds);

  const uintmax_t bytes_before = peer.VideoBytes();
  // std::clock counts the processor time of this whole process, SDK threads included, while the
  // peer's is left out.
  const std::clock_t cpu_before = std::clock();
  for (auto _ : state) publisher.Stream(kMeasuredSeconds);
  // Half a second of processor time over the 10 s gives 5 percent.
  state.counters["core_percent"] =
      100.0 * (std::clock() - cpu_before) / CLOCKS_PER_SEC / kMeasuredSeconds;
  state.counters["received_mbit_s"] = (peer.VideoBytes() - bytes_before) * 8e-6 / kMeasuredSeconds;
}
// The counters divide by the length of one run, so more iterations would inflate both.
BENCHMARK(StreamAt8Mbit)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorvnet
