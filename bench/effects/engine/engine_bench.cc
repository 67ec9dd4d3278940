// Each effect at 720p through the public engine: a BGRA buffer in, another out, on the caller's
// thread; the combined beauty effects also with NV12 and with I420 in and out. The background blur
// and the background picture run the person network that the build fetched (each frame's cost does
// not depend on what it finds); the effects that need other trained weights (faces, hands, bodies,
// hair) have nothing to work on here and are left out.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "nexo/effects/bellis_engine.h"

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

void ThroughEngine(benchmark::State& state, const std::function<void(BellisEngine&)>& setup,
                   uint32_t format, bool person_network = false) {
  if (person_network && !NEXO_SEGMENTATION_NETWORK_FOUND) {
    state.SkipWithError("the build could not fetch the person network");
    return;
  }
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = Resources();
  config->enableStats = false;
  auto engine = BellisEngine::initWithConfigInfo(config);
  setup(*engine);
  BXPixelBufferData frame;
  frame.bufferIn = BXPixelBuffer::create(format, kWidth, kHeight);
  frame.bufferOut = BXPixelBuffer::create(format, kWidth, kHeight);
  FillPicture(*frame.bufferIn);
  if (engine->processPixelBuffer(&frame) != BellisProcessRendered) {
    state.SkipWithError("the effect did not take hold");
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
  bool person_network = false;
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
    {"BackgroundBlur", BackgroundBlur, true},
    {"BackgroundPicture", BackgroundPicture, true},
};

const bool kRegistered = [] {
  for (const auto& effect : kEffects) {
    benchmark::RegisterBenchmark((std::string("Effect720p/") + effect.name).c_str(),
                                 [effect](benchmark::State& state) {
                                   ThroughEngine(state, effect.setup, BXPixelFormatBGRA,
                                                 effect.person_network);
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
  return true;
}();

}  // namespace
}  // namespace bellis
