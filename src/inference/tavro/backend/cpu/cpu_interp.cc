// Resampling of packed planes: nearest, rounded-nearest, bilinear and cubic, with source
// coordinates affine in the output coordinates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace {

enum InterpMode { kNearest = 1, kBilinear = 2, kCubic = 3, kNearestRound = 4 };

// A bilinear resize cuts its planes into bands of rows where it has fewer than this many planes a
// thread, and then only into bands of this many rows or more.
constexpr int kPlanesPerThread = 4;
constexpr int kRowsPerThread = 4;
// A bilinear resize is cut into up to this many shares (runs of planes or bands of rows) a thread,
// which the threads take as they finish the last: a thread that a busy processor holds up then
// leaves its shares to the others in place of holding the layer for a fixed part of it. With
// three a thread, four threads of which one is held up take the layer in the time three take
// (four shares each); each band blends again the one or two source rows at its top.
constexpr int kSharesPerThread = 3;

// The cubic convolution kernel with a = -0.75: inner taps at distance d < 1, outer taps at
// 1 <= d < 2.
inline float cubicInner(float d) { return 1.25f * d * d * d - 2.25f * d * d + 1.0f; }
inline float cubicOuter(float d) { return -0.75f * d * d * d + 3.75f * d * d - 6.0f * d + 3.0f; }

inline void cubicWeights(float t, float w[4]) {
  w[0] = cubicOuter(1.0f + t);
  w[1] = cubicInner(t);
  w[2] = cubicInner(1.0f - t);
  w[3] = cubicOuter(2.0f - t);
}

}  // namespace

class CPUInterp final : public Execution {
 public:
  CPUInterp(Backend* backend, const Interp* param)
      : Execution(backend),
        mWidthPosition(1),
        mWidthFraction(1),
        mHeightPosition(1),
        mHeightFraction(1),
        mLineBuffer(1) {
    if (param != nullptr) {
      mWidthStep = param->widthScale();
      mHeightStep = param->heightScale();
      mResizeMode = param->resizeType();
      mWidthStart = param->widthOffset();
      mHeightStart = param->heightOffset();
    }
  }
  ~CPUInterp() override { releaseTables(); }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    // The kernels walk packed planes of four channels.
    if (TensorUtils::getDescription(input)->format != DataFormat_NC4HW4 ||
        TensorUtils::getDescription(output)->format != DataFormat_NC4HW4 ||
        input->dimensions() != 4 || output->dimensions() != 4 ||
        input->batch() != output->batch() || input->channel() != output->channel()) {
      return kNotSupported;
    }
    const auto shape = [](Tensor& t, int n, ElementType type) {
      t.setLength(0, n);
      t.setStride(0, 1);
      t.buffer.type = type;
    };
    if (mResizeMode == kCubic) return planCubic(input->width(), output->width(), shape);
    if (mResizeMode == kNearest || mResizeMode == kNearestRound) {
      return planNearest(input->width(), output->width(), shape);
    }
    if (mResizeMode != kBilinear) return kNoError;
    releaseTables();
    const int wi = input->width(), hi = input->height();
    const int wo = output->width(), ho = output->height();
    // Extents held in an int: a plane too wide or too tall for its tables or its threads' lines is
    // refused before anything is acquired, in place of memory of a wrapped size.
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    const int64_t floats = int64_t{std::max(wo, 1)} * threads * 8;
    if (int64_t{2} * std::max(wo, ho) > std::numeric_limits<int>::max() ||
        floats > std::numeric_limits<int>::max()) {
      return kOutOfMemory;
    }
    shape(mWidthPosition, 2 * wo, ElementType::of<int32_t>());
    shape(mWidthFraction, wo, ElementType::of<float>());
    shape(mHeightPosition, 2 * ho, ElementType::of<int32_t>());
    shape(mHeightFraction, ho, ElementType::of<float>());
    if (!holdTables({&mWidthPosition, &mWidthFraction, &mHeightPosition, &mHeightFraction})) {
      return kOutOfMemory;
    }
    const auto table = [](Tensor& position, Tensor& fraction, int count, int extent, float step,
                          float start) {
      for (int j = 0; j < count; ++j) {
        const float x = static_cast<float>(j) * step + start;
        const float floorX = std::floor(x);
        // Coordinates beyond the int range (or NaN) clamp to the edges.
        const int k = std::isfinite(floorX)
                          ? static_cast<int>(std::clamp(floorX, -1.0f, static_cast<float>(extent)))
                          : 0;
        fraction.host<float>()[j] = std::isfinite(floorX) ? x - floorX : 0.0f;
        position.host<int32_t>()[2 * j] = std::clamp(k, 0, extent - 1);
        position.host<int32_t>()[2 * j + 1] = std::clamp(k + 1, 0, extent - 1);
      }
    };
    table(mWidthPosition, mWidthFraction, wo, wi, mWidthStep, mWidthStart);
    table(mHeightPosition, mHeightFraction, ho, hi, mHeightStep, mHeightStart);
    shape(mLineBuffer, static_cast<int>(floats), ElementType::of<float>());
    if (!backend()->onAcquireBuffer(&mLineBuffer, MemoryKind::Dynamic)) return kOutOfMemory;
    backend()->onReleaseBuffer(&mLineBuffer, MemoryKind::Dynamic);
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (mResizeMode < kNearest || mResizeMode > kNearestRound) return kNotSupported;
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    const int batch = input->batch();
    const int groups = (input->channel() + 3) / 4;
    const int wi = input->width(), hi = input->height();
    const int wo = output->width(), ho = output->height();
    if (wi <= 0 || hi <= 0 || wo <= 0 || ho <= 0) return kNoError;
    const float* in = input->host<float>();
    float* out = output->host<float>();
    for (int b = 0; b < batch; ++b) {
      const auto source = [&](int g) { return in + packedIndex(g, b, 0, batch, wi * hi); };
      const auto target = [&](int g) { return out + packedIndex(g, b, 0, batch, wo * ho); };
      switch (mResizeMode) {
        case kNearest:
        case kNearestRound:
          nearest(source, target, groups, wi, hi, wo, ho, mResizeMode == kNearestRound);
          break;
        case kBilinear:
          bilinear(source, target, groups, wi, wo, ho);
          break;
        default:
          cubic(source, target, groups, wi, hi, wo, ho);
          break;
      }
    }
    return kNoError;
  }

 private:
  static int nearestIndex(float x, bool round, int extent) {
    const float v = std::floor(round ? x + 0.499f : x);
    if (!(v >= 0.0f)) return 0;
    if (v >= static_cast<float>(extent - 1)) return extent - 1;
    return static_cast<int>(v);
  }

  // The nearest resize's source column of each output column, set at resize so that a run
  // allocates nothing.
  template <typename Shape>
  ErrorCode planNearest(int wi, int wo, const Shape& shape) {
    releaseTables();
    if (wo <= 0 || wi <= 0) return kNoError;
    shape(mWidthPosition, wo, ElementType::of<int32_t>());
    if (!holdTables({&mWidthPosition})) return kOutOfMemory;
    int32_t* columns = mWidthPosition.host<int32_t>();
    for (int j = 0; j < wo; ++j) {
      columns[j] = nearestIndex(static_cast<float>(j) * mWidthStep + mWidthStart,
                                mResizeMode == kNearestRound, wi);
    }
    return kNoError;
  }

  template <typename Source, typename Target>
  void nearest(Source source, Target target, int groups, int wi, int hi, int wo, int ho,
               bool round) const {
    const int32_t* columns = mWidthPosition.host<int32_t>();
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    parallelForThreads(static_cast<size_t>(groups), threads, [&](size_t g) {
      const float* src = source(static_cast<int>(g));
      float* dst = target(static_cast<int>(g));
      for (int i = 0; i < ho; ++i) {
        const int row = nearestIndex(static_cast<float>(i) * mHeightStep + mHeightStart, round, hi);
        const float* line = src + static_cast<size_t>(row) * wi * 4;
        float* o = dst + static_cast<size_t>(i) * wo * 4;
        for (int j = 0; j < wo; ++j)
          std::copy(line + columns[j] * 4, line + columns[j] * 4 + 4, o + j * 4);
      }
    });
  }

  template <typename Source, typename Target>
  void bilinear(Source source, Target target, int groups, int wi, int wo, int ho) {
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    const int32_t* wp = mWidthPosition.host<int32_t>();
    const float* wf = mWidthFraction.host<float>();
    const int32_t* hp = mHeightPosition.host<int32_t>();
    const float* hf = mHeightFraction.host<float>();
    float* lines = mLineBuffer.host<float>();
    const VectorKernels& kernels = levelVectorKernels();
    // Each share is a run of whole planes; where the planes are too few to share out, a band of
    // the output rows of every plane, if they are tall enough for the rows a band blends again at
    // its top to cost little. Each thread blends its columns in the lines of its seat.
    const bool byRows = groups < kPlanesPerThread * threads && ho >= kRowsPerThread * threads;
    const int64_t extent = byRows ? ho : groups;
    const int64_t shares = std::clamp<int64_t>(extent, 1, int64_t{kSharesPerThread} * threads);
    parallelForSeats(
        static_cast<size_t>(shares), static_cast<size_t>(threads), [&](size_t t, size_t seat) {
          float* slots[2] = {lines + seat * wo * 8, lines + seat * wo * 8 + wo * 4};
          const int first = static_cast<int>(extent * static_cast<int64_t>(t) / shares);
          const int end = static_cast<int>(extent * static_cast<int64_t>(t + 1) / shares);
          for (int g = byRows ? 0 : first; g < (byRows ? groups : end); ++g) {
            const float* src = source(g);
            float* dst = target(g);
            int labels[2] = {-1, -1};
            for (int i = byRows ? first : 0; i < (byRows ? end : ho); ++i) {
              const int rows[2] = {hp[2 * i], hp[2 * i + 1]};
              const float* chosen[2];
              bool used[2] = {false, false};
              for (int r = 0; r < 2; ++r) {
                int slot = -1;
                for (int s = 0; s < 2; ++s) {
                  if (labels[s] == rows[r]) slot = s;
                }
                if (slot < 0) {
                  slot = used[0] ? 1 : 0;
                  labels[slot] = rows[r];
                  const float* line = src + static_cast<size_t>(rows[r]) * wi * 4;
                  kernels.bilinearColumnsC4(slots[slot], line, wp, wf, static_cast<size_t>(wo));
                }
                used[slot] = true;
                chosen[r] = slots[slot];
              }
              kernels.bilinearRows(dst + static_cast<size_t>(i) * wo * 4, chosen[0], chosen[1],
                                   hf[i], static_cast<size_t>(wo) * 4);
            }
          }
        });
  }

  // The four source columns or rows of a cubic sample at `x` and their weights.
  static void cubicTaps(float x, int extent, int index[4], float weight[4]) {
    const float floorX = std::floor(x);
    const bool finite = std::isfinite(floorX);
    const int k = finite ? static_cast<int>(std::clamp(std::trunc(x), -4.0f, extent + 4.0f)) : 0;
    cubicWeights(finite ? x - floorX : 0.0f, weight);
    for (int m = 0; m < 4; ++m) index[m] = std::clamp(k - 1 + m, 0, extent - 1);
  }

  // The cubic resize's column taps, and four rows of `wo` pixels a thread in the line buffer for
  // the horizontally interpolated source rows, so that a run allocates nothing (and a thread
  // without memory for its rows cannot leave its planes unwritten).
  template <typename Shape>
  ErrorCode planCubic(int wi, int wo, const Shape& shape) {
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    const int64_t floats = int64_t{std::max(wo, 1)} * threads * 16;
    if (floats > std::numeric_limits<int>::max()) return kOutOfMemory;
    mColumns.resize(static_cast<size_t>(std::max(wo, 0)));
    for (int j = 0; j < wo; ++j) {
      cubicTaps(static_cast<float>(j) * mWidthStep + mWidthStart, wi, mColumns[j].index,
                mColumns[j].weight);
    }
    shape(mLineBuffer, static_cast<int>(floats), ElementType::of<float>());
    if (!backend()->onAcquireBuffer(&mLineBuffer, MemoryKind::Dynamic)) return kOutOfMemory;
    backend()->onReleaseBuffer(&mLineBuffer, MemoryKind::Dynamic);
    return kNoError;
  }

  template <typename Source, typename Target>
  void cubic(Source source, Target target, int groups, int wi, int hi, int wo, int ho) const {
    const int threads = static_cast<const CPUBackend*>(backend())->threadNumber();
    float* lines = mLineBuffer.host<float>();
    parallelForSeats(
        static_cast<size_t>(groups), static_cast<size_t>(threads), [&](size_t g, size_t seat) {
          const float* src = source(static_cast<int>(g));
          float* dst = target(static_cast<int>(g));
          float* slots[4];
          for (int m = 0; m < 4; ++m) slots[m] = lines + (seat * 4 + m) * wo * 4;
          int labels[4] = {-1, -1, -1, -1};
          for (int i = 0; i < ho; ++i) {
            int rows[4];
            float weights[4];
            cubicTaps(static_cast<float>(i) * mHeightStep + mHeightStart, hi, rows, weights);
            const float* chosen[4];
            bool used[4] = {false, false, false, false};
            for (int m = 0; m < 4; ++m) {
              int slot = -1;
              for (int s = 0; s < 4; ++s) {
                if (labels[s] == rows[m]) slot = s;
              }
              if (slot < 0) {
                slot = 0;
                while (used[slot]) ++slot;
                labels[slot] = rows[m];
                const float* line = src + static_cast<size_t>(rows[m]) * wi * 4;
                for (int j = 0; j < wo; ++j) {
                  const Column& c = mColumns[j];
                  for (int lane = 0; lane < 4; ++lane) {
                    slots[slot][j * 4 + lane] = line[c.index[0] * 4 + lane] * c.weight[0] +
                                                line[c.index[1] * 4 + lane] * c.weight[1] +
                                                line[c.index[2] * 4 + lane] * c.weight[2] +
                                                line[c.index[3] * 4 + lane] * c.weight[3];
                  }
                }
              }
              used[slot] = true;
              chosen[m] = slots[slot];
            }
            float* o = dst + static_cast<size_t>(i) * wo * 4;
            for (int j = 0; j < wo * 4; ++j) {
              o[j] = chosen[0][j] * weights[0] + chosen[1][j] * weights[1] +
                     chosen[2][j] * weights[2] + chosen[3][j] * weights[3];
            }
          }
        });
  }

  // Acquires the tables as static memory; on a refusal gives back those already held.
  bool holdTables(std::initializer_list<Tensor*> tables) {
    for (Tensor* t : tables) {
      if (!backend()->onAcquireBuffer(t, MemoryKind::Static)) {
        releaseTables();
        return false;
      }
      mHeld.push_back(t);
    }
    mInitialized = true;
    return true;
  }

  void releaseTables() {
    for (Tensor* t : mHeld) backend()->onReleaseBuffer(t, MemoryKind::Static);
    mHeld.clear();
    mInitialized = false;
  }

  float mWidthStep = 0.0f, mHeightStep = 0.0f, mWidthStart = 0.0f, mHeightStart = 0.0f;
  int mResizeMode = 0;
  Tensor mWidthPosition;  // bilinear: two source columns an output column; nearest: one
  Tensor mWidthFraction;
  Tensor mHeightPosition;
  Tensor mHeightFraction;
  Tensor mLineBuffer;  // bilinear: two rows a thread; cubic: four
  struct Column {
    int index[4];
    float weight[4];
  };
  std::vector<Column> mColumns;  // cubic: the taps of each output column, set at resize
  std::vector<Tensor*> mHeld;
  bool mInitialized = false;
};

class CPUInterpCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<CPUInterp>(backend, op != nullptr ? op->main_as_Interp() : nullptr);
  }
};

void registerInterpCreator() {
  static const CPUInterpCreator creator;
  CPUBackend::addCreator(OpType_Interp, &creator);
}

}  // namespace Tavro
