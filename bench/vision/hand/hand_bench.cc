// The hand step of the gesture detector on a 720p frame: the hand library in tracking mode over
// the public palm detector and hand landmark network, as the detector runs them when the library's
// own model files are absent, on range(0) network threads. The frame holds a photograph of an open
// hand at twice its size, about 590 x 400 pixels.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inference/aai/hand/aai_hand.h"
#include "scripted_hands.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "vision/hand/hand_network_backend.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The photograph at twice its size (nearest pixel), centred, white around it.
std::vector<uint8_t> Frame(const nexo::test::Photograph& photo) {
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3, 255);
  const int left = (kWidth - 2 * photo.width) / 2, top = (kHeight - 2 * photo.height) / 2;
  for (int y = 0; y < 2 * photo.height; ++y) {
    for (int x = 0; x < 2 * photo.width; ++x) {
      const uint8_t* from = &photo.rgb[(static_cast<size_t>(y / 2) * photo.width + x / 2) * 3];
      std::copy(from, from + 3, &frame[(static_cast<size_t>(top + y) * kWidth + left + x) * 3]);
    }
  }
  return frame;
}

void BM_HandStep(benchmark::State& state) {
  const std::string palm = nexo::testing::publicNetworkPath("palm_detection_full");
  const std::string landmarks = nexo::testing::publicNetworkPath("hand_landmark_full");
  std::string error;
  // With the body networks, as the engine loads them beside the hand networks.
  auto networks = bellis::algorithm::HandNetworkBackend::Load(
      palm, landmarks, nexo::testing::publicNetworkPath("pose_detection"),
      nexo::testing::publicNetworkPath("pose_landmark_full"), static_cast<int>(state.range(0)),
      &error);
  if (networks == nullptr) return state.SkipWithError(("no hand networks: " + error).c_str());
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("right_hand_palm.png");
  if (photo.width == 0) return state.SkipWithError("no photograph right_hand_palm.png");
  std::vector<uint8_t> pixels = Frame(photo);
  aai_matrix image{};
  aai_image_init(&image, kWidth, kHeight, AAI_FORMAT_RGB);
  aai_matrix_attach_data(&image, pixels.data(), static_cast<int64_t>(pixels.size()));
  image.stride = kWidth * 3;
  // The gesture detector's settings.
  const aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  const aai_hand_backend backend = networks->Backend();
  aai_hand_detector_context* context =
      aai_hand_create_detector_context_with_backend(&config, &backend);
  aai_hand_info* info = aai_hand_create_detector_info(8);
  int64_t hands = 0;
  for (auto _ : state) {
    if (aai_hand_detector_process(info, &image, context) != 0) {
      state.SkipWithError("the hand step failed");
      break;
    }
    hands += info->count;
  }
  state.counters["hands"] =
      benchmark::Counter(static_cast<double>(hands), benchmark::Counter::kAvgIterations);
  aai_hand_destroy_detector_info(&info);
  aai_hand_destroy_detector_context(&context);
}
BENCHMARK(BM_HandStep)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
