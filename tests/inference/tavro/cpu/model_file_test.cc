// A branching model written to a file, loaded from it and run on the CPU backend against a naive
// double-precision reference: at the model's shape, after a resize, and after the model is
// released. Input memory is reused between runs, so every run refills it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// Planar [n][c][h][w] values in double precision.
struct Planes {
  // Extents run batch, channel, row, column, and v holds the values with the column moving
  // fastest. The flat loops in worstError and seededInput rely on that order.
  int n = 0, c = 0, h = 0, w = 0;
  std::vector<double> v;
  Planes() = default;
  Planes(int n_, int c_, int h_, int w_)
      : n(n_), c(c_), h(h_), w(w_), v(size_t(n_) * c_ * h_ * w_) {}
  // Nothing checks the bounds. In a {1, 6, 8, 8} block at(0, 2, 3, 4) reads element ((0 * 6 + 2) *
  // 8 + 3) * 8 + 4 = 156.
  double& at(int b, int ch, int y, int x) { return v[((size_t(b) * c + ch) * h + y) * w + x]; }
  double at(int b, int ch, int y, int x) const { return v[((size_t(b) * c + ch) * h + y) * w + x]; }
};

// The weights are not read from the model but drawn again from the seed, and the biases from seed
// + 1, so the seed has to be the one branchingModel gave the same layer.
Planes convolve(const Planes& in, const ConvolutionShape& s, uint32_t seed) {
  const std::vector<float> weight = seededValues(size_t(s.weightCount()), seed);
  const std::vector<float> bias = seededValues(size_t(s.outputCount), seed + 1);
  // Integer division drops a last step that does not fit in the padded input. A kernel of 3 with a
  // pad of 1 at stride 1 keeps 8 rows at (8 + 2 - 3) / 1 + 1 = 8.
  const int oh = (in.h + 2 * s.padY - s.kernelY) / s.strideY + 1;
  const int ow = (in.w + 2 * s.padX - s.kernelX) / s.strideX + 1;
  Planes out(in.n, s.outputCount, oh, ow);
  for (int b = 0; b < in.n; ++b) {
    for (int o = 0; o < s.outputCount; ++o) {
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          double sum = bias[o];
          for (int i = 0; i < s.inputCount; ++i) {
            for (int ky = 0; ky < s.kernelY; ++ky) {
              for (int kx = 0; kx < s.kernelX; ++kx) {
                const int sy = y * s.strideY - s.padY + ky, sx = x * s.strideX - s.padX + kx;
                // Positions in the padding add nothing, which is the same as padding with zeros:
                // with a pad of 1, output row 0 and kernel row 0 give sy = -1.
                if (sy < 0 || sy >= in.h || sx < 0 || sx >= in.w) continue;
                // Weights are ordered output, input, kernel row, kernel column. With the 3 inputs
                // and 3 x 3 kernel of kStem, the filter of output 1 starts at weight 27.
                sum += double(weight[((size_t(o) * s.inputCount + i) * s.kernelY + ky) * s.kernelX +
                                     kx]) *
                       in.at(b, i, sy, sx);
              }
            }
          }
          out.at(b, o, y, x) = s.relu ? std::max(sum, 0.0) : sum;
        }
      }
    }
  }
  return out;
}

// Six outputs fill one pack of four channels and half of another, so the later layers also work on
// a partial pack.
const ConvolutionShape kStem{.inputCount = 3,
                             .outputCount = 6,
                             .kernelX = 3,
                             .kernelY = 3,
                             .padX = 1,
                             .padY = 1,
                             .relu = true};
// Its inputs are the outputs of kStem, and its output count has to stay equal to them, since "sum"
// adds the gate of the stem element by element.
const ConvolutionShape kPoint{.inputCount = 6, .outputCount = 6};

// x -> 3 x 3 convolution with ReLU "stem"; stem -> 1 x 1 convolution "point" and stem -> sigmoid
// "gate" join in "sum" (output); stem -> 2 x 2 average pool "pooled" (output).
std::vector<uint8_t> branchingModel() {
  ModelBuilder b;
  const int x = b.input("x", {1, 3, 8, 8}, DataFormat_NCHW);
  // Seeds 11 and 21 are repeated in worstError and must change together with it. They lie apart
  // because each layer also uses the next seed for its biases.
  const int stem = b.convolution("stem", x, kStem, 11);
  const int point = b.convolution("point", stem, kPoint, 21);
  const int gate = b.op1(OpType_Sigmoid, "gate", {stem});
  b.markOutput(b.binary("sum", 0, point, gate));
  b.markOutput(b.pool("pooled", stem, 2, 2, 0, true));
  return b.finish();
}

// The worst absolute error of both outputs against the reference for input `x`.
double worstError(Interpreter* interpreter, Session* session, const Planes& x) {
  Tensor* input = interpreter->getSessionInput(session, "x");
  EXPECT_EQ(input->shape(), (std::vector<int>{x.n, x.c, x.h, x.w}));
  // A planar tensor with the shape of the input, filled in the order of x.v. copyFromHostTensor
  // then brings the values into the layout the session keeps.
  std::unique_ptr<Tensor> host(new Tensor(input, Tensor::kChannelFirst, true));
  for (size_t i = 0; i < x.v.size(); ++i) host->host<float>()[i] = float(x.v[i]);
  EXPECT_TRUE(input->copyFromHostTensor(host.get()));
  EXPECT_EQ(interpreter->runSession(session), kNoError);

  const Planes stem = convolve(x, kStem, 11);
  const Planes point = convolve(stem, kPoint, 21);
  Planes sum = point;
  // The stem has passed a ReLU, so the gate is never below 0.5 in the reference.
  for (size_t i = 0; i < sum.v.size(); ++i) sum.v[i] += 1.0 / (1.0 + std::exp(-stem.v[i]));
  Planes pooled(stem.n, stem.c, stem.h / 2, stem.w / 2);
  for (int b = 0; b < pooled.n; ++b) {
    for (int c = 0; c < pooled.c; ++c) {
      for (int y = 0; y < pooled.h; ++y) {
        for (int xx = 0; xx < pooled.w; ++xx) {
          pooled.at(b, c, y, xx) =
              (stem.at(b, c, 2 * y, 2 * xx) + stem.at(b, c, 2 * y, 2 * xx + 1) +
               stem.at(b, c, 2 * y + 1, 2 * xx) + stem.at(b, c, 2 * y + 1, 2 * xx + 1)) /
              4.0;
        }
      }
    }
  }
  double worst = 0.0;
  for (const auto& [name, expected] : {std::pair{"sum", &sum}, std::pair{"pooled", &pooled}}) {
    const Tensor* out = interpreter->getSessionOutput(session, name);
    EXPECT_EQ(out->shape(), (std::vector<int>{expected->n, expected->c, expected->h, expected->w}))
        << name;
    std::unique_ptr<Tensor> read(new Tensor(out, Tensor::kChannelFirst, true));
    EXPECT_TRUE(out->copyToHostTensor(read.get()));
    // A wrong element count would make the loop read past the end of one side, so it returns an
    // error far above the limit instead.
    if (TensorUtils::elementCount(read.get()) != static_cast<int>(expected->v.size())) return 1e9;
    for (size_t i = 0; i < expected->v.size(); ++i) {
      const double error = std::abs(double(read->host<float>()[i]) - expected->v[i]);
      // std::max(worst, NaN) would return worst and hide a NaN, so a NaN is turned into 1e9, which
      // later elements cannot lower.
      worst = std::isnan(error) ? 1e9 : std::max(worst, error);
    }
  }
  return worst;
}

// Every value starts as a float and is widened, so converting it back to float in worstError loses
// nothing.
Planes seededInput(int n, int c, int h, int w, uint32_t seed) {
  Planes x(n, c, h, w);
  const std::vector<float> values = seededValues(x.v.size(), seed, -2.0f, 2.0f);
  std::copy(values.begin(), values.end(), x.v.begin());
  return x;
}

TEST(ModelFile, BranchingNetFromAFileAgainstANaiveReference) {
  registerBackendsOnce();
  const std::vector<uint8_t> model = branchingModel();
  // The process id keeps test processes that run at the same time from writing the same file.
  const std::string path =
      testing::TempDir() + "/tavro_branching_" + std::to_string(getpid()) + ".tavro";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is opened for loading.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(model.data()), std::streamsize(model.size()));
  InterpreterPtr interpreter(Interpreter::createFromFile(path.c_str()));
  // Removed before the assertion, which leaves the test when it fails and would leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_NE(interpreter, nullptr);
  ScheduleConfig config;
  config.threadCount = 2;
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);

  double worst = worstError(interpreter.get(), session, seededInput(1, 3, 8, 8, 5));

  // Batch 3 and other extents, with a fresh input: the memory of the first is not read again.
  Tensor* input = interpreter->getSessionInput(session, "x");
  // The new extents take effect in two steps: the tensor gets its shape, then the session is
  // resized. worstError checks the input's shape again before it fills it.
  interpreter->resizeTensor(input, {3, 3, 10, 6});
  interpreter->resizeSession(session);
  ASSERT_FALSE(session->needResize());
  worst = std::max(worst, worstError(interpreter.get(), session, seededInput(3, 3, 10, 6, 6)));

  // Without the model's bytes the session keeps its weights and runs on with new inputs.
  interpreter->releaseModel();
  // Two runs with different seeds, so output left over from an earlier run would not match the
  // reference.
  worst = std::max(worst, worstError(interpreter.get(), session, seededInput(3, 3, 10, 6, 7)));
  worst = std::max(worst, worstError(interpreter.get(), session, seededInput(3, 3, 10, 6, 8)));

  RecordProperty("worst_error", testing::PrintToString(worst));
  // The limit is absolute and covers both outputs of all four runs, as worst only ever grows.
  EXPECT_LE(worst, 1e-4);
  EXPECT_TRUE(interpreter->releaseSession(session));
}

}  // namespace
}  // namespace Tavro::test
