#include "effects/stats/biz_stat_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "effects/base/log.h"
#include "effects/rhi/rhi_device.h"
#include "support/manual_clock.h"

namespace bellis {
namespace {

using nexo::test::ManualClock;

// Keeps the events instead of sending them, and decides the minute sampling.
class Recorder : public BizStatHelper {
 public:
  using BizStatHelper::stat;
  void stat(const std::string& event, const std::string& args) override {
    events.emplace_back(event, args);
  }
  std::vector<std::string> Of(const std::string& code) const {
    std::vector<std::string> found;
    for (const auto& [event, args] : events) {
      if (event == code) found.push_back(args);
    }
    return found;
  }

  std::vector<std::pair<std::string, std::string>> events;
  bool sample = true;

 protected:
  bool SampleMinuteReport() override { return sample; }
};

class VersionedDevice : public RHIDevice {
 public:
  SharedRef<RHITexture2D> CreateTexture2DFromId(uint32_t, SSize) override { return {}; }
  SharedRef<RHITexture2D> CreateTexture2DFromData(const RHITextureDescriptor&,
                                                  const void*) override {
    return {};
  }
  SharedRef<RHITexture2D> CreateTexture2DFromPixelBuffer(const platform::PixelBufferRef&,
                                                         int) override {
    return {};
  }
  SharedRef<RHIRenderTarget> CreateRenderTarget(SSize, int) override { return {}; }
  bool IsPixelFormatSupported(PixelFormat) const override { return false; }
  SharedRef<ZorvEAGLContext> GetContext() const override { return {}; }
  uint16_t GetApiVersion() const override { return 300; }
  uint16_t GetShadingLanguageVersion() const override { return 100; }
};

TEST(BizStatHelper, LifecycleEventsCarryDurationsAndVersions) {
  ManualClock clock;
  VersionedDevice device;
  Recorder stats;
  stats.SetDevice(&device);
  const int64_t start = os::WallMicros();
  clock.AdvanceUs(412'999);
  stats.OnEngineInit(start, true);
  clock.AdvanceMs(1500);
  stats.OnEngineDestroy();
  stats.OnEngineInit(os::WallMicros(), false);
  ASSERT_EQ(stats.events.size(), 3u);
  EXPECT_EQ(stats.events[0], (std::pair<std::string, std::string>(
                                 "20001", "dur=412&glv=300&re=succ&slv=100&bizsrc=")));
  EXPECT_EQ(stats.events[1].second, "dur=1500&bizsrc=");
  EXPECT_EQ(stats.events[2].second, "dur=0&glv=300&re=fail&slv=100&bizsrc=");
}

TEST(BizStatHelper, ReportsOnlyChangedSettings) {
  Recorder stats;
  stats.OnBeautyParamChanged(1, 0.5f);
  stats.OnBeautyParamChanged(1, 0.5f);
  stats.OnBeautyTypeSwitch(3, true);
  stats.OnBeautyTypeSwitch(3, false);
  stats.OnBeautyTypeSwitch(3, true);
  stats.OnStickerAdd("a");
  stats.OnStickerAdd("a");
  stats.OnStickerAdd("b");
  stats.OnMakeupAlphaChanged(3, false, 0.25f);
  stats.OnMakeupAlphaChanged(3, true, 0.25f);  // Male strength is a key of its own.
  stats.OnMakeupImageChanged(0, {}, 2);
  stats.OnMakeupImageChanged(0, {"x.png"}, 2);
  stats.OnFaceShapeParamChanged(23, 1);
  stats.OnBodyShapeParamChanged(8, 1);  // No row: empty names, still sent.
  stats.OnLutPathChanged("lut.png");
  stats.OnBeautyParamChanged(24, -1);
  const std::vector<std::string> expected = {
      R"(fu_name=kBTSkinBuffing&para={"value":0.500000}&re=succ&type=beauty&bizsrc=)",
      R"(fu_name=kBTFaceShape&para={"enable":1}&re=succ&type=faceShape&bizsrc=)",
      R"(fu_name=kBTFaceShape&para={"enable":0}&re=succ&type=faceShape&bizsrc=)",
      R"(fu_name=kBTFaceShape&para={"enable":1}&re=succ&type=faceShape&bizsrc=)",
      R"(fu_name=sticker&para={"useNewMaterial":1}&re=succ&type=sticker&bizsrc=)",
      R"(fu_name=sticker&para={"useNewMaterial":1}&re=succ&type=sticker&bizsrc=)",
      R"(fu_name=mouth&para={"alpha":0.250000}&re=succ&type=makeup&bizsrc=)",
      R"(fu_name=mouth&para={"maleAlpha":0.250000}&re=succ&type=makeup&bizsrc=)",
      R"(fu_name=whold&para={"useNewMaterial":0,"blendType":2}&re=succ&type=makeup&bizsrc=)",
      R"(fu_name=whold&para={"useNewMaterial":1,"blendType":2}&re=succ&type=makeup&bizsrc=)",
      R"(fu_name=Smile&para={"value":1.000000}&re=succ&type=faceShape&bizsrc=)",
      R"(fu_name=&para={"value":1.000000}&re=succ&type=&bizsrc=)",
      R"(fu_name=kBTLUT&para={"useNewMaterial":1}&re=succ&type=lut&bizsrc=)",
      R"(fu_name=kBTEffectMosaicing&para={"value":-1.000000}&re=succ&type=effect_mosaicing&bizsrc=)",
  };
  EXPECT_EQ(stats.Of("20004"), expected);
  EXPECT_EQ(stats.events.size(), expected.size());
}

TEST(BizStatHelper, DisabledSendsNothingButKeepsTrack) {
  std::vector<std::string> lines;
  LogRecord::SetMinLevel(LogLevel::kInfo);
  SetLogSink([&](LogLevel, const std::string& line) { lines.push_back(line); });
  Recorder stats;
  stats.SetEnable(false);
  stats.OnBeautyParamChanged(2, 0.1f);
  stats.OnBeautyTypeSwitch(999, true);
  SetLogSink({});
  LogRecord::SetMinLevel(LogLevel::kWarning);
  EXPECT_TRUE(stats.events.empty());
  auto has = [&](const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("BizStatHelper::stat is DISABLE"));
  EXPECT_TRUE(has("W biz_stat_helper.cc"));
  EXPECT_TRUE(has("Assert failed: Unsupported beauty type!"));
  EXPECT_TRUE(has("BizStatHelper::OnBeautyParamChanged, beautyParams: 2, value: 0.10"));
  stats.SetEnable(true);
  stats.OnBeautyParamChanged(2, 0.1f);  // Recorded while disabled: not sent again.
  EXPECT_TRUE(stats.events.empty());
  stats.OnBeautyTypeSwitch(999, false);
  EXPECT_EQ(stats.Of("20004"),
            std::vector<std::string>{R"(fu_name=&para={"enable":0}&re=succ&type=&bizsrc=)"});
}

TEST(BizStatHelper, AlgorithmNames) {
  const struct {
    int index;
    const char* name;
  } cases[] = {{-1, "Unknown"},
               {0, "FaceDetection"},
               {1, "Unknown"},
               {14, "GestureDetect"},
               {24, "BellisAIImageAngle"},
               {25, "BellisAIBodySportDetect"},
               {26, "Error"},
               {27, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(BizStatHelper::GetAlgBizTypeName(c.index), c.name);
}

class RenderStatsTest : public testing::Test {
 protected:
  // One frame at `at_us` after the start, drawn in 5 ms.
  void FrameAt(int64_t at_us) {
    clock_.AdvanceUs(start_ + at_us - os::WallMicros());
    stats_.OnEngineRender(os::WallMicros() - 5'000, {1280, 720});
  }

  ManualClock clock_;
  const int64_t start_ = os::WallMicros();
  Recorder stats_;
};

TEST_F(RenderStatsTest, MinuteReportCountsCompletedSecondsAndWhatRan) {
  stats_.OnEngineInit(os::WallMicros(), true);
  stats_.OnBeautyTypeSwitch(0, true);
  stats_.OnBeautyTypeSwitch(4, true);
  stats_.OnBeautyTypeSwitch(4, false);
  int64_t frame = 0;
  bool algorithms = true;
  auto frames_until = [&](int64_t end_us) {
    for (; frame * 1'000'000 / 30 <= end_us; ++frame) {
      if (algorithms && frame % 30 == 0) {
        stats_.OnAlgRunEnd(0);
        stats_.OnAlgRunEnd(24);
        stats_.OnAlgProcessEnd(os::WallMicros() - 2'000);
      }
      FrameAt(frame * 1'000'000 / 30);
    }
  };
  frames_until(60'000'000);
  frames_until(120'000'000);
  const auto reports = stats_.Of("40003");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0],
            "adur=2.000000&dur=60&fps=29.500000"
            R"(&para={"kBTSkinBuffing":"on","FaceDetection":"on","BellisAIImageAngle":"on"})"
            "&rdur=5.000000&rs=1280x720&bizsrc=");
  EXPECT_NE(reports[1].find("&fps=30.000000&"), std::string::npos) << reports[1];

  // Unsampled minutes send nothing; a minute with nothing on reports "{}".
  stats_.sample = false;
  frames_until(180'000'000);
  EXPECT_EQ(stats_.Of("40003").size(), 2u);
  stats_.OnBeautyTypeSwitch(0, false);
  algorithms = false;
  stats_.sample = true;
  frames_until(240'000'000);
  ASSERT_EQ(stats_.Of("40003").size(), 3u);
  EXPECT_NE(stats_.Of("40003")[2].find("adur=0.000000&dur=240&fps=30.000000&para={}&"),
            std::string::npos)
      << stats_.Of("40003")[2];
}

TEST_F(RenderStatsTest, CountsStuttersOverTenMinutes) {
  stats_.sample = false;
  // Frame intervals in ms: steady, then 100 (a stutter), 130 (a severe one), 80 (none: too short).
  int64_t at = 0;
  std::vector<int> intervals = {0, 33, 33, 33, 100, 33, 33, 33, 130, 33, 33, 33, 80};
  for (int interval : intervals) {
    at += interval * 1000;
    FrameAt(at);
  }
  while (at < 600'000'000) {
    at += 33'000;
    FrameAt(at);
  }
  const auto reports = stats_.Of("40004");
  ASSERT_EQ(reports.size(), 1u);
  // No OnEngineInit: the duration runs from the clock's epoch.
  EXPECT_EQ(reports[0],
            "bj=1&dur=" + std::to_string(os::WallMicros() / 1'000'000) + "&jan=2&bizsrc=");
}

}  // namespace
}  // namespace bellis
