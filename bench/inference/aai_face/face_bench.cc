/*
 * Times complete runs of the face detection and face landmark models on pictures of seeded noise.
 * Each benchmark writes a generated weight file, builds its model from that path, runs it in the
 * loop and then walks the model's own graphs to count multiply-adds. That count gives both the
 * Mmacs counter and the GFLOP/s rate, so it has to be taken before the model is destroyed.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/model/aai_model_file.h"

namespace {

namespace fs = std::filesystem;

// Seeded weights in 0.5 .. 1.5 (positive, so every variance is valid), in a file of their own.
std::string WeightFile(const char* name, int32_t count) {
  // Removed when the program ends.
  static const struct Dir {
    // mkdtemp overwrites the trailing X characters in place, hence the writable string. The
    // directory is made on the first WeightFile call and shared by later ones, and its unique name
    // keeps parallel runs apart.
    Dir() {
      std::string pattern = (fs::temp_directory_path() / "aai_face_bench_XXXXXX").string();
      path = mkdtemp(pattern.data());
    }
    ~Dir() { fs::remove_all(path); }
    fs::path path;
  } dir;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.5f, 1.5f);
  std::vector<float> w(count);
  // After the scaling the stored values lie between 0.5 * 0.05 = 0.025 and 1.5 * 0.05 = 0.075,
  // still all positive.
  for (float& v : w) v = u(rng) * 0.05f;
  const std::string path = (dir.path / name).string();
  aai_write_model_file(w.data(), count, path.c_str());
  return path;
}

// Multiply-adds of one run of a graph: every convolution and linear node.
double MultiplyAdds(aai_computation_graph* g) {
  double total = 0;
  for (int32_t id = 0; id < g->node_capacity && id < g->record_slots; ++id) {
    const void* record = g->records[id];
    if (record == nullptr) continue;
    // A record begins with its operation type as an int32_t, so the type can be read before the
    // record is cast to its node struct. The casts below are valid only for the types they are
    // paired with.
    const int32_t type = *static_cast<const int32_t*>(record);
    const aai_conv_params* p = nullptr;
    if (type == AAI_OP_CONV_BN_ACT)
      p = &static_cast<const aai_conv_bn_act_node*>(record)->params.conv;
    if (type == AAI_OP_CONV_ACT) p = &static_cast<const aai_conv_act_node*>(record)->params.conv;
    if (type == AAI_OP_CONV || type == AAI_OP_PWCONV || type == AAI_OP_DWCONV) {
      p = &static_cast<const aai_conv_node*>(record)->params;
    }
    if (p != nullptr) {
      const aai_tensor* out = aai_get_node_output_tensor(g, id);
      // Each output element takes in_channels / groups * kernel area multiply-adds. An output of
      // 48 x 48 x 16 from 3 channels with a 3 x 3 kernel gives 36,864 * 27 = 995,328; with one
      // group per channel the factor is 9.
      total += double(out->count) * (p->in_channels / p->groups) * p->kernel_w * p->kernel_h;
    }
    if (type == AAI_OP_LINEAR) {
      const aai_linear_params& l = static_cast<const aai_linear_node*>(record)->params;
      // Counts one input vector per run, without the bias additions.
      total += double(l.in_features) * l.out_features;
    }
  }
  return total;
}

// The caller owns the picture and has to release it.
aai_matrix* Picture(int w, int h) {
  aai_matrix* image = aai_image_create(w, h, AAI_FORMAT_RGB);
  std::mt19937 rng(3);
  for (int y = 0; y < h; ++y) {
    // Rows are addressed through the stride, which may be larger than the 3 * w bytes of pixels;
    // any padding is left unwritten.
    for (int x = 0; x < 3 * w; ++x) image->data[y * image->stride + x] = uint8_t(rng());
  }
  return image;
}

void FaceDetector320x240(benchmark::State& state) {
  const std::string path = WeightFile("face.model", AAI_FACE_DETECTION_WEIGHTS);
  const int32_t threads = static_cast<int32_t>(state.range(0));
  const aai_face_detection_config c{threads, 0.9f, 10, 1, 0, path.c_str(), nullptr, nullptr, 0};
  aai_face_detection_model* model = aai_face_create_detection_model(&c);
  // The model is checked before the picture is created, so the early return has nothing to
  // release.
  if (model == nullptr) {
    state.SkipWithError("no model");
    return;
  }
  aai_matrix* image = Picture(320, 240);
  aai_scored_box boxes[AAI_FACE_MAX_FACES];
  int32_t count = 0;
  for (auto _ : state) {
    aai_face_run_detection_model(boxes, &count, 64, image, model);
  }
  const double macs = MultiplyAdds(model->net->graph);
  state.counters["Mmacs"] = macs / 1e6;
  state.counters["GFLOP/s"] =
      benchmark::Counter(2 * macs * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  aai_matrix_release(&image);
  aai_face_destroy_detection_model_record(&model);
}
// Rates use wall-clock time. CPU time of the calling thread would miss the work of the other
// threads and flatter the four-thread case.
BENCHMARK(FaceDetector320x240)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void FaceLandmarks(benchmark::State& state) {
  const std::string path = WeightFile("landmark.model", AAI_FACE_LANDMARK_WEIGHTS);
  const int32_t extensions = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  // One benchmark argument fills both extension fields, so the extra graphs are switched on or off
  // together.
  const aai_face_landmark_config c{threads, extensions, extensions, path.c_str(),
                                   nullptr, nullptr,    0,          AAI_CONV_DIRECT};
  aai_face_landmark_model* model = aai_face_create_landmark_model(&c);
  if (model == nullptr) {
    state.SkipWithError("no model");
    return;
  }
  aai_matrix* crop = Picture(96, 96);
  // Two floats per point and one score, sized for the full set even when the extensions are off.
  // The slot only points into these vectors, so they have to live as long as the runs.
  std::vector<float> points(2 * AAI_FACE_POINTS_ALL), scores(AAI_FACE_POINTS_ALL);
  aai_face_landmark_slot slot{points.data(), scores.data(), 0, 0, 0, 0, 0};
  for (auto _ : state) {
    aai_face_run_landmark_model(&slot, crop, model);
  }
  double macs = MultiplyAdds(model->main_graph);
  // The two extra graphs are touched only when the extensions were asked for; otherwise the main
  // graph alone makes up the count.
  if (extensions) macs += MultiplyAdds(model->graph_40) + MultiplyAdds(model->graph_134);
  state.counters["Mmacs"] = macs / 1e6;
  state.counters["GFLOP/s"] =
      benchmark::Counter(2 * macs * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  aai_matrix_release(&crop);
  aai_face_destroy_landmark_model(&model);
}
BENCHMARK(FaceLandmarks)
    ->ArgNames({"extended", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
