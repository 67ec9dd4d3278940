// 720p colour conversion and resizing in milliseconds per frame, at the highest kernel level that
// the processor has (printed in the context), and the small and blocked multiply paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/color.h"
#include "inference/aai/toolkit/kernels.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/resize.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Owns an image filled with seeded noise and releases it at the end of the scope. Destinations are
// filled too, so their memory has already been written once when timing starts.
class Image {
 public:
  Image(int w, int h, int format) : image_(aai_image_create(w, h, format)) {
    std::mt19937 rng(w + h + format);
    // I420 carries two quarter-size chroma planes after the luma plane, hence the factor 3 / 2:
    // with a stride of 1280, a 720p frame is 1,382,400 bytes. The fill treats the planes as one
    // contiguous block.
    const int64_t bytes = format == AAI_FORMAT_I420
                              ? static_cast<int64_t>(image_->stride) * h * 3 / 2
                              : static_cast<int64_t>(image_->stride) * h;
    for (int64_t i = 0; i < bytes; ++i) image_->data[i] = static_cast<uint8_t>(rng());
  }
  ~Image() { aai_matrix_release(&image_); }
  aai_matrix* get() { return image_; }

 private:
  aai_matrix* image_;
};

// The variable exists only to run the lambda during static initialisation, before main starts the
// benchmarks and the context is printed.
const bool kLevelNoted = [] {
  benchmark::AddCustomContext("aai kernel level", aai::Kernels().level);
  return true;
}();

// Adds only the frames-per-second counter; the milliseconds per frame come from the Unit set at
// each registration. Call it after the loop, when the iteration count is final.
void Milliseconds(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void I420ToBgr720p(benchmark::State& state) {
  Image yuv(kWidth, kHeight, AAI_FORMAT_I420), bgr(kWidth, kHeight, AAI_FORMAT_BGR);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aai_image_convert_color(bgr.get(), yuv.get(), AAI_COLOR_I420TOBGR));
  }
  Milliseconds(state);
}
BENCHMARK(I420ToBgr720p)->Unit(benchmark::kMillisecond);

void BgrToI420720p(benchmark::State& state) {
  Image bgr(kWidth, kHeight, AAI_FORMAT_BGR), yuv(kWidth, kHeight, AAI_FORMAT_I420);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aai_image_convert_color(yuv.get(), bgr.get(), AAI_COLOR_BGR2I420));
  }
  Milliseconds(state);
}
BENCHMARK(BgrToI420720p)->Unit(benchmark::kMillisecond);

// 720p B, G, R to a network input size and to half size, and a 720p planar frame to 360p.
void Resize720p(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int format = static_cast<int>(state.range(2));
  // Both images share one format, so the time covers scaling alone and no colour conversion.
  Image src(kWidth, kHeight, format), dst(w, h, format);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aai_image_resize(dst.get(), src.get(), AAI_RESIZE_BILINEAR));
  }
  Milliseconds(state);
}
// The 1920 x 1080 row is the one that enlarges the frame; the others shrink it.
BENCHMARK(Resize720p)
    ->Args({224, 224, AAI_FORMAT_BGR})
    ->Args({320, 240, AAI_FORMAT_BGR})
    ->Args({640, 360, AAI_FORMAT_BGR})
    ->Args({1920, 1080, AAI_FORMAT_BGR})
    ->Args({480, 360, AAI_FORMAT_I420})
    ->Unit(benchmark::kMillisecond);

void Multiply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  aai_matrix* a = aai_matrix_create_with_data(n, n, 1, AAI_TYPE_F32);
  aai_matrix* b = aai_matrix_create_with_data(n, n, 1, AAI_TYPE_F32);
  aai_matrix* c = aai_matrix_create_with_data(n, n, 1, AAI_TYPE_F32);
  // Only the operands are filled; c is the destination of the multiply.
  for (aai_matrix* m : {a, b}) {
    auto* v = reinterpret_cast<float*>(m->data);
    // The values cycle through 0, 0.25 and so on up to 1.5, which floats hold exactly: i = 10
    // gives 3 * 0.25 = 0.75.
    for (int i = 0; i < n * n; ++i) v[i] = static_cast<float>(i % 7) * 0.25f;
  }
  for (auto _ : state) benchmark::DoNotOptimize(aai_matrix_mul(c, a, 0, b, 0));
  // Starting the product with 2.0 keeps it in double, where an int would overflow once the
  // iterations are multiplied in. One iteration at n = 512 counts as 268,435,456 operations.
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * n * n * n * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  aai_matrix_release(&a);
  aai_matrix_release(&b);
  aai_matrix_release(&c);
}
// 256 takes the small kernels, 512 the blocked path.
BENCHMARK(Multiply)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
