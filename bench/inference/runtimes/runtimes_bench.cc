// The segmentation and body-pose runtimes on 720p frames with the stand-in models, and both with
// the converted public networks when the build fetched them: a whole frame step, and the
// network's own share, so that the rest is their difference.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inference/pose/pose_context.h"
#include "inference/pose/pose_network.h"
#include "inference/pose/pose_public_networks.h"
#include "inference/segmentation/air_context.h"
#include "inference/segmentation/network_session.h"
#include "inference/standins/marker_colours.h"
#include "nexo/effects/air_segmentation.h"
#include "nexo/effects/body_pose.h"
#include "support/photographs.h"

namespace {

constexpr int kWidth = 720, kHeight = 1280;
const std::string kModels = NEXO_STANDIN_MODEL_DIR;
// bokeh_l.tavro and bokeh_b.tavro converted from the public network, when it was fetched.
const std::string kNetworkModels = NEXO_SEGMENTATION_NETWORK_DIR;
// The converted public face, hand and body networks, when the build fetched them.
const std::string kPublicNetworks = NEXO_EFFECTS_RESOURCE_DIR "/models/public";

// Discs of the segmentation key colour (first) or of the marker colours (all 18) on black.
std::vector<uint8_t> Discs(int count, int radius) {
  std::vector<uint8_t> frame(kWidth * kHeight * 3, 0);
  for (int k = 0; k < count; ++k) {
    const int cx = count == 1 ? kWidth / 2 : 200 + (k % 3) * 160;
    const int cy = count == 1 ? kHeight / 2 : 200 + (k / 3) * 160;
    const auto& colour = nexo::standins::kMarkerColours[k];
    for (int y = std::max(cy - radius, 0); y <= std::min(cy + radius, kHeight - 1); ++y) {
      for (int x = std::max(cx - radius, 0); x <= std::min(cx + radius, kWidth - 1); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        std::copy(colour.begin(), colour.end(), &frame[(y * kWidth + x) * 3]);
      }
    }
  }
  return frame;
}

void BM_SegmentationFrameStep(benchmark::State& state) {
  void* context = air_create_context(1, (kModels + "/bokeh").c_str(), state.range(0) != 0);
  if (context == nullptr) return state.SkipWithError("no segmentation stand-in");
  const std::vector<uint8_t> frame = Discs(1, 300);
  std::vector<uint8_t> mask(kWidth * kHeight);
  int width = 0, height = 0;
  for (auto _ : state) {
    air_feed_frame(context, frame.data(), kWidth, kHeight, 0, true, &width, &height, mask.data(),
                   0);
  }
  air_destroy_context(context);
}
BENCHMARK(BM_SegmentationFrameStep)->ArgName("skip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SegmentationNetwork(benchmark::State& state) {
  air::NetworkSession network;
  air::NetworkOptions options;
  if (!network.load((kModels + "/bokeh/bokeh_l.tavro").c_str(), nullptr, 0, options)) {
    return state.SkipWithError("no segmentation stand-in");
  }
  for (auto _ : state) network.run();
}
BENCHMARK(BM_SegmentationNetwork)->Unit(benchmark::kMillisecond);

// The general 256 x 256 network on a 720p portrait frame, the network on every frame, with
// range(0) network threads (the runtime's own 4, or 1).
void BM_PersonSegmentationFrameStep(benchmark::State& state) {
  auto context = air::AirContext::Create(1, kNetworkModels.c_str(), false, air::CurrentSystemTimeMs,
                                         state.range(0));
  if (context == nullptr) return state.SkipWithError("the build could not fetch the network");
  const std::vector<uint8_t> frame = Discs(1, 300);
  std::vector<uint8_t> mask(kWidth * kHeight);
  int width = 0, height = 0;
  for (auto _ : state) {
    context->FeedFrame(frame.data(), kWidth, kHeight, 0, true, width, height, mask.data(), 0);
  }
}
BENCHMARK(BM_PersonSegmentationFrameStep)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

void BM_PersonSegmentationNetwork(benchmark::State& state) {
  air::NetworkSession network;
  air::NetworkOptions options;
  options.threads = static_cast<int>(state.range(0));
  if (!network.load((kNetworkModels + "/bokeh_l.tavro").c_str(), nullptr, 0, options)) {
    return state.SkipWithError("the build could not fetch the network");
  }
  for (auto _ : state) network.run();
}
BENCHMARK(BM_PersonSegmentationNetwork)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

void BM_PoseFrameStep(benchmark::State& state) {
  void* context =
      pose_create_context((kModels + "/pose/pose_w192_h320_v_220530.tavro").c_str(),
                          (kModels + "/pose/pose_w320_h192_h_220530.tavro").c_str(), "", 1, 0, 0);
  if (context == nullptr) return state.SkipWithError("no pose stand-ins");
  const std::vector<uint8_t> frame = Discs(18, 20);
  std::vector<int> result(NEXO_POSE_RESULT_INTS);
  for (auto _ : state) {
    pose_feed_frame(context, frame.data(), kWidth, kHeight, 0, result.data(), 0, 0, false);
  }
  pose_destroy_context(context);
}
BENCHMARK(BM_PoseFrameStep)->Unit(benchmark::kMillisecond);

void BM_PoseNetwork(benchmark::State& state) {
  pose::PoseNet network;
  if (!network.load((kModels + "/pose/pose_w192_h320_v_220530.tavro").c_str(), nullptr, 0, nullptr,
                    false, 160, 256, static_cast<int>(state.range(0)))) {
    return state.SkipWithError("no pose stand-in");
  }
  const std::vector<uint8_t> image(160 * 256 * 3, 40);
  for (auto _ : state) {
    network.convert(image.data(), 160, 256);
    network.run();
  }
}
BENCHMARK(BM_PoseNetwork)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The body step with the public body networks on a 720p landscape frame: the footballer of the
// photographs, twice his size, on grey, in single-person mode. On every frame the landmark network
// follows him, and the detector takes one look for people who come into view, in turn at the
// crop around him and over the whole frame, each at its letterbox or one square of its close
// search (a square mostly covered by him takes its turn without one); on range(0) threads. range(1)
// is how the frame comes: 0 packed RGB; 1 NV12 converted whole to packed RGB on every frame (the
// engine's conversion before the body step); 2 NV12 read in place.
void BM_BodyStep(benchmark::State& state) {
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  if (photo.width == 0) return state.SkipWithError("no footballer.png: run make setup");
  constexpr int kFrameWidth = 1280, kFrameHeight = 720;
  std::vector<uint8_t> frame(kFrameWidth * kFrameHeight * 3, 128);
  const int left = (kFrameWidth - 2 * photo.width) / 2, top = (kFrameHeight - 2 * photo.height) / 2;
  for (int y = 0; y < 2 * photo.height; ++y) {
    for (int x = 0; x < 2 * photo.width; ++x) {
      const uint8_t* in = &photo.rgb[((y / 2) * photo.width + x / 2) * 3];
      std::copy(in, in + 3, &frame[((top + y) * kFrameWidth + left + x) * 3]);
    }
  }
  const std::string absent = kPublicNetworks + "/../pose/absent.tavro";
  pose::releasePublicPoseFinder();
  auto context = pose::PoseContext::Create(absent.c_str(), absent.c_str(), "", true, 0, false,
                                           static_cast<int>(state.range(0)));
  if (context == nullptr) return state.SkipWithError("the build could not fetch the pose networks");
  std::vector<uint8_t> y(kFrameWidth * kFrameHeight), uv(y.size() / 2), u(y.size() / 4),
      v(y.size() / 4);
  libyuv::RAWToI420(frame.data(), kFrameWidth * 3, y.data(), kFrameWidth, u.data(), kFrameWidth / 2,
                    v.data(), kFrameWidth / 2, kFrameWidth, kFrameHeight);
  libyuv::MergeUVPlane(u.data(), kFrameWidth / 2, v.data(), kFrameWidth / 2, uv.data(), kFrameWidth,
                       kFrameWidth / 2, kFrameHeight / 2);
  nexo::networks::FrameView nv12;
  nv12.order = nexo::networks::PixelOrder::kNv12;
  nv12.width = kFrameWidth;
  nv12.height = kFrameHeight;
  nv12.planes[0] = y.data();
  nv12.planes[1] = uv.data();
  nv12.strides[0] = nv12.strides[1] = kFrameWidth;
  const int source = static_cast<int>(state.range(1));
  std::vector<int32_t> result(NEXO_POSE_RESULT_INTS);
  for (auto _ : state) {
    if (source == 2) {
      context->FeedFrame(nv12, 0, result.data(), 0, 0, false);
      continue;
    }
    if (source == 1) {
      libyuv::NV12ToRAW(y.data(), kFrameWidth, uv.data(), kFrameWidth, frame.data(),
                        kFrameWidth * 3, kFrameWidth, kFrameHeight);
    }
    context->FeedFrame(frame.data(), kFrameWidth, kFrameHeight, 0, result.data(), 0, 0, false);
  }
  state.counters["persons"] = result[0];
  context.reset();
  pose::releasePublicPoseFinder();
}
BENCHMARK(BM_BodyStep)
    ->ArgNames({"threads", "source"})
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
