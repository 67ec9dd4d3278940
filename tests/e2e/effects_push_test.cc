// The effects engine in a push, as nexo-push runs it: the pusher hands each picture of the real
// clip to the engine on its GL thread, and every picture must reach the server's recording. The
// application waits for each picture to be filtered and sent before it gives the next, so that
// how fast the machine is decides nothing.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/push_fixture.h"
#include "e2e/recording.h"
#include "nexo-push/effects.h"
#include "nexo-push/png_file.h"
#include "nexo/effects/bellis_engine.h"
#include "nexo/effects/bellis_engine_config_info.h"
#include "support/fifo_swap.h"
#include "support/files.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using push_app::EffectSettings;
using push_app::EffectsFilter;

constexpr int kClipWidth = 320;
constexpr int kClipHeight = 180;
constexpr int kFps = 15;
constexpr int kFrames = 30;
// As nexo-push does, the filters know the size of the pictures and warm their engine up on it.
constexpr push_app::PictureSize kPictures = {kClipWidth, kClipHeight};
constexpr size_t kLumaBytes = size_t{kClipWidth} * kClipHeight;
constexpr size_t kFrameBytes = kLumaBytes * 3 / 2;
// Pictures that may be on their way between the renderer and the server at once.
constexpr int64_t kInFlight = 2;
// A push that waits for a network beside the pictures to answer sends as many as that takes: how
// many that is depends on the machine's speed alone.
constexpr int kUntilAnswered = std::numeric_limits<int>::max();

std::string ResourceRoot() {
  return std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
}

std::string IdentityLookup() { return NEXO_EFFECTS_RESOURCE_DIR "/lookups/identity.png"; }

// Counts the pictures that pass, and hands them on to the filter under test, if any.
class CountingFilter final : public NexoLivePusherCustomFilterDelegate {
 public:
  explicit CountingFilter(std::shared_ptr<NexoLivePusherCustomFilterDelegate> inner)
      : inner_(std::move(inner)) {}

  void onCreate(void* context) override {
    if (inner_) inner_->onCreate(context);
  }
  int onProcess(int texture, int width, int height) override {
    if (inner_) texture = inner_->onProcess(texture, width, height);
    ++processed_;
    return texture;
  }
  void onDestory() override {
    if (inner_) inner_->onDestory();
  }

  int64_t processed() const { return processed_; }

 private:
  const std::shared_ptr<NexoLivePusherCustomFilterDelegate> inner_;
  std::atomic<int64_t> processed_ = 0;
};

double MeanAbsoluteDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

double Mean(std::span<const uint8_t> plane) {
  return std::accumulate(plane.begin(), plane.end(), 0.0) / static_cast<double>(plane.size());
}

// The whitening of an engine of its own, switched and set from any thread while the push runs,
// as an application does: each setting is taken by the next picture drawn.
class SwitchedWhitening final : public NexoLivePusherCustomFilterDelegate {
 public:
  void onCreate(void* /*context*/) override {
    auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
    config->withContext = false;
    config->runOnCustomThread = true;
    config->enableStats = false;
    config->resRootPath = ResourceRoot();
    const std::lock_guard lock(mutex_);
    engine_ = bellis::BellisEngine::initWithConfigInfo(std::move(config));
    if (pending_) Apply(*pending_);
  }
  int onProcess(int texture, int width, int height) override {
    const std::shared_ptr<bellis::BellisEngine> engine = Engine();
    if (!engine) return texture;
    bellis::BXTextureData frame;
    frame.inputTextureID = static_cast<uint32_t>(texture);
    frame.width = width;
    frame.height = height;
    if (engine->processTexture(&frame) != bellis::BellisProcessRendered ||
        frame.outputTextureID == 0) {
      return texture;
    }
    ++drawn_;
    return static_cast<int>(frame.outputTextureID);
  }
  void onDestory() override {
    const std::lock_guard lock(mutex_);
    if (engine_) engine_->destroyEngine();
    engine_.reset();
  }

  // Off without a strength. Any thread.
  void Set(std::optional<float> strength) {
    const std::lock_guard lock(mutex_);
    pending_ = strength;
    if (engine_) Apply(strength);
  }
  int64_t drawn() const { return drawn_; }

 private:
  std::shared_ptr<bellis::BellisEngine> Engine() const {
    const std::lock_guard lock(mutex_);
    return engine_;
  }
  void Apply(std::optional<float> strength) {
    engine_->setBellisBeautyType(bellis::BellisBeautyTypeWhitening, strength.has_value());
    if (strength) engine_->setBellisBeautyParams(bellis::BellisBeautyParamWhitening, *strength);
  }

  mutable std::mutex mutex_;  // Over the two below.
  std::shared_ptr<bellis::BellisEngine> engine_;
  std::optional<std::optional<float>> pending_;  // Set before the engine was made.
  std::atomic<int64_t> drawn_ = 0;
};

class EffectsPushTest : public PushTest {
 protected:
  EffectsPushTest() {
    config_.externMainStream = config_.videoOnly = true;
    config_.width = kClipWidth;
    config_.height = kClipHeight;
    config_.fps = config_.minFps = kFps;
    // So much that the encoder never skips a picture and keeps to its finest quantiser, so that
    // equal pictures are encoded alike in both pushes of a comparison.
    config_.targetVideoBitrate = config_.minVideoBitrate = 20000;
    config_.enableAutoBitrate = false;
    config_.enableNarrowbandAndHDForScreenPusher = false;
    const std::string clip = dir_.File("clip.y4m");
    Ffmpeg({"-i", RealClipPath(), "-frames:v", std::to_string(kFrames), "-s",
            std::to_string(kClipWidth) + "x" + std::to_string(kClipHeight), clip});
    clip_ = Recording(clip).RawVideo("yuv420p");
  }

  std::span<const uint8_t> ClipFrame(int index) const {
    return std::span(clip_).subspan(index * kFrameBytes, kFrameBytes);
  }

  // Pushes each picture of the clip once through `effects` (none: the picture as it is), and
  // returns the recording, which must hold every one.
  Recording PushTheClip(const std::string& stream, std::shared_ptr<EffectsFilter> effects) {
    return PushPictures(stream, std::move(effects), kFrames,
                        [&](int index) { return ClipFrame(index); });
  }

  // The same with `count` I420 pictures of the configured size, picture `index` from `frame`; with
  // `enough`, only until it holds after a picture (`count` at most).
  Recording PushPictures(const std::string& stream,
                         std::shared_ptr<NexoLivePusherCustomFilterDelegate> effects, int count,
                         const std::function<std::span<const uint8_t>(int index)>& frame,
                         const std::function<bool()>& enough = nullptr) {
    const int width = config_.width;
    const int height = config_.height;
    const auto filter = std::make_shared<CountingFilter>(std::move(effects));
    pusher_ = std::make_unique<NexoLivePusher>();
    pusher_->setErrorDelegate(listener_);
    pusher_->setCustomFilterDelegate(filter);
    EXPECT_OK(pusher_->initWithConfig(config_));
    // Only rendered pictures are filtered.
    EXPECT_OK(pusher_->startPreview());
    EXPECT_OK(pusher_->startPush(server_.Url(stream)));

    // The renderer thins out pictures that come sooner than the frame rate allows, by their time
    // stamps, which the pusher reads against when each picture was handed in and smooths, never
    // later than that. Each is given two intervals after the one before was seen filtered, so
    // that however the calls and the threads are scheduled, no two are handed in closer than the
    // rate allows. The smoothing stamps a picture at most some milliseconds before the call that
    // gave it, well within an interval.
    const auto spacing = std::chrono::microseconds(2'000'000 / kFps);
    auto due = std::chrono::steady_clock::now();
    int sent = 0;
    for (int index = 0; index < count; ++index) {
      if (!WaitUntil([&] {
            return filter->processed() >= index &&
                   Stats().totalFramesOfUploadedVideo >= index - kInFlight;
          })) {
        ADD_FAILURE() << "picture " << index << " is not due: " << filter->processed()
                      << " filtered, " << Stats().totalFramesOfUploadedVideo << " sent";
        break;
      }
      if (index > 0) due = std::max(due, std::chrono::steady_clock::now() + spacing);
      if (enough && index > 0 && enough()) break;
      std::this_thread::sleep_until(due);
      EXPECT_OK(pusher_->sendVideoFrame({frame(index), width, height}));
      ++sent;
      due = std::chrono::steady_clock::now() + spacing;
    }
    EXPECT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedVideo >= sent; }));
    EXPECT_EQ(filter->processed(), sent);
    EXPECT_EQ(Stats().totalTimesOfDropingVideoFrames, 0);
    Recording recording = Finish();
    pusher_.reset();
    EXPECT_THAT(recording.Probe("stream=codec_name"), ::testing::ElementsAre("h264"));
    return recording;
  }

  std::vector<uint8_t> clip_;
};

// The GL objects of each kind that the current context holds among the first names: a software
// renderer gives out the lowest free name, so what a call made shows as names that have become
// objects of their kind.
struct GLObjects {
  static constexpr GLuint kNames = 2048;
  std::vector<bool> textures, framebuffers, renderbuffers, buffers, programs;

  static GLObjects Now() {
    GLObjects now;
    using Is = GLboolean (*)(GLuint);
    const std::pair<std::vector<bool>*, Is> kinds[] = {{&now.textures, glIsTexture},
                                                       {&now.framebuffers, glIsFramebuffer},
                                                       {&now.renderbuffers, glIsRenderbuffer},
                                                       {&now.buffers, glIsBuffer},
                                                       // Programs and shaders share their names.
                                                       {&now.programs, glIsProgram}};
    for (auto [list, is] : kinds) {
      list->resize(kNames);
      for (GLuint name = 1; name < kNames; ++name) (*list)[name] = is(name) == GL_TRUE;
    }
    return now;
  }
  // The objects of `later` that this one does not hold, by kind.
  std::string MadeBy(const GLObjects& later) const {
    std::string made;
    for (auto [kind, before, after] : {std::tuple{"texture", &textures, &later.textures},
                                       {"framebuffer", &framebuffers, &later.framebuffers},
                                       {"renderbuffer", &renderbuffers, &later.renderbuffers},
                                       {"buffer", &buffers, &later.buffers},
                                       {"program", &programs, &later.programs}}) {
      for (GLuint name = 1; name < kNames; ++name) {
        if ((*after)[name] && !(*before)[name]) made += std::string(" ") + kind;
      }
    }
    return made;
  }
};

// Tells which GL objects the filter's first picture made in the renderer's context.
class FirstPictureObjects final : public NexoLivePusherCustomFilterDelegate {
 public:
  explicit FirstPictureObjects(std::shared_ptr<EffectsFilter> inner) : inner_(std::move(inner)) {}

  void onCreate(void* context) override { inner_->onCreate(context); }
  int onProcess(int texture, int width, int height) override {
    if (made_) return inner_->onProcess(texture, width, height);
    const GLObjects before = GLObjects::Now();
    texture = inner_->onProcess(texture, width, height);
    made_ = before.MadeBy(GLObjects::Now());
    return texture;
  }
  void onDestory() override { inner_->onDestory(); }

  // Set on the renderer's thread before the picture is sent, read after the push.
  const std::optional<std::string>& made() const { return made_; }

 private:
  const std::shared_ptr<EffectsFilter> inner_;
  std::optional<std::string> made_;
};

// A software renderer compiles each program at its first draw, and pictures wait behind one that
// does: a first picture that took the renderer a second under load would have the push lower the
// camera's rate to what it drew then. So the filter's warm-up, before the camera's pictures come,
// does what a picture does (the copy that the networks read, their first run, the drawing) and the
// first picture makes no GL object of its own: no program, no target, no texture.
TEST_F(EffectsPushTest, TheFirstPictureFindsEveryGLObjectItNeedsMade) {
  const struct {
    const char* name;
    EffectSettings settings;
  } kCases[] = {
      {"smoothing", {.smooth = 0.6f, .white = 0.3f}},
      {"lipstick", {.smooth = 0.6f, .white = 0.3f, .lipstick = 0.6f}},
      {"shaping", {.sharpen = 0.2f, .big_eyes = 0.4f, .thin_face = 0.3f}},
  };
  constexpr uint8_t kGrey = 128;
  for (const auto& [name, settings] : kCases) {
    SCOPED_TRACE(name);
    const auto effects = std::make_shared<EffectsFilter>(settings, ResourceRoot(), kPictures);
    const auto watched = std::make_shared<FirstPictureObjects>(effects);
    // A flat grey, so that no face is ever found, whose effects would draw first on a picture
    // that the networks had answered by then, and how soon they do rests on the machine's speed.
    const std::vector<uint8_t> grey(kFrameBytes, kGrey);
    constexpr int kPushed = 2;
    PushPictures(name, watched, kPushed, [&](int) { return std::span<const uint8_t>(grey); });
    EXPECT_EQ(effects->failure(), std::nullopt);
    EXPECT_EQ(watched->made(), std::optional<std::string>(""));
  }
}

TEST_F(EffectsPushTest, AnIdentityLookupAtZeroStrengthsChangesNoPicture) {
  const std::vector<uint8_t> plain = PushTheClip("plain", nullptr).RawVideo("yuv420p");
  const auto identity = std::make_shared<EffectsFilter>(
      EffectSettings{.smooth = 0, .white = 0, .sharpen = 0, .lut = IdentityLookup()},
      ResourceRoot(), kPictures);
  const std::vector<uint8_t> filtered = PushTheClip("identity", identity).RawVideo("yuv420p");
  EXPECT_EQ(identity->failure(), std::nullopt);
  EXPECT_EQ(identity->rendered(), kFrames);

  ASSERT_EQ(plain.size(), kFrames * kFrameBytes);
  ASSERT_EQ(filtered.size(), plain.size());
  for (int index = 0; index < kFrames; ++index) {
    SCOPED_TRACE(::testing::Message() << "picture " << index);
    const auto a = std::span(plain).subspan(index * kFrameBytes, kFrameBytes);
    const auto b = std::span(filtered).subspan(index * kFrameBytes, kFrameBytes);
    EXPECT_LE(MeanAbsoluteDifference(a.first(kLumaBytes), b.first(kLumaBytes)), 1.0);
    EXPECT_LE(MeanAbsoluteDifference(a.subspan(kLumaBytes), b.subspan(kLumaBytes)), 1.0);
    // And the picture is the clip's own, in its place.
    EXPECT_LE(MeanAbsoluteDifference(b.first(kLumaBytes), ClipFrame(index).first(kLumaBytes)), 3.0);
  }
}

TEST_F(EffectsPushTest, EveryPictureOfAPushWithEffectsIsRecorded) {
  const auto effects = std::make_shared<EffectsFilter>(
      EffectSettings{.smooth = 0.6f, .white = 0.3f, .sharpen = 0.2f, .lut = IdentityLookup()},
      ResourceRoot(), kPictures);
  const std::vector<uint8_t> recorded = PushTheClip("effects", effects).RawVideo("yuv420p");
  EXPECT_EQ(effects->failure(), std::nullopt);
  EXPECT_EQ(effects->rendered(), kFrames);

  ASSERT_EQ(recorded.size(), kFrames * kFrameBytes);
  for (int index = 0; index < kFrames; ++index) {
    SCOPED_TRACE(::testing::Message() << "picture " << index);
    const auto luma = std::span(recorded).subspan(index * kFrameBytes, kLumaBytes);
    // Whitening brightens the picture, which otherwise stays the clip's.
    EXPECT_GT(Mean(luma), Mean(ClipFrame(index).first(kLumaBytes)) + 2);
    EXPECT_LE(MeanAbsoluteDifference(luma, ClipFrame(index).first(kLumaBytes)), 40);
  }
}

// The whitening switched on and off and its strength changed every few pictures, from another
// thread, while the push runs: each picture is sent once, drawn as the settings stood when it was
// given, and one given with the whitening off is the clip's as a push without effects sends it.
TEST_F(EffectsPushTest, EffectsSwitchedMidPushFromAnotherThreadDrawEachPictureAsSet) {
  const std::vector<uint8_t> plain = PushTheClip("unswitched", nullptr).RawVideo("yuv420p");
  const std::optional<float> kSteps[] = {std::nullopt, 0.3f, 0.9f, 0.3f, std::nullopt, 0.9f};
  constexpr int kEvery = 3;
  const auto setting = [&](int index) { return kSteps[index / kEvery % std::size(kSteps)]; };
  const auto switched = std::make_shared<SwitchedWhitening>();
  const std::vector<uint8_t> recorded =
      PushPictures("switched", switched, kFrames, [&](int index) {
        // The previous picture has been drawn; this one takes what the other thread set.
        if (index % kEvery == 0) std::jthread([&] { switched->Set(setting(index)); }).join();
        return ClipFrame(index);
      }).RawVideo("yuv420p");

  ASSERT_EQ(plain.size(), kFrames * kFrameBytes);
  ASSERT_EQ(recorded.size(), plain.size());
  int64_t whitened = 0;
  std::vector<double> gains[2];  // Of the weaker and the stronger whitening.
  for (int index = 0; index < kFrames; ++index) {
    SCOPED_TRACE(::testing::Message() << "picture " << index);
    const auto a = std::span(plain).subspan(index * kFrameBytes, kLumaBytes);
    const auto b = std::span(recorded).subspan(index * kFrameBytes, kLumaBytes);
    const std::optional<float> strength = setting(index);
    const double gain = Mean(b) - Mean(a);
    if (!strength) {
      // Coded after whitened pictures, it differs from the plain push's by the coder's rounding
      // alone (a level or so), and is no brighter: the whitening left no trace.
      EXPECT_LE(std::abs(gain), 0.5);
      EXPECT_LE(MeanAbsoluteDifference(a, b), 2.0);
      continue;
    }
    ++whitened;
    EXPECT_GT(gain, 2);
    gains[*strength > 0.5f].push_back(gain);
  }
  // Only the pictures given with the whitening on were drawn.
  EXPECT_EQ(switched->drawn(), whitened);
  ASSERT_FALSE(gains[0].empty());
  ASSERT_FALSE(gains[1].empty());
  EXPECT_GT(*std::ranges::min_element(gains[1]), *std::ranges::max_element(gains[0]));
}

// A photograph as I420 bytes of a frame, and its size as the pushes' configuration.
std::vector<uint8_t> I420Of(const Photograph& photo) {
  const YuvPicture yuv = ToYuv(photo);
  std::vector<uint8_t> bytes = yuv.y;
  bytes.insert(bytes.end(), yuv.u.begin(), yuv.u.end());
  bytes.insert(bytes.end(), yuv.v.begin(), yuv.v.end());
  return bytes;
}

// The largest difference of luma between two recordings' pictures `index`, inside the box.
int MaxLumaDifference(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int left,
                      int top, int right, int bottom) {
  int most = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const size_t at = static_cast<size_t>(y) * width + x;
      most = std::max(most, std::abs(a[at] - b[at]));
    }
  }
  return most;
}

// The engine finds bodies and hands only in bytes handed to it beside the texture: in a push,
// body shaping moves the footballer and leaves the corner away from him, and the gestures of an
// open hand are heard.
TEST_F(EffectsPushTest, BodyShapingAndGesturesFollowThePeopleOfThePushedPictures) {
  for (const char* network :
       {"pose_detection", "pose_landmark_full", "palm_detection_full", "hand_landmark_full"}) {
    if (nexo::testing::publicNetworkPath(network).empty()) return;
  }
  constexpr int kPictureCount = 8;
  const Photograph footballer = ReadPhotograph("footballer.png");
  ASSERT_GT(footballer.width, 0);
  config_.width = footballer.width;
  config_.height = footballer.height;
  const std::vector<uint8_t> picture = I420Of(footballer);
  const auto same = [&](int) { return std::span<const uint8_t>(picture); };
  const size_t frame_bytes = picture.size();
  const size_t luma_bytes = static_cast<size_t>(footballer.width) * footballer.height;

  const std::vector<uint8_t> plain =
      PushPictures("unshaped", nullptr, kPictureCount, same).RawVideo("yuv420p");
  EffectSettings body;
  body.body = {{0, 1.0f}, {5, 1.0f}};
  // Each picture over its own body, so that the last one's shaping depends on nothing else.
  const auto shaping = std::make_shared<EffectsFilter>(
      body, ResourceRoot(), push_app::PictureSize{footballer.width, footballer.height},
      EffectsFilter::Detection::kOverEachPicture);
  const std::vector<uint8_t> shaped =
      PushPictures("shaped", shaping, kPictureCount, same).RawVideo("yuv420p");
  EXPECT_EQ(shaping->failure(), std::nullopt);
  ASSERT_EQ(plain.size(), kPictureCount * frame_bytes);
  ASSERT_EQ(shaped.size(), plain.size());
  // The last picture, by when the body has been followed for a while.
  const auto last = [&](const std::vector<uint8_t>& recording) {
    return std::span(recording).subspan((kPictureCount - 1) * frame_bytes, luma_bytes);
  };
  // The footballer from his outstretched hand to his boot, and the stands above his left hand.
  EXPECT_GE(MaxLumaDifference(last(plain), last(shaped), footballer.width, 60, 50, 470, 342), 16);
  EXPECT_LE(MaxLumaDifference(last(plain), last(shaped), footballer.width, 0, 0, 50, 40), 3);

  const Photograph hand = ReadPhotograph("right_hand_palm.png");
  ASSERT_GT(hand.width, 0);
  const Photograph even = Cut(hand, 0, 0, hand.width & ~1, hand.height & ~1);
  config_.width = even.width;
  config_.height = even.height;
  const std::vector<uint8_t> hand_picture = I420Of(even);
  EffectSettings gestures;
  gestures.gestures = true;
  const auto hearing = std::make_shared<EffectsFilter>(
      gestures, ResourceRoot(), push_app::PictureSize{even.width, even.height});
  std::mutex mutex;
  std::vector<int64_t> heard;
  hearing->SetGestureListener([&](int64_t gesture, int64_t /*action*/) {
    const std::lock_guard lock(mutex);
    heard.push_back(gesture);
  });
  // The hand step runs beside the pictures, as in a push: they go on until its first result has
  // reached one of them, which a step that runs late only delays. Each of them shows the open hand.
  const auto heard_one = [&] {
    const std::lock_guard lock(mutex);
    return !heard.empty();
  };
  const auto hands_answered = [&] {
    return std::ranges::any_of(hearing->StepRates(), [](const bellis::BellisStepRate& rate) {
      return std::string_view(rate.step) == "hands" &&
             (rate.stepsInLastSecond > 0 || rate.lateMs > 0);
    });
  };
  PushPictures(
      "gestures", hearing, kUntilAnswered,
      [&](int) { return std::span<const uint8_t>(hand_picture); },
      [&] { return heard_one() || hands_answered(); });
  EXPECT_EQ(hearing->failure(), std::nullopt);
  // The delegate is called on the engine's main queue, after the picture.
  EXPECT_TRUE(WaitUntil(heard_one));
  const std::lock_guard lock(mutex);
  // Five stretched fingers.
  EXPECT_THAT(heard, ::testing::Contains(5));
}

// The copy of half size that the networks read is the mean of each 2 x 2 block, each channel on
// its own and rounded half up.
TEST(HalvePicture, TakesTheMeanOfEachBlockChannelByChannel) {
  // Two blocks side by side, over two rows of four RGBA pixels.
  const std::vector<uint8_t> rows = {
      0, 10, 255, 1, 1, 20, 255, 2, 100, 0, 0, 0, 200, 0, 0, 0,  //
      3, 30, 255, 3, 1, 40, 254, 3, 100, 0, 0, 0, 201, 0, 0, 0,  //
  };
  std::vector<uint8_t> half(2 * 4);
  push_app::HalvePicture(rows.data(), 4, half.data(), {2, 1});
  EXPECT_THAT(half, ::testing::ElementsAre(1, 25, 255, 2, 150, 0, 0, 0));
}

// A GL context of its own on the surfaceless display, current on this thread while it lives.
class OwnGlContext {
 public:
  OwnGlContext() {
    display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr) ||
        !eglBindAPI(EGL_OPENGL_ES_API)) {
      return;
    }
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, 0,
                             EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display_, wanted, &config, 1, &count) || count < 1) return;
    const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, version);
    current_ = context_ != EGL_NO_CONTEXT &&
               eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  }
  ~OwnGlContext() {
    if (context_ == EGL_NO_CONTEXT) return;
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  OwnGlContext(const OwnGlContext&) = delete;
  OwnGlContext& operator=(const OwnGlContext&) = delete;
  bool current() const { return current_; }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  bool current_ = false;
};

// A linear blit of an RGBA picture to `small`, read back top row first.
std::vector<uint8_t> BlitDown(const std::vector<uint8_t>& rgba, int width, int height,
                              push_app::PictureSize small) {
  GLuint texture = 0, renderbuffer = 0, framebuffers[2] = {};
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glGenFramebuffers(2, framebuffers);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[0]);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glGenRenderbuffers(1, &renderbuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, small.width, small.height);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[1]);
  glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            renderbuffer);
  glBlitFramebuffer(0, 0, width, height, 0, 0, small.width, small.height, GL_COLOR_BUFFER_BIT,
                    GL_LINEAR);
  std::vector<uint8_t> out(static_cast<size_t>(small.width) * small.height * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, small.width, small.height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(2, framebuffers);
  glDeleteRenderbuffers(1, &renderbuffer);
  glDeleteTextures(1, &texture);
  return out;
}

// By an odd factor (3 at 1080p, 5 and 7 beyond, over odd sides too) the copy for the networks is
// the middle pixel of each block, byte for byte what the linear blit that it stands in for gives,
// over noise that any other sampling would show; the sizes that no odd factor divides exactly are
// not taken for one.
TEST(PickMiddles, GivesWhatALinearBlitByAnOddFactorGives) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{1920, 1080}, Case{1080, 1920}, Case{1800, 1800}, Case{2400, 1350},
                       Case{1083, 1929}, Case{3240, 1800}, Case{2520, 2520}}) {
    const push_app::PictureSize small = push_app::ForTheNetworks(c.width, c.height);
    const int factor = push_app::OddFactor(c.width, c.height, small);
    ASSERT_EQ(factor % 2, 1) << c.width << "x" << c.height;
    ASSERT_EQ(small.width * factor, c.width);
    std::vector<uint8_t> rgba(static_cast<size_t>(c.width) * c.height * 4);
    std::mt19937 random(static_cast<unsigned>(c.width * 7 + c.height));
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t& value : rgba) value = static_cast<uint8_t>(byte(random));
    std::vector<uint8_t> picked(static_cast<size_t>(small.width) * small.height * 4);
    push_app::PickMiddles(rgba.data(), c.width, factor, picked.data(), small);
    const OwnGlContext context;
    ASSERT_TRUE(context.current());
    EXPECT_TRUE(picked == BlitDown(rgba, c.width, c.height, small))
        << c.width << "x" << c.height << " by " << factor;
  }
  // A hand-made block of 3 x 3: the middle one of nine distinct pixels.
  std::vector<uint8_t> block(3 * 3 * 4);
  std::iota(block.begin(), block.end(), uint8_t{0});
  std::vector<uint8_t> middle(4);
  push_app::PickMiddles(block.data(), 3, 3, middle.data(), {1, 1});
  EXPECT_THAT(middle, ::testing::ElementsAre(16, 17, 18, 19));
  EXPECT_EQ(push_app::OddFactor(1280, 720, {640, 360}), 0);
  EXPECT_EQ(push_app::OddFactor(1000, 1080, {333, 360}), 0);
  EXPECT_EQ(push_app::OddFactor(1080, 1080, {1080, 1080}), 1);
}

// The mean of each 2 x 2 block stands in for the linear blit to half size that it replaced: over
// noise each byte is the blit's or one level less (the blit rounds each of its two steps half up),
// never more, and never further apart.
TEST(HalvePicture, GivesALinearBlitOrOneLevelLess) {
  const OwnGlContext context;
  ASSERT_TRUE(context.current());
  for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{722, 1442}}) {
    const push_app::PictureSize small = push_app::ForTheNetworks(width, height);
    ASSERT_EQ(small.width * 2, width);
    ASSERT_EQ(small.height * 2, height);
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    std::mt19937 random(static_cast<unsigned>(width + height));
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t& value : rgba) value = static_cast<uint8_t>(byte(random));
    std::vector<uint8_t> half(static_cast<size_t>(small.width) * small.height * 4);
    push_app::HalvePicture(rgba.data(), width, half.data(), small);
    const std::vector<uint8_t> blit = BlitDown(rgba, width, height, small);
    ASSERT_EQ(blit.size(), half.size());
    size_t apart = 0;
    for (size_t i = 0; i < half.size(); ++i) {
      const int below = blit[i] - half[i];
      if ((below < 0 || below > 1) && apart++ == 0) {
        ADD_FAILURE() << width << "x" << height << " byte " << i << ": " << int{half[i]}
                      << " where the blit gives " << int{blit[i]};
      }
    }
    EXPECT_EQ(apart, 0u) << width << "x" << height;
  }
}

// The list's lookup and the watermark are judged as they are opened, not by their path before
// the opening: with the path swapped between the lookup and a FIFO as fast as the machine can,
// no check waits on the FIFO for its other end (before, one soon did, for ever), and each check
// that finds the lookup takes it whole.
TEST(PushEffectsList, ALookupSwappedForAFifoIsNeverWaitedOn) {
  constexpr int kTries = 1000;
  const TempDir dir;
  const std::string lookup = dir.File("lookup.png");
  std::filesystem::copy_file(IdentityLookup(), lookup);
  FifoSwap swap(lookup);
  ASSERT_TRUE(swap.ok());
  // However the two threads are scheduled, the checks go on until both the lookup and the FIFO
  // have been met, so the verdict is on what each did, not on how often each came up.
  int taken = 0;
  int refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(kTries) || taken == 0 || refused == 0; ++i) {
    try {
      EXPECT_EQ(push_app::ParseEffects("lut=" + lookup).lut, lookup);
      ++taken;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), "--effects: the lookup " + lookup + " is not a regular file");
      ++refused;
    }
    try {
      const push_app::PictureSize size = push_app::CheckPng(lookup);
      EXPECT_EQ(std::pair(size.width, size.height), std::pair(512, 512));
      ++taken;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), lookup + " is not a regular file");
      ++refused;
    }
  }
}

// The face effects of the list follow the face of the pushed pictures: the portrait enlarged to
// 1024 x 1024, so that the pusher reads back a copy of half its size for the networks, gets its
// lipstick on her lips (the box of the photograph tests, doubled) and leaves the corner away from
// her face as it was; ForTheNetworks halves a picture whose shorter side is twice 360 or more.
TEST_F(EffectsPushTest, TheFaceEffectsOfTheListFollowTheFaceOfThePushedPictures) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  EXPECT_EQ(push_app::ForTheNetworks(1280, 720).width, 640);
  EXPECT_EQ(push_app::ForTheNetworks(1280, 720).height, 360);
  EXPECT_EQ(push_app::ForTheNetworks(548, 342).width, 548);
  constexpr int kPictureCount = 8;
  const Photograph portrait = Enlarged(ReadPhotograph("astronaut.png"), 2);
  ASSERT_GT(portrait.width, 0);
  config_.width = portrait.width;
  config_.height = portrait.height;
  const std::vector<uint8_t> picture = I420Of(portrait);
  const auto same = [&](int) { return std::span<const uint8_t>(picture); };
  const size_t frame_bytes = picture.size();
  const size_t luma_bytes = static_cast<size_t>(portrait.width) * portrait.height;
  const std::vector<uint8_t> plain =
      PushPictures("bare_face", nullptr, kPictureCount, same).RawVideo("yuv420p");
  const EffectSettings face = push_app::ParseEffects("lipstick=1");
  EXPECT_EQ(face.lipstick, 1.0f);
  const auto lipstick = std::make_shared<EffectsFilter>(
      face, ResourceRoot(), push_app::PictureSize{portrait.width, portrait.height},
      EffectsFilter::Detection::kOverEachPicture);
  const std::vector<uint8_t> made_up =
      PushPictures("lipstick", lipstick, kPictureCount, same).RawVideo("yuv420p");
  EXPECT_EQ(lipstick->failure(), std::nullopt);
  ASSERT_EQ(plain.size(), kPictureCount * frame_bytes);
  ASSERT_EQ(made_up.size(), plain.size());
  const auto last = [&](const std::vector<uint8_t>& recording) {
    return std::span(recording).subspan((kPictureCount - 1) * frame_bytes, luma_bytes);
  };
  EXPECT_GE(MaxLumaDifference(last(plain), last(made_up), portrait.width, 380, 250, 520, 324), 16);
  // Away from her face the two pushes' pictures differ only as the encoder codes them: by a level
  // on average over the corner of the helmet's detail.
  double corner = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      const size_t at = static_cast<size_t>(y) * portrait.width + x;
      corner += std::abs(last(plain)[at] - last(made_up)[at]);
    }
  }
  EXPECT_LE(corner / (100 * 100), 1.0);
}

// An engine that cannot draw must not pass for one that did.
TEST_F(EffectsPushTest, AnEngineWithoutItsResourcesSaysSoAndThePicturesPassUnchanged) {
  std::filesystem::create_directory(dir_.path() / "empty");
  std::filesystem::create_directory(dir_.path() / "empty" / "bellis_res");
  const auto effects = std::make_shared<EffectsFilter>(EffectSettings{.smooth = 0.6f},
                                                       dir_.File("empty"), kPictures);
  const std::vector<uint8_t> recorded = PushTheClip("bare", effects).RawVideo("yuv420p");
  EXPECT_THAT(effects->failure(), ::testing::Optional(::testing::HasSubstr("bellis_res")));
  EXPECT_EQ(effects->rendered(), 0);

  ASSERT_EQ(recorded.size(), kFrames * kFrameBytes);
  for (int index = 0; index < kFrames; ++index) {
    const auto luma = std::span(recorded).subspan(index * kFrameBytes, kLumaBytes);
    EXPECT_LE(MeanAbsoluteDifference(luma, ClipFrame(index).first(kLumaBytes)), 3.0) << index;
  }
}

}  // namespace
}  // namespace nexo::test
