// Face and body shaping at 720p through the public engine, on photographs set into a grey 1280 x
// 720 BGRA frame (big eyes and thin face in NV12, big eyes in I420, the body parts in NV12 too):
// the portrait for the face (big eyes alone, thin face alone), the footballer enlarged twice for
// the body (four parts: whole body, long legs, thin waist, thin arms, as the push's body run sets
// them). Beside each, the same frame with nothing switched on and with only the detection that the
// shaping waits on, so that the drawing's own share stands out. Each frame is the same picture, so
// the face and the body are followed as a still camera's are.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "framed_photo.h"
#include "nexo/effects/bellis_engine.h"
#include "support/photographs.h"

namespace bellis {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The shapes of setFaceShape and the parts of setBodyShape used here.
constexpr int64_t kThinFace = 2;
constexpr int64_t kBigEyes = 8;
constexpr int64_t kWholeBody = 0;
constexpr int64_t kLongLegs = 1;
constexpr int64_t kThinWaist = 5;
constexpr int64_t kThinArms = 7;

const nexo::test::Photograph& Portrait() {
  static const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
  return photo;
}
const nexo::test::Photograph& Person() {
  static const nexo::test::Photograph photo =
      nexo::test::Enlarged(nexo::test::ReadPhotograph("footballer.png"), 2);
  return photo;
}

// Frames of `photo` through an engine that `setup` sets up; with `draws` the first frame must be
// drawn, which an effect that found nothing to work on is not.
void Shaping(benchmark::State& state, const nexo::test::Photograph& photo,
             const std::function<void(BellisEngine&)>& setup, bool draws, uint32_t format) {
  if (photo.width == 0 || photo.width > kWidth || photo.height > kHeight) {
    state.SkipWithError("the photograph cannot be read");
    return;
  }
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
  config->enableStats = false;
  auto engine = BellisEngine::initWithConfigInfo(config);
  setup(*engine);
  BXPixelBufferData frame;
  frame.bufferIn = Framed(photo, format, kWidth, kHeight);
  frame.bufferOut = BXPixelBuffer::create(format, kWidth, kHeight);
  // A few frames first, so that the face or body is followed rather than searched for.
  int64_t code = 0;
  for (int i = 0; i < 3; ++i) code = engine->processPixelBuffer(&frame);
  if (draws && code != BellisProcessRendered) {
    state.SkipWithError("the shaping did not take hold (were the networks fetched?)");
    engine->destroyEngine();
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->processPixelBuffer(&frame));
  }
  engine->destroyEngine();
}

void Nothing(BellisEngine& /*engine*/) {}
void FacesFound(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
}
void BigEyes(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
  engine.setFaceShape(kBigEyes, 1.0f);
}
void ThinFace(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
  engine.setFaceShape(kThinFace, 0.8f);
}
void BodiesFound(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeBodyDetect, true);
}
void FourBodyParts(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
  engine.setBodyShape(kWholeBody, 0.5f);
  engine.setBodyShape(kLongLegs, 0.4f);
  engine.setBodyShape(kThinWaist, 0.6f);
  engine.setBodyShape(kThinArms, 0.5f);
}

const struct {
  const char* name;
  const nexo::test::Photograph& (*photo)();
  void (*setup)(BellisEngine&);
  bool draws;
  uint32_t format = BXPixelFormatBGRA;
} kCases[] = {
    {"Portrait/NoEffect", Portrait, Nothing, false},
    {"Portrait/FacesFound", Portrait, FacesFound, false},
    {"Portrait/BigEyes", Portrait, BigEyes, true},
    {"Portrait/ThinFace", Portrait, ThinFace, true},
    // As a camera's frames come: the shaping then reads an RGB picture converted on the way in.
    {"PortraitNv12/NoEffect", Portrait, Nothing, false, BXPixelFormatNV12},
    {"PortraitNv12/FacesFound", Portrait, FacesFound, false, BXPixelFormatNV12},
    {"PortraitNv12/BigEyes", Portrait, BigEyes, true, BXPixelFormatNV12},
    {"PortraitNv12/ThinFace", Portrait, ThinFace, true, BXPixelFormatNV12},
    {"PortraitI420/NoEffect", Portrait, Nothing, false, BXPixelFormatI420},
    {"PortraitI420/FacesFound", Portrait, FacesFound, false, BXPixelFormatI420},
    {"PortraitI420/BigEyes", Portrait, BigEyes, true, BXPixelFormatI420},
    {"Person/NoEffect", Person, Nothing, false},
    {"Person/BodiesFound", Person, BodiesFound, false},
    {"Person/FourBodyParts", Person, FourBodyParts, true},
    {"PersonNv12/FourBodyParts", Person, FourBodyParts, true, BXPixelFormatNV12},
};

const bool kRegistered = [] {
  for (const auto& c : kCases) {
    benchmark::RegisterBenchmark(
        (std::string("Shape720p/") + c.name).c_str(),
        [c](benchmark::State& state) { Shaping(state, c.photo(), c.setup, c.draws, c.format); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace bellis
