#include "nexo/effects/bellis_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effects/base/engine_registry.h"
#include "effects/components/makeup_components.h"
#include "effects/media/beauty_media_engine.h"
#include "engine_fixture.h"
#include "platform/gravity.h"
#include "support/files.h"
#include "vision/body/alg_body_shape.h"
#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/hand/hand_results.h"

namespace bellis {
namespace {

using test::Config;
using test::DrainMainQueue;
using test::RecordingDelegate;

TEST(BellisEnginePixelBuffers, ASizeIsTruncatedAndOneNoIntHoldsMakesNoBuffer) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    double width;
    int made;  // The width of the buffer made; 0 for none.
  } cases[] = {
      {16, 16},       {16.9, 16},      {std::numeric_limits<double>::quiet_NaN(), 0},
      {kInfinity, 0}, {-kInfinity, 0}, {-1, 0},
      {-0.5, 0},      {3e9, 0},        {-3e9, 0},
      {1e300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    for (const bool across : {true, false}) {
      const BXPixelBufferRef buffer =
          across ? BellisEngine::createPixelBuffer(BXPixelFormatBGRA, c.width, 8)
                 : BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 8, c.width);
      if (c.made == 0) {
        EXPECT_EQ(buffer, nullptr);
        continue;
      }
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(across ? buffer->width() : buffer->height(), c.made);
    }
  }
}

TEST(BellisEngineConfig, TakesTheFirstConfigurationOnly) {
  EXPECT_TRUE(BellisEngine::getVersion().starts_with("2.4.0"));
  auto engine = BellisEngine::init();
  engine->updateConfigInfo(nullptr);
  EXPECT_EQ(engine->configInfo(), nullptr);
  auto first = Config();
  auto second = Config();
  second->runOnCustomThread = false;
  second->autoSettingImgAngle = true;
  engine->updateConfigInfo(first);
  engine->updateConfigInfo(second);
  EXPECT_EQ(engine->configInfo(), first);
  // The defaults start neither thread.
  EXPECT_FALSE(engine->pixelProcessThreadActived());
  EXPECT_FALSE(engine->motionObserveActived());
  engine->destroyEngine();
}

TEST(BellisEngineConfig, UnconfiguredPixelFramesKeepTheSettingsQueued) {
  auto engine = BellisEngine::init();
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  BXPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 16, 16);
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessNotConfigured);
  EXPECT_EQ(engine->processPixelBufferResultCode(), BellisProcessNotConfigured);

  // Once configured, the next frame applies what was queued before.
  engine->updateConfigInfo(Config());
  engine->getBellisBeautyParams(
      BellisBeautyParamSkinSmoothing);  // Makes the media engine and its context current here.
  const GLuint input = test::MakeTexture(16, 16, test::Gradient(16, 16));
  BXTextureData texture{input, 0, 16, 16};
  EXPECT_EQ(engine->processTexture(&texture), BellisProcessRendered);
  EXPECT_TRUE(engine->getBellisBeautyEnabledState(BellisBeautyTypeWhitening));
  engine->destroyEngine();
}

// The media engine that destroyEngine releases takes the settings it applied with it; those
// still queued wait for the next one.
TEST(BellisEngineConfig, DestroyDropsAppliedSettingsAndKeepsQueuedOnes) {
  auto engine = BellisEngine::initWithConfigInfo(Config());
  BXPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 16, 16);
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  EXPECT_TRUE(engine->getBellisBeautyEnabledState(BellisBeautyTypeWhitening));

  engine->destroyEngine();
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessNothingRendered);
  EXPECT_FALSE(engine->getBellisBeautyEnabledState(BellisBeautyTypeWhitening));

  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
  engine->destroyEngine();
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  EXPECT_TRUE(engine->getBellisBeautyEnabledState(BellisBeautyTypeWhitening));
  EXPECT_FLOAT_EQ(engine->getBellisBeautyParams(BellisBeautyParamWhitening), 0.5f);
  engine->destroyEngine();
}

TEST(BellisEngineConfig, FailedInitRendersNothingAndLeavesTheOutputAlone) {
  // On a thread without a GL context, an engine that is to use the caller's context has none.
  std::thread([] {
    auto config = Config();
    config->withContext = false;
    auto engine = BellisEngine::initWithConfigInfo(config);
    engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);

    BXPixelBufferRef buffer = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 8, 8);
    for (int y = 0; y < 8; ++y) std::fill_n(buffer->data() + y * buffer->stride(), 32, 0x5a);
    BXPixelBufferData frame;
    frame.bufferIn = frame.bufferOut = buffer;
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessNothingRendered);
    for (int y = 0; y < 8; ++y) {
      const uint8_t* row = buffer->data() + y * buffer->stride();
      EXPECT_EQ(std::count(row, row + 32, 0x5a), 32);
    }
    BXTextureData texture{7, 0, 8, 8};
    EXPECT_EQ(engine->processTexture(&texture), BellisProcessNothingRendered);
    EXPECT_EQ(texture.outputTextureID, 7u);
    engine->destroyEngine();
  }).join();
}

// The business information is the application's own text: JSON nested far deeper than any
// stack could follow by recursion is read like any other, and the engine draws. Before, reading
// it ran off the stack and the process died with its first frame.
TEST(BellisEngineConfig, BusinessInformationNestedPastTheStackIsRead) {
  constexpr size_t kDepth = 200000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto config = Config();
  config->extraInfo = nested;
  auto engine = BellisEngine::initWithConfigInfo(config);
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  BXPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 16, 16);
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  EXPECT_EQ(engine->beautyMediaEngine()->GetMediaEngine()->GetBizInfo(), nested);
  engine->destroyEngine();
}

// The root is the engine's: one made without the built-in resources cannot borrow those of an
// engine that has them, in whichever order they are made.
TEST(BellisEngineConfig, EachEngineFindsResourcesUnderItsOwnRootOnly) {
  nexo::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bare" / "bellis_res");
  auto bare_config = Config();
  bare_config->resRootPath = dir.File("bare");
  for (const bool bare_first : {false, true}) {
    SCOPED_TRACE(bare_first ? "bare engine first" : "complete engine first");
    std::shared_ptr<BellisEngine> complete;
    std::shared_ptr<BellisEngine> bare;
    if (bare_first) bare = BellisEngine::initWithConfigInfo(bare_config);
    complete = BellisEngine::initWithConfigInfo(Config());
    if (!bare_first) bare = BellisEngine::initWithConfigInfo(bare_config);
    EXPECT_TRUE(complete->beautyMediaEngine()->CheckBuiltInResource());
    EXPECT_FALSE(bare->beautyMediaEngine()->CheckBuiltInResource());
    EXPECT_EQ(EngineRegistry::GetInstance().GetResourceRoot(), "");
    bare->destroyEngine();
    complete->destroyEngine();
  }
}

// Texture frames on the engine's own context, made current on the test thread.
class TextureFrames : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = BellisEngine::initWithConfigInfo(Config());
    engine_->getBellisBeautyParams(BellisBeautyParamSkinSmoothing);
    input_ = test::MakeTexture(kWidth, kHeight, picture_);
  }
  void TearDown() override {
    glDeleteTextures(1, &input_);
    engine_->destroyEngine();
  }
  int64_t Frame(BXTextureData& frame) { return engine_->processTexture(&frame); }
  BeautyMediaEngine& Media() { return *engine_->beautyMediaEngine(); }

  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;
  std::shared_ptr<BellisEngine> engine_;
  std::vector<uint8_t> picture_ = test::Gradient(kWidth, kHeight);
  GLuint input_ = 0;
};

TEST_F(TextureFrames, NothingActiveRendersNothing) {
  BXTextureData own{input_, 0, kWidth, kHeight};
  EXPECT_EQ(Frame(own), BellisProcessNothingRendered);
  EXPECT_EQ(own.outputTextureID, input_);

  const std::vector<uint8_t> before(picture_.size(), 9);
  const GLuint output = test::MakeTexture(kWidth, kHeight, before);
  BXTextureData named{input_, output, kWidth, kHeight};
  // Type 15 is skipped; an action the engine does not know is refused, and says why.
  engine_->setBellisBeautyType(15, true);
  const struct {
    BellisSettings settings;
    const char* refusal;
  } unknown[] = {
      {{{"action", int64_t{29}}, {"type", int64_t{4}}, {"enable", true}},
       "settings action 29 is unknown: the actions are 0 to 28"},
      {{{"action", int64_t{-1}}}, "settings action -1 is unknown: the actions are 0 to 28"},
      {{{"action", 4.5}, {"type", int64_t{4}}}, "settings action 4.5 is unknown"},
      {{{"action", std::numeric_limits<double>::quiet_NaN()}}, "settings action nan is unknown"},
      {{{"action", std::string("0")}, {"type", int64_t{4}}, {"enable", true}},
       "the \"action\" of a settings action must be a number"},
      {{{"action", true}, {"type", int64_t{4}}},
       "the \"action\" of a settings action must be a number"},
      {{{"type", int64_t{4}}, {"enable", true}}, "a settings action needs an \"action\" number"},
  };
  for (const auto& c : unknown) {
    std::string refusal;
    EXPECT_FALSE(engine_->addSettings(c.settings, &refusal)) << c.refusal;
    EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
  }
  // A known action leaves the reason alone.
  std::string refusal = "untouched";
  EXPECT_TRUE(
      engine_->addSettings({{"action", 1.0}, {"param", int64_t{1}}, {"value", 0.f}}, &refusal));
  EXPECT_EQ(refusal, "untouched");
  EXPECT_EQ(Frame(named), BellisProcessNothingRendered);
  EXPECT_EQ(named.outputTextureID, output);
  EXPECT_EQ(test::ReadTexture(output, kWidth, kHeight), before);
  glDeleteTextures(1, &output);
}

// A beauty type that names no effect or subscription switches nothing: it is refused as any other
// action the engine cannot take, by the setter and by addSettings, and the log says why; every
// type that names one is taken, and still draws.
TEST_F(TextureFrames, ABeautyTypeThatNamesNothingIsRefusedAndSaysSo) {
  std::mutex mutex;
  std::vector<std::string> lines;
  BellisEngine::setLogCallback([&](int32_t, const std::string& line) {
    const std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  const int64_t nothing[] = {15, 17, 24, -1, std::numeric_limits<int64_t>::max()};
  for (const int64_t type : nothing) {
    SCOPED_TRACE(type);
    const std::string why =
        "settings action 0 is refused: its \"type\" " + std::to_string(type) + " is no beauty type";
    std::string refusal;
    EXPECT_FALSE(engine_->addSettings(
        {{"action", int64_t{0}}, {"type", type}, {"enable", true}, {"mode", int64_t{2}}},
        &refusal));
    EXPECT_EQ(refusal, why);
    engine_->setBellisBeautyType(type, true);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [&](const std::string& line) {
                                      return line.starts_with("W ") && line.ends_with(why);
                                    }),
              2)
        << "each refusal is logged once";
  }
  BellisEngine::setLogCallback(nullptr);
  for (int64_t type = BellisBeautyTypeSkinBuffing; type <= BellisBeautyTypeMosaic; ++type) {
    if (type == 15) continue;
    SCOPED_TRACE(type);
    std::string refusal;
    EXPECT_TRUE(
        engine_->addSettings({{"action", int64_t{0}}, {"type", type}, {"enable", false}}, &refusal))
        << refusal;
  }
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  EXPECT_EQ(Frame(frame), BellisProcessRendered);
}

TEST_F(TextureFrames, RefusesFramesWithoutASize) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  EXPECT_EQ(engine_->processTexture(nullptr), BellisProcessInvalidInput);
  for (auto [width, height] : {std::pair{0, kHeight}, {kWidth, 0}, {-kWidth, kHeight}}) {
    BXTextureData frame{input_, 0, width, height};
    EXPECT_EQ(Frame(frame), BellisProcessInvalidInput) << width << "x" << height;
  }
}

TEST_F(TextureFrames, IdentityLookupKeepsThePicture) {
  // Each engine keeps to one way of naming its output.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    if (named) {
      TearDown();
      SetUp();
    }
    engine_->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
    engine_->setBellisBeautyType(BellisBeautyTypeLut, true);
    engine_->setBellisBeautyParams(BellisBeautyParamLutAlpha, 1.0f);
    const GLuint output = named ? test::MakeTexture(kWidth, kHeight, {}) : 0;
    BXTextureData frame{input_, output, kWidth, kHeight};
    ASSERT_EQ(Frame(frame), BellisProcessRendered);
    if (named) {
      EXPECT_EQ(frame.outputTextureID, output);
    } else {
      EXPECT_NE(frame.outputTextureID, input_);
    }
    EXPECT_LE(test::MaxColourDifference(test::ReadTexture(frame.outputTextureID, kWidth, kHeight),
                                        picture_),
              2);
    if (named) glDeleteTextures(1, &output);
  }
}

TEST_F(TextureFrames, LeavesTheCallersGlStateAsItWas) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  const GLuint bound = test::MakeTexture(4, 4, {});
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, bound);
  glViewport(3, 4, 5, 6);
  glEnable(GL_SCISSOR_TEST);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  GLint value = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
  EXPECT_EQ(value, static_cast<GLint>(framebuffer));
  glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
  EXPECT_EQ(value, GL_TEXTURE3);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
  EXPECT_EQ(value, static_cast<GLint>(bound));
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{3, 4, 5, 6}));
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  glDisable(GL_SCISSOR_TEST);
  glActiveTexture(GL_TEXTURE0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &bound);
}

TEST_F(TextureFrames, SettingsApplyInOrderAndClampAtOne) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.25f);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 1.7f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  Frame(frame);
  EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 1.0f);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, -0.5f);
  Frame(frame);
  EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), -0.5f);
  // An action queued as it stands keeps to the setters' rule.
  for (const BellisSettingValue& value :
       {BellisSettingValue{1e20f}, BellisSettingValue{2.0}, BellisSettingValue{int64_t{5}}}) {
    engine_->addSettings(
        {{"action", int64_t{1}}, {"param", int64_t{BellisBeautyParamWhitening}}, {"value", value}});
    Frame(frame);
    EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 1.0f);
  }
}

// A number that is not a finite float refuses its action, by a setter or by addSettings, of
// whatever kind it is stored as: the value set before stays.
TEST_F(TextureFrames, ANumberThatIsNotFiniteKeepsTheValueBefore) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.25f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  const std::vector<uint8_t> drawn = test::ReadTexture(frame.outputTextureID, kWidth, kHeight);
  for (const float value :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(value);
    engine_->setBellisBeautyParams(BellisBeautyParamWhitening, value);
    ASSERT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 0.25f);
  }
  for (const BellisSettingValue& value :
       {BellisSettingValue{std::numeric_limits<double>::quiet_NaN()}, BellisSettingValue{3.5e38},
        BellisSettingValue{-1e300}}) {
    EXPECT_FALSE(engine_->addSettings({{"action", int64_t{1}},
                                       {"param", int64_t{BellisBeautyParamWhitening}},
                                       {"value", value}}));
    ASSERT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 0.25f);
  }
  EXPECT_EQ(test::ReadTexture(frame.outputTextureID, kWidth, kHeight), drawn);
}

// A value of another kind than an action reads: a number or a flag written as text is read as
// what it writes; any other is refused, naming the key, and the value set before stays, as it does
// when a strength or a switch's state is missing. Before, each such value read as 0, false or no
// path, and undid what the caller had set.
TEST_F(TextureFrames, AValueOfAnotherKindIsReadAsWrittenOrRefusedByName) {
  constexpr int64_t kWhite = BellisBeautyParamWhitening;
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(kWhite, 0.25f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  const auto whitening = [&](BellisSettingValue value) -> BellisSettings {
    return {{"action", int64_t{1}}, {"param", kWhite}, {"value", std::move(value)}};
  };
  const struct {
    const char* text;
    float stored;
  } numbers[] = {{"0.5", 0.5f}, {" 0.75\t", 0.75f}, {"+0.125", 0.125f}, {"-0.5", -0.5f},
                 {"0", 0.0f},   {"1e-1", 0.1f},     {"2.5", 1.0f}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    std::string refusal;
    EXPECT_TRUE(engine_->addSettings(whitening(std::string(n.text)), &refusal)) << refusal;
    ASSERT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(engine_->getBellisBeautyParams(kWhite), n.stored);
  }
  // The parameter's own number, and the flag of a switch, may be written as text too.
  EXPECT_TRUE(engine_->addSettings(
      {{"action", int64_t{1}}, {"param", std::string("3")}, {"value", std::string("0.25")}}));
  const struct {
    BellisSettingValue enable;
    bool on;
  } flags[] = {{std::string("no"), false},
               {std::string("YES"), true},
               {std::string("0"), false},
               {std::string("1"), true},
               {std::string("false"), false},
               {std::string(" true "), true},
               {0.5, true}};
  for (size_t i = 0; i < std::size(flags); ++i) {
    const auto& f = flags[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(engine_->addSettings({{"action", int64_t{0}},
                                      {"type", int64_t{BellisBeautyTypeWhitening}},
                                      {"enable", f.enable}}));
    Frame(frame);
    EXPECT_EQ(engine_->getBellisBeautyEnabledState(BellisBeautyTypeWhitening), f.on);
  }
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  EXPECT_EQ(engine_->getBellisBeautyParams(kWhite), 0.25f);
  const std::string lut = test::ResourceRoot() + "/bellis_res/lookups/identity.png";
  engine_->setLutImagePath(lut);
  const struct {
    BellisSettings settings;
    std::string refusal;
  } refused[] = {
      {whitening(std::string("abc")),
       "settings action 1 is refused: its \"value\" \"abc\" is not a number"},
      {whitening(std::string()),
       "settings action 1 is refused: its \"value\" \"\" is not a number"},
      {whitening(std::string("0.5x")), "its \"value\" \"0.5x\" is not a number"},
      {whitening(std::string("0x10")), "its \"value\" \"0x10\" is not a number"},
      {whitening(std::string("1e400")), "its \"value\" \"1e400\" is beyond the range of a number"},
      {whitening(std::string("nan")), "its \"value\" is not a finite number"},
      {whitening(std::string("\x01") + std::string(50, 'x')),
       "its \"value\" \"\\x01" + std::string(39, 'x') + "...\" is not a number"},
      {whitening(std::vector<std::string>{"0.5"}), "its \"value\" is a list, not a number"},
      {{{"action", int64_t{1}}, {"param", std::string("whitening")}, {"value", 0.5}},
       "its \"param\" \"whitening\" is not a number"},
      {{{"action", int64_t{0}}, {"type", int64_t{4}}, {"enable", std::string("maybe")}},
       "settings action 0 is refused: its \"enable\" \"maybe\" is neither a number nor true, "
       "false, yes or no"},
      {{{"action", int64_t{2}}, {"path", int64_t{5}}},
       "settings action 2 is refused: its \"path\" is a number, not a text"},
      {{{"action", int64_t{2}}, {"path", std::vector<std::string>{lut}}},
       "its \"path\" is a list, not a text"},
      {{{"action", int64_t{4}}, {"type", int64_t{3}}, {"path", lut}, {"blend", int64_t{0}}},
       "settings action 4 is refused: its \"path\" is a text, not a list of texts"},
      // Nor is a key without which the action would set 0 or switch off.
      {{{"action", int64_t{1}}, {"param", kWhite}},
       "settings action 1 is refused: it has no \"value\""},
      {{{"action", int64_t{0}}, {"type", int64_t{BellisBeautyTypeWhitening}}},
       "settings action 0 is refused: it has no \"enable\""},
      {{{"action", int64_t{26}}, {"red", 0.5}, {"green", 0.5}},
       "settings action 26 is refused: it has no \"blue\""},
      {{{"action", int64_t{12}}, {"bgImgPath", true}},
       "its \"bgImgPath\" is true or false, not a text"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.refusal);
    std::string refusal;
    EXPECT_FALSE(engine_->addSettings(c.settings, &refusal));
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    ASSERT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(engine_->getBellisBeautyParams(kWhite), 0.25f);
    EXPECT_TRUE(engine_->getBellisBeautyEnabledState(BellisBeautyTypeWhitening));
  }
  // A key that no action reads is no concern of the engine's, whatever it holds.
  EXPECT_TRUE(engine_->addSettings(
      {{"action", int64_t{1}}, {"param", kWhite}, {"value", 0.5}, {"note", std::string("x")}}));
}

// A beauty parameter that names nothing is refused at the door, by the setter and by
// addSettings, with the reason: the frame would skip it, and a flood of them pushed real settings
// out of the waiting queue (4,096 of them dropped the whitening set before them).
TEST_F(TextureFrames, ABeautyParameterThatNamesNothingIsRefusedAndTakesNoPlace) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.25f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  for (const int64_t param : {int64_t{0}, int64_t{25}, int64_t{-1}, int64_t{1} << 40}) {
    SCOPED_TRACE(param);
    std::string refusal;
    EXPECT_FALSE(engine_->addSettings({{"action", int64_t{1}}, {"param", param}, {"value", 0.5f}},
                                      &refusal));
    EXPECT_EQ(refusal, "settings action 1 is refused: its \"param\" " + std::to_string(param) +
                           " is no beauty parameter (they are 1 to 24)");
  }
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.6f);
  for (int64_t i = 0; i < static_cast<int64_t>(BellisEngine::kMaxQueuedSettings); ++i) {
    engine_->setBellisBeautyParams(100 + i, 0.5f);
  }
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 0.6f);
  // Every parameter that names one is taken.
  for (int64_t param = BellisBeautyParamSkinSmoothing; param <= BellisBeautyParamMosaic; ++param) {
    std::string refusal;
    EXPECT_TRUE(
        engine_->addSettings({{"action", int64_t{1}}, {"param", param}, {"value", 0.f}}, &refusal))
        << param << ": " << refusal;
  }
}

// A face shape, a body shape or a makeup part of a type that names nothing is refused at the door,
// by the setters and by addSettings, with the range: the frame would skip it, and 4,096 of them
// pushed the whitening set before them out of the waiting queue.
TEST_F(TextureFrames, AShapeOrMakeupTypeThatNamesNothingIsRefusedAndTakesNoPlace) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.25f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  const auto with_type = [](int64_t action, int64_t type) {
    BellisSettings settings{{"action", action}, {"type", type}, {"value", 0.5f}};
    if (action == 4)
      settings = {{"action", action}, {"type", type}, {"path", std::vector<std::string>{}}};
    if (action == 10) settings = {{"action", action}, {"type", type}, {"blend", int64_t{1}}};
    return settings;
  };
  struct Range {
    int64_t action;
    int64_t highest;
    const char* what;
  };
  const Range ranges[] = {{3, 23, "face-shape type"},
                          {23, 7, "body-shape type"},
                          {4, 10, "makeup type"},
                          {5, 10, "makeup type"},
                          {10, 10, "makeup type"}};
  for (const Range& range : ranges) {
    for (const int64_t type : {int64_t{-1}, range.highest + 1, int64_t{1} << 40}) {
      SCOPED_TRACE(std::to_string(range.action) + ":" + std::to_string(type));
      std::string refusal;
      EXPECT_FALSE(engine_->addSettings(with_type(range.action, type), &refusal));
      EXPECT_EQ(refusal, "settings action " + std::to_string(range.action) +
                             " is refused: its \"type\" " + std::to_string(type) + " is no " +
                             range.what + " (they are 0 to " + std::to_string(range.highest) + ")");
    }
    // Every type of the range is taken, those the shaping does not apply among them.
    for (int64_t type = 0; type <= range.highest; ++type) {
      std::string refusal;
      EXPECT_TRUE(engine_->addSettings(with_type(range.action, type), &refusal))
          << range.action << ":" << type << ": " << refusal;
    }
  }
  // A makeup reset reads no type.
  EXPECT_TRUE(
      engine_->addSettings({{"action", int64_t{4}}, {"reset", int64_t{1}}, {"type", int64_t{99}}}));
  ASSERT_EQ(Frame(frame), BellisProcessRendered);

  // Through the setters, a flood of them takes no place that the whitening needs.
  const int64_t flood = static_cast<int64_t>(BellisEngine::kMaxQueuedSettings);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.6f);
  for (int64_t i = 0; i < flood; ++i) engine_->setFaceShape(24 + i, 0.5f);
  for (int64_t i = 0; i < flood; ++i) engine_->setBodyShape(8 + i, 0.5f);
  for (int64_t i = 0; i < flood; ++i) engine_->setMakeupAlphaWithType(11 + i, true, 0.5f);
  for (int64_t i = 0; i < flood; ++i) engine_->setMakeupBlendWithType(11 + i, 1);
  for (int64_t i = 0; i < flood; ++i)
    engine_->setMakeupWithType(-1 - i, std::vector<std::string>{}, 0);
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 0.6f);
}

// Every flag of an action reads a number as on unless it is 0, as a switch's "enable" does:
// 0.5 and "0.5" show the points and flip the render, 0 and "no" do not. Before, the points'
// "show" and the flips read 0.5 as off.
TEST_F(TextureFrames, EveryFlagReadsANumberAsOnUnlessItIsZero) {
  BXTextureData frame{input_, 0, kWidth, kHeight};
  algorithm::AlgEngine& algorithms = *Media().GetAlgEngine();
  const struct {
    int64_t action;
    const char* key;
    const bool* read;
  } flags[] = {{8, "show", &algorithms.show_face_points},
               {19, "show", &algorithms.show_body_points},
               {20, "show", &algorithms.show_hand_points},
               {25, "show", &algorithms.show_ar_writing_points},
               {18, "renderFlipY", &algorithms.render_flip_y_setting},
               {18, "faceInfoFlipY", &algorithms.face_info_flip_y}};
  const struct {
    BellisSettingValue value;
    bool on;
  } values[] = {{0.5, true},
                {0.0, false},
                {std::string("0.5"), true},
                {std::string("no"), false},
                {-0.25, true},
                {int64_t{0}, false},
                {true, true},
                {false, false}};
  for (const auto& flag : flags) {
    for (size_t i = 0; i < std::size(values); ++i) {
      SCOPED_TRACE(std::to_string(flag.action) + " " + flag.key + " value " + std::to_string(i));
      std::string refusal;
      ASSERT_TRUE(
          engine_->addSettings({{"action", flag.action}, {flag.key, values[i].value}}, &refusal))
          << refusal;
      Frame(frame);
      EXPECT_EQ(*flag.read, values[i].on);
    }
  }
}

TEST_F(TextureFrames, ViewportHoldsOneFrameAndOutputRectUntilTheSizeChanges) {
  BXTextureData frame{input_, 0, kWidth, kHeight};
  auto viewport = [&] {
    const int* v = Media().GetMediaEngine()->GetScene()->viewport;
    return std::vector<int>(v, v + 4);
  };
  engine_->setScreenViewportWithOriginX(1, 2, 30, 20);
  Frame(frame);
  EXPECT_EQ(viewport(), (std::vector<int>{1, 2, 30, 20}));
  EXPECT_FALSE(engine_->customViewport());
  Frame(frame);
  EXPECT_EQ(viewport(), (std::vector<int>{0, 0, kWidth, kHeight}));

  engine_->setOutputRectWithOriginX(0, 0, 32, 24);
  Frame(frame);
  Frame(frame);
  EXPECT_EQ(Media().GetOutRect().width, 32);
  EXPECT_EQ(Media().GetOutRect().height, 24);
  BXTextureData larger{input_, 0, 32, 16};
  Frame(larger);
  EXPECT_EQ(Media().GetOutRect().width, 32);
  EXPECT_EQ(Media().GetOutRect().height, 16);
}

// An output rectangle whose numbers no int holds once drawn as floats (INT_MAX becomes 2^31),
// or that are beyond an int, is refused by the setter and by addSettings: the rectangle before
// stays, and the frames it fits still draw.
TEST_F(TextureFrames, AnOutputRectBeyondAnIntIsRefused) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.25f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  engine_->setOutputRectWithOriginX(0, 0, 32, 24);
  ASSERT_EQ(Frame(frame), BellisProcessRendered);
  ASSERT_EQ(Media().GetOutRect().width, 32);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t x, y, width, height;
  } refused[] = {{0, 0, kMax, 24}, {0, 0, 32, kMax}, {kMax, 0, 32, 24}, {0, kMax - 63, 32, 24}};
  for (const auto& r : refused) {
    SCOPED_TRACE(testing::Message() << r.x << " " << r.y << " " << r.width << " " << r.height);
    engine_->setOutputRectWithOriginX(r.x, r.y, r.width, r.height);
    EXPECT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(Media().GetOutRect().width, 32);
    EXPECT_EQ(Media().GetOutRect().height, 24);
  }
  for (const BellisSettingValue& width :
       {BellisSettingValue{int64_t{1} << 32}, BellisSettingValue{1e30}, BellisSettingValue{-3e9}}) {
    std::string why;
    EXPECT_FALSE(engine_->addSettings({{"action", int64_t{16}},
                                       {"originX", int64_t{0}},
                                       {"originY", int64_t{0}},
                                       {"width", width},
                                       {"height", int64_t{24}}},
                                      &why));
    EXPECT_NE(why.find("\"width\""), std::string::npos) << why;
    EXPECT_EQ(Frame(frame), BellisProcessRendered);
    EXPECT_EQ(Media().GetOutRect().width, 32);
  }
  // The largest whose float is still an int is taken.
  EXPECT_TRUE(engine_->addSettings({{"action", int64_t{16}},
                                    {"originX", int64_t{kMax - 127}},
                                    {"originY", int64_t{0}},
                                    {"width", int64_t{32}},
                                    {"height", int64_t{24}}}));
}

// The rehearsal of the face effects draws the face steps alone, then the whole chain once the
// frame that started it has drawn, without a frame after it.
TEST_F(TextureFrames, TheFaceRehearsalGoesOnOnceItsFirstFrameHasDrawn) {
  constexpr int32_t kInfoLevel = 4;
  std::mutex mutex;
  std::condition_variable told;
  bool readied = false;
  BellisEngine::setLogCallback(
      [&](int32_t /*level*/, const std::string& line) {
        if (line.find("the effects over faces are readied") == std::string::npos) return;
        const std::lock_guard lock(mutex);
        readied = true;
        told.notify_all();
      },
      kInfoLevel);
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
  engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
  engine_->setBellisBeautyParams(BellisBeautyParamLipstick, 0.8f);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  // The frame applies the settings and starts the rehearsal, which no frame follows.
  EXPECT_EQ(Frame(frame), BellisProcessRendered);
  {
    std::unique_lock lock(mutex);
    told.wait(lock, [&] { return readied; });
  }
  BellisEngine::setLogCallback(nullptr);
}

// Engines that start a rehearsal of the face effects and go at once, side by side on threads of
// their own, with the face effects switched and the frames' size changed between frames: each
// rehearsal ends with its engine, and every engine draws all its frames.
TEST(FaceRehearsal, EnginesThatGoWhileTheyRehearseEndWell) {
  constexpr int kThreads = 4;
  constexpr int kEnginesEach = 3;
  constexpr int kFrames = 4;
  const auto run = [](int seed) {
    for (int e = 0; e < kEnginesEach; ++e) {
      auto engine = BellisEngine::initWithConfigInfo(Config());
      engine->getBellisBeautyParams(BellisBeautyParamSkinSmoothing);
      engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
      for (int f = 0; f < kFrames && (f == 0 || (seed + e) % 2 == 0); ++f) {
        const int width = 32 + 16 * ((seed + f) % 3);
        const int height = 24 + 8 * f;
        engine->setBellisBeautyType(BellisBeautyTypeFaceBuffing, f % 2 == 0);
        engine->setBellisBeautyType(BellisBeautyTypeMakeup, f % 3 != 0);
        engine->setBellisBeautyParams(BellisBeautyParamLipstick, 0.8f);
        const GLuint input = test::MakeTexture(width, height, test::Gradient(width, height));
        BXTextureData frame{input, 0, width, height};
        EXPECT_EQ(engine->processTexture(&frame), BellisProcessRendered);
        glDeleteTextures(1, &input);
      }
      engine->destroyEngine();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (std::thread& thread : threads) thread.join();
}

TEST_F(TextureFrames, MakeupTakesTheFaceLineFlagOfItsTime) {
  engine_->showMakeupLine(true);
  engine_->setMakeupWithType(0, std::nullopt, 0);
  BXTextureData frame{input_, 0, kWidth, kHeight};
  Frame(frame);
  SharedRef<MakeupComponent> makeup = Media().GetRenderChain()->FindStep<MakeupComponent>();
  ASSERT_TRUE(makeup);
  EXPECT_TRUE(makeup->show_makeup_line);
  engine_->showMakeupLine(false);
  Frame(frame);
  EXPECT_FALSE(makeup->show_makeup_line);
}

TEST_F(TextureFrames, SettersFromManyThreads) {
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
        engine_->setFaceRenderFlipY(false, t % 2 == 0);
        engine_->showMakeupLine(i % 2 == 0);
      }
    });
  }
  BXTextureData frame{input_, 0, kWidth, kHeight};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Frame(frame), BellisProcessRendered);
  for (std::thread& setter : setters) setter.join();
  Frame(frame);
  EXPECT_EQ(engine_->getBellisBeautyParams(BellisBeautyParamWhitening), 0.5f);
}

// Stands in for one detector: accepts subscriptions of one function type and delivers what the
// test gives it.
template <class Func, int kBizType>
class FakeDetector : public algorithm::AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 4; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override { return type == Func::kFuncType; }
  int GetBizType() override { return kBizType; }
  template <class Record>
  void Send(const SharedRef<Record>& record) {
    Deliver<Func>(Func::kFuncType, record);
  }
  size_t Subscriptions() const { return GetFuncs()->size(); }
  void DoRun(const SharedRef<algorithm::AlgInputData>& input, int /*flag*/) override {
    ++runs;
    last_input = input;
  }

  int runs = 0;
  SharedRef<algorithm::AlgInputData> last_input;
};

using FaceDetector = FakeDetector<algorithm::AlgFaceDetectFunc, algorithm::kAlgBizFaceDetect>;
using GestureDetector = FakeDetector<algorithm::AlgAaiGestureDetectFunc, algorithm::kAlgBizGesture>;
using ExpressionDetector =
    FakeDetector<algorithm::AlgAaiFaceExpressionFunc, algorithm::kAlgBizFaceExpression>;
using BodyDetector = FakeDetector<algorithm::AlgAiBodyDetectFunc, algorithm::kAlgBizBodyDetect>;
using FaceShapeDetector = FakeDetector<algorithm::AlgAutoFaceShapeFunc, algorithm::kAlgBizFaceAai>;

class FakeGestures : public algorithm::GestureData {
 public:
  FakeGestures(std::vector<int32_t> gestures, std::vector<int32_t> actions)
      : gestures_(std::move(gestures)), actions_(std::move(actions)) {}
  int GetHandCount() const override { return static_cast<int>(gestures_.size()); }
  std::vector<int32_t> GetGestures() const override { return gestures_; }
  std::vector<int32_t> GetActions() const override { return actions_; }
  std::vector<float> GetDistances() const override { return {}; }
  std::vector<float> GetHandPoints(bool, bool, bool) const override { return {}; }
  std::vector<Mat4> GetHandRigMatrices(int) const override { return {}; }

 private:
  std::vector<int32_t> gestures_;
  std::vector<int32_t> actions_;
};

class DelegateResults : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = BellisEngine::initWithConfigInfo(Config());
    engine_->setDelegate(delegate_);
    algorithm::AlgEngine& algorithms = *engine_->beautyMediaEngine()->GetAlgEngine();
    Install(algorithms, algorithm::kAlgBizFaceDetect, faces_);
    Install(algorithms, algorithm::kAlgBizGesture, gestures_);
    Install(algorithms, algorithm::kAlgBizFaceExpression, expressions_);
    Install(algorithms, algorithm::kAlgBizBodyDetect, bodies_);
    Install(algorithms, algorithm::kAlgBizFaceAai, face_shapes_);
    input_ = test::MakeTexture(8, 8, test::Gradient(8, 8));
  }
  void TearDown() override {
    if (engine_) engine_->destroyEngine();
    DrainMainQueue();
  }
  template <class D>
  void Install(algorithm::AlgEngine& algorithms, int biz_type, std::shared_ptr<D>& slot) {
    algorithms.SetFactory(biz_type, [&slot](algorithm::AlgEngine* engine) {
      slot = std::make_shared<D>(engine);
      return slot;
    });
  }
  // Applies the queued settings.
  void Frame() {
    BXTextureData frame{input_, 0, 8, 8};
    engine_->processTexture(&frame);
  }
  // How much `runs` (a detector's runs, counted over every one made) grows over two frames of
  // bytes, after a texture frame has applied the settings.
  int RunsOverTwoFrames(const std::function<int()>& runs) {
    Frame();
    const int before = runs();
    const std::vector<uint8_t> bytes = test::Gradient(8, 8);
    for (int i = 0; i < 2; ++i) {
      engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, 8, 8, 32, 0, 0, 0);
    }
    return runs() - before;
  }
  // Why the beauty type `type` drew nothing, which it must not have.
  std::string WhyNotDrawn(int64_t type) {
    std::string why;
    EXPECT_FALSE(engine_->getBellisBeautyDrawnState(type, &why));
    return why;
  }

  std::shared_ptr<BellisEngine> engine_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<FaceDetector> faces_;
  std::shared_ptr<GestureDetector> gestures_;
  std::shared_ptr<ExpressionDetector> expressions_;
  std::shared_ptr<BodyDetector> bodies_;
  std::shared_ptr<FaceShapeDetector> face_shapes_;
  GLuint input_ = 0;
};

TEST_F(DelegateResults, FaceSubscriptionIsMadeOnceAndConvertsEveryFace) {
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  Frame();
  ASSERT_TRUE(faces_);
  EXPECT_EQ(faces_->Subscriptions(), 1u);
  EXPECT_TRUE(engine_->getBellisBeautyEnabledState(BellisBeautyTypeFaceDetect));

  auto two = algorithm::FaceDetectData::Create(nullptr);
  two->face_count = 2;
  two->face_rects = {Rect{1, 2, 3, 4}, Rect{5, 6, 7, 8}};
  two->euler_angles = {Vec3{0.1f, 0.2f, 0.3f}};
  faces_->Send(two);
  faces_->Send(algorithm::FaceDetectData::Create(nullptr));
  DrainMainQueue();

  ASSERT_EQ(delegate_->faces.size(), 2u);
  const BXFaceInfoData& first = delegate_->faces[0];
  EXPECT_EQ(first.faceCount, 2);
  ASSERT_TRUE(first.faceInfoItems);
  ASSERT_EQ(first.faceInfoItems->size(), 2u);
  EXPECT_EQ((*first.faceInfoItems)[0].faceYPR.roll, 0.3f);
  EXPECT_EQ((*first.faceInfoItems)[1].faceRect.width, 7.0);
  EXPECT_EQ((*first.faceInfoItems)[1].faceYPR.yaw, 0.0f);
  EXPECT_EQ(delegate_->faces[1].faceCount, 0);
  EXPECT_EQ(delegate_->faces[1].faceInfoItems, nullptr);

  // Off and on again makes a new subscription.
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, false);
  Frame();
  EXPECT_FALSE(engine_->getBellisBeautyEnabledState(BellisBeautyTypeFaceDetect));
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  Frame();
  ASSERT_TRUE(faces_);
  EXPECT_EQ(faces_->Subscriptions(), 1u);
}

TEST_F(DelegateResults, GesturesExpressionsAndBodies) {
  for (int64_t type :
       {BellisBeautyTypeGesture, BellisBeautyTypeFaceExpression, BellisBeautyTypeBodyDetect}) {
    engine_->setBellisBeautyType(type, true);
  }
  Frame();
  ASSERT_TRUE(gestures_ && expressions_ && bodies_);

  gestures_->Send(MakeRef<FakeGestures>(nullptr, std::vector<int32_t>{}, std::vector<int32_t>{6}));
  gestures_->Send(MakeRef<FakeGestures>(nullptr, std::vector<int32_t>{}, std::vector<int32_t>{}));
  auto none = algorithm::FaceExpressionData::Create(nullptr);
  expressions_->Send(none);
  auto two = algorithm::FaceExpressionData::Create(nullptr);
  two->expressions = {algorithm::kExpressionMouthOpen, algorithm::kExpressionEyesClosed};
  expressions_->Send(two);
  auto body = algorithm::BodyDetectData::Create(nullptr);
  body->pose_type = 3;
  body->sport_type = 2;
  body->sport_count = 11;
  bodies_->Send(body);
  DrainMainQueue();

  ASSERT_EQ(delegate_->gestures.size(), 1u);
  EXPECT_EQ(delegate_->gestures[0].gesture, 0);
  EXPECT_EQ(delegate_->gestures[0].action, 6);
  ASSERT_EQ(delegate_->expressions.size(), 1u);
  EXPECT_EQ(delegate_->expressions[0].expression, algorithm::kExpressionMouthOpen);
  ASSERT_EQ(delegate_->bodies.size(), 1u);
  EXPECT_EQ(delegate_->bodies[0].bodyPoseType, 3);
  EXPECT_EQ(delegate_->bodies[0].bodySportType, 2);
  EXPECT_EQ(delegate_->bodies[0].sportCount, 11);
}

TEST_F(DelegateResults, TheAutomaticFaceShapesStatusAndAngles) {
  engine_->setBellisBeautyType(BellisBeautyTypeAutoFaceShape, true);
  Frame();
  ASSERT_TRUE(face_shapes_);
  auto running = algorithm::AutoFaceShapeData::Create(nullptr);
  running->status = algorithm::kAutoFaceShapeRunning;
  running->yaw = 0.1f;
  running->pitch = -0.2f;
  running->roll = 0.3f;
  face_shapes_->Send(running);
  DrainMainQueue();
  ASSERT_EQ(delegate_->face_shapes.size(), 1u);
  EXPECT_EQ(delegate_->face_shapes[0].status, algorithm::kAutoFaceShapeRunning);
  EXPECT_EQ(delegate_->face_shapes[0].yaw, 0.1f);
  EXPECT_EQ(delegate_->face_shapes[0].pitch, -0.2f);
  EXPECT_EQ(delegate_->face_shapes[0].roll, 0.3f);
}

TEST_F(DelegateResults, NothingReachesTheDelegateAfterDestroy) {
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  Frame();
  ASSERT_TRUE(faces_);

  // Results posted while the main queue is busy are still queued when the engine goes.
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  platform::PostToMainQueue([&] {
    std::unique_lock lock(mutex);
    released_changed.wait(lock, [&] { return released; });
  });
  faces_->Send(algorithm::FaceDetectData::Create(nullptr));
  faces_->Send(algorithm::FaceDetectData::Create(nullptr));
  std::weak_ptr<BellisEngine> weak = engine_;
  engine_->destroyEngine();
  engine_.reset();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_changed.notify_all();
  DrainMainQueue();
  EXPECT_EQ(delegate_->Calls(), 0u);
  // The posted calls held the engine; once they ran, nothing does.
  EXPECT_TRUE(weak.expired());
}

TEST_F(DelegateResults, RawBytesFeedTheAlgorithmsAfterATextureFrame) {
  const std::vector<uint8_t> bytes = test::Gradient(8, 8);
  engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, 8, 8, 32, 0, 0, 0);
  engine_->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  EXPECT_EQ(faces_, nullptr);  // Nothing was applied or run before the first texture frame.
  Frame();
  ASSERT_TRUE(faces_);
  const int before = faces_->runs;
  engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, 8, 8, 32, 90, 180, 0);
  ASSERT_EQ(faces_->runs, before + 1);
  ASSERT_TRUE(faces_->last_input);
  EXPECT_EQ(faces_->last_input->GetSize().width, 8);
  EXPECT_EQ(faces_->last_input->GetStride(), 32);
  // The application's RGBA bytes reach the algorithms as RGBA, pixel for pixel.
  ASSERT_TRUE(faces_->last_input->EnsureRgb());
  const uint8_t* rgb = faces_->last_input->GetData();
  for (int i = 0; i < 8 * 8; ++i) {
    ASSERT_EQ(rgb[3 * i], bytes[4 * i]) << i;
    ASSERT_EQ(rgb[3 * i + 1], bytes[4 * i + 1]) << i;
    ASSERT_EQ(rgb[3 * i + 2], bytes[4 * i + 2]) << i;
  }
  // Pictures that the input record cannot describe are not run, nor rows shorter than the
  // picture's (they would be read past their end).
  engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, -8, 8, 32, 0, 0, 0);
  engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, 8, 8, 70000, 0, 0, 0);
  engine_->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, 8, 8, 31, 0, 0, 0);
  engine_->updateInputDataAndRunAlg(bytes.data(), /*R, G, B*/ 0, 8, 8, 23, 0, 0, 0);
  EXPECT_EQ(faces_->runs, before + 1);
}

// Face retouching draws nothing while its strengths are all 0: then no frame's faces are looked
// for, and a strength raised again has them looked for from the next frame on.
TEST_F(DelegateResults, FaceRetouchingLooksForFacesOnlyWhileAStrengthDraws) {
  using FaceInfoDetector = FakeDetector<algorithm::AlgFaceInfoFunc, algorithm::kAlgBizFaceDetect>;
  std::shared_ptr<FaceInfoDetector> faces;
  int earlier_runs = 0;  // of the detectors released before `faces` was made
  engine_->beautyMediaEngine()->GetAlgEngine()->SetFactory(
      algorithm::kAlgBizFaceDetect, [&](algorithm::AlgEngine* engine) {
        if (faces) earlier_runs += faces->runs;
        faces = std::make_shared<FaceInfoDetector>(engine);
        return faces;
      });
  const auto runs_over_two_frames = [&] {
    return RunsOverTwoFrames([&] { return earlier_runs + (faces ? faces->runs : 0); });
  };
  const auto why_not_drawn = [&] { return WhyNotDrawn(BellisBeautyTypeFaceBuffing); };
  engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
  EXPECT_EQ(runs_over_two_frames(), 0);
  EXPECT_EQ(why_not_drawn(), "its strengths are all 0");
  const struct {
    const char* name;
    int64_t param;
  } kStrengths[] = {{"eye bags", BellisBeautyParamEyeBags},
                    {"nasolabial folds", BellisBeautyParamNasolabialFolds},
                    {"white teeth", BellisBeautyParamWhiteTeeth},
                    {"lipstick", BellisBeautyParamLipstick},
                    {"blush", BellisBeautyParamBlush},
                    {"brighten eye", BellisBeautyParamBrightenEye},
                    {"wrinkles", BellisBeautyParamWrinkles},
                    {"brighten face", BellisBeautyParamBrightenFace},
                    {"neck", BellisBeautyParamNeck},
                    {"forehead", BellisBeautyParamForehead}};
  for (const auto& [name, param] : kStrengths) {
    SCOPED_TRACE(name);
    engine_->setBellisBeautyParams(param, 0.6f);
    EXPECT_EQ(runs_over_two_frames(), 2);
    EXPECT_EQ(why_not_drawn(), "no face found");
    engine_->setBellisBeautyParams(param, 0.0f);
    EXPECT_EQ(runs_over_two_frames(), 0);
    EXPECT_EQ(why_not_drawn(), "its strengths are all 0");
    engine_->setBellisBeautyParams(param, 0.3f);
    EXPECT_EQ(runs_over_two_frames(), 2);
    // Switched off, a strength above 0 has no faces looked for either.
    engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, false);
    EXPECT_EQ(runs_over_two_frames(), 0);
    engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    EXPECT_EQ(runs_over_two_frames(), 2);
    engine_->setBellisBeautyParams(param, 0.0f);
    EXPECT_EQ(runs_over_two_frames(), 0);
  }
  // The lipstick's colour, gloss and brightness shape a lipstick but draw none alone.
  for (int64_t param : {BellisBeautyParamLipstickColor, BellisBeautyParamLipstickGloss,
                        BellisBeautyParamLipstickBrightness}) {
    engine_->setBellisBeautyParams(param, 0.6f);
  }
  EXPECT_EQ(runs_over_two_frames(), 0);
  engine_->setBellisBeautyParams(BellisBeautyParamLipstick, 0.6f);
  EXPECT_EQ(runs_over_two_frames(), 2);
}

// Body shaping moves nothing while its strengths are all 0: then no frame's bodies are looked for,
// and a strength set again has them looked for from the next frame on, with the strengths kept.
TEST_F(DelegateResults, BodyShapingLooksForBodiesOnlyWhileAStrengthMoves) {
  int earlier_runs = 0;  // of the detectors released before `bodies_` was made
  engine_->beautyMediaEngine()->GetAlgEngine()->SetFactory(
      algorithm::kAlgBizBodyDetect, [&](algorithm::AlgEngine* engine) {
        if (bodies_) earlier_runs += bodies_->runs;
        bodies_ = std::make_shared<BodyDetector>(engine);
        return bodies_;
      });
  const auto runs_over_two_frames = [&] {
    return RunsOverTwoFrames([&] { return earlier_runs + (bodies_ ? bodies_->runs : 0); });
  };
  const auto why_not_drawn = [&] { return WhyNotDrawn(BellisBeautyTypeBodyShape); };
  const auto held_params = [&] {
    const auto shape =
        engine_->beautyMediaEngine()->GetAlgEngine()->GetAlgorithmAs<algorithm::AlgBodyShape>(
            algorithm::kAlgBizBodyShape);
    return shape ? shape->GetShapeParams() : std::map<int, float>{};
  };
  engine_->setBellisBeautyType(BellisBeautyTypeBodyShape, true);
  EXPECT_EQ(runs_over_two_frames(), 0);
  EXPECT_EQ(why_not_drawn(), "its strengths move nothing");
  // A type that no part's mesh uses moves nothing either.
  engine_->setBodyShape(8, 0.5f);
  EXPECT_EQ(runs_over_two_frames(), 0);
  for (const float strength : {0.5f, -0.5f}) {
    SCOPED_TRACE(strength);
    engine_->setBodyShape(algorithm::kBodyThinWaist, strength);
    EXPECT_EQ(runs_over_two_frames(), 2);
    EXPECT_EQ(why_not_drawn(), "no body found");
    EXPECT_EQ(held_params()[algorithm::kBodyThinWaist], strength);
    engine_->setBodyShape(algorithm::kBodyThinArm, 0.3f);
    engine_->setBodyShape(algorithm::kBodyThinWaist, 0.0f);
    EXPECT_EQ(runs_over_two_frames(), 2);
    engine_->setBodyShape(algorithm::kBodyThinArm, 0.0f);
    EXPECT_EQ(runs_over_two_frames(), 0);
    EXPECT_EQ(why_not_drawn(), "its strengths move nothing");
  }
  // Switched off and on with a strength, as before.
  engine_->setBodyShape(algorithm::kBodyLongNeck, 0.4f);
  EXPECT_EQ(runs_over_two_frames(), 2);
  engine_->setBellisBeautyType(BellisBeautyTypeBodyShape, false);
  EXPECT_EQ(runs_over_two_frames(), 0);
  engine_->setBellisBeautyType(BellisBeautyTypeBodyShape, true);
  EXPECT_EQ(runs_over_two_frames(), 2);
  EXPECT_EQ(held_params()[algorithm::kBodyLongNeck], 0.4f);
}

TEST_F(DelegateResults, SubscriptionsHoldTheEngine) {
  engine_->setBellisBeautyType(BellisBeautyTypeBodyDetect, true);
  Frame();
  std::weak_ptr<BellisEngine> weak = engine_;
  engine_.reset();
  ASSERT_FALSE(weak.expired());
  weak.lock()->destroyEngine();
  DrainMainQueue();
  EXPECT_TRUE(weak.expired());
}

TEST(BellisEngineAngle, FollowsGravity) {
  const struct {
    double x, y;
    int32_t angle;
  } cases[] = {
      {0.1, -1, 0}, {1, 0, 90}, {0, 1, 180}, {-1, 0, 270}, {0, -1, 42},  // Exactly 180 degrees.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    EXPECT_EQ(BellisEngine::CameraRotateFromGravity(c.x, c.y, 42), c.angle);
  }

  platform::SetGravitySource(
      std::make_shared<platform::FixedGravitySource>(platform::Gravity{1, 0}));
  auto config = Config();
  config->autoSettingImgAngle = true;
  auto engine = BellisEngine::initWithConfigInfo(config);
  EXPECT_TRUE(engine->motionObserveActived());
  // The first reading is taken as tracking starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine->cameraRotate() != 90 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(engine->cameraRotate(), 90);
  engine->destroyEngine();
  EXPECT_FALSE(engine->motionObserveActived());
  platform::SetGravitySource(nullptr);
}

TEST(BellisEnginePixelThread, RunsFramesAndTearsDownThere) {
  auto config = Config();
  config->runOnCustomThread = false;
  config->createContextSync = true;
  auto engine = BellisEngine::initWithConfigInfo(config);
  EXPECT_TRUE(engine->pixelProcessThreadActived());
  BXPixelBufferData empty;
  EXPECT_EQ(engine->processPixelBuffer(&empty), BellisProcessInvalidInput);
  EXPECT_EQ(engine->processPixelBuffer(nullptr), BellisProcessInvalidInput);

  // Frames on the thread while settings arrive from others.
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  BXPixelBufferData frame;
  frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 32, 24);
  frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatNV12, 32, 24);
  std::vector<std::thread> setters;
  for (int t = 0; t < 3; ++t) {
    setters.emplace_back([&engine, t] {
      for (int i = 0; i < 100; ++i) {
        engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.1f * t);
        engine->setInputFlip(i % 4);
      }
    });
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  for (std::thread& setter : setters) setter.join();

  std::weak_ptr<BellisEngine> weak = engine;
  engine->destroyEngine();
  EXPECT_FALSE(engine->pixelProcessThreadActived());
  // After the thread, frames run on the caller's thread.
  EXPECT_EQ(engine->processPixelBuffer(&empty), BellisProcessInvalidInput);
  engine->destroyEngine();
  engine.reset();
  EXPECT_TRUE(weak.expired());
}

// destroyPixelProcessThread releases the media engine and stops the thread taking frames; the
// destroyEngine after it lets the thread go with the engine's hold on itself. Before, the thread
// kept the engine alive for good: the engine, its thread and its state leaked.
TEST(BellisEnginePixelThread, DestroyingTheThreadThenTheEngineLetsTheEngineGo) {
  auto engine = BellisEngine::initWithConfigInfo(Config());
  engine->startPixelProcessThread();
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  BXPixelBufferData frame;
  frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 32, 24);
  frame.bufferOut = frame.bufferIn;
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  engine->destroyPixelProcessThread();
  EXPECT_FALSE(engine->pixelProcessThreadActived());
  engine->destroyEngine();
  std::weak_ptr<BellisEngine> weak = engine;
  engine.reset();
  EXPECT_TRUE(weak.expired());
}

// destroyPixelProcessThread called from another thread while an application thread streams
// frames through the pixel-process thread waits for the frame in flight: the frames after it run
// on the application's thread, which is then the frame thread, and destroyEngine there ends the
// thread. Before, the media engine
// was released on the calling thread under a frame still drawing with it (a use after free that
// the address checker caught in every run).
TEST(BellisEnginePixelThread, DestroyingTheThreadFromAnotherThreadWaitsForTheFrameInFlight) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto engine = BellisEngine::initWithConfigInfo(Config());
    engine->startPixelProcessThread();
    engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread feeder([&] {
      BXPixelBufferData frame;
      frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 96, 64);
      frame.bufferOut = frame.bufferIn;
      while (!stop) {
        const int64_t result = engine->processPixelBuffer(&frame);
        EXPECT_TRUE(result == BellisProcessRendered || result == BellisProcessNothingRendered);
        ++frames;
      }
      engine->destroyEngine();
    });
    while (frames < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine->destroyPixelProcessThread();
    EXPECT_FALSE(engine->pixelProcessThreadActived());
    const int before = frames;
    while (frames < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    feeder.join();
    std::weak_ptr<BellisEngine> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// clearEngine called from another thread (a delegate's, say) while frames stream through the
// pixel-process thread waits for the frame in flight and releases the media engine there; the
// frames after it make a new one on that thread. Before, the media engine was released on the
// calling thread under a frame still drawing with it (the address checker caught it in every
// run).
TEST(BellisEnginePixelThread, ClearingTheEngineFromAnotherThreadWaitsForTheFrameInFlight) {
  auto engine = BellisEngine::initWithConfigInfo(Config());
  engine->startPixelProcessThread();
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread feeder([&] {
    BXPixelBufferData frame;
    frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 96, 64);
    frame.bufferOut = frame.bufferIn;
    while (!stop) {
      engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
      engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
      EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
      ++frames;
    }
  });
  for (int round = 0; round < 4; ++round) {
    const int before = frames;
    while (frames < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine->clearEngine();
    EXPECT_TRUE(engine->pixelProcessThreadActived());
  }
  const int before = frames;
  while (frames < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  feeder.join();
  engine->destroyEngine();
  EXPECT_FALSE(engine->pixelProcessThreadActived());
}

// With the detectors beside the frames (the face, body and hand steps on threads of their own),
// teardown waits for the steps under way: two engines stream on two threads at once and each is
// destroyed straight after its last frame, and the pixel-process thread is destroyed from another
// thread while frames stream through it. Every engine goes, with nothing left running.
TEST(BellisEngineBesideFrames, TeardownWaitsForTheStepsUnderWay) {
  const auto beside = [] {
    auto config = Config();
    config->detectBesideFrames = true;
    auto engine = BellisEngine::initWithConfigInfo(config);
    engine->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    engine->setBellisBeautyParams(BellisBeautyParamLipstick, 1.0f);
    engine->setBellisBeautyType(BellisBeautyTypeBodyShape, true);
    engine->setBodyShape(5, 1.0f);
    engine->setBellisBeautyType(BellisBeautyTypeGesture, true);
    return engine;
  };
  const auto stream = [](BellisEngine& engine, int frames) {
    BXPixelBufferData frame;
    frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 96, 64);
    frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, 96, 64);
    for (int i = 0; i < frames; ++i) {
      std::fill_n(frame.bufferIn->data(), frame.bufferIn->stride() * 64, static_cast<uint8_t>(i));
      const int64_t result = engine.processPixelBuffer(&frame);
      EXPECT_TRUE(result == BellisProcessRendered || result == BellisProcessNothingRendered);
    }
  };
  std::vector<std::weak_ptr<BellisEngine>> gone;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      auto engine = beside();
      gone.push_back(engine);
      threads.emplace_back([engine = std::move(engine), &stream]() mutable {
        stream(*engine, 4);
        engine->destroyEngine();
        engine.reset();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  {
    auto engine = beside();
    gone.push_back(engine);
    engine->startPixelProcessThread();
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread feeder([&] {
      while (!stop) {
        stream(*engine, 1);
        ++frames;
      }
      engine->destroyEngine();
    });
    while (frames < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine->destroyPixelProcessThread();
    const int before = frames;
    while (frames < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    feeder.join();
  }
  for (const auto& engine : gone) EXPECT_TRUE(engine.expired());
}

}  // namespace
}  // namespace bellis
