// Each effect at 720p through the public engine: a BGRA buffer in, another out, on the caller's
// thread; the combined beauty effects, and some face effects, also with NV12 and with I420 in and
// out. The background blur and the background picture run the person network that the build fetched
// (each frame's cost does not depend on what it finds). The face effects run on a portrait set into
// the 720p frame, with the public face networks the build fetched; beside them the networks alone
// (face retouching of strength 0, which draws nothing), so that what the drawing costs shows apart.
// The effects that need other trained weights (hands, bodies, hair) are left out.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framed_photo.h"
#include "nexo/effects/bellis_engine.h"
#include "support/photographs.h"

namespace bellis {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::string Resources() {
  return std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
}
std::string Lookup(const char* name) {
  return std::string(NEXO_EFFECTS_RESOURCE_DIR) + "/lookups/" + name;
}

void Smooth(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
  engine.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.8f);
}
void Sharpen(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
  engine.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0);
  engine.setBellisBeautyParams(BellisBeautyParamSharpening, 0.8f);
}
void White(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine.setBellisBeautyParams(BellisBeautyParamWhitening, 0.8f);
}
void Red(BellisEngine& engine) {
  White(engine);
  engine.setBellisBeautyParams(BellisBeautyParamSkinRed, 0.5f);
}
void Lut(BellisEngine& engine) {
  engine.setLutImagePath(Lookup("identity.png"));
  engine.setBellisBeautyType(BellisBeautyTypeLut, true);
  engine.setBellisBeautyParams(BellisBeautyParamLutAlpha, 0.7f);
}
void SmoothWhiteLut(BellisEngine& engine) {
  Smooth(engine);
  White(engine);
  Lut(engine);
}
void GreenScreen(BellisEngine& engine) {
  engine.setGreenScreen(Lookup("identity.png"), false, 0, true, 0);
}
void ColourCutout(BellisEngine& engine) {
  engine.setPureColorToBackground(Lookup("identity.png"), 0, 1.0f);
}
// Background process type of setSegmentBackgroundProcessType.
constexpr int64_t kBackgroundBlur = 1;
void BackgroundBlur(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
  engine.setSegmentBackgroundProcessType(kBackgroundBlur);
}
void BackgroundPicture(BellisEngine& engine) {
  engine.setSegmentBackground(Lookup("identity.png"), false, false);
}

// The face effects, each at the strength an application would give it.
void FaceBuffing(BellisEngine& engine, BellisBeautyParam param, float value) {
  engine.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
  engine.setBellisBeautyParams(param, value);
}
void Lipstick(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamLipstick, 1.0f); }
void Blush(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamBlush, 0.8f); }
void Teeth(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamWhiteTeeth, 0.8f); }
void EyeBags(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamEyeBags, 0.8f); }
void Folds(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamNasolabialFolds, 0.8f); }
void Eyes(BellisEngine& engine) { FaceBuffing(engine, BellisBeautyParamBrightenEye, 0.8f); }
void BrightenFace(BellisEngine& engine) {
  FaceBuffing(engine, BellisBeautyParamBrightenFace, 0.8f);
}
// The mouth's makeup part, painted with a picture that the build already holds.
constexpr int64_t kMakeupMouth = 3;
void MakeupLips(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeMakeup, true);
  engine.setMakeupWithType(kMakeupMouth, std::vector<std::string>{Lookup("identity.png")}, 0);
  engine.setMakeupAlphaWithType(kMakeupMouth, true, 0.8f);
  engine.setMakeupAlphaWithType(kMakeupMouth, false, 0.8f);
}
void Mosaic(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeMosaic, true);
  engine.setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
}
// The face shapes of setFaceShape.
constexpr int64_t kThinFace = 2;
constexpr int64_t kBigEyes = 8;
// Smoothing, whitening, lipstick and blush: the six below without the face shapes.
void FourTogether(BellisEngine& engine) {
  Smooth(engine);
  White(engine);
  Lipstick(engine);
  Blush(engine);
}
void SixTogether(BellisEngine& engine) {
  FourTogether(engine);
  engine.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
  engine.setFaceShape(kBigEyes, 0.8f);
  engine.setFaceShape(kThinFace, 0.8f);
}
// Face retouching on with every strength at 0: the face networks run as for any retouching, and
// nothing is drawn.
void FaceNetworks(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
}

// A skin-coloured picture with a gradient and some texture, so that no effect sees a flat field.
// A YUV buffer gets the same picture in BT.601 luma and chroma, of full range for NV12 and of
// video range for I420.
void FillPicture(BXPixelBuffer& buffer) {
  const bool nv12 = buffer.pixelFormat() == BXPixelFormatNV12;
  const bool i420 = buffer.pixelFormat() == BXPixelFormatI420;
  // Full range, or video range's 219 levels of luma and 224 of chroma from 16 on.
  const double luma_scale = i420 ? 219.0 / 255 : 1.0, chroma_scale = i420 ? 224.0 / 255 : 1.0;
  const double black = i420 ? 16.0 : 0.0;
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* pixels = buffer.data() + static_cast<size_t>(row) * buffer.stride();
    for (int x = 0; x < kWidth; ++x) {
      const int texture = ((x * 7 + row * 13) % 17) - 8;
      const int b = 120 + texture + row / 24;
      const int g = 150 + texture + x / 64;
      const int r = 200 + texture;
      if (!nv12 && !i420) {
        pixels[x * 4 + 0] = static_cast<uint8_t>(b);
        pixels[x * 4 + 1] = static_cast<uint8_t>(g);
        pixels[x * 4 + 2] = static_cast<uint8_t>(r);
        pixels[x * 4 + 3] = 255;
        continue;
      }
      const double y = 0.299 * r + 0.587 * g + 0.114 * b;
      pixels[x] = static_cast<uint8_t>(black + y * luma_scale + 0.5);
      if (row % 2 != 0 || x % 2 != 0) continue;
      const auto u = static_cast<uint8_t>(128.5 + (b - y) * 0.564 * chroma_scale);
      const auto v = static_cast<uint8_t>(128.5 + (r - y) * 0.713 * chroma_scale);
      if (nv12) {
        uint8_t* chroma = buffer.data(1) + static_cast<size_t>(row / 2) * buffer.stride(1);
        chroma[x] = u;
        chroma[x + 1] = v;
      } else {
        buffer.data(1)[static_cast<size_t>(row / 2) * buffer.stride(1) + x / 2] = u;
        buffer.data(2)[static_cast<size_t>(row / 2) * buffer.stride(2) + x / 2] = v;
      }
    }
  }
}

// What a benchmark's frames show, and which effects must be seen drawing on them.
struct Scene {
  bool portrait = false;
  std::vector<int64_t> drawn;  // Beauty types that must have drawn; none: the frame must render,
  bool must_render = true;     // unless this is off.
  bool person_network = false;
};

void ThroughEngine(benchmark::State& state, const std::function<void(BellisEngine&)>& setup,
                   uint32_t format, const Scene& scene = {}) {
  if (scene.person_network && !NEXO_SEGMENTATION_NETWORK_FOUND) {
    state.SkipWithError("the build could not fetch the person network");
    return;
  }
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = Resources();
  config->enableStats = false;
  auto engine = BellisEngine::initWithConfigInfo(config);
  setup(*engine);
  BXPixelBufferData frame;
  frame.bufferOut = BXPixelBuffer::create(format, kWidth, kHeight);
  if (scene.portrait) {
    // The portrait (512 x 512) on grey, its face about 130 pixels wide: a person at a desk
    // before a camera.
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
    if (photo.width == 0) {
      state.SkipWithError("the portrait cannot be read");
      engine->destroyEngine();
      return;
    }
    frame.bufferIn = Framed(photo, format, kWidth, kHeight);
  } else {
    frame.bufferIn = BXPixelBuffer::create(format, kWidth, kHeight);
    FillPicture(*frame.bufferIn);
  }
  // A few frames to take hold: the face networks may give their results a frame late.
  std::string why;
  bool held = false;
  for (int i = 0; i < 5 && !held; ++i) {
    const int64_t code = engine->processPixelBuffer(&frame);
    held = !scene.drawn.empty() || !scene.must_render || code == BellisProcessRendered;
    for (const int64_t type : scene.drawn) {
      held = held && engine->getBellisBeautyDrawnState(type, &why);
    }
  }
  if (!held) {
    state.SkipWithError(("the effect did not take hold: " + why).c_str());
    engine->destroyEngine();
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->processPixelBuffer(&frame));
  }
  engine->destroyEngine();
}

const struct {
  const char* name;
  void (*setup)(BellisEngine&);
  Scene scene;
} kEffects[] = {
    {"Smooth", Smooth},
    {"Sharpen", Sharpen},
    {"White", White},
    {"WhiteRed", Red},
    {"Lookup", Lut},
    {"SmoothWhiteLookup", SmoothWhiteLut},
    {"GreenScreen", GreenScreen},
    {"ColourCutout", ColourCutout},
    // The blur beside the picture, through the same network.
    {"BackgroundBlur", BackgroundBlur, {.person_network = true}},
    {"BackgroundPicture", BackgroundPicture, {.person_network = true}},
    // On the portrait: the face networks alone, then each face effect over them.
    {"FaceNetworks", FaceNetworks, {.portrait = true, .must_render = false}},
    {"FaceLipstick", Lipstick, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceBlush", Blush, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceTeeth", Teeth, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceEyeBags", EyeBags, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceFolds", Folds, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceEyes", Eyes, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceBrighten", BrightenFace, {true, {BellisBeautyTypeFaceBuffing}}},
    {"FaceMakeupLips", MakeupLips, {true, {BellisBeautyTypeMakeup}}},
    {"FaceMosaic", Mosaic, {true, {BellisBeautyTypeMosaic}}},
    {"FaceSmooth", Smooth, {true, {BellisBeautyTypeSkinBuffing}}},
    {"FaceWhite", White, {true, {BellisBeautyTypeWhitening}}},
    {"FaceFourTogether",
     FourTogether,
     {true, {BellisBeautyTypeSkinBuffing, BellisBeautyTypeWhitening, BellisBeautyTypeFaceBuffing}}},
    {"FaceSixTogether",
     SixTogether,
     {true,
      {BellisBeautyTypeSkinBuffing, BellisBeautyTypeWhitening, BellisBeautyTypeFaceBuffing,
       BellisBeautyTypeFaceShape}}},
};

const bool kRegistered = [] {
  for (const auto& effect : kEffects) {
    benchmark::RegisterBenchmark((std::string("Effect720p/") + effect.name).c_str(),
                                 [effect](benchmark::State& state) {
                                   ThroughEngine(state, effect.setup, BXPixelFormatBGRA,
                                                 effect.scene);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The combined beauty effects with NV12 and with I420 in and out, beside the same in BGRA.
  for (const auto& [name, format] :
       {std::pair{"Effect720pNv12/SmoothWhiteLookup", BXPixelFormatNV12},
        std::pair{"Effect720pI420/SmoothWhiteLookup", BXPixelFormatI420}}) {
    benchmark::RegisterBenchmark(name,
                                 [format = format](benchmark::State& state) {
                                   ThroughEngine(state, SmoothWhiteLut, format);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Face effects that draw over the faces' boxes alone, with NV12 and with I420 in and out.
  const Scene lipstick{true, {BellisBeautyTypeFaceBuffing}};
  const Scene mosaic{true, {BellisBeautyTypeMosaic}};
  const Scene makeup{true, {BellisBeautyTypeMakeup}};
  const struct {
    const char* name;
    void (*setup)(BellisEngine&);
    const Scene& scene;
    uint32_t format;
  } yuv_faces[] = {
      {"Effect720pNv12/FaceLipstick", Lipstick, lipstick, BXPixelFormatNV12},
      {"Effect720pI420/FaceLipstick", Lipstick, lipstick, BXPixelFormatI420},
      {"Effect720pNv12/FaceMosaic", Mosaic, mosaic, BXPixelFormatNV12},
      {"Effect720pNv12/FaceMakeupLips", MakeupLips, makeup, BXPixelFormatNV12},
  };
  for (const auto& face : yuv_faces) {
    benchmark::RegisterBenchmark(
        face.name, [setup = face.setup, scene = face.scene, format = face.format](
                       benchmark::State& state) { ThroughEngine(state, setup, format, scene); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace bellis
