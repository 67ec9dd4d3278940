#include "platform/camera/camera.h"

#include <gmock/gmock.h>
#include <linux/videodev2.h>

#include <deque>
#include <map>
#include <numeric>

#include "platform/camera/v4l2_camera.h"
#include "platform/yuv_range.h"
#include "support/files.h"
#include "support/manual_clock.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;
using Arrival = Camera::Arrival;

constexpr CameraMode kWanted = {16, 32, 30};
constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr int kPadding = 8;

// A 32x16 JPEG whose six blocks a macroblock are all empty, which is mid-grey.
Bytes GreyJpeg() {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  const auto add = [&](const Bytes& more) { jpeg.insert(jpeg.end(), more.begin(), more.end()); };
  add(Bytes(64, 1));
  add({0xFF, 0xC0, 0, 17, 8, 0, kHeight, 0, kWidth, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
  for (const uint8_t table : {0x00, 0x10}) {
    add({0xFF, 0xC4, 0, 20, table, 1});
    add(Bytes(16, 0));
  }
  add({0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0, 0, 0, 0, 0xFF, 0xD9});
  return jpeg;
}

// A driver with a 32x16 sensor that shows video-range white, or grey as MJPEG.
struct Driver {
  Bytes Picture() const {
    if (format == V4L2_PIX_FMT_MJPEG) return GreyJpeg();
    Bytes picture(Stride() * kHeight * (format == V4L2_PIX_FMT_NV12 ? 3 : 2) / 2, 128);
    const int step = format == V4L2_PIX_FMT_NV12 ? 1 : 2;
    for (int row = 0; row < kHeight; ++row) {
      for (int x = 0; x < kWidth; ++x) picture[row * Stride() + x * step] = 235;
    }
    return picture;
  }
  uint32_t Stride() const { return (format == V4L2_PIX_FMT_NV12 ? 1 : 2) * kWidth + kPadding; }

  std::map<uint32_t, uint32_t> fps_by_format;
  uint32_t format = 0;
  Bytes memory;
  std::deque<uint32_t> queued;
  bool streaming = false;
  bool unplugged = false;
  uint32_t missing_bytes = 0;
  std::map<uint32_t, int> controls;
  uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  int format_error = 0;  // Of every attempt to set a format.
};

class FakeDevice : public V4l2Device {
 public:
  explicit FakeDevice(Driver& driver) : driver_(driver) {}

  int Ioctl(unsigned long request, void* argument) override {
    if (driver_.unplugged) return ENODEV;
    auto* const buffer = static_cast<v4l2_buffer*>(argument);
    switch (request) {
      case VIDIOC_QUERYCAP:
        static_cast<v4l2_capability*>(argument)->capabilities = driver_.capabilities;
        return 0;
      case VIDIOC_S_FMT: {
        if (driver_.format_error != 0) return driver_.format_error;
        v4l2_pix_format& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
        driver_.format =
            driver_.fps_by_format.contains(pix.pixelformat) ? pix.pixelformat : V4L2_PIX_FMT_GREY;
        pix = {kWidth, kHeight, driver_.format, V4L2_FIELD_NONE, driver_.Stride()};
        driver_.memory = driver_.Picture();
        return 0;
      }
      case VIDIOC_S_PARM:
        static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe = {
            1, driver_.fps_by_format.at(driver_.format)};
        return 0;
      case VIDIOC_QBUF:
        if (std::ranges::count(driver_.queued, buffer->index) > 0) return EINVAL;
        driver_.queued.push_back(buffer->index);
        return 0;
      case VIDIOC_DQBUF:
        if (!driver_.streaming || driver_.queued.empty()) return EINVAL;
        buffer->index = driver_.queued.front();
        buffer->bytesused = driver_.memory.size() - driver_.missing_bytes;
        driver_.queued.pop_front();
        return 0;
      case VIDIOC_STREAMOFF:
        driver_.queued.clear();
        [[fallthrough]];
      case VIDIOC_STREAMON:
        driver_.streaming = request == VIDIOC_STREAMON;
        return 0;
      case VIDIOC_QUERYCTRL: {
        auto* const control = static_cast<v4l2_queryctrl*>(argument);
        control->minimum = 100;
        control->maximum = 500;
        return control->id == V4L2_CID_ZOOM_ABSOLUTE ? 0 : EINVAL;
      }
      case VIDIOC_S_CTRL: {
        const auto* control = static_cast<v4l2_control*>(argument);
        driver_.controls[control->id] = control->value;
        return 0;
      }
      default:
        return 0;
    }
  }
  std::span<const uint8_t> Map(size_t, size_t) override { return driver_.memory; }
  void Wait(std::stop_token) override {}

 private:
  Driver& driver_;
};

std::unique_ptr<Camera> Open(Driver& driver) {
  return OpenV4l2Camera(std::make_unique<FakeDevice>(driver), kWanted);
}

TEST(V4l2Camera, TakesTheFormatThatReachesTheRateAndDeliversFullRange) {
  const struct {
    std::map<uint32_t, uint32_t> offered;
    uint8_t luma;
  } cases[] = {
      {{{V4L2_PIX_FMT_NV12, 30}, {V4L2_PIX_FMT_MJPEG, 30}}, 255},
      {{{V4L2_PIX_FMT_YUYV, 10}}, 255},
      {{{V4L2_PIX_FMT_YUYV, 10}, {V4L2_PIX_FMT_MJPEG, 30}}, 128},
  };
  for (const auto& c : cases) {
    Driver driver = {c.offered};
    const auto camera = Open(driver);
    ASSERT_TRUE(camera);
    Bytes expected(kWidth * kHeight, c.luma);
    expected.resize(camera->mode().picture_bytes(), 128);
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

// The cause is for the user, beside the device's name.
TEST(V4l2Camera, SaysWhyItCannotBeOpened) {
  const std::map<uint32_t, uint32_t> nv12 = {{V4L2_PIX_FMT_NV12, 30}};
  const struct {
    Driver driver;
    const char* failure;
  } cases[] = {
      {{.fps_by_format = nv12, .capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING},
       "not a capture device"},
      {{.fps_by_format = nv12, .format_error = EBUSY}, "busy"},
      {{}, "offers none of NV12, YUYV and MJPEG"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.failure);
    std::string failure;
    EXPECT_FALSE(OpenV4l2Camera(std::make_unique<FakeDevice>(c.driver), kWanted, &failure));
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
  for (const int step_ms : {100, 100, 100, 100, 200, 130}) {
    clock.AdvanceMs(step_ms);
    EXPECT_EQ(camera->WaitForPicture({}).wall_us, os::WallMicros() / 100'000 * 100'000);
    Bytes picture(384);
    ASSERT_TRUE(camera->ReadPicture(picture));
    seen += static_cast<char>(picture[0]);
  }
  EXPECT_EQ(seen, "abcaca");
}

TEST(YuvRange, MatchesTheFormulaForEverySample) {
  Bytes ramp(256);
  std::iota(ramp.begin(), ramp.end(), 0);
  Bytes full_luma = ramp, full_chroma = ramp, video_luma = ramp, video_chroma = ramp;
  ExpandToFullRange(full_luma, full_chroma);
  CompressToVideoRange(video_luma, video_chroma);
  for (int i = 0; i < 256; ++i) {
    EXPECT_NEAR(full_luma[i], std::clamp((i - 16) * 255.0 / 219, 0.0, 255.0), 0.51);
    EXPECT_NEAR(full_chroma[i], std::clamp(128 + (i - 128) * 255.0 / 224, 0.0, 255.0), 0.51);
    EXPECT_NEAR(video_luma[i], 16 + i * 219.0 / 255, 0.51);
    EXPECT_NEAR(video_chroma[i], 128 + (i - 128) * 224.0 / 255, 0.51);
  }
}

}  // namespace
}  // namespace platform
