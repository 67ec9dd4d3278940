// A 1x1 product that alone reads an upsampling Interp, through a real session: the pipeline runs
// the product on the small image and upsamples its fewer channels after it (then its activation),
// which changes only the order of rounding; the values stay within the rounding of the two sums
// of the separate steps, and do not depend on the thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

constexpr int kBinaryAdd = 0;
constexpr int kNearest = 1, kBilinear = 2, kCubic = 3;

struct Case {
  const char* name;
  int channels;  // of the input and the Interp
  int outputs;   // of the product
  int height, width;
  int outHeight, outWidth;
  int mode;
  bool alignCorners, halfPixel;
  bool relu, relu6;
  bool sum;  // the product's result plus another product's of the input, upsampled alike
  bool moves;
};

// The product's weights and biases lie in [-kRange, kRange), the input in [-1, 1).
constexpr float kRange = 0.5f;

// in -> Interp -> 1x1 product [+ the same of a second product] = out; with `readInterp` the
// Interp's output is a net output too, so the product stays after it.
ModelBuilder resampleNet(const Case& c, bool readInterp) {
  ModelBuilder b;
  const int in = b.input("in", {1, c.channels, c.height, c.width}, DataFormat_NC4HW4);
  InterpT param;
  param.outputHeight = c.outHeight;
  param.outputWidth = c.outWidth;
  param.resizeType = c.mode;
  param.alignCorners = c.alignCorners;
  param.halfPixelCenters = c.halfPixel;
  OpParameterUnion value;
  value.Set(std::move(param));
  const int upsampled = b.op1(OpType_Interp, "upsampled", {in}, std::move(value));
  ConvolutionShape product;
  product.inputCount = c.channels;
  product.outputCount = c.outputs;
  product.relu = c.relu;
  product.relu6 = c.relu6;
  product.valueRange = kRange;
  const int projected = b.convolution(c.sum ? "projected" : "out", upsampled, product, 40);
  if (c.sum) {
    InterpT again;
    again.outputHeight = c.outHeight;
    again.outputWidth = c.outWidth;
    again.resizeType = c.mode;
    OpParameterUnion other;
    other.Set(std::move(again));
    ConvolutionShape side = product;
    side.relu = side.relu6 = false;
    const int narrowed = b.convolution("narrowed", in, side, 50);
    const int widened = b.op1(OpType_Interp, "widened", {narrowed}, std::move(other));
    b.markOutput(b.relu("out", b.binary("sum", kBinaryAdd, projected, widened)));
  } else {
    b.markOutput(projected);
  }
  if (readInterp) b.markOutput(upsampled);
  return b;
}

// Whether the session's product runs before the Interp: no step then writes the input's channels
// upsampled.
bool productMoved(const Session* session, const Case& c) {
  for (const Command& step : session->pipelines()[0]->commands().command) {
    for (const Tensor* t : step.outputs) {
      if (t->channel() == c.channels && t->height() == c.outHeight && t->width() == c.outWidth) {
        return false;
      }
    }
  }
  return true;
}

// The bound on |moved - apart| for each output: each side sums the product's channels + 1 terms
// (the bias) and an Interp's mix of at most four, with weights in [0, 1] that sum to one; each
// sum of n terms lies within n x 2^-24 of the sum of its terms' magnitudes, which is at most
// (channels + 1) x kRange here, so the two differ by at most twice that.
float boundOf(const Case& c) {
  const float terms = static_cast<float>(c.channels + 1 + 4);
  const float magnitude = static_cast<float>(c.channels + 1) * kRange;
  return 2.0f * terms * std::ldexp(1.0f, -24) * magnitude * (c.sum ? 2.0f : 1.0f);
}

TEST(ResampleProductSession, AProductRunsBeforeTheInterpItAloneReadsWithinTheRoundingOfTheSteps) {
  // Upsamplings by 2 and by uneven factors, nearest and bilinear with each sampling of the
  // corners; channel counts that leave every tail of four; products with no activation, ReLU and
  // ReLU6 (clamped after the Interp), and a sum of two such products read by a ReLU.
  const Case cases[] = {
      {"bilinear 7x7 to 14x14, 64 to 24, ReLU6", 64, 24, 7, 7, 14, 14, kBilinear, false, false,
       false, true, false, true},
      {"bilinear half pixel 5x6 to 10x12, 37 to 13", 37, 13, 5, 6, 10, 12, kBilinear, false, true,
       false, false, false, true},
      {"bilinear corners 9x9 to 17x17, 40 to 36, ReLU", 40, 36, 9, 9, 17, 17, kBilinear, true,
       false, true, false, false, true},
      {"nearest 4x3 to 12x9, 19 to 6, ReLU6", 19, 6, 4, 3, 12, 9, kNearest, false, false, false,
       true, false, true},
      {"bilinear 7x7 to 14x14, 48 to 16, sums", 48, 16, 7, 7, 14, 14, kBilinear, false, false,
       false, false, true, true},
      // Stays after the Interp: more output channels, a cubic mix (weights outside [0, 1]), and
      // an Interp that shrinks.
      {"bilinear 6x6 to 12x12, 12 to 20", 12, 20, 6, 6, 12, 12, kBilinear, false, false, false,
       false, false, false},
      {"cubic 6x6 to 12x12, 24 to 8", 24, 8, 6, 6, 12, 12, kCubic, false, false, false, false,
       false, false},
      {"bilinear 12x12 to 6x6, 24 to 8", 24, 8, 12, 12, 6, 6, kBilinear, false, false, false, false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetSession apart(resampleNet(c, true), 1);
    ASSERT_TRUE(apart.ready());
    const std::vector<float> expected = apart.runSeeded("in", "out", 7);
    ASSERT_FALSE(expected.empty());
    const float bound = boundOf(c);
    std::vector<float> first;
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      NetSession net(resampleNet(c, false), threads);
      ASSERT_TRUE(net.ready());
      EXPECT_EQ(productMoved(net.session(), c), c.moves);
      EXPECT_FALSE(productMoved(apart.session(), c));
      // The second run takes nothing left over from the first.
      for (int run = 0; run < 2; ++run) {
        const std::vector<float> got = net.runSeeded("in", "out", 7);
        ASSERT_EQ(got.size(), expected.size());
        float worst = 0.0f;
        for (size_t k = 0; k < got.size(); ++k) {
          worst = std::max(worst, std::fabs(got[k] - expected[k]));
        }
        EXPECT_LE(worst, bound);
        if (c.relu6 || c.relu || c.sum) {
          EXPECT_GE(*std::min_element(got.begin(), got.end()), 0.0f);
        }
        if (c.relu6) {
          EXPECT_LE(*std::max_element(got.begin(), got.end()), 6.0f);
        }
        if (first.empty()) first = got;
        // The same bits on every thread count.
        EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0);
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
