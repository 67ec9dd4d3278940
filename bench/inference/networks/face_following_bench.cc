// How the face finder follows a face that is held still and one that comes nearer: not time, but
// the figures of its following, as counters. The clip is made from a photograph (the portrait, or
// the PNG that NEXO_FACE_PHOTO names, so that it can be judged on a picture no test uses): a
// 480 x 480 frame about the face's nose, the face a third of its height.
//  - BM_FaceFollowsAZoom: three still frames, twenty that grow by 1 % each, ten held. lag_pct is
//    the mean shortfall of the eye distance (landmarks 104 to 105) along the zoom against the last
//    still frame's times the growth, last_pct that on the zoom's last frame, and settle_frames the
//    frames after the zoom stops until the eye distance lies within 0.2 % of where it ends.
//  - BM_FaceHeldStill: forty frames of the still picture, each with its own noise of up to
//    `range(0)` levels in every byte (a camera's); jitter_px is the landmarks' mean move from
//    frame to frame after the fifth, worst_px the largest.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference/networks/face_finder.h"
#include "inference/networks/face_layout.h"
#include "support/photographs.h"

namespace {

using nexo::networks::FaceFinder;
using nexo::networks::FoundFace;
using nexo::networks::FrameView;
using nexo::networks::PixelOrder;
using nexo::test::Photograph;

const std::string kModels = NEXO_PUBLIC_MODEL_DIR;
constexpr int kSize = 480;

nexo::networks::FaceFinderOptions Options() {
  nexo::networks::FaceFinderOptions options;
  options.detector_path = kModels + "/face_detection_short_range.tavro";
  options.landmark_path = kModels + "/face_landmark.tavro";
  return options;
}

bool Process(FaceFinder& finder, const Photograph& frame, std::vector<FoundFace>* faces) {
  const FrameView view = FrameView::packed(PixelOrder::kRgb, frame.rgb.data(), frame.width,
                                           frame.height, frame.width * 3);
  return finder.process(view, faces) && faces->size() == 1;
}

float EyeDistance(const FoundFace& face) {
  const auto p = nexo::networks::landmarks106(face.mesh);
  return std::hypot(p[2 * 105] - p[2 * 104], p[2 * 105 + 1] - p[2 * 104 + 1]);
}

// The photograph and the square about its face that the clip frames: its nose (landmark 46) and
// three times the height of its landmarks. False when no single face is found on it.
struct Scene {
  Photograph photo;
  float cx = 0, cy = 0, side = 0;
  bool load(FaceFinder& finder) {
    const char* path = std::getenv("NEXO_FACE_PHOTO");
    photo = path != nullptr ? nexo::test::ReadPicture(path)
                            : nexo::test::ReadPhotograph("astronaut.png");
    std::vector<FoundFace> faces;
    if (photo.width == 0 || !Process(finder, photo, &faces)) return false;
    const auto p = nexo::networks::landmarks106(faces[0].mesh);
    float top = p[1], bottom = p[1];
    for (int i = 0; i < nexo::networks::kLandmarks106; ++i) {
      top = std::min(top, p[2 * i + 1]);
      bottom = std::max(bottom, p[2 * i + 1]);
    }
    cx = p[2 * 46];
    cy = p[2 * 46 + 1];
    side = 3 * (bottom - top);
    finder.reset();
    return true;
  }
  Photograph frame(float grown) const {
    return nexo::test::Framed(photo, cx, cy, side / grown, kSize);
  }
};

// The finder loaded and the scene found; false after skipping the benchmark with the reason.
bool Prepare(benchmark::State& state, FaceFinder* finder, Scene* scene) {
  std::string error;
  if (!finder->load(Options(), &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  if (!scene->load(*finder)) {
    state.SkipWithError("no single face on the photograph");
    return false;
  }
  return true;
}

void BM_FaceFollowsAZoom(benchmark::State& state) {
  FaceFinder finder;
  Scene scene;
  if (!Prepare(state, &finder, &scene)) return;
  constexpr int kStill = 3, kZoom = 20, kHeld = 10;
  std::vector<float> eyes, grown;
  for (auto _ : state) {
    finder.reset();
    eyes.clear();
    grown.clear();
    for (int k = 0; k < kStill + kZoom + kHeld; ++k) {
      grown.push_back(std::pow(1.01f, static_cast<float>(std::clamp(k - kStill + 1, 0, kZoom))));
      std::vector<FoundFace> faces;
      if (!Process(finder, scene.frame(grown.back()), &faces)) {
        return state.SkipWithError("the face is lost along the clip");
      }
      eyes.push_back(EyeDistance(faces[0]));
    }
  }
  const float still = eyes[kStill - 1];
  double lag = 0;
  for (int k = kStill; k < kStill + kZoom; ++k) lag += 1 - eyes[k] / (still * grown[k]);
  const int last = kStill + kZoom - 1;
  int settle = 0;
  for (int k = last; k < static_cast<int>(eyes.size()); ++k) {
    if (std::abs(eyes[k] / eyes.back() - 1) > 0.002f) settle = k - last;
  }
  state.counters["lag_pct"] = 100 * lag / kZoom;
  state.counters["last_pct"] = 100 * (1 - eyes[last] / (still * grown[last]));
  state.counters["settle_frames"] = settle;
}
BENCHMARK(BM_FaceFollowsAZoom)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FaceHeldStill(benchmark::State& state) {
  FaceFinder finder;
  Scene scene;
  if (!Prepare(state, &finder, &scene)) return;
  const int noise = static_cast<int>(state.range(0));
  const Photograph still = scene.frame(1.0f);
  double moved = 0;
  float worst = 0;
  int count = 0;
  for (auto _ : state) {
    finder.reset();
    uint32_t seed = 7;
    std::array<float, 2 * nexo::networks::kLandmarks106> last{};
    for (int k = 0; k < 40; ++k) {
      Photograph frame = still;
      for (uint8_t& byte : frame.rgb) {
        seed = seed * 1664525u + 1013904223u;
        const int d = static_cast<int>(seed >> 24) % (2 * noise + 1) - noise;
        byte = static_cast<uint8_t>(std::clamp(byte + d, 0, 255));
      }
      std::vector<FoundFace> faces;
      if (!Process(finder, frame, &faces)) return state.SkipWithError("the face is lost");
      const auto p = nexo::networks::landmarks106(faces[0].mesh);
      for (int i = 0; k > 5 && i < nexo::networks::kLandmarks106; ++i, ++count) {
        const float d = std::hypot(p[2 * i] - last[2 * i], p[2 * i + 1] - last[2 * i + 1]);
        moved += d;
        worst = std::max(worst, d);
      }
      last = p;
    }
  }
  state.counters["jitter_px"] = count > 0 ? moved / count : 0;
  state.counters["worst_px"] = worst;
}
BENCHMARK(BM_FaceHeldStill)
    ->ArgName("noise")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
