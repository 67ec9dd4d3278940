#include "platform/camera/camera.h"

#include <gmock/gmock.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <thread>

#include "platform/camera/v4l2_camera.h"
#include "platform/sound/sound_port.h"
#include "platform/sound/wav_writer.h"
#include "platform/yuv_range.h"
#include "platform/yuv_range_levels.h"
#include "support/fake_v4l2.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;
using Arrival = Camera::Arrival;
using Driver = nexo::test::V4l2Driver;
using FakeDevice = nexo::test::FakeV4l2Device;

constexpr CameraMode kWanted = {16, 32, 30};
constexpr int kWidth = Driver::kWidth;
constexpr int kHeight = Driver::kHeight;

std::unique_ptr<Camera> Open(Driver& driver) {
  return OpenV4l2Camera(std::make_unique<FakeDevice>(driver), kWanted);
}

// The pink of NV12 and YUYV, grey of MJPEG, in full range without the rows' padding: NV12 as it
// came, its U and V in pairs, and the others in I420.
TEST(V4l2Camera, TakesTheFormatThatReachesTheRateAndDeliversFullRange) {
  Bytes pink = {Driver::kLuma, Driver::kU, Driver::kV};
  ExpandToFullRange(std::span(pink).first(1), std::span(pink).subspan(1));
  const Bytes grey = {128, 128, 128};
  const struct {
    std::map<uint32_t, uint32_t> offered;
    const Bytes& colour;
    PictureLayout layout;
  } cases[] = {
      {{{V4L2_PIX_FMT_NV12, 30}, {V4L2_PIX_FMT_MJPEG, 30}}, pink, PictureLayout::kNv12},
      {{{V4L2_PIX_FMT_YUYV, 10}}, pink, PictureLayout::kI420},
      {{{V4L2_PIX_FMT_YUYV, 10}, {V4L2_PIX_FMT_MJPEG, 30}}, grey, PictureLayout::kI420},
  };
  for (const auto& c : cases) {
    Driver driver = {c.offered};
    const auto camera = Open(driver);
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->mode().layout, c.layout);
    constexpr int kChromaSamples = kWidth * kHeight / 4;
    Bytes expected(kWidth * kHeight, c.colour[0]);
    if (c.layout == PictureLayout::kNv12) {
      for (int pair = 0; pair < kChromaSamples; ++pair) {
        expected.insert(expected.end(), {c.colour[1], c.colour[2]});
      }
    } else {
      expected.resize(expected.size() + kChromaSamples, c.colour[1]);
      expected.resize(expected.size() + kChromaSamples, c.colour[2]);
    }
    ASSERT_EQ(expected.size(), camera->mode().picture_bytes());
    // More pictures than buffers, across a restart.
    for (int run = 0; run < 2; ++run, camera->Stop()) {
      ASSERT_TRUE(camera->Start());
      for (int i = 0; i < 10; ++i) {
        Bytes picture(expected.size());
        ASSERT_EQ(camera->WaitForPicture({}).kind, Arrival::kPicture);
        ASSERT_TRUE(camera->ReadPicture(picture));
        ASSERT_EQ(picture, expected);
      }
    }
  }
}

// The cause is for the user, beside the device's name. A camera that another program uses refuses
// a format, buffers or the start, whichever its driver checks.
TEST(V4l2Camera, SaysWhyItCannotBeOpenedOrStarted) {
  const std::map<uint32_t, uint32_t> nv12 = {{V4L2_PIX_FMT_NV12, 30}};
  const struct {
    Driver driver;
    const char* failure;
    bool opens = false;
  } cases[] = {
      {{.fps_by_format = nv12, .capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING},
       "not a capture device"},
      {{.fps_by_format = nv12, .errors = {{VIDIOC_S_FMT, EBUSY}}}, "busy"},
      {{.fps_by_format = nv12, .errors = {{VIDIOC_REQBUFS, EBUSY}}}, "busy"},
      {{.fps_by_format = nv12, .errors = {{VIDIOC_STREAMON, EBUSY}}}, "busy", true},
      {{}, "offers none of NV12, YUYV and MJPEG"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.failure);
    std::string failure;
    const auto camera = OpenV4l2Camera(std::make_unique<FakeDevice>(c.driver), kWanted, &failure);
    ASSERT_EQ(camera != nullptr, c.opens);
    if (camera) {
      EXPECT_FALSE(camera->Start());
      failure = camera->failure();
    }
    EXPECT_EQ(failure, c.failure);
  }
  std::string failure;
  EXPECT_FALSE(OpenCamera("/dev/missing-camera", kWanted, &failure));
  EXPECT_EQ(failure, "no such device");
  EXPECT_FALSE(OpenCamera("/dev/null", kWanted, &failure));
  EXPECT_EQ(failure, "not a video device");
}

TEST(V4l2Camera, ControlsShortPicturesAndUnplugging) {
  Driver useless;
  EXPECT_FALSE(Open(useless));
  EXPECT_FALSE(OpenCamera("/dev/null", kWanted));

  Driver driver = {{{V4L2_PIX_FMT_YUYV, 30}}};
  const auto camera = Open(driver);
  EXPECT_EQ(camera->MaxZoom(), 5);
  camera->SetZoom(2.5f);
  EXPECT_EQ(driver.controls[V4L2_CID_ZOOM_ABSOLUTE], 250);
  camera->SetZoom(1e30f);
  EXPECT_EQ(driver.controls[V4L2_CID_ZOOM_ABSOLUTE], 500);

  ASSERT_TRUE(camera->Start());
  driver.missing_bytes = 1;
  Bytes picture(camera->mode().picture_bytes());
  ASSERT_EQ(camera->WaitForPicture({}).kind, Arrival::kPicture);
  EXPECT_FALSE(camera->ReadPicture(picture));
  driver.unplugged = true;
  EXPECT_EQ(camera->WaitForPicture({}).kind, Arrival::kFailed);
}

// A driver that dropped pictures while every buffer waited leaves a gap in their numbers, which the
// next picture tells; a camera that stops delivering says why.
TEST(V4l2Camera, TellsThePicturesItLostAndWhyItFailed) {
  Driver driver = {{{V4L2_PIX_FMT_NV12, 30}}};
  const auto camera = Open(driver);
  ASSERT_TRUE(camera && camera->Start());
  for (const uint32_t dropped : {0, 0, 3, 0}) {
    driver.sequence += dropped;
    const Arrival arrival = camera->WaitForPicture({});
    ASSERT_EQ(arrival.kind, Arrival::kPicture);
    EXPECT_EQ(arrival.missed, dropped);
  }
  // Numbering starts again with a start.
  camera->Stop();
  driver.sequence = 0;
  ASSERT_TRUE(camera->Start());
  EXPECT_EQ(camera->WaitForPicture({}).missed, 0);
  EXPECT_EQ(camera->failure(), "");

  const struct {
    const char* failure;
    bool unplugged;
    int error;
  } cases[] = {{"no such device", true, 0}, {"Input/output error", false, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    Driver failing = {{{V4L2_PIX_FMT_NV12, 30}}};
    const auto broken = Open(failing);
    ASSERT_TRUE(broken && broken->Start());
    failing.unplugged = c.unplugged;
    if (c.error != 0) failing.errors[VIDIOC_DQBUF] = c.error;
    EXPECT_EQ(broken->WaitForPicture({}).kind, Arrival::kFailed);
    EXPECT_EQ(broken->failure(), c.failure);
  }
}

TEST(FileCamera, LoopsInStepWithTheClock) {
  nexo::test::ManualClock clock;
  const nexo::test::TempDir dir;
  std::string file = "YUV4MPEG2 W16 H16 F10:1 XCOLORRANGE=FULL\n";
  nexo::test::WriteText(dir.File("empty.y4m"), file);
  EXPECT_FALSE(OpenCamera(dir.File("empty.y4m"), kWanted));
  for (const char level : {'a', 'b', 'c'}) file += "FRAME\n" + std::string(384, level);
  nexo::test::WriteText(dir.File("clip.y4m"), file);

  const auto camera = OpenCamera(dir.File("clip.y4m"), kWanted);
  ASSERT_TRUE(camera && camera->Start());
  std::string seen;
  std::vector<int64_t> missed;
  for (const int step_ms : {0, 100, 100, 100, 200, 130}) {
    clock.AdvanceMs(step_ms);
    const Arrival arrival = camera->WaitForPicture({});
    EXPECT_EQ(arrival.wall_us, os::WallMicros() / 100'000 * 100'000);
    missed.push_back(arrival.missed);
    Bytes picture(384);
    ASSERT_TRUE(camera->ReadPicture(picture));
    seen += static_cast<char>(picture[0]);
  }
  EXPECT_EQ(seen, "abcaca");
  // The reader that came 200 ms late lost the picture between.
  EXPECT_EQ(missed, (std::vector<int64_t>{0, 0, 0, 0, 1, 0}));
}

// A camera's first picture is the one of the moment it starts, delivered at once whatever its
// rate, and the next follows a picture's time later: a clip at 0.1 a second shows its first picture
// at the start, not 10 s in. Where the start falls between two ticks of the pattern's grid through
// the whole seconds, the start's picture is taken at the start and the next at the next tick.
TEST(FileCamera, DeliversThePictureOfItsStartAtOnce) {
  const nexo::test::TempDir dir;
  const struct {
    const char* rate;  // The clip's, or null for the pattern at 10 a second.
    int64_t next_us;   // After the start.
  } cases[] = {{"1:10", 10'000'000}, {"1:1", 1'000'000}, {"5:1", 200'000},
               {"30:1", 33'333},     {"1000:1", 1'000},  {nullptr, 30'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate == nullptr ? "pattern" : c.rate);
    nexo::test::ManualClock clock;
    clock.AdvanceMs(370);  // Off the whole seconds.
    std::unique_ptr<Camera> camera;
    if (c.rate != nullptr) {
      std::string clip = std::string("YUV4MPEG2 W16 H16 F") + c.rate + " XCOLORRANGE=FULL\n";
      for (const char level : {'a', 'b', 'c'}) clip += "FRAME\n" + std::string(384, level);
      nexo::test::WriteText(dir.File("clip.y4m"), clip);
      camera = OpenCamera(dir.File("clip.y4m"), kWanted);
    } else {
      camera = OpenCamera("pattern", {16, 16, 10});
    }
    ASSERT_TRUE(camera && camera->Start());
    const int64_t start_us = os::WallMicros();

    // Waited for on a thread of its own, so that a camera that sleeps until a later tick shows as
    // a sleeper on the still clock rather than as a hang.
    std::atomic<bool> arrived = false;
    Arrival first{Arrival::kFailed};
    std::jthread reader([&](std::stop_token stop) {
      first = camera->WaitForPicture(stop);
      arrived = true;
    });
    ASSERT_TRUE(nexo::test::WaitUntil(
        [&] { return arrived.load() || os::manual_time::SleeperCount() > 0; }));
    if (!arrived) {
      ADD_FAILURE() << "the first picture waits for a later tick";
      reader.request_stop();
      continue;
    }
    reader.join();
    EXPECT_EQ(first.kind, Arrival::kPicture);
    EXPECT_EQ(first.wall_us, start_us);
    EXPECT_EQ(first.missed, 0);
    Bytes picture(camera->mode().picture_bytes());
    ASSERT_TRUE(camera->ReadPicture(picture));
    if (c.rate != nullptr) {
      EXPECT_EQ(picture[0], 'a');
    }

    clock.AdvanceUs(c.next_us);
    const Arrival second = camera->WaitForPicture({});
    EXPECT_EQ(second.kind, Arrival::kPicture);
    EXPECT_EQ(second.wall_us, start_us + c.next_us);
    EXPECT_EQ(second.missed, 0);
    ASSERT_TRUE(camera->ReadPicture(picture));
    if (c.rate != nullptr) {
      EXPECT_EQ(picture[0], 'b');
    }
  }
}

// Asked to stand for an NV12 camera, the file camera gives the file's pictures with U and V in
// pairs, in full range whichever range the file is in; the pattern stays I420 whatever is asked
// for.
TEST(FileCamera, DeliversNv12WhenTheEnvironmentAsks) {
  constexpr int kSide = 16;
  constexpr int kLuma = kSide * kSide;
  constexpr int kChroma = kLuma / 4;
  nexo::test::ManualClock clock;
  const nexo::test::TempDir dir;
  // Every sample of the picture differs from the others of its plane and from those of the others.
  Bytes planar(kLuma + 2 * kChroma);
  std::iota(planar.begin(), planar.begin() + kLuma, 0);
  std::iota(planar.begin() + kLuma, planar.end(), 0);
  for (int i = 0; i < kChroma; ++i) planar[kLuma + kChroma + i] += 100;
  Bytes expanded = planar;
  ExpandToFullRange(std::span(expanded).first(kLuma), std::span(expanded).subspan(kLuma));
  const auto paired = [&](const Bytes& from) {
    Bytes pairs(from.begin(), from.begin() + kLuma);
    for (int i = 0; i < kChroma; ++i) {
      pairs.insert(pairs.end(), {from[kLuma + i], from[kLuma + kChroma + i]});
    }
    return pairs;
  };
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full range" : "video range");
    nexo::test::WriteText(dir.File("clip.y4m"), std::string("YUV4MPEG2 W16 H16 F10:1") +
                                                    (full ? " XCOLORRANGE=FULL" : "") +
                                                    "\nFRAME\n" +
                                                    std::string(planar.begin(), planar.end()));
    const Bytes& in_full = full ? planar : expanded;
    const struct {
      const char* nv12;  // The variable's value, or null for none.
      PictureLayout layout;
      Bytes picture;
    } cases[] = {{nullptr, PictureLayout::kI420, in_full},
                 {"0", PictureLayout::kI420, in_full},
                 {"1", PictureLayout::kNv12, paired(in_full)}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.nv12 == nullptr ? "unset" : c.nv12);
      if (c.nv12 != nullptr) {
        setenv("NEXO_FILE_CAMERA_NV12", c.nv12, 1);
      } else {
        unsetenv("NEXO_FILE_CAMERA_NV12");
      }
      const auto camera = OpenCamera(dir.File("clip.y4m"), kWanted);
      const auto pattern = OpenCamera("pattern", {kSide, kSide, 10, PictureLayout::kNv12});
      unsetenv("NEXO_FILE_CAMERA_NV12");
      ASSERT_TRUE(camera && pattern);
      EXPECT_EQ(pattern->mode().layout, PictureLayout::kI420);
      EXPECT_EQ(camera->mode().layout, c.layout);
      ASSERT_TRUE(camera->Start());
      clock.AdvanceMs(100);
      ASSERT_EQ(camera->WaitForPicture({}).kind, Arrival::kPicture);
      Bytes picture(camera->mode().picture_bytes());
      ASSERT_TRUE(camera->ReadPicture(picture));
      EXPECT_EQ(picture, c.picture);
    }
  }
}

// A clip and a sound file of one scene, a flash and a click every second, are seen and heard
// together whichever device starts first and however late the other follows: the flash arrives at
// the instant whose sound is the click.
TEST(FileCamera, PlaysInStepWithASoundFileWhicheverStartsFirst) {
  constexpr int kRate = 1000;  // Sound samples a second.
  const nexo::test::TempDir dir;
  std::string clip = "YUV4MPEG2 W16 H16 F10:1 XCOLORRANGE=FULL\n";
  for (int frame = 0; frame < 10; ++frame) {
    clip += "FRAME\n" + std::string(384, frame == 0 ? 'F' : '.');
  }
  nexo::test::WriteText(dir.File("flash.y4m"), clip);
  std::vector<int16_t> sound(kRate);
  sound[0] = 1;
  WavWriter::Create(dir.File("click.wav"), {kRate, 1})->Write(sound);

  for (const bool camera_first : {true, false}) {
    SCOPED_TRACE(camera_first ? "camera first" : "sound first");
    nexo::test::ManualClock clock;
    clock.AdvanceMs(370);
    const std::unique_ptr<SoundSource> microphone = MakeSoundSource(dir.File("click.wav"));
    ASSERT_TRUE(microphone->Open().ok());
    ASSERT_TRUE(microphone->Configure({kRate, 1}, kRate / 100).ok());
    const auto camera = OpenCamera(dir.File("flash.y4m"), kWanted);
    ASSERT_TRUE(camera);
    // The other follows 230 ms later.
    std::vector<int16_t> heard(kRate * 3);
    const auto listen = [&] { microphone->Read(heard, os::MonotonicMicros()); };
    const int64_t sound_start_us = camera_first ? os::WallMicros() + 230'000 : os::WallMicros();
    if (!camera_first) listen();
    clock.AdvanceMs(camera_first ? 0 : 230);
    ASSERT_TRUE(camera->Start());
    if (camera_first) {
      clock.AdvanceMs(230);
      listen();
    }
    const auto clicks = std::ranges::find(heard, 1) - heard.begin();
    ASSERT_LT(clicks, kRate);
    const int64_t click_us = sound_start_us + clicks * 1'000'000 / kRate;

    std::vector<int64_t> flashes;
    for (int tick = 0; tick < 25; ++tick) {
      clock.AdvanceMs(100);
      const Arrival arrival = camera->WaitForPicture({});
      Bytes picture(384);
      ASSERT_TRUE(camera->ReadPicture(picture));
      if (picture[0] == 'F') flashes.push_back(arrival.wall_us);
    }
    ASSERT_EQ(flashes.size(), 2U);
    for (const int64_t flash_us : flashes) {
      EXPECT_EQ((flash_us - click_us) % 1'000'000, 0) << flash_us - click_us;
    }
  }
}

// Every level that this processor runs writes the baseline's bytes, in place and into other
// memory, at every length that a vector's tail can leave and over a 1080p picture's rows, and
// writes nothing past the samples it was given.
TEST(YuvRange, EveryLevelWritesTheBaselinesBytes) {
  using range_levels::Kernels;
  std::vector<std::pair<const char*, const Kernels*>> levels;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) levels.emplace_back("avx2", &range_levels::Avx2());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    levels.emplace_back("avx512", &range_levels::Avx512());
  }
#endif
  if (levels.empty()) GTEST_SKIP() << "this processor runs the baseline only";
  const Kernels& baseline = range_levels::Baseline();
  std::mt19937 random(5);
  constexpr size_t kGuard = 80;
  std::vector<size_t> lengths(200);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.push_back(1920 * 1080);
  for (const auto& [name, level] : levels) {
    for (const size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << name << ", " << length << " samples");
      Bytes from(length + kGuard);
      for (uint8_t& sample : from) sample = static_cast<uint8_t>(random());
      const std::span<const uint8_t> samples = std::span(from).first(length);
      for (const auto rescale : {&Kernels::expand_luma, &Kernels::expand_chroma,
                                 &Kernels::compress_luma, &Kernels::compress_chroma}) {
        Bytes expected(from.size(), 1), copied(from.size(), 1), in_place = from;
        (baseline.*rescale)(samples, expected.data());
        (level->*rescale)(samples, copied.data());
        (level->*rescale)(std::span(in_place).first(length), in_place.data());
        ASSERT_EQ(copied, expected);
        ASSERT_TRUE(std::equal(in_place.begin(), in_place.begin() + length, expected.begin()));
        ASSERT_TRUE(std::equal(in_place.begin() + length, in_place.end(), from.begin() + length));
      }
      const size_t pairs = length / 2;
      Bytes expected_u(pairs + kGuard, 1), expected_v = expected_u, u = expected_u, v = expected_u;
      const std::span<const uint8_t> whole = samples.first(pairs * 2);
      if (pairs > 0) {
        baseline.compress_chroma_pairs(whole, expected_u.data(), expected_v.data());
        level->compress_chroma_pairs(whole, u.data(), v.data());
      }
      ASSERT_EQ(u, expected_u);
      ASSERT_EQ(v, expected_v);
    }
  }
}

TEST(YuvRange, MatchesTheFormulaForEverySample) {
  Bytes ramp(256);
  std::iota(ramp.begin(), ramp.end(), 0);
  Bytes full_luma = ramp, full_chroma = ramp, video_luma = ramp, video_chroma = ramp;
  ExpandToFullRange(full_luma, full_chroma);
  CompressToVideoRange(video_luma, video_chroma);
  // Into other memory, from the ramp as luma and its second half as chroma.
  Bytes copied_luma(256, 1), copied_chroma(256, 1);
  CompressToVideoRange(ramp, std::span(ramp).subspan(128), copied_luma, copied_chroma);
  EXPECT_EQ(copied_luma, video_luma);
  EXPECT_TRUE(
      std::equal(copied_chroma.begin(), copied_chroma.begin() + 128, video_chroma.begin() + 128));
  EXPECT_TRUE(std::all_of(copied_chroma.begin() + 128, copied_chroma.end(),
                          [](uint8_t sample) { return sample == 1; }));
  // The ramp as pairs of U and V, and one sample more that makes no pair, parts as it compresses.
  Bytes split_u(129, 1), split_v(129, 1);
  Bytes with_odd = ramp;
  with_odd.push_back(7);
  SplitToVideoRange(with_odd, split_u, split_v);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(split_u[i], video_chroma[2 * i]);
    EXPECT_EQ(split_v[i], video_chroma[2 * i + 1]);
  }
  EXPECT_EQ(split_u[128], 1);
  EXPECT_EQ(split_v[128], 1);
  for (int i = 0; i < 256; ++i) {
    EXPECT_NEAR(full_luma[i], std::clamp((i - 16) * 255.0 / 219, 0.0, 255.0), 0.51);
    EXPECT_NEAR(full_chroma[i], std::clamp(128 + (i - 128) * 255.0 / 224, 0.0, 255.0), 0.51);
    EXPECT_NEAR(video_luma[i], 16 + i * 219.0 / 255, 0.51);
    EXPECT_NEAR(video_chroma[i], 128 + (i - 128) * 224.0 / 255, 0.51);
  }
}

}  // namespace
}  // namespace platform
