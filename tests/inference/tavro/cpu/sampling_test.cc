// Interpolation against OpenCV's float resize and against the nearest-pixel formulas, the GRU
// against a double-precision loop, and crop-and-resize and grid sampling against naive samplers.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"

namespace Tavro::test {
namespace {

// One logical channel plane of a packed tensor as an OpenCV float image.
cv::Mat planeOf(const Tensor* t, int n, int c, int batch, int channels, int h, int w) {
  cv::Mat plane(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The packed layout interleaves channels, so a plane can't be wrapped as an image in place.
      // Each pixel is fetched through positionIn, with the row and column flattened to y * w + x,
      // and copied into an image that owns its memory.
      plane.at<float>(y, x) =
          t->host<float>()[positionIn(DataFormat_NC4HW4, n, c, y * w + x, batch, channels, h * w)];
    }
  }
  return plane;
}

TEST(CpuInterp, HalfPixelBilinearAndCubicMatchOpenCV) {
  CpuFixture cpu(3);
  const int wi = 7, hi = 5;
  // Fourteen rows cut a bilinear resize of few planes into bands of rows, up to three a thread.
  const std::pair<int, int> sizes[] = {{11, 8}, {4, 3}, {9, 14}};
  // Indexed by resize mode, so slots 2 and 3 are filled and the first two stay zero.
  double worst[4] = {};
  // A failed ASSERT inside this lambda returns from the lambda alone. The test function carries
  // on, and the properties at its end are still recorded.
  forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
    auto x = randomTensor({batch, channels, hi, wi}, format, 0.0f, 1.0f, batch * 3 + channels);
    for (const auto& [wo, ho] : sizes) {
      for (const int mode : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels << " out "
                                        << wo << "x" << ho << " mode " << mode);
        InterpT param;
        param.resizeType = mode;
        // Scales run from output to input: they give the input pixels covered by one output pixel,
        // 7 / 11 = 0.636 for the first size.
        param.widthScale = static_cast<float>(wi) / wo;
        param.heightScale = static_cast<float>(hi) / ho;
        // Half-pixel centres put output j at (j + 0.5) * scale - 0.5 in the input, which is j *
        // scale plus this offset. Shrinking 7 columns to 4 gives scale 1.75 and offset 0.375;
        // growing to 11 gives offset -0.18, so column 0 falls left of the first pixel.
        param.widthOffset = 0.5f * param.widthScale - 0.5f;
        param.heightOffset = 0.5f * param.heightScale - 0.5f;
        auto out = hostTensor({batch, channels, ho, wo}, format);
        ASSERT_EQ(runOp(cpu, makeOp(OpType_Interp, param), {x.get()}, {out.get()}), kNoError);
        for (int n = 0; n < batch; ++n) {
          for (int c = 0; c < channels; ++c) {
            cv::Mat expected;
            cv::resize(planeOf(x.get(), n, c, batch, channels, hi, wi), expected, cv::Size(wo, ho),
                       0, 0, mode == 2 ? cv::INTER_LINEAR : cv::INTER_CUBIC);
            for (int i = 0; i < ho; ++i) {
              for (int j = 0; j < wo; ++j) {
                // The cubic taps differ from OpenCV's where the source coordinate is negative.
                if (mode == 3 && (i * param.heightScale + param.heightOffset < 0 ||
                                  j * param.widthScale + param.widthOffset < 0)) {
                  // With these sizes the skip costs row 0 and column 0 of the two enlarged
                  // outputs. At 14 rows the offset is -0.32 and the scale 0.36, so row 1 already
                  // lands at 0.04 and is compared. The 4x3 output has positive offsets and is
                  // compared whole.
                  continue;
                }
                const float got = out->host<float>()[positionIn(format, n, c, i * wo + j, batch,
                                                                channels, wo * ho)];
                ASSERT_NEAR(got, expected.at<float>(i, j), 1e-4)
                    << n << " " << c << " " << i << " " << j;
                // Updated after the assertion has passed, so a recorded error stays within the
                // 1e-4 tolerance even when the test fails.
                worst[mode] =
                    std::max(worst[mode], double(std::fabs(got - expected.at<float>(i, j))));
              }
            }
          }
        }
      }
    }
  });
  RecordProperty("worst_error_bilinear", testing::PrintToString(worst[2]));
  RecordProperty("worst_error_cubic", testing::PrintToString(worst[3]));
}

// A bilinear resize is cut into shares that the threads take as they come, runs of planes or
// bands of rows by the count of planes; a cubic one into planes, each thread blending its rows in
// lines of its own; every thread count gives the bits of one thread.
TEST(CpuInterp, BilinearAndCubicGiveTheSameBitsOnEveryThreadCount) {
  const int wi = 10, hi = 9, wo = 23, ho = 37;
  // NC4HW4 packs four channels to a plane, so 8 channels make two planes, fewer than the larger
  // thread counts, and 64 make sixteen.
  for (const auto& [mode, channels] : {std::pair{2, 8}, {2, 64}, {3, 8}, {3, 64}}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    auto x = randomTensor({1, channels, hi, wi}, DataFormat_NC4HW4, -1.0f, 1.0f, channels);
    InterpT param;
    param.resizeType = mode;
    param.widthScale = static_cast<float>(wi) / wo;
    param.heightScale = static_cast<float>(hi) / ho;
    param.widthOffset = 0.5f * param.widthScale - 0.5f;
    param.heightOffset = 0.5f * param.heightScale - 0.5f;
    // Holds the output of the one-thread run, because 1 comes first in the list of thread counts.
    // Reordering that list would change what the other runs are measured against.
    std::vector<float> first;
    for (const int threads : {1, 2, 3, 4}) {
      CpuFixture cpu(threads);
      auto out = hostTensor({1, channels, ho, wo}, DataFormat_NC4HW4);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Interp, param), {x.get()}, {out.get()}), kNoError);
      const float* values = out->host<float>();
      // Copied out because the tensor and its fixture end with this pass of the loop, while the
      // reference has to outlive them.
      const std::vector<float> got(values, values + out->elementSize());
      if (first.empty()) {
        first = got;
        continue;
      }
      ASSERT_EQ(got.size(), first.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as floats but
        // differ here, and a NaN would match itself if its bits agree.
        ASSERT_EQ(std::memcmp(&got[i], &first[i], sizeof(float)), 0)
            << "channels " << channels << " threads " << threads << " value " << i;
      }
    }
  }
}

TEST(CpuInterp, NearestAndRoundedNearestPickTheirPixels) {
  CpuFixture cpu(2);
  const int wi = 6, hi = 4, wo = 9, ho = 5;
  // Nine channels leave the third group of four partly filled, and three batches check that the
  // offsets between batches count that whole group.
  auto x = randomTensor({3, 9, hi, wi}, DataFormat_NC4HW4, -1.0f, 1.0f, 4);
  for (const int mode : {1, 4}) {
    InterpT param;
    param.resizeType = mode;
    // These are close to 6 / 9 and 4 / 5 but not equal to them, so the expected pixels follow from
    // the parameters given here and not from the ratio of the extents.
    param.widthScale = 0.667f;
    param.heightScale = 0.75f;
    param.widthOffset = -0.166f;
    param.heightOffset = 0.001f;
    auto out = hostTensor({3, 9, ho, wo}, DataFormat_NC4HW4);
    ASSERT_EQ(runOp(cpu, makeOp(OpType_Interp, param), {x.get()}, {out.get()}), kNoError);
    const auto pick = [&](float v, int extent) {
      // Mode 4 rounds to the nearest pixel with exact halves going down: 1.5 + 0.499 floors to 1.
      // Output column 4 lands at 2.502, which gives pixel 3 in mode 4 and pixel 2 in mode 1. The
      // sum stays in float because column 1 comes to about 0.501 + 0.499, where another precision
      // could floor to a different pixel.
      const float f = std::floor(mode == 4 ? v + 0.499f : v);
      // Column 0 in mode 1 lands at -0.166 and floors to -1, so the lower clamp is needed even for
      // these small offsets.
      return std::clamp(static_cast<int>(f), 0, extent - 1);
    };
    forEachElement({3, 9, ho, wo}, DataFormat_NC4HW4, [&](int n, int c, int s, size_t p) {
      // The flat output position s splits into row s / wo and column s % wo, both by integer
      // arithmetic, before any scaling.
      const int sy = pick((s / wo) * param.heightScale + param.heightOffset, hi);
      const int sx = pick((s % wo) * param.widthScale + param.widthOffset, wi);
      // Nearest modes copy a value without blending, so the comparison is exact.
      ASSERT_EQ(out->host<float>()[p],
                x->host<float>()[positionIn(DataFormat_NC4HW4, n, c, sy * wi + sx, 3, 9, hi * wi)]);
    });
  }
  // A resize type outside the handled modes has to come back as an error code, and so does a
  // bilinear resize of planar NCHW tensors below.
  InterpT unknown;
  unknown.resizeType = 5;
  auto out = hostTensor({3, 9, ho, wo}, DataFormat_NC4HW4);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Interp, unknown), {x.get()}, {out.get()}), kNotSupported);
  auto planar = hostTensor({1, 3, hi, wi}, DataFormat_NCHW);
  auto planarOut = hostTensor({1, 3, ho, wo}, DataFormat_NCHW);
  InterpT bilinear;
  bilinear.resizeType = 2;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Interp, bilinear), {planar.get()}, {planarOut.get()}),
            kNotSupported);
}

// A scratch size of a thread's share times the threads that wraps an int is refused at resize as
// out of memory, before anything is acquired: the tensors here are shapes without memory, and a
// wrapped size would plan a few bytes for lines and rows that a run fills whole.
TEST(CpuScratch, SizesThatWouldWrapAnIntAreRefusedAtResize) {
  // The thread count is part of the arithmetic: the extents below are chosen so that their product
  // with 32 passes 2^32 by a small remainder. Changing it means working the extents out again.
  CpuFixture cpu(32);
  const auto shaped = [](std::vector<int> extents, DataFormat format) {
    std::unique_ptr<Tensor> t(
        Tensor::createWithShape(extents, ElementType::of<float>(), dimensionTypeOf(format)));
    TensorUtils::getDescription(t.get())->format = format;
    TensorUtils::setLinearLayout(t.get());
    return t;
  };
  const auto resized = [&](const OpBuffer& op, const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs) {
    // Stops after onResize and never executes, since the tensors have no memory to read or write.
    auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
    // An operator that could not be created reports a different code from the expected
    // kOutOfMemory, so it can't pass for a refused size.
    if (execution == nullptr || !execution->valid()) return kNotSupported;
    return execution->onResize(inputs, outputs);
  };
  // 2^24 + 1 columns: two lines of them for each of 32 threads wrap to 256 floats (bilinear),
  // four lines to 512 (cubic).
  constexpr int kWide = (1 << 24) + 1;
  const auto small = shaped({1, 4, 2, 2}, DataFormat_NC4HW4);
  const auto wide = shaped({1, 4, 1, kWide}, DataFormat_NC4HW4);
  for (const int mode : {2, 3}) {
    SCOPED_TRACE(testing::Message() << "resize mode " << mode);
    InterpT param;
    param.resizeType = mode;
    EXPECT_EQ(resized(makeOp(OpType_Interp, param), {small.get()}, {wide.get()}), kOutOfMemory);
  }
  // A softmax over 2^27 + 1 values a channel: a row of them for each of 32 threads wraps to 32.
  const auto rows = shaped({1, 2, (1 << 27) + 1}, DataFormat_NCHW);
  const auto rowsOut = shaped({1, 2, (1 << 27) + 1}, DataFormat_NCHW);
  AxisT axis;
  // Normalising over the axis of extent 2 leaves 2^27 + 1 values side by side in each row, and 32
  // * (2^27 + 1) = 2^32 + 32.
  axis.axis = 1;
  EXPECT_EQ(resized(makeOp(OpType_Softmax, axis), {rows.get()}, {rowsOut.get()}), kOutOfMemory);
  // Grid sampling of 2^15 x (2^14 + 1) samples: two float coordinates each wrap to 2^18 bytes.
  const int ho = 1 << 15, wo = (1 << 14) + 1;
  const auto grid = shaped({1, ho, wo, 2}, DataFormat_NCHW);
  const auto sampled = shaped({1, 4, ho, wo}, DataFormat_NC4HW4);
  EXPECT_EQ(
      resized(makeOp(OpType_GridSample, GridSampleT{}), {small.get(), grid.get()}, {sampled.get()}),
      kOutOfMemory);
}

// ---- GRU ---------------------------------------------------------------------------------------

struct GruCase {
  int T;
  bool bidirectional;
  bool initialState;
  bool linearBeforeReset;
  bool keepSequence;
  // A value of 2 appends the final state to the output list. It belongs with keepSequence, because
  // without it the first output is already the final state and the same tensor would be listed
  // twice.
  int outputs;
};

TEST(CpuGRU, MatchesADoublePrecisionLoop) {
  CpuFixture cpu(2);
  const int B = 2, I = 3, H = 4;
  const GruCase cases[] = {
      {3, false, false, false, true, 2}, {3, true, true, false, true, 2},
      {1, true, false, true, true, 1},   {4, true, true, true, false, 1},
      {1, false, true, true, true, 2},
  };
  for (const GruCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "T " << c.T << " bidirectional " << c.bidirectional
                                    << " initial " << c.initialState << " linear "
                                    << c.linearBeforeReset << " keep " << c.keepSequence);
    const int D = c.bidirectional ? 2 : 1;
    // The order of pushes is the operator's input order: the sequence, then five tensors for each
    // direction (gate weights, gate bias, candidate weights, candidate bias, recurrent bias), then
    // the optional initial state. The loop below finds them by index, so the two must change
    // together.
    std::vector<std::unique_ptr<Tensor>> owned;
    owned.push_back(randomTensor({c.T, B, I}, DataFormat_NCHW, -1.0f, 1.0f, 1));
    for (int d = 0; d < D; ++d) {
      owned.push_back(randomTensor({I + H, 2 * H}, DataFormat_NCHW, -0.6f, 0.6f, 10 + d));
      owned.push_back(randomTensor({1, 2 * H}, DataFormat_NCHW, -0.3f, 0.3f, 20 + d));
      owned.push_back(randomTensor({I + H, H}, DataFormat_NCHW, -0.6f, 0.6f, 30 + d));
      owned.push_back(randomTensor({1, H}, DataFormat_NCHW, -0.3f, 0.3f, 40 + d));
      // The first 2 * H values are added to the two gates and the last H to the candidate state.
      owned.push_back(randomTensor({1, 3 * H}, DataFormat_NCHW, -0.3f, 0.3f, 50 + d));
    }
    if (c.initialState) owned.push_back(randomTensor({D, B, H}, DataFormat_NCHW, -0.5f, 0.5f, 60));
    std::vector<Tensor*> inputs;
    for (auto& t : owned) inputs.push_back(t.get());
    auto all = hostTensor({c.T, D * B * H}, DataFormat_NCHW);
    auto last = hostTensor({D, B, H}, DataFormat_NCHW);
    std::vector<Tensor*> outputs = {c.keepSequence ? all.get() : last.get()};
    if (c.outputs == 2) outputs.push_back(last.get());
    RNNParamT param;
    param.numUnits = H;
    param.bidirectional = c.bidirectional;
    param.scaleBiasByReset = c.linearBeforeReset;
    param.allSteps = c.keepSequence;
    ASSERT_EQ(runOp(cpu, makeOp(OpType_RNNSequenceGRU, param), inputs, outputs), kNoError);
    const auto value = [&](int index, size_t at) -> double {
      return inputs[index]->host<float>()[at];
    };
    for (int d = 0; d < D; ++d) {
      // First weight tensor of this direction: index 1 for the forward pass and 6 for the backward
      // one. The initial state, when present, comes after all of them at 1 + 5 * D.
      const int w = 1 + 5 * d;
      for (int b = 0; b < B; ++b) {
        std::vector<double> h(H, 0.0);
        if (c.initialState) {
          for (int j = 0; j < H; ++j) h[j] = value(1 + 5 * D, (d * B + b) * H + j);
        }
        for (int k = 0; k < c.T; ++k) {
          // The backward direction reads the input from its last step to its first; k still counts
          // steps in the order they are processed.
          const int t = d == 0 ? k : c.T - 1 - k;
          std::vector<double> xh(I + H);
          for (int i = 0; i < I; ++i) xh[i] = value(0, (t * B + b) * I + i);
          for (int j = 0; j < H; ++j) xh[I + j] = h[j];
          std::vector<double> gates(2 * H);
          // Both gates come out of one product: the first H values weigh the old state against the
          // candidate, and the last H are the reset gate. The weights are stored with a row for
          // each input value and 2 * H columns.
          for (int j = 0; j < 2 * H; ++j) {
            double sum = value(w + 1, j) + value(w + 4, j);
            for (int i = 0; i < I + H; ++i) sum += xh[i] * value(w, i * 2 * H + j);
            gates[j] = 1.0 / (1.0 + std::exp(-sum));
          }
          // The state half of xh is overwritten with the reset state only after both gates are
          // finished, because they are computed from the state before the reset.
          for (int j = 0; j < H; ++j) xh[I + j] = gates[H + j] * h[j];
          for (int j = 0; j < H; ++j) {
            // The flag changes nothing but the recurrent bias, which is multiplied by the reset
            // gate when it is set. The state in xh has been scaled by that gate in either case.
            double n = value(w + 3, j) +
                       (c.linearBeforeReset ? gates[H + j] : 1.0) * value(w + 4, 2 * H + j);
            for (int i = 0; i < I + H; ++i) n += xh[i] * value(w + 2, i * H + j);
            // A gate of 1 keeps the old state and a gate of 0 takes the candidate. Overwriting h
            // in place does not disturb the later units, since their sums read the copy in xh.
            h[j] = gates[j] * h[j] + std::tanh(n) * (1.0 - gates[j]);
          }
          if (c.keepSequence) {
            for (int j = 0; j < H; ++j) {
              // Steps are stored by k and not by t, so for the backward direction row 0 holds the
              // state after reading the last input. With two directions and two batches a step
              // spans 16 values, and direction 1, batch 0 starts at 8 within it.
              ASSERT_NEAR(all->host<float>()[k * D * B * H + (d * B + b) * H + j], h[j], 1e-4);
            }
          }
        }
        // When the sequence is the sole output, the last tensor was never handed to the operator
        // and its contents mean nothing.
        if (c.outputs == 2 || !c.keepSequence) {
          for (int j = 0; j < H; ++j) {
            ASSERT_NEAR(last->host<float>()[(d * B + b) * H + j], h[j], 1e-4);
          }
        }
      }
    }
  }
}

TEST(CpuGRU, RefusesShortWeightAndStateLists) {
  CpuFixture cpu(1);
  const int T = 2, B = 1, I = 3, H = 4;
  for (int shortened = 1; shortened <= 6; ++shortened) {
    SCOPED_TRACE(shortened);
    // Element counts indexed by input position, with slot 0 standing for the sequence, which is
    // not shortened. For these sizes they are 56, 8, 28, 4, 12 and 4, the last being the initial
    // state.
    const int full[] = {0, (I + H) * 2 * H, 2 * H, (I + H) * H, H, 3 * H, B * H};
    std::vector<std::unique_ptr<Tensor>> owned;
    owned.push_back(hostTensor({T, B, I}, DataFormat_NCHW));
    for (int k = 1; k <= 6; ++k) {
      // Exactly one tensor in each pass lacks a single value, so every length check has to hold by
      // itself; 55 gate weights instead of 56 must be refused.
      owned.push_back(hostTensor({1, full[k] - (k == shortened ? 1 : 0)}, DataFormat_NCHW));
    }
    std::vector<Tensor*> inputs;
    for (auto& t : owned) inputs.push_back(t.get());
    auto out = hostTensor({B, H}, DataFormat_NCHW);
    RNNParamT param;
    param.numUnits = H;
    EXPECT_EQ(runOp(cpu, makeOp(OpType_RNNSequenceGRU, param), inputs, {out.get()}), kInvalidValue);
  }
}

// ---- CropAndResize and GridSample ---------------------------------------------------------------

TEST(CpuSampling, CropAndResizeBoxesFillsAndIndices) {
  CpuFixture cpu(1);
  const int batch = 2, H = 5, W = 6, depth = 3;
  auto image = hostTensor({batch, H, W, depth}, DataFormat_NHWC);
  // Pixels rise from 0 to 1.79, so neighbours differ and the extrapolation value of -7 can't be
  // mistaken for one of them.
  for (int i = 0; i < image->elementSize(); ++i) image->host<float>()[i] = 0.01f * i;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row is start y, start x, end y, end x as fractions of the extent minus one. Box 1 spans
  // rows -2 to 2 and columns 0 to 7 of a 5x6 image, so its crop mixes real and extrapolated
  // pixels.
  const float boxes[] = {0.1f,  0.2f, 0.9f, 0.7f,   // inside
                         -0.5f, 0.0f, 0.5f, 1.4f,   // partly outside
                         0.2f,  0.2f, 0.6f, 0.6f,   // index -1
                         nan,   0.1f, 0.5f, 0.5f,   // NaN coordinates
                         0.3f,  0.3f, 0.5f, 0.8f};  // index past the batch
  const int32_t indices[] = {1, 0, -1, 0, 2};
  const int n = 5, ch = 4, cw = 3;
  for (const int8_t method : {0, 1}) {
    auto boxTensor = hostTensor({n, 4}, DataFormat_NCHW);
    std::copy(boxes, boxes + 20, boxTensor->host<float>());
    auto indexTensor = hostTensor({n}, DataFormat_NCHW, ElementType::of<int32_t>());
    std::copy(indices, indices + n, indexTensor->host<int32_t>());
    auto out = hostTensor({n, ch, cw, depth}, DataFormat_NHWC);
    CropAndResizeParamT param;
    param.extrapolation = -7.0f;
    param.method = method;
    ASSERT_EQ(runOp(cpu, makeOp(OpType_CropAndResize, param),
                    {image.get(), boxTensor.get(), indexTensor.get()}, {out.get()}),
              kNoError);
    for (int b = 0; b < n; ++b) {
      const int k = indices[b];
      for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
          for (int d = 0; d < depth; ++d) {
            const float got = out->host<float>()[((b * ch + r) * cw + c) * depth + d];
            // The batch index is tested before the coordinates: a box with no image gives a crop
            // of zeros, not the extrapolation value.
            if (k < 0 || k >= batch) {
              ASSERT_EQ(got, 0.0f);
              continue;
            }
            // The first and last crop rows sit exactly on the box edges, hence the division by ch
            // - 1, which needs at least two rows. Box 0 starts at 0.1 * 4 = 0.4 and reaches 3.6 at
            // row 3.
            const double y =
                boxes[b * 4] * (H - 1) + r * (boxes[b * 4 + 2] - boxes[b * 4]) * (H - 1) / (ch - 1);
            const double x = boxes[b * 4 + 1] * (W - 1) +
                             c * (boxes[b * 4 + 3] - boxes[b * 4 + 1]) * (W - 1) / (cw - 1);
            // Written as a negated range test so that NaN is caught too: every comparison with NaN
            // is false, so the negation sends the pixel to the extrapolation value. Testing for y
            // < 0 or y > H - 1 would let it through to the integer casts.
            if (!(y >= 0 && y <= H - 1 && x >= 0 && x <= W - 1)) {
              ASSERT_EQ(got, -7.0f) << b << " " << r << " " << c;
              continue;
            }
            const auto at = [&](int yy, int xx) {
              return image->host<float>()[((k * H + yy) * W + xx) * depth + d];
            };
            double expected;
            if (method == 1) {
              expected = at(static_cast<int>(std::lround(y)), static_cast<int>(std::lround(x)));
            } else {
              // On a whole coordinate floor and ceil agree, so y = 4 reads row 4 twice with weight
              // 0 and never touches row 5.
              const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
              const int y1 = static_cast<int>(std::ceil(y)), x1 = static_cast<int>(std::ceil(x));
              const double dy = y - y0, dx = x - x0;
              const double top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * dx;
              const double bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * dx;
              expected = top + (bottom - top) * dy;
            }
            ASSERT_NEAR(got, expected, 1e-4) << b << " " << r << " " << c;
          }
        }
      }
    }
  }
}

TEST(CpuSampling, GridSampleModesPaddingAndCorners) {
  CpuFixture cpu(3);
  const int hi = 4, wi = 5, ho = 3, wo = 6;
  forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
    auto x = randomTensor({batch, channels, hi, wi}, format, -1.0f, 1.0f, batch + channels);
    // Coordinates beyond -1 and 1 put some samples outside the image, which is where the padding
    // modes differ.
    auto grid = randomTensor({batch, ho, wo, 2}, DataFormat_NCHW, -1.2f, 1.2f, 77);
    for (const int8_t mode : {0, 1}) {
      for (const int8_t padding : {0, 1}) {
        for (const bool align : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "batch " << batch << " channels " << channels << " mode " << int{mode}
                       << " padding " << int{padding} << " align " << align);
          GridSampleT param;
          param.mode = mode;
          param.paddingMode = padding;
          param.alignCorners = align;
          auto out = hostTensor({batch, channels, ho, wo}, format);
          ASSERT_EQ(
              runOp(cpu, makeOp(OpType_GridSample, param), {x.get(), grid.get()}, {out.get()}),
              kNoError);
          forEachElement({batch, channels, ho, wo}, format, [&](int n, int c, int s, size_t p) {
            // Each sample is a pair with x first and y second, while the image is indexed by row
            // and then column.
            const float* g = grid->host<float>() + (n * ho * wo + s) * 2;
            // Aligned corners map -1 and 1 to the centres of the edge pixels, 0 and 4 for five
            // columns. Otherwise they map to the outer borders, -0.5 and 4.5.
            const double px = align ? (g[0] + 1.0) * (wi - 1) * 0.5 : ((g[0] + 1.0) * wi - 1) * 0.5;
            const double py = align ? (g[1] + 1.0) * (hi - 1) * 0.5 : ((g[1] + 1.0) * hi - 1) * 0.5;
            // Padding applies to each neighbour separately. In mode 0 a sample at column -0.4
            // under padding 0 blends 0.4 of zero with 0.6 of column 0; under padding 1 both
            // neighbours clamp to column 0.
            const auto v = [&](long row, long col) -> double {
              if (row < 0 || row >= hi || col < 0 || col >= wi) {
                if (padding == 0) return 0.0;
                row = std::clamp<long>(row, 0, hi - 1);
                col = std::clamp<long>(col, 0, wi - 1);
              }
              return x->host<float>()[positionIn(format, n, c, row * wi + col, batch, channels,
                                                 hi * wi)];
            };
            double expected;
            if (mode == 1) {
              // Adding 0.5 and flooring sends halves upward, so -0.5 picks pixel 0, where lround
              // alone would round away from zero to -1. Here lround just converts a whole number
              // to long.
              expected = v(std::lround(std::floor(py + 0.5)), std::lround(std::floor(px + 0.5)));
            } else {
              const long x0 = std::lround(std::floor(px)), x1 = std::lround(std::ceil(px));
              const long y0 = std::lround(std::floor(py)), y1 = std::lround(std::ceil(py));
              // These are the weights of the lower neighbours: px = 1.25 gives 0.75 to column 1
              // and 0.25 to column 2. When px is whole, a is 0 and the full weight goes to x1,
              // which is then the same column as x0.
              const double a = x1 - px, b = y1 - py;
              expected = (v(y0, x0) * a + v(y0, x1) * (1 - a)) * b +
                         (v(y1, x0) * a + v(y1, x1) * (1 - a)) * (1 - b);
            }
            ASSERT_NEAR(out->host<float>()[p], expected, 1e-4) << n << " " << c << " " << s;
          });
        }
      }
    }
  });
  // A grid too small for the output is refused.
  auto x = hostTensor({1, 4, hi, wi}, DataFormat_NC4HW4);
  // One row short: two rows of coordinates for an output of three, which must be reported as a
  // size mismatch and not read past the end of the grid.
  auto grid = hostTensor({1, ho - 1, wo, 2}, DataFormat_NCHW);
  auto out = hostTensor({1, 4, ho, wo}, DataFormat_NC4HW4);
  EXPECT_EQ(
      runOp(cpu, makeOp(OpType_GridSample, GridSampleT{}), {x.get(), grid.get()}, {out.get()}),
      kSizeMismatch);
}

}  // namespace
}  // namespace Tavro::test
