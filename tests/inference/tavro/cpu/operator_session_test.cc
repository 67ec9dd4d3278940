// One-operator nets through real sessions on the CPU backend, against naive double-precision loops
// written from each operator's definition: every graph-input layout, batches 1 and 3, and 3, 4 and
// 9 channels (a partial pack, a whole one, and two and a bit). Inputs go in and outputs come out
// through host tensors in planar order, whatever layout the session keeps them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// Planar values of extents {n, c, h, w} (h and w 1 for a matrix).
struct Planes {
  // Kept with the rank it was given, because the test compares the whole vector with the shape of
  // the session's output.
  std::vector<int> shape;
  std::vector<double> v;
  int n() const { return shape[0]; }
  int c() const { return shape[1]; }
  // A missing row or column extent counts as 1, so the same four-index loops also serve a matrix.
  int h() const { return shape.size() > 2 ? shape[2] : 1; }
  int w() const { return shape.size() > 3 ? shape[3] : 1; }
  double& at(int b, int ch, int y, int x) {
    return v[((size_t(b) * c() + ch) * h() + y) * w() + x];
  }
  double at(int b, int ch, int y, int x) const {
    return v[((size_t(b) * c() + ch) * h() + y) * w() + x];
  }
  // The values start at 0.0, and the element count is taken before the shape is moved away.
  static Planes zeros(std::vector<int> shape) {
    size_t count = 1;
    for (int e : shape) count *= size_t(e);
    return {std::move(shape), std::vector<double>(count)};
  }
};

// Applies f to each element and passes the channel too, for operators with one parameter per
// channel. The output starts as a copy only to take over the shape.
Planes map(const Planes& in, const std::function<double(double, int channel)>& f) {
  Planes out = in;
  for (int b = 0; b < in.n(); ++b)
    for (int c = 0; c < in.c(); ++c)
      for (int y = 0; y < in.h(); ++y)
        for (int x = 0; x < in.w(); ++x) out.at(b, c, y, x) = f(in.at(b, c, y, x), c);
  return out;
}

// Weights come from the seed and biases from seed + 1, so an entry has to use one seed for its
// build and its reference. The shape needs its input count set first, which withInputs does.
Planes convolve(const Planes& in, const ConvolutionShape& s, uint32_t seed) {
  const std::vector<float> weight = seededValues(size_t(s.weightCount()), seed);
  // A depthwise convolution has one filter and one bias per input channel, so the output count
  // follows the input; kDepthwise sets none.
  const int outputs = s.depthwise ? in.c() : s.outputCount;
  const std::vector<float> bias = seededValues(size_t(outputs), seed + 1);
  const int oh = (in.h() + 2 * s.padY - s.kernelY) / s.strideY + 1;
  // The division rounds down: kConvStrided on 8 columns gives (8 + 2 - 3) / 2 + 1 = 4.
  const int ow = (in.w() + 2 * s.padX - s.kernelX) / s.strideX + 1;
  Planes out = Planes::zeros({in.n(), outputs, oh, ow});
  for (int b = 0; b < in.n(); ++b)
    for (int o = 0; o < outputs; ++o)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          double sum = bias[o];
          // A depthwise output reads just its own channel. For output 2, first is 2 and count is
          // 1, so with a 3 x 3 kernel its weights start at (2 * 1 + 0) * 9 = 18. Otherwise each
          // output sums over all input channels.
          const int first = s.depthwise ? o : 0, count = s.depthwise ? 1 : in.c();
          for (int i = 0; i < count; ++i)
            for (int ky = 0; ky < s.kernelY; ++ky)
              for (int kx = 0; kx < s.kernelX; ++kx) {
                const int sy = y * s.strideY - s.padY + ky, sx = x * s.strideX - s.padX + kx;
                // Samples in the padding are skipped, so they act as zeros.
                if (sy < 0 || sy >= in.h() || sx < 0 || sx >= in.w()) continue;
                sum += double(weight[((size_t(o) * count + i) * s.kernelY + ky) * s.kernelX + kx]) *
                       in.at(b, first + i, sy, sx);
              }
          out.at(b, o, y, x) = s.relu ? std::max(sum, 0.0) : sum;
        }
  return out;
}

// Windows of k x k at stride k, all inside the input.
Planes pool(const Planes& in, int k, bool average) {
  // Rows and columns left over after the last whole window are dropped. The test's 6 x 8 input
  // divides evenly into 3 x 4 windows of 2 x 2.
  Planes out = Planes::zeros({in.n(), in.c(), in.h() / k, in.w() / k});
  for (int b = 0; b < in.n(); ++b)
    for (int c = 0; c < in.c(); ++c)
      for (int y = 0; y < out.h(); ++y)
        for (int x = 0; x < out.w(); ++x) {
          // Starting the maximum from minus infinity rather than 0 keeps a window of negative
          // values right.
          double sum = 0, best = -std::numeric_limits<double>::infinity();
          for (int dy = 0; dy < k; ++dy)
            for (int dx = 0; dx < k; ++dx) {
              sum += in.at(b, c, y * k + dy, x * k + dx);
              best = std::max(best, in.at(b, c, y * k + dy, x * k + dx));
            }
          out.at(b, c, y, x) = average ? sum / (k * k) : best;
        }
  return out;
}

// Along channels, per pixel.
Planes acrossChannels(const Planes& in, bool softmax) {
  // Softmax keeps every channel, while the mean leaves a single one.
  Planes out = softmax ? in : Planes::zeros({in.n(), 1, in.h(), in.w()});
  for (int b = 0; b < in.n(); ++b)
    for (int y = 0; y < in.h(); ++y)
      for (int x = 0; x < in.w(); ++x) {
        // For softmax this is the sum of the exponentials, for the mean the plain sum.
        double sum = 0;
        for (int c = 0; c < in.c(); ++c)
          sum += softmax ? std::exp(in.at(b, c, y, x)) : in.at(b, c, y, x);
        if (!softmax) {
          out.at(b, 0, y, x) = sum / in.c();
          continue;
        }
        // A second pass, since each channel is divided by the sum over all of them. With inputs
        // between -2 and 2 the exponentials stay small, so the maximum need not be subtracted
        // first.
        for (int c = 0; c < in.c(); ++c) out.at(b, c, y, x) = std::exp(in.at(b, c, y, x)) / sum;
      }
  return out;
}

// Wraps an operator's parameter record in the union that op1 takes. The record is passed by value,
// so the move leaves the caller's own record alone.
template <typename P>
OpParameterUnion param(P record) {
  OpParameterUnion value;
  value.Set(std::move(record));
  return value;
}

// One operator under test. The build function and the reference are independent descriptions of
// the same operator, and they share only constants and seeds, which must be kept equal by hand.
struct Entry {
  const char* what;
  std::vector<DataFormat> layouts;
  // The operator on x, for `channels` input channels in `layout`; returns its output.
  std::function<int(ModelBuilder&, int x, int channels, DataFormat layout)> build;
  // Takes and returns planar values whatever the layout under test, so one reference serves every
  // layout.
  std::function<Planes(const Planes&)> reference;
  double tolerance;  // absolute, relative to values above 1; 0 for copies
};

const std::vector<DataFormat> kEvery = {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4};
// The input count is left out of these three shapes because it varies with the test; withInputs
// fills it in. Five outputs make one whole pack of four channels and one that holds a single
// channel.
const ConvolutionShape kConv3{
    .outputCount = 5, .kernelX = 3, .kernelY = 3, .padX = 1, .padY = 1, .relu = true};
const ConvolutionShape kConvStrided{
    .outputCount = 4, .kernelX = 3, .kernelY = 2, .strideX = 2, .strideY = 2, .padX = 1};
const ConvolutionShape kDepthwise{
    .kernelX = 3, .kernelY = 3, .padX = 1, .padY = 1, .depthwise = true};

// Works on a copy, so the shared constants stay as they are.
ConvolutionShape withInputs(ConvolutionShape s, int channels) {
  s.inputCount = channels;
  return s;
}

// Every build function names its result "out", the name under which the test looks up the output.
std::vector<Entry> entries() {
  // The axis counts in the layout's own dimension order: NHWC has its channels last, at 3, while
  // the planar and blocked layouts both describe them at 1. The entries capture this helper by
  // value because they outlive this function.
  const auto channelAxis = [](DataFormat f) { return f == DataFormat_NHWC ? 3 : 1; };
  // The leaky ReLU can be held to a tolerance of 0: its slope of 0.25 is a power of two, so the
  // float product is exact, as is the reference's.
  return {
      {"leaky ReLU", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) { return b.relu("out", x, 0.25f); },
       [](const Planes& in) { return map(in, [](double v, int) { return v < 0 ? v * 0.25 : v; }); },
       0.0},
      {"ReLU6 clamp", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) { return b.relu6("out", x, -1.0f, 1.5f); },
       [](const Planes& in) {
         // Both bounds are exact in float, so a tolerance of 0 works here too. Inputs between -2
         // and 2 can fall outside the range on either side, and the bounds differ from the usual 0
         // and 6.
         return map(in, [](double v, int) { return std::clamp(v, -1.0, 1.5); });
       },
       0.0},
      {"PReLU per channel", kEvery,
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         PReluParamT p;
         p.slopeCount = channels;
         // Seed 40 is used again in the reference, which redraws the same slopes.
         p.slopes = seededValues(size_t(channels), 40);
         return b.op1(OpType_PReLU, "out", {x}, param(p));
       },
       [](const Planes& in) {
         const std::vector<float> slopes = seededValues(size_t(in.c()), 40);
         return map(in, [&](double v, int c) { return v < 0 ? v * double(slopes[c]) : v; });
       },
       1e-6},
      {"sigmoid", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) { return b.op1(OpType_Sigmoid, "out", {x}); },
       [](const Planes& in) {
         return map(in, [](double v, int) { return 1 / (1 + std::exp(-v)); });
       },
       1e-4},
      {"exp", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) {
         return b.unary("out", UnaryOperation_exp, x);
       },
       [](const Planes& in) { return map(in, [](double v, int) { return std::exp(v); }); }, 1e-3},
      {"x times x plus a scalar", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) {
         // Two operators in a row: the square is an intermediate result, and the constant with
         // empty dimensions is a scalar that is broadcast over it.
         return b.binary("out", BinaryOperation_add,
                         b.binary("square", BinaryOperation_multiply, x, x),
                         b.constant("half", {}, {0.5f}));
       },
       [](const Planes& in) {
         // A float squared is exact in double, so the cast gives the correctly rounded float
         // product. That leaves the rounding of the addition for the tolerance to cover.
         return map(in, [](double v, int) { return double(float(v * v)) + 0.5; });
       },
       1e-6},
      {"scale per channel", kEvery,
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         ScaleParamT p;
         // Scales come from seed 50 and biases from seed 51, as in the reference.
         p.scales = seededValues(size_t(channels), 50);
         p.biases = seededValues(size_t(channels), 51);
         return b.op1(OpType_Scale, "out", {x}, param(p));
       },
       [](const Planes& in) {
         const std::vector<float> s = seededValues(size_t(in.c()), 50),
                                  t = seededValues(size_t(in.c()), 51);
         return map(in, [&](double v, int c) { return v * s[c] + t[c]; });
       },
       1e-5},
      {"softmax over channels", kEvery,
       [=](ModelBuilder& b, int x, int, DataFormat f) {
         return b.softmax("out", x, channelAxis(f));
       },
       [](const Planes& in) { return acrossChannels(in, true); }, 5e-4},
      {"mean over channels", kEvery,
       [=](ModelBuilder& b, int x, int, DataFormat f) {
         ReductionParamT p;
         p.operation = 3;
         p.dims = {channelAxis(f)};
         // Keeps the reduced axis with an extent of 1, so the output has four dimensions and
         // matches the {n, 1, h, w} of acrossChannels.
         p.keepDims = true;
         return b.op1(OpType_Reduction, "out", {x}, param(p));
       },
       [](const Planes& in) { return acrossChannels(in, false); }, 1e-5},
      {"concat with itself over channels", kEvery,
       [=](ModelBuilder& b, int x, int, DataFormat f) {
         return b.concat("out", {x, x}, channelAxis(f));
       },
       [](const Planes& in) {
         // The second copy follows the first along channels: with 3 input channels, output channel
         // 4 is input channel 1. With 3 or 9 channels that copy starts in the middle of a pack of
         // four, with 4 channels at the start of one.
         Planes out = Planes::zeros({in.n(), 2 * in.c(), in.h(), in.w()});
         for (int b = 0; b < in.n(); ++b)
           for (int c = 0; c < out.c(); ++c)
             for (int y = 0; y < in.h(); ++y)
               for (int x = 0; x < in.w(); ++x) out.at(b, c, y, x) = in.at(b, c % in.c(), y, x);
         return out;
       },
       0.0},
      {"max pool 2 x 2", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) { return b.pool("out", x, 2, 2, 0, false); },
       [](const Planes& in) { return pool(in, 2, false); }, 0.0},
      {"average pool 2 x 2", kEvery,
       [](ModelBuilder& b, int x, int, DataFormat) { return b.pool("out", x, 2, 2, 0, true); },
       [](const Planes& in) { return pool(in, 2, true); }, 1e-5},
      {"3 x 3 convolution with ReLU", kEvery,
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         return b.convolution("out", x, withInputs(kConv3, channels), 60);
       },
       [](const Planes& in) { return convolve(in, withInputs(kConv3, in.c()), 60); }, 1e-4},
      {"strided 3 x 2 convolution", kEvery,
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         return b.convolution("out", x, withInputs(kConvStrided, channels), 70);
       },
       [](const Planes& in) { return convolve(in, withInputs(kConvStrided, in.c()), 70); }, 1e-4},
      {"depthwise 3 x 3", kEvery,
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         return b.convolution("out", x, withInputs(kDepthwise, channels), 80);
       },
       [](const Planes& in) { return convolve(in, withInputs(kDepthwise, in.c()), 80); }, 1e-4},
      // The features are flattened in planar order, which only the planar and blocked inputs
      // have; the output keeps extents of 1 after the features.
      {"inner product",
       {DataFormat_NCHW, DataFormat_NC4HW4},
       [](ModelBuilder& b, int x, int channels, DataFormat) {
         // The factors 6 and 8 are kHeight and kWidth of the test below and must follow them if
         // they change.
         return b.innerProduct("out", x, 7, channels * 6 * 8, 90);
       },
       [](const Planes& in) {
         const int k = in.c() * in.h() * in.w();
         // Weights are ordered by output, then feature; with 3 channels that is 7 rows of 3 * 6 *
         // 8 = 144.
         const std::vector<float> weight = seededValues(size_t(7) * k, 90);
         const std::vector<float> bias = seededValues(7, 91);
         Planes out = Planes::zeros({in.n(), 7, 1, 1});
         for (int b = 0; b < in.n(); ++b)
           for (int o = 0; o < 7; ++o) {
             double sum = bias[o];
             // Reads the values flat, since planar storage already has the flattened order: the
             // features of image b start at b * k.
             for (int i = 0; i < k; ++i)
               sum += double(weight[size_t(o) * k + i]) * in.v[size_t(b) * k + i];
             out.v[size_t(b) * 7 + o] = sum;
           }
         return out;
       },
       1e-4},
  };
}

// Builds one net for each operator, layout and channel count, then runs it at both batch sizes in
// the same session, so the second batch also tests a resize. A failed ASSERT ends the whole test,
// not just the current case.
TEST(OperatorSession, OneOperatorNetsAgainstNaiveLoops) {
  registerBackendsOnce();
  constexpr int kHeight = 6, kWidth = 8;
  double worstFloat = 0.0;
  for (const Entry& e : entries()) {
    double worst = 0.0;
    for (const DataFormat layout : e.layouts) {
      for (const int channels : {3, 4, 9}) {
        ModelBuilder b;
        // The blocked layout is described by the same logical extents as the planar one; only NHWC
        // puts its channels last.
        const std::vector<int> dims = layout == DataFormat_NHWC
                                          ? std::vector<int>{1, kHeight, kWidth, channels}
                                          : std::vector<int>{1, channels, kHeight, kWidth};
        b.markOutput(e.build(b, b.input("x", dims, layout), channels, layout));
        NetSession net(b, 2);
        ASSERT_TRUE(net.ready());
        Interpreter* interpreter = net.interpreter();
        Session* session = net.session();
        for (const int batch : {1, 3}) {
          SCOPED_TRACE(testing::Message() << e.what << ", layout " << int(layout) << ", batch "
                                          << batch << ", channels " << channels);
          Tensor* input = interpreter->getSessionInput(session, "x");
          std::vector<int> shape = dims;
          // The batch is the first extent in every layout, so changing this one element is enough.
          shape[0] = batch;
          interpreter->resizeTensor(input, shape);
          interpreter->resizeSession(session);
          ASSERT_FALSE(session->needResize());
          Planes x = Planes::zeros({batch, channels, kHeight, kWidth});
          // The seed depends on batch and channels but not on the layout, so all layouts get the
          // same numbers, and the two batch sizes get different ones.
          const std::vector<float> values =
              seededValues(x.v.size(), uint32_t(batch * 100 + channels), -2.0f, 2.0f);
          std::copy(values.begin(), values.end(), x.v.begin());
          // Planar even when the session's input is NHWC, so the copy into the session has to
          // reorder the values.
          std::unique_ptr<Tensor> host(Tensor::create({batch, channels, kHeight, kWidth},
                                                      ElementType::of<float>(), nullptr,
                                                      Tensor::kChannelFirst));
          std::copy(values.begin(), values.end(), host->host<float>());
          ASSERT_TRUE(input->copyFromHostTensor(host.get()));
          ASSERT_EQ(interpreter->runSession(session), kNoError);

          const Planes expected = e.reference(x);
          const Tensor* out = interpreter->getSessionOutput(session, "out");
          ASSERT_NE(out, nullptr);
          std::vector<int> planarShape = out->shape();
          // An NHWC output reports {n, h, w, c}, so {1, 6, 8, 3} becomes {1, 3, 6, 8} before it is
          // compared.
          if (TensorUtils::getDescription(out)->format == DataFormat_NHWC &&
              planarShape.size() == 4) {
            planarShape = {planarShape[0], planarShape[3], planarShape[1], planarShape[2]};
          }
          // Checked before the values, so the loop below reads as many elements as the output has.
          ASSERT_EQ(planarShape, expected.shape);
          std::unique_ptr<Tensor> read(new Tensor(out, Tensor::kChannelFirst, true));
          ASSERT_TRUE(out->copyToHostTensor(read.get()));
          for (size_t i = 0; i < expected.v.size(); ++i) {
            const double got = read->host<float>()[i];
            // Dividing by at least 1 makes the error relative for large values and absolute for
            // small ones: 0.001 off an expected 5 counts as 0.0002, and off an expected 0.2 as
            // 0.001.
            const double error =
                std::abs(got - expected.v[i]) / std::max(1.0, std::abs(expected.v[i]));
            // Zero marks operators that have to match bit for bit in value. A NaN fails in either
            // branch, as it neither equals a number nor is below one.
            if (e.tolerance == 0.0) {
              ASSERT_EQ(got, expected.v[i]) << "element " << i;
            } else {
              ASSERT_LE(error, e.tolerance)
                  << "element " << i << ": " << got << " for " << expected.v[i];
            }
            worst = std::max(worst, error);
          }
        }
        EXPECT_TRUE(net.release());
      }
    }
    RecordProperty(e.what, testing::PrintToString(worst));
    // Gathers the worst error of the entries held to 1e-4 or tighter. Exact entries are left out,
    // and so are exp and softmax, whose looser limits would blur the figure.
    if (e.tolerance != 0.0 && e.tolerance <= 1e-4) worstFloat = std::max(worstFloat, worst);
  }
  RecordProperty("worst_error_within_1e-4", testing::PrintToString(worstFloat));
}

}  // namespace
}  // namespace Tavro::test
