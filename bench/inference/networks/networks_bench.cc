// The face step of the public face networks for one face on a 720p frame (the portrait's face in
// the middle of a 1280 x 720 frame), on 1 and 4 threads: a frame that finds the face afresh
// (both detectors, as the short-range one finds no face that small, and the mesh), a frame that
// follows it (the mesh, its region from the last frame's landmarks, and on every 30th such frame
// the detectors, for faces coming into view beside it and to check the followed one), and frames
// searched for a face that is not there; each with the layout of the 106 and 134 points as the
// face detector reports them. range(1) is how the frame comes: 0 packed RGB; 1 NV12 converted whole
// to packed RGB on every frame (the engine's conversion before the face step); 2 NV12 read in place
// (its chroma split into the I420 planes that the face library takes, on every frame).

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face.h"
#include "inference/networks/face_backend.h"
#include "support/photographs.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
const std::string kModels = NEXO_PUBLIC_MODEL_DIR;

// The portrait at its own size in the middle of a grey 720p frame.
std::vector<uint8_t> Frame() {
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3, 128);
  const nexo::test::Photograph p = nexo::test::ReadPhotograph("astronaut.png");
  const int x0 = (kWidth - p.width) / 2, y0 = std::max(0, (kHeight - p.height) / 2);
  for (int y = 0; y < std::min(p.height, kHeight); ++y) {
    std::copy_n(&p.rgb[static_cast<size_t>(y) * p.width * 3], static_cast<size_t>(p.width) * 3,
                &frame[(static_cast<size_t>(y0 + y) * kWidth + x0) * 3]);
  }
  return frame;
}

enum class Step { kFound, kFollowed, kSearching };
enum class Source { kRgb = 0, kNv12ThroughRgb = 1, kNv12 = 2 };

// The frame as video-range NV12 (BT.601), and the planes and header it reaches the library in.
struct Nv12Frame {
  explicit Nv12Frame(const std::vector<uint8_t>& rgb)
      : y(static_cast<size_t>(kWidth) * kHeight),
        uv(y.size() / 2),
        u(y.size() / 4),
        v(y.size() / 4),
        rgb(rgb.size()) {
    std::vector<uint8_t> u_plane(u.size()), v_plane(v.size());
    libyuv::RAWToI420(rgb.data(), kWidth * 3, y.data(), kWidth, u_plane.data(), kWidth / 2,
                      v_plane.data(), kWidth / 2, kWidth, kHeight);
    libyuv::MergeUVPlane(u_plane.data(), kWidth / 2, v_plane.data(), kWidth / 2, uv.data(), kWidth,
                         kWidth / 2, kHeight / 2);
  }
  // The step's share of the frame's preparation, into `image`.
  void prepare(Source source, aai_matrix* image) {
    if (source == Source::kNv12ThroughRgb) {
      libyuv::NV12ToRAW(y.data(), kWidth, uv.data(), kWidth, rgb.data(), kWidth * 3, kWidth,
                        kHeight);
      image->data = rgb.data();
      return;
    }
    libyuv::SplitUVPlane(uv.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, kWidth / 2,
                         kHeight / 2);
    image->format = AAI_FORMAT_I420;
    image->data = y.data();
    image->u_data = u.data();
    image->v_data = v.data();
    image->stride = kWidth;
    image->u_stride = image->v_stride = kWidth / 2;
  }
  std::vector<uint8_t> y, uv, u, v, rgb;
};

void FaceStep(benchmark::State& state, Step step) {
  nexo::networks::FaceBackend backend;
  nexo::networks::FaceFinderOptions options;
  options.detector_path = kModels + "/face_detection_short_range.tavro";
  options.far_detector_path = kModels + "/face_detection_full_range.tavro";
  options.landmark_path = kModels + "/face_landmark.tavro";
  options.threads = static_cast<int>(state.range(0));
  std::string error;
  if (!backend.load(options, &error)) return state.SkipWithError(error.c_str());
  std::vector<uint8_t> frame = Frame();
  if (step == Step::kSearching) std::fill(frame.begin(), frame.end(), uint8_t{128});
  aai_matrix image{};
  image.format = AAI_FORMAT_RGB;
  image.data = frame.data();
  image.cols = kWidth;
  image.rows = kHeight;
  image.stride = kWidth * 3;
  const auto source = static_cast<Source>(state.range(1));
  Nv12Frame nv12(frame);
  if (source != Source::kRgb) nv12.prepare(source, &image);
  const aai_face_backend face = backend.backend();
  std::vector<aai_face_record> records(4);
  int32_t count = 0;
  face.process(face.self, &image, 0, 1, records.data(), 4, &count);
  if (count != (step == Step::kSearching ? 0 : 1)) {
    return state.SkipWithError("the portrait's face is not found, or a face where none is");
  }
  for (auto _ : state) {
    if (step == Step::kFound) backend.finder().reset();
    if (source != Source::kRgb) nv12.prepare(source, &image);
    face.process(face.self, &image, 0, 1, records.data(), 4, &count);
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["faces"] = count;
}

void BM_FaceStepFound(benchmark::State& state) { FaceStep(state, Step::kFound); }
void BM_FaceStepFollowed(benchmark::State& state) { FaceStep(state, Step::kFollowed); }
// Frames without a face: the detectors on every third frame (the full-range one on every second
// detection), no mesh; the time is a frame's share.
void BM_FaceStepSearching(benchmark::State& state) { FaceStep(state, Step::kSearching); }
BENCHMARK(BM_FaceStepFound)
    ->ArgNames({"threads", "source"})
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceStepFollowed)
    ->ArgNames({"threads", "source"})
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceStepSearching)
    ->ArgNames({"threads", "source"})
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
