// One keypoint network run per iteration on 1 and 4 threads, CPU graph, direct convolutions. The
// counters give the network's multiply-adds and the rate as GFLOP/s (two operations per
// multiply-add). Weights are generated: the speed does not depend on their values.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "inference/aai/hand/keypoint_layers.h"
#include "inference/aai/model/aai_model_file.h"

namespace {

// Sizes default to 1 so that an unused dimension leaves the element count w * h * c unchanged, and
// 64 bits leave room for the products built from them.
struct Shape {
  int64_t w = 1, h = 1, c = 1;
};

// Multiply-adds of the convolutions and fully-connected layers of a network.
int64_t MultiplyAdds(const aai_hand::Network& net) {
  // Output shapes by layer id, with 0 for the network's input. Layers have to come after the
  // layers they read, because at() throws for an id not yet stored.
  std::map<int32_t, Shape> shapes;
  shapes[0] = {net.input_size, net.input_size, 3};
  int64_t total = 0;
  for (const aai_hand::Layer& l : net.layers) {
    const Shape in = shapes.at(l.inputs[0]);
    // Operations without a case below keep the shape of their first input and add nothing to the
    // total.
    Shape out = in;
    switch (l.op) {
      case 3:
      case 4:
      case 5:
      case 12:
      case 13: {
        const aai_conv_params& p = l.conv;
        // Width 64 with pad 1, kernel 3 and stride 2 becomes (2 + 64 - 3) / 2 + 1 = 32.
        out = {(2 * p.pad_w + in.w - p.kernel_w) / p.stride_w + 1,
               (2 * p.pad_h + in.h - p.kernel_h) / p.stride_h + 1, p.out_channels};
        total += out.w * out.h * out.c * (p.in_channels / p.groups) * p.kernel_w * p.kernel_h;
        break;
      }
      case 23:
        // Pooling is sized without padding: width 64 with kernel 2 and stride 2 becomes 32. The
        // channels stay as they are.
        out = {(in.w - l.pool.kernel_w) / l.pool.stride_w + 1,
               (in.h - l.pool.kernel_h) / l.pool.stride_h + 1, in.c};
        break;
      case 32:
        out = {l.reshape.dims[0], l.reshape.dims[1], 1};
        break;
      case 25: {
        // The layer is applied once per group of in_features values: an input of 2,688 elements
        // with 64 input features makes 42 rows, and each row costs in_features * out_features.
        const int64_t rows = in.w * in.h * in.c / l.linear.in_features;
        out = {l.linear.out_features, rows, 1};
        total += rows * l.linear.in_features * l.linear.out_features;
        break;
      }
      case 33: {
        int64_t n = 0;
        // The inputs are joined into one flat vector, so their element counts add up: 10 and 20
        // give a width of 30.
        for (int32_t id : l.inputs) n += shapes.at(id).w * shapes.at(id).h * shapes.at(id).c;
        out = {n, 1, 1};
        break;
      }
      default:
        break;
    }
    shapes[l.id] = out;
  }
  return total;
}

void KeypointNetwork(benchmark::State& state) {
  const int32_t variant = static_cast<int32_t>(state.range(0));
  // The same variant has to go to the create, run and destroy calls below; the description built
  // here supplies the weight count, the crop size and the multiply-adds.
  const aai_hand::Network net = aai_hand::KeypointNetwork(variant);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.01f, 0.1f);
  std::vector<float> weights(static_cast<size_t>(net.weight_count));
  for (float& w : weights) w = value(rng);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("hand_bench." + std::to_string(getpid()) + ".model"))
                               .string();
  aai_write_model_file(weights.data(), static_cast<int32_t>(weights.size()), path.c_str());
  const aai_hand_keypoint_config config{static_cast<int32_t>(state.range(1)), path.c_str(),
                                        nullptr};
  aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&config, variant);
  // Deleted before the null check, so that a failed build leaves no file behind either.
  std::remove(path.c_str());
  if (model == nullptr) {
    state.SkipWithError("the network could not be built");
    return;
  }
  aai_matrix* crop = aai_image_create(net.input_size, net.input_size, 0);
  for (int32_t y = 0; y < crop->rows; ++y) {
    for (int32_t x = 0; x < crop->cols * 3; ++x) {
      crop->data[y * crop->stride + x] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
    }
  }
  aai_hand_keypoint_result result{};
  for (auto _ : state) {
    if (aai_hand_run_keypoint_model(&result, crop, model, variant) != 0) {
      state.SkipWithError("run failed");
      // SkipWithError does not leave the loop by itself. Breaking instead of returning lets the
      // crop and the model still be destroyed below.
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  const double macs = static_cast<double>(MultiplyAdds(net));
  state.counters["MMAC"] = macs / 1e6;
  // This flag multiplies by the iteration count itself, so the value passed is that of a single
  // run.
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  aai_matrix_destroy(&crop);
  aai_hand_destroy_keypoint_model(&model, variant);
}

BENCHMARK(KeypointNetwork)
    ->ArgNames({"variant", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
