/*
 * Tests the animation clockwork and what feeds it, without a GL context. Animations are built by
 * MakeAnimation on a linear curve, bound to a BitmapView and ticked with chosen times, so that the
 * order of callbacks or the width of the bitmap handed over tells what happened. The remaining
 * tests cover the mapping of play time to source time, the reading of an animation's folder
 * configuration and the decoding of PNG files, including input that has to be refused.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <utility>

#include "render/animation/addon_config.h"
#include "render/animation/anim_engine.h"
#include "render/animation/frames_animation.h"
#include "render/gl/png_reader.h"
#include "render/pictures.h"
#include "render/views/view.h"
#include "support/files.h"

namespace nexo::test {
namespace {

using avcore::AnimationParams;
using avcore::CurveType;
using avcore::RenderOperation;
using testing::ElementsAre;

// Ticks are written as offsets from this time, so -1 means just before the animation begins.
constexpr int64_t kStart = 1000;

// Needs no GL.
struct BitmapView : avcore::View {
  BitmapView() : View(1, 0) {}
  avcore::RenderResult onOperation(RenderOperation&) override { return {}; }
  avcore::RenderResult render(int64_t) override { return {}; }

  // Of the bitmap given since the last call; 0 if none.
  int TakeWidth() { return bitmap_ ? std::exchange(bitmap_, nullptr)->width : 0; }
};

// Writes each callback as a word and each step as a whole percentage. Only the end has no space
// after it, so a trace that closes with a space belongs to an animation that is still running.
struct TracedAnimation : avcore::Animation {
  using Animation::Animation;
  void OnWaiting() override { trace += "wait "; }
  void Step(int64_t, float progress) override {
    trace += std::to_string(std::lround(100 * progress)) + " ";
  }
  void OnRepeat() override { trace += "repeat "; }
  void OnEnd() override { trace += "end"; }

  std::string trace;
};

template <typename T>
std::shared_ptr<T> MakeAnimation(int64_t duration, AnimationParams params,
                                 const std::shared_ptr<avcore::View>& view) {
  // On the linear curve the progress equals the share of the duration that has passed, which keeps
  // the expected numbers readable. It replaces any curve type in the caller's params.
  params.curve_type = static_cast<int>(CurveType::kLinear);
  RenderOperation operation{.start_time_ = kStart, .duration_ = duration, .payload_ = params};
  auto animation = std::make_shared<T>(operation);
  animation->BindView(view);
  return animation;
}

TEST(Equation, PassesThroughKnownPoints) {
  // Values may leave the range 0 to 1: type 2 dips to -0.3 and type 3 reaches 1.66. The type 5
  // points fit a bounce squeezed into the first third: at 0.1 it is 7.5625 * 0.3 * 0.3 = 0.6806,
  // and 0.75, 0.9375 and 0.9844 are the low points between bounces.
  const struct {
    int type;
    float t, value;
  } points[] = {{0, 0.3f, 1},
                {9, 0, 1},
                {1, 0.3f, 0.3f},
                {2, 0.5f, -0.3f},
                {2, 1, 1},
                {3, 0, 0},
                {3, 0.06f, 1.66f},
                {4, 0.5f, 0.75f},
                {5, 0.1f, 0.6806f},
                {5, 2.f / 11, 0.75f},
                {5, 3.f / 11, 0.9375f},
                {5, 7.f / 22, 0.9844f},
                {5, 0.5f, 1},
                {5, 1, 0},
                {6, 16.f / 202, 0.75f},
                {6, 32.f / 202, 1},
                {6, 1, 0},
                {7, 0.5f, 1},
                {7, 0.9f, 0.2f}};
  for (const auto [type, t, value] : points) {
    // The tolerance covers the rounding in the table, such as 0.9844 for 0.984375.
    EXPECT_NEAR(avcore::EquaBox::Get(CurveType{type}).Evaluate(t), value, 0.002)
        << type << " at " << t;
  }
}

TEST(Animation, RunsItsCycles) {
  // The last step and the end come in the same tick, so the tick at 150 in the first case adds
  // nothing. With a gap of 20 the second cycle starts at 120, and 130 gives 10. Repeat -7 runs
  // back and forth without end, so 125 gives 75, while -8 stops after one return. With -6 a late
  // tick wraps: 130 steps to 30, and the next cycle starts at 150. A duration of 0 stays at
  // progress 0 and does not end.
  const struct {
    int64_t duration;
    AnimationParams params;
    std::vector<int> ticks;  // After the start.
    const char* trace;
  } cases[] = {
      {100, {}, {-1, 25, 100, 150}, "wait 25 100 end"},
      {100, {.hold = 50}, {100, 149, 150}, "100 100 100 end"},
      {100, {.gap = 20, .repeat = 1}, {100, 110, 130, 220}, "100 repeat wait 10 100 end"},
      {100, {.repeat = -7}, {100, 125, 200, 225}, "100 repeat 75 0 repeat 25 "},
      {100, {.repeat = -8}, {100, 125, 200, 225}, "100 repeat 75 0 end"},
      {100, {.gap = 50, .repeat = -6}, {130, 140, 160}, "30 repeat wait 10 "},
      {0, {}, {0, 1'000'000}, "0 0 "},
  };
  // Has to outlive the loop, because an animation whose view is gone is dropped.
  const auto view = std::make_shared<BitmapView>();
  for (const auto& c : cases) {
    avcore::AnimEngineSync engine;
    const auto animation = MakeAnimation<TracedAnimation>(c.duration, c.params, view);
    engine.AddAnimation(animation);
    engine.Request(kStart);  // Not started: neither ticked nor lost.
    engine.Start();
    for (int tick : c.ticks) engine.Request(kStart + tick);
    EXPECT_EQ(animation->trace, c.trace);
  }
}

TEST(Animation, IsDroppedWithItsViewAndDelAnimationKeepsTheLayout) {
  auto view = std::make_shared<BitmapView>();
  EXPECT_FALSE(MakeAnimation<avcore::DelAnimation>(100, {}, view)->Tick(kStart + 100));
  EXPECT_TRUE(view->isLayoutKept());

  const auto animation = MakeAnimation<TracedAnimation>(100, {}, view);
  // This destroys the view, as the animation does not keep it alive. The tick then returns false
  // and makes no callback, although time 100 would otherwise give a step and an end.
  view.reset();
  EXPECT_FALSE(animation->Tick(kStart + 100));
  EXPECT_EQ(animation->trace, "");
}

TEST(FramesAnimation, DecodesAheadAsFarAsItsCacheCountSays) {
  // What is still shown once the files have gone, two steps in, is what was cached.
  const struct {
    int cache_count;
    std::vector<int> widths;
  } cases[] = {{0, {0, 0, 0, 0}}, {2, {2, 3, 0, 0}}, {-1, {0, 0, 0, 1}}};
  for (const auto& c : cases) {
    const TempDir dir;
    AnimationParams params{.repeat = 1, .cache_count = c.cache_count, .source_length = 400};
    for (int i = 0; i < 4; ++i) {
      params.sequence.files.push_back(dir.File(std::to_string(i)));
      params.sequence.pictures.push_back(i);
      params.sequence.times.push_back(100 * i);
      // Picture i is i + 1 pixels wide, so a width names its picture and 0 is left to mean none.
      WritePng(params.sequence.files.back(), Image(i + 1, 1));
    }
    const auto view = std::make_shared<BitmapView>();
    const auto animation = MakeAnimation<avcore::FramesAnimation>(400, params, view);
    animation->Tick(kStart);
    EXPECT_EQ(view->TakeWidth(), 1);
    animation->Tick(kStart + 50);
    EXPECT_EQ(view->TakeWidth(), 0) << "the same frame is not set twice";

    for (const std::string& file : params.sequence.files) std::filesystem::remove(file);
    std::vector<int> widths;
    for (int time : {150, 250, 400, 450}) {
      animation->Tick(kStart + time);
      widths.push_back(view->TakeWidth());
    }
    EXPECT_EQ(widths, c.widths) << c.cache_count;
  }
}

TEST(FramesAnimation, SurvivesPictureNumbersWithoutAFile) {
  const auto view = std::make_shared<BitmapView>();
  // One file is listed, so neither picture 7 nor picture -1 has one. The tick at 60 comes after
  // the second frame time, 50, to reach the negative number too.
  const auto animation = MakeAnimation<avcore::FramesAnimation>(
      100, {.cache_count = 1, .sequence = {{"one"}, {7, -1}, {0, 50}}}, view);
  EXPECT_TRUE(animation->Tick(kStart) && animation->Tick(kStart + 60));
  EXPECT_EQ(view->TakeWidth(), 0);
}

TEST(FramesAnimation, RepeatsTheLoopSectionToFillALongerPlay) {
  // The first and last sections are held to 100 each, so in a play of 500 the middle one fills 100
  // to 400. Time 230 is 130 into it, one full pass and 30 more, which gives source time 130.
  const avcore::TimeSection sections[] = {
      {.begin = 0, .end = 100, .max = 100}, {100, 200}, {.begin = 200, .end = 300, .max = 100}};
  const auto map = [&](int64_t time, int64_t play) {
    return avcore::MapToSourceTime(time, play, 300, sections);
  };
  EXPECT_EQ(map(50, 500), 50);
  EXPECT_EQ(map(150, 500), 150);
  EXPECT_EQ(map(230, 500), 130);
  EXPECT_EQ(map(399, 500), 199);
  // Only 5 longer than the source: 230 stays where it is instead of going back to 130.
  EXPECT_EQ(map(230, 305), 230);
}

TEST(AddonConfig, ReadsFramesFilesAndSections) {
  const TempDir dir;
  // No picture files are written, so loading must not depend on them.
  WriteText(dir.File("config.json"), R"({"pid": 3, "w": 4.5, "h": "tall", "n": "a",
    "frameArry": [{"time": 0, "pic": 1}, {"time": 0.25, "pic": 0}, {"time": 0.5, "pic": 1}],
    "timeArry": [{"beginTime": 1, "endTime": 3, "shrink": 1, "minTime": 0.5, "maxTime": 1e300}]})");
  const auto config = avcore::LoadAddonConfig(dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pid, 3);
  EXPECT_EQ(config->w, 4.5f);
  EXPECT_EQ(config->h, 0);
  // Seconds become microseconds, and the length comes from the section's end at 3 seconds, not
  // from the last frame at 0.5.
  EXPECT_EQ(config->du, 3'000'000);
  EXPECT_THAT(config->sequence.times, ElementsAre(0, 250'000, 500'000));
  EXPECT_THAT(config->sequence.pictures, ElementsAre(1, 0, 1));
  // Files are in order of picture number, each once, although picture 1 is used first and twice.
  // The pictures above serve as indexes into this list.
  EXPECT_THAT(config->sequence.files, ElementsAre(dir.File("a0.png"), dir.File("a1.png")));
  // 1e300 seconds has no int64_t value in microseconds, so only the sign is checked.
  EXPECT_THAT(config->sequence.sections,
              ElementsAre(testing::FieldsAre(1'000'000, 3'000'000, true, 500'000, testing::Gt(0))));
}

TEST(AddonConfig, RefusesWhatIsMalformedOrLeavesItsFolder) {
  const TempDir dir;
  // The million open brackets are there for the parser's nesting depth, which must end in a
  // refusal and not in a stack overflow.
  for (const std::string& text : std::vector<std::string>{
           "", "[]", R"({"frameArry": []})", R"({"frameArry": 1, "timeArry": []})",
           R"({"n": "../other/", "frameArry": [], "timeArry": []})", std::string(1'000'000, '[')}) {
    WriteText(dir.File("config.json"), text);
    EXPECT_FALSE(avcore::LoadAddonConfig(dir.path())) << text.substr(0, 60);
  }
}

TEST(PngReader, PremultipliesColours) {
  const TempDir dir;
  Image image(3, 1, kRed);
  // Each colour is multiplied by alpha / 255: 128 * 128 / 255 gives 64. With alpha 0 the 9s
  // vanish, and opaque red stays as it is.
  image.at(1, 0) = {255, 128, 0, 128};
  image.at(2, 0) = {9, 9, 9, 0};
  WritePng(dir.File("a.png"), image);
  const auto bitmap = avcore::PngReader(dir.File("a.png"));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_THAT(std::vector(bitmap->pixels.get(), bitmap->pixels.get() + 12),
              ElementsAre(220, 30, 30, 255, 128, 64, 0, 128, 0, 0, 0, 0));
}

TEST(PngReader, RefusesACutFileAndASizeThatOverflows) {
  const TempDir dir;
  const std::string path = dir.File("a.png");
  WritePng(path, Chart(64, 64));
  std::vector<uint8_t> bytes = ReadBytes(path);
  // The closing chunk takes 12 bytes, so cutting 30 also damages the chunk before it. The vector
  // itself stays whole for the second half of the test.
  WriteBytes(path, std::span(bytes).first(bytes.size() - 30));
  EXPECT_EQ(avcore::PngReader(path), nullptr);

  const auto store = [&](int offset, uint32_t value) {
    // PNG numbers are big-endian, so the highest byte goes first.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  // 32768 * 4 * 32769 is 2^32 + 131072, which in 32 bits would wrap to a single row.
  store(16, 32768);  // Width, height and checksum of the header: 2^32 bytes and one more row.
  store(20, 32769);
  // Computed after both sizes are in place, over the chunk type and its 13 data bytes. With a
  // stale checksum the file could be refused for that alone.
  store(29, static_cast<uint32_t>(crc32(0, &bytes[12], 17)));
  WriteBytes(path, bytes);
  EXPECT_EQ(avcore::PngReader(path), nullptr);
}

// A FIFO named as a picture (a watermark's, an animation's) or as an animation's configuration is
// refused at once. Before, the call waited for a writer for ever: addWatermark and
// addAnimatedImages never returned, and the render thread stopped at the animation's next picture.
TEST(PngReader, AFifoInPlaceOfAPictureOrAConfigurationIsNotWaitedOn) {
  const TempDir dir;
  // An assertion, because without the FIFO the refusals below would show nothing about one.
  ASSERT_EQ(mkfifo(dir.File("a.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.File("config.json").c_str(), 0600), 0);
  EXPECT_EQ(avcore::PngReader(dir.File("a.png")), nullptr);
  EXPECT_FALSE(avcore::LoadAddonConfig(dir.path()));
}

}  // namespace
}  // namespace nexo::test
