#include <gmock/gmock.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>

#include "base/byte_reader.h"
#include "core/event_codes.h"
#include "core/live_custom_filter.h"
#include "media/frame_pacer.h"
#include "platform/yuv_range.h"
#include "render/pictures.h"
#include "support/fake_v4l2.h"
#include "support/manual_clock.h"
#include "support/probe_plugin.h"
#include "support/tools.h"
#include "support/wait.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/video_detect_plugin.h"
#include "video/encode/video_encoder_plugin.h"
#include "video/input/custom_video_plugin.h"
#include "video/input/video_sharp_process_plugin.h"

namespace avcore {
namespace {

using namespace nexo::test;
using nexo::test::FakeV4l2Device;
using nexo::test::V4l2Driver;
using testing::ElementsAre;

// One plugin, linked to a probe.
template <typename Plugin>
class PluginTest : public testing::Test {
 protected:
  PluginTest() {
    plugin_->CommonInit();
    probe_->CommonInit();
    core_.LinkSourceDest(plugin_, probe_);
    Settle();
  }
  ~PluginTest() override {
    plugin_->CommonUninit();
    probe_->CommonUninit();
  }

  void Settle() {
    plugin_->GetTaskQueue()->Flush(true, true);
    probe_->GetTaskQueue()->Flush(true, true);
  }
  void Feed(std::shared_ptr<PluginData> data) {
    core_.SendData(plugin_, std::move(data));
    Settle();
  }
  auto Frames() { return probe_->template Received<wend::VideoFrame>(); }

  ManualClock clock_;
  MicroCoreHandler core_;
  EventRecorder events_{core_};
  const std::shared_ptr<Plugin> plugin_ = std::make_shared<Plugin>(&core_, 20);
  const std::shared_ptr<ProbePlugin> probe_ = std::make_shared<ProbePlugin>(&core_, 21);
};

using Capture = PluginTest<CaptureVideoPlugin>;

TEST_F(Capture, DeliversThinsAndPauses) {
  constexpr int kSleepers = 2;  // The camera, and the micro core's looper thread.
  const auto run_ticks = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
      clock_.AdvanceMs(50);
    }
    ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
    Settle();
  };
  ASSERT_EQ(plugin_->CaptureInit({{"pattern"}, 0, 64, 32, 20}), kOk);
  ASSERT_EQ(plugin_->CaptureStart(7), kOk);
  // The picture of the start comes at once, before the first tick.
  run_ticks(0);
  ASSERT_EQ(Frames().size(), 1U);
  run_ticks(40);
  ASSERT_EQ(Frames().size(), 41U);
  EXPECT_EQ(plugin_->GetFrameRate(), 20);
  EXPECT_EQ(plugin_->GetCaptureStat(), os::WallMillis());
  for (const auto& frame : Frames()) {
    const bool flash = frame->data()[64 * 32 - 1] == 255;
    EXPECT_EQ(flash, frame->pts() % 1'000'000 < 100'000);
    EXPECT_EQ(frame->stream_id(), 7);
  }

  const auto lost = [&] { return plugin_->monitor().DiscardedCount(TrafficClass::kVideo); };
  EXPECT_EQ(lost(), 0);
  // A reader that comes 200 ms late finds the newest picture; the camera lost the three before.
  ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
  clock_.AdvanceMs(200);
  run_ticks(0);
  EXPECT_EQ(Frames().size(), 42U);
  EXPECT_EQ(lost(), 3);

  // Thinned for a load, below the push's rate, half the pictures are lost; thinned to the push's
  // own rate, none is.
  plugin_->SetFrameRate(10);
  run_ticks(60);
  EXPECT_EQ(plugin_->GetFrameRate(), 10);
  EXPECT_EQ(Frames().size(), 72U);
  EXPECT_EQ(lost(), 33);
  EXPECT_EQ(plugin_->SetPushFrameRate(10), kOk);
  run_ticks(20);
  EXPECT_EQ(Frames().size(), 82U);
  EXPECT_EQ(lost(), 33);
  // Of the eight pictures that a reader 400 ms late misses at a push rate of half the camera's,
  // the push wanted four, the one it finds included.
  ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
  clock_.AdvanceMs(400);
  run_ticks(0);
  EXPECT_EQ(static_cast<int64_t>(Frames().size()) + lost(), 82 + 33 + 4);

  EXPECT_EQ(plugin_->CapturePause(), kOk);
  EXPECT_TRUE(plugin_->IsPaused());
  EXPECT_LT(os::manual_time::SleeperCount(), kSleepers);
  EXPECT_EQ(plugin_->CaptureResume(), kOk);
  EXPECT_EQ(plugin_->CaptureStop(), kOk);
  EXPECT_THAT(events_.Codes(), ElementsAre(kEventCameraClosed));
}

// A camera that fails once it delivers names itself and the cause, as one that cannot start does.
TEST_F(Capture, ACameraThatFailsWhileDeliveringSaysWhy) {
  V4l2Driver driver = {.fps_by_format = {{V4L2_PIX_FMT_NV12, 30}}, .errors = {{VIDIOC_DQBUF, EIO}}};
  platform::SetV4l2Opener(
      [&](const std::string&, int&) { return std::make_unique<FakeV4l2Device>(driver); });
  ASSERT_EQ(plugin_->CaptureInit({{"/dev/video9"}, 0, 32, 16, 30}), kOk);
  ASSERT_EQ(plugin_->CaptureStart(-1), kOk);
  EXPECT_TRUE(WaitUntil([&] { return !events_.Codes().empty(); }));
  EXPECT_EQ(plugin_->CaptureStop(), kOk);
  platform::SetV4l2Opener({});
  const auto events = events_.Messages<ExEventMsg>();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]->code, kErrCameraOpen);
  EXPECT_EQ(events[0]->params.text2, "/dev/video9: Input/output error");
}

// A driver that gives a picture only when the test lets one through, after skipping as many
// numbers as the test says; until then the capture thread waits in it.
class GatedV4l2Device final : public FakeV4l2Device {
 public:
  struct Gate {
    void Let(uint32_t skipped) {
      const std::lock_guard lock(mutex);
      skips.push_back(skipped);
      opened.notify_all();
    }

    std::mutex mutex;
    std::condition_variable_any opened;
    std::deque<uint32_t> skips;  // One for each picture let through.
  };

  GatedV4l2Device(V4l2Driver& driver, Gate& gate)
      : FakeV4l2Device(driver), driver_(driver), gate_(gate) {}

  int Ioctl(unsigned long request, void* argument) override {
    if (request == VIDIOC_DQBUF) {
      const std::lock_guard lock(gate_.mutex);
      if (gate_.skips.empty()) return EAGAIN;
      driver_.sequence += gate_.skips.front();
      gate_.skips.pop_front();
    }
    return FakeV4l2Device::Ioctl(request, argument);
  }
  void Wait(std::stop_token stop) override {
    std::unique_lock lock(gate_.mutex);
    gate_.opened.wait(lock, stop, [&] { return !gate_.skips.empty(); });
  }

 private:
  V4l2Driver& driver_;
  Gate& gate_;
};

// A driver's numbers may jump by billions, as after a reset; no more pictures count as lost than
// the camera's rate fits between two arrivals, and that takes no longer than a true gap.
TEST_F(Capture, CountsNoMoreLostPicturesThanTheRateFits) {
  V4l2Driver driver = {.fps_by_format = {{V4L2_PIX_FMT_NV12, 30}}};
  GatedV4l2Device::Gate gate;
  platform::SetV4l2Opener(
      [&](const std::string&, int&) { return std::make_unique<GatedV4l2Device>(driver, gate); });
  ASSERT_EQ(plugin_->CaptureInit({{"/dev/video9"}, 0, 32, 16, 30}), kOk);
  ASSERT_EQ(plugin_->CaptureStart(-1), kOk);
  const auto lost = [&] { return plugin_->monitor().DiscardedCount(TrafficClass::kVideo); };
  gate.Let(0);
  ASSERT_TRUE(WaitUntil([&] { return Frames().size() == 1; }));

  const struct {
    int64_t after_ms;
    uint32_t skipped;
    int64_t lost;
  } cases[] = {
      {100, 2, 2},            // Three periods at 30 fps: as the driver says.
      {70, 2, 2},             // Stamps that came early by a period's fraction.
      {100, 1000, 2},         // A jump.
      {100, 0x7FFF'FFFE, 2},  // The largest that reads as a gap.
      {20, 0x7FFF'FFFE, 0},   // Within one period, none fits.
  };
  size_t frames = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped);
    const int64_t before = lost();
    clock_.AdvanceMs(c.after_ms);
    gate.Let(c.skipped);
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == frames + 1; }));
    ++frames;
    EXPECT_EQ(lost() - before, c.lost);
  }
  EXPECT_EQ(plugin_->CaptureStop(), kOk);
  platform::SetV4l2Opener({});
}

// A picture that the camera has given the push is on its way while it is read: the figures read
// then find every picture given either lost, handed on or waiting, never missing.
TEST_F(Capture, APictureBeingReadIsOnItsWay) {
  V4l2Driver driver = {.fps_by_format = {{V4L2_PIX_FMT_NV12, 30}}};
  GatedV4l2Device::Gate gate;
  platform::SetV4l2Opener(
      [&](const std::string&, int&) { return std::make_unique<GatedV4l2Device>(driver, gate); });
  size_t handed_on = 0;
  std::vector<int64_t> missing;  // At each read.
  plugin_->SetReadHookForTesting([&] {
    const int64_t given = plugin_->monitor().GivenCount(TrafficClass::kVideo);
    const int64_t lost = plugin_->monitor().DiscardedCount(TrafficClass::kVideo);
    const int64_t waiting = plugin_->monitor().PendingCount(TrafficClass::kVideo) +
                            probe_->monitor().PendingCount(TrafficClass::kVideo);
    missing.push_back(given - lost - std::ssize(Frames()) - waiting);
  });
  ASSERT_EQ(plugin_->CaptureInit({{"/dev/video9"}, 0, 32, 16, 30}), kOk);
  ASSERT_EQ(plugin_->CaptureStart(-1), kOk);
  for (int picture = 0; picture < 3; ++picture) {
    clock_.AdvanceMs(100);
    gate.Let(0);
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == handed_on + 1; }));
    ++handed_on;
    Settle();
  }
  EXPECT_EQ(plugin_->CaptureStop(), kOk);
  platform::SetV4l2Opener({});
  EXPECT_THAT(missing, ElementsAre(0, 0, 0));
  EXPECT_EQ(plugin_->monitor().PendingCount(TrafficClass::kVideo), 0);
}

// An NV12 camera's picture goes on as it came, without the rows' padding; one of YUYV in I420.
TEST_F(Capture, HandsOnAnNv12CamerasPicturesAsTheyCome) {
  const struct {
    uint32_t format;
    ImageFormat sent;
    PlaneStrides strides;
  } cases[] = {{V4L2_PIX_FMT_NV12, ImageFormat::kNv12, {32, 32}},
               {V4L2_PIX_FMT_YUYV, ImageFormat::kI420, {32, 16, 16}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    V4l2Driver driver = {.fps_by_format = {{c.format, 30}}};
    GatedV4l2Device::Gate gate;
    platform::SetV4l2Opener(
        [&](const std::string&, int&) { return std::make_unique<GatedV4l2Device>(driver, gate); });
    const size_t before = Frames().size();
    ASSERT_EQ(plugin_->CaptureInit({{"/dev/video9"}, 0, 32, 16, 30}), kOk);
    ASSERT_EQ(plugin_->CaptureStart(-1), kOk);
    gate.Let(0);
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == before + 1; }));
    EXPECT_EQ(plugin_->CaptureDestory(), kOk);
    platform::SetV4l2Opener({});
    const auto& frame = *Frames().back();
    EXPECT_EQ(frame.format(), c.sent);
    EXPECT_EQ(frame.strides(), c.strides);
    std::vector<uint8_t> colour = {V4l2Driver::kLuma, V4l2Driver::kU, V4l2Driver::kV};
    platform::ExpandToFullRange(std::span(colour).first(1), std::span(colour).subspan(1));
    constexpr int kLuma = V4l2Driver::kWidth * V4l2Driver::kHeight;
    std::vector<uint8_t> expected(kLuma, colour[0]);
    for (int sample = 0; sample < kLuma / 4; ++sample) {
      if (c.sent == ImageFormat::kNv12) {
        expected.insert(expected.end(), {colour[1], colour[2]});
      } else {
        expected.insert(expected.begin() + kLuma + sample, colour[1]);
        expected.push_back(colour[2]);
      }
    }
    EXPECT_EQ(std::vector<uint8_t>(frame.data(), frame.data() + expected.size()), expected);
  }
}

TEST_F(Capture, AMissingCameraIsAnErrorAndCanBeSwitchedAwayFrom) {
  EXPECT_EQ(plugin_->CaptureStart(-1), kErrCaptureWrongState);
  EXPECT_EQ(plugin_->CameraControl({}), kErrCaptureWrongState);
  EXPECT_EQ(plugin_->CaptureInit({{"/dev/no-such-camera", "pattern"}, 0, 64, 32, 20}), kOk);
  EXPECT_EQ(plugin_->CaptureStart(-1), kErrCameraOpen);
  plugin_->CameraControl({CameraControlReq::Type::kSwitchCamera});
  EXPECT_EQ(plugin_->CaptureStart(-1), kOk);
  plugin_->CameraControl({CameraControlReq::Type::kSwitchCamera});
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return !Frames().empty(); }));
  EXPECT_THAT(events_.Codes(), ElementsAre(kErrCameraOpen, kErrCameraOpen));
}

using Detect = PluginTest<VideoDetectPlugin>;

TEST_F(Detect, ASlowDetectorMissesPicturesButTheStreamDoesNot) {
  struct Detector : ICustomDetector {
    void Create() override { calls += 'C'; }
    intptr_t Process(uint8_t*, int, int, int, int, void*) override { return (calls += 'p').size(); }
    void Destroy() override { calls += 'D'; }
    std::string calls;
  };
  const auto detector = std::make_shared<Detector>();
  plugin_->SetCustomDetector(detector, 16, 16);
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] {
    for (int i = 0; i < 10; ++i) core_.SendData(plugin_, MakeFrame({16, 16}, ImageFormat::kI420));
  });
  EXPECT_TRUE(WaitUntil([&] { return Frames().size() == 10; }));
  plugin_->ReleaseDetector();
  EXPECT_EQ(detector->calls, "CppppppD");
}

// The detector is shown I420 whatever the camera gave, and nothing while it does not watch; the
// stream goes on as it came.
TEST_F(Detect, ShowsTheDetectorI420OfAnNv12PictureWhileItWatches) {
  struct Detector : ICustomDetector {
    void Create() override {}
    intptr_t Process(uint8_t* data, int width, int height, int, int, void*) override {
      seen.emplace_back(data, data + width * height * 3 / 2);
      return 0;
    }
    void Destroy() override {}
    bool Watches() const override { return watches; }
    std::vector<std::vector<uint8_t>> seen;
    bool watches = true;
  };
  const auto detector = std::make_shared<Detector>();
  plugin_->SetCustomDetector(detector, 16, 16);
  const Image chart = Chart(16, 16);
  const auto planar = MakeFrame(chart, ImageFormat::kI420);
  const auto paired = MakeFrame(chart, ImageFormat::kNv12, 0, 6);
  Feed(paired);
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { detector->watches = false; });
  Feed(paired);
  Feed(planar);
  plugin_->ReleaseDetector();
  EXPECT_THAT(detector->seen,
              ElementsAre(std::vector<uint8_t>(planar->data(), planar->data() + planar->length())));
  EXPECT_THAT(Frames(), ElementsAre(paired, paired, planar));
}

// An application's detector watches while it is bound and its query, if any, says so.
TEST(CustomDetector, WatchesWhileBoundAndAsItsQuerySays) {
  static bool answer;
  answer = false;  // Each run, the test's repetitions too, starts from the same answer.
  CustomDetector detector;
  int context = 0;
  EXPECT_FALSE(detector.Watches());
  ASSERT_EQ(
      detector.SetCallbacks(
          &context, [](void*) {},
          [](uint8_t*, int, int, int, int, void*, void*) { return intptr_t{0}; }, [](void*) {}),
      kOk);
  EXPECT_TRUE(detector.Watches());
  detector.SetWatchesQuery([](void*) { return answer; });
  EXPECT_FALSE(detector.Watches());
  answer = true;
  EXPECT_TRUE(detector.Watches());
  detector.ResetUserDataPtr();
  EXPECT_FALSE(detector.Watches());
}

using CustomInput = PluginTest<CustomVideoPlugin>;

TEST_F(CustomInput, PassesOnlyWholePicturesOfKnownSourcesOnTheWallClock) {
  const struct {
    ImageFormat format;
    int width, stride, size;
    PlaneStrides strides;  // All 0 for a picture that is dropped.
  } cases[] = {
      {ImageFormat::kI420, 16, 0, 192, {16, 8, 8}}, {ImageFormat::kI420, 16, 20, 239, {}},
      {ImageFormat::kNv12, 16, 20, 240, {20, 20}},  {ImageFormat::kI420, 15, 16, 999, {}},
      {ImageFormat::kI420, 16, 14, 999, {}},        {ImageFormat::kRgba, 16, 80, 640, {20}},
      {ImageFormat::kRgba, 16, 80, 639, {}},        {ImageFormat::kRgba, 16, 1 << 30, 999, {}},
  };
  const auto feed = [&](int source, const auto& c) {
    auto input = std::make_shared<wend::CustomVideoFrame>();
    input->data = avbase::AllocateBytes(c.size);
    input->size = c.size;
    input->width = c.width;
    input->height = 8;
    input->stride = c.stride;
    input->source_id = source;
    const size_t before = Frames().size();
    Feed(input);
    return Frames().size() > before ? Frames().back()->strides() : PlaneStrides{};
  };
  for (const auto& c : cases) {
    plugin_->InitReq(3, {.format = c.format});
    EXPECT_EQ(feed(3, c), c.strides) << c.size;
  }
  EXPECT_EQ(feed(4, cases[0]), PlaneStrides{});
  EXPECT_EQ(Frames().back()->pts(), os::WallMicros());
  EXPECT_EQ(plugin_->monitor().PendingCount(TrafficClass::kVideo), 0);
}

// An application that hands its pictures in on time loses none to the renderer's pacer however
// long one of them waits for the plugin's thread: each is stamped by when it was handed in, on the
// application's clock or on none, not by when the thread came to it.
TEST_F(CustomInput, StampsEachPictureByWhenItWasHandedInNotByWhenItsThreadCameToIt) {
  constexpr int kPictures = 12;
  constexpr int64_t kIntervalUs = 1'000'000 / 30;
  const struct {
    int64_t spacing_us;  // Between the pictures handed in.
    int64_t stall_us;    // How long the thread is away as the first is handed in.
    bool own_clock;      // The application stamps them, 5 s behind the pipeline's clock.
  } cases[] = {
      {2 * kIntervalUs, 90'000, false}, {2 * kIntervalUs, 150'000, true},
      {kIntervalUs, 90'000, false},     {kIntervalUs, 250'000, true},
      {2 * kIntervalUs, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spacing_us << " us apart, the first held " << c.stall_us
                                    << " us, own clock " << c.own_clock);
    plugin_->InitReq(5, {.format = ImageFormat::kI420});
    const size_t first = Frames().size();
    const int64_t start_us = os::WallMicros();
    std::vector<std::shared_ptr<wend::CustomVideoFrame>> handed;
    for (int i = 0; i < kPictures; ++i) {
      auto input = std::make_shared<wend::CustomVideoFrame>();
      input->data = avbase::AllocateBytes(192);
      input->size = 192;
      input->width = 16;
      input->height = 8;
      input->source_id = 5;
      input->handed_in_us = start_us + i * c.spacing_us;
      input->pts = input->handed_in_us - (c.own_clock ? 5'000'000 : 0);
      handed.push_back(std::move(input));
    }
    // The thread comes to each picture once it is back and the picture has been handed in.
    int64_t read_us = start_us + c.stall_us;
    for (int i = 0; i < kPictures; ++i) {
      read_us = std::max(read_us, handed[i]->handed_in_us) + 1'000;
      clock_.AdvanceUs(read_us - os::WallMicros());
      Feed(handed[i]);
    }
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), first + kPictures);
    const std::span stamped(frames.begin() + static_cast<std::ptrdiff_t>(first), kPictures);
    FramePacer pacer;
    pacer.SetInterval(kIntervalUs);
    int passed = 0;
    for (const auto& frame : stamped) passed += pacer.DropByInterval(frame->pts()) ? 0 : 1;
    EXPECT_EQ(passed, kPictures);
    for (int i = 1; i < kPictures; ++i) {
      EXPECT_EQ(stamped[i]->pts() - stamped[i - 1]->pts(), c.spacing_us) << "picture " << i;
    }
    // None is stamped later than it was handed in.
    EXPECT_LE(stamped.back()->pts(), handed.back()->handed_in_us);
    plugin_->UnInitReq(5);
  }
}

using Sharpening = PluginTest<VideoSharpProcessPlugin>;

TEST_F(Sharpening, KeepsTheColoursOfEveryFormatAndSteepensEdges) {
  using enum ImageFormat;
  const Image chart = Chart(64, 48);
  for (const ImageFormat format : {kRgb, kBgr, kJ420, kJ420sp, kJ444, kNv12}) {
    Feed(MakeFrame(chart, format, 0, 6));
    EXPECT_EQ(Quarters(ToImage(*Frames().back())), "RGBY") << static_cast<int>(format);
  }
  Feed(MakePixelBufferFrame(chart, kBgra));
  EXPECT_EQ(Quarters(ToImage(*Frames().back())), "RGBY");
  const uint8_t* row = Frames().back()->data();  // Dark red, then bright green.
  EXPECT_LT(row[31], row[30]);
  EXPECT_GT(row[32], row[33]);
}

class Encoder : public PluginTest<VideoEncoderPlugin> {
 protected:
  void Encode(int width, int count) {
    for (int i = 0; i < count; ++i) {
      clock_.AdvanceMs(50);
      const auto frame = MakeFrame(Chart(width, 48), ImageFormat::kJ420);
      frame->set_pts(os::WallMicros());
      Feed(frame);
    }
  }

  // 'P' for a predicted picture, 'K' for a key frame, 'N' for one with new parameter sets.
  std::string Kinds() {
    std::string kinds;
    for (const auto& packet : probe_->Received<VideoPacket>()) {
      kinds += !IsKey(packet->kind) ? 'P' : packet->parameter_sets_changed ? 'N' : 'K';
      EXPECT_GE(packet->size(), 11);
    }
    return kinds;
  }

  std::string DecodedWidths() {
    std::string stream;
    for (const auto& packet : probe_->Received<VideoPacket>()) {
      for (rtc::ByteReader in(packet->data); !in.empty();) {
        stream.append("\0\0\0\1", 4).append(in.ReadString(in.ReadU32()));
      }
    }
    const TempDir dir;
    WriteText(dir.File("a.h264"), stream);
    const ProcessResult result =
        Ffprobe({"-show_entries", "frame=width", "-of", "csv=p=0", dir.File("a.h264")});
    EXPECT_EQ(result.err, "");
    return result.out;
  }
};

TEST_F(Encoder, FollowsRequestsAndSizeChanges) {
  EXPECT_EQ(plugin_->UpdateConfigReq(500, 500), kErrVideoEncoderWrongState);
  EXPECT_EQ(plugin_->InitEnc({0, 0, 500, 20, 4}), kErrVideoEncoderInterrupted);
  plugin_->SetMode(probe_->id());
  ASSERT_EQ(plugin_->InitEnc({64, 48, 500, 20, 4}), kOk);

  Encode(64, 6);
  core_.SendMsg(plugin_->id(), std::make_shared<ExEventMsg>(kMsgForceKeyFrame));
  Encode(64, 2);
  EXPECT_EQ(plugin_->UpdateConfigReq(300, 500), kOk);
  Encode(100, 2);

  EXPECT_EQ(Kinds(), "NPPPKPKPNP");
  EXPECT_EQ(DecodedWidths(), "64\n64\n64\n64\n64\n64\n64\n64\n100\n100\n");
  EXPECT_EQ(probe_->Messages<ExEventMsg>().at(0)->code, kMsgEncoderChosen);
  const EncoderRealtimeInfo info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.frame_count, 10);
  EXPECT_EQ(info.target_bitrate_kbps, 300);
  EXPECT_EQ(plugin_->monitor().PendingCount(TrafficClass::kVideo), 0);
}

TEST_F(Encoder, APacketThatThePusherRefusesIsFollowedByAKeyFrame) {
  ASSERT_EQ(plugin_->InitEnc({64, 48, 500, 20, 100}), kOk);
  Encode(64, 2);
  probe_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] {
    while (core_.SendData(probe_, std::make_shared<AudioPacket>()) == kOk) {
    }
    core_.SendData(plugin_, MakeFrame(Chart(64, 48), ImageFormat::kJ420));
    plugin_->GetTaskQueue()->Flush(false, true);
  });
  Settle();
  Encode(64, 2);
  EXPECT_EQ(Kinds(), "NPNP");
  // The picture is lost where it was refused, and counted there alone.
  EXPECT_EQ(probe_->monitor().DiscardedCount(TrafficClass::kVideo), 1);
  EXPECT_EQ(plugin_->monitor().DiscardedCount(TrafficClass::kVideo), 0);
}

// A picture still on its way to the encoder as a push unlinks it, or shuts it, has nowhere to
// go: the encoder counts it lost, so that the push's own count of its losses names it.
TEST_F(Encoder, CountsAPictureLostWithNoPusherToTakeIt) {
  ASSERT_EQ(plugin_->InitEnc({64, 48, 500, 20, 100}), kOk);
  Encode(64, 1);
  core_.UnLinkSourceDest(plugin_, probe_);
  Encode(64, 2);
  ASSERT_EQ(plugin_->UnInitEnc(), kOk);
  Encode(64, 1);
  EXPECT_EQ(probe_->Received<VideoPacket>().size(), 1);
  EXPECT_EQ(plugin_->monitor().DiscardedCount(TrafficClass::kVideo), 3);
}

}  // namespace
}  // namespace avcore
