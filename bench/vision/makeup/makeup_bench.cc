// What makeup costs a frame for one face in a 720p frame: the mesh of each kind, and the eye mask
// with the iris fit of eyeball makeup.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "effects/base/file_util.h"
#include "vision/makeup/face_mesh_fitter.h"
#include "vision/makeup/makeup_landmarks.h"

namespace bellis::algorithm {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

ResourceOpener Opener() {
  auto files = MakeRef<FileUtil>(nullptr);
  return [files](const std::string& path, int mode) { return files->OpenStream(path, mode); };
}

// The standard face, 400 pixels wide, in the middle of the frame.
std::vector<Vec3> Face() {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindWhole, NEXO_MAKEUP_RESOURCE_DIR, Opener());
  std::vector<Vec3> points;
  if (fitter.GetSelectedSet() == nullptr) return points;
  const std::vector<float>& face = fitter.GetSelectedSet()->standard_face;
  for (int k = 0; k < kMakeupFacePoints; ++k) {
    points.emplace_back(440 + 400 * face[2 * k], 160 + 400 * face[2 * k + 1], 1.0f);
  }
  return points;
}

void BM_FitMesh(benchmark::State& state) {
  FaceMeshFitter fitter;
  fitter.Setup(static_cast<int32_t>(state.range(0)), NEXO_MAKEUP_RESOURCE_DIR, Opener());
  const std::vector<Vec3> points = Face();
  const std::vector<std::vector<float>> angles = {{0, 0, 0.2f}};
  std::vector<float> positions, texcoords;
  std::vector<uint16_t> indices;
  for (auto _ : state) {
    fitter.Fit(points, angles, positions, texcoords, indices, 1, false);
    benchmark::DoNotOptimize(positions.data());
  }
}
BENCHMARK(BM_FitMesh)->DenseRange(0, kMeshKindCount - 1);

void BM_EyeMaskAndIris(benchmark::State& state) {
  const std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight * 3, 128);
  std::vector<uint8_t> mask(static_cast<size_t>(kWidth) * kHeight);
  const std::vector<Vec3> face = Face();
  for (auto _ : state) {
    std::vector<Vec3> points = face;
    int lower = 0, upper = 0;
    BuildEyeRegionMask(points, {1, 1}, kHeight, kWidth, image.data(), mask.data(), &lower, &upper,
                       1);
    RefineIris(points, {1, 1}, kHeight, kWidth, image.data(), (lower + upper) / 2, 1);
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_EyeMaskAndIris)->Unit(benchmark::kMicrosecond);

void BM_ConditionLandmarks(benchmark::State& state) {
  const std::vector<Vec3> face = Face();
  std::vector<Vec3> previous = face;
  for (auto _ : state) {
    std::vector<Vec3> points = CloseMouthContour(face, false);
    points = StabilizeFacePoints(std::move(points), previous);
    points = WidenEyebrowContours(std::move(points));
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_ConditionLandmarks);

}  // namespace
}  // namespace bellis::algorithm
