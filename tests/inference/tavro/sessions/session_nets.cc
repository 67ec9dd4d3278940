/*
 * Builds two small test nets and works out by plain loops, in double precision, what each should
 * output. Each make() draws its numbers from fixed seeds, keeps them in the returned net and
 * builds a model from the same values, so a run of the model and the loops can be compared.
 * ProductNet chains a fully connected layer, a batched product and a gather; EncoderDecoderNet
 * chains strided convolutions, a deconvolution, a bilinear resize and two skip joins. The order of
 * weights, the padding and the sampling positions in the loops must stay those of the model's
 * operators.
 */
#include "inference/tavro/sessions/session_nets.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace Tavro::test {
namespace {

constexpr int kBinaryAdd = 0;
constexpr int kResizeBilinear = 2;
// The model's u1 resize is given this mode while the reference samples through halfPixelTap; a
// change to one needs the same change in the other.
constexpr int8_t kHalfPixelCentres = 2;

// Takes the record by value and moves it on, so a caller that moves its record in does not pay for
// a copy of the weights here.
OpParameterUnion wrap(auto record) {
  OpParameterUnion value;
  value.Set(std::move(record));
  return value;
}

// A planar stack of channels.
struct Planes {
  int channels = 0, height = 0, width = 0;
  std::vector<double> values;

  // Values start at zero, channel after channel and row after row. The cast to size_t comes first
  // so that the product is not formed in int.
  Planes(int c, int h, int w) : channels(c), height(h), width(w), values(size_t(c) * h * w) {}
  double& at(int c, int y, int x) { return values[(size_t(c) * height + y) * width + x]; }
  double at(int c, int y, int x) const { return values[(size_t(c) * height + y) * width + x]; }
};

void activate(Planes& planes, bool relu) {
  if (!relu) return;
  for (double& v : planes.values) v = std::max(v, 0.0);
}

// out[o][y][x] = bias[o] + sum over c, ky, kx of w[o][c][ky][kx] in[c][y s - p + ky][x s - p + kx].
Planes convolve(const Planes& in, const EncoderDecoderNet::Layer& layer) {
  const int k = layer.kernel, s = layer.stride, p = layer.pad;
  // With kernel 3, stride 2 and pad 1 the integer division halves and rounds up: 72 rows give (72
  // + 2 - 3) / 2 + 1 = 36.
  Planes out(layer.outputs, (in.height + 2 * p - k) / s + 1, (in.width + 2 * p - k) / s + 1);
  for (int o = 0; o < out.channels; ++o) {
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        double sum = layer.bias[o];
        for (int c = 0; c < in.channels; ++c) {
          for (int ky = 0; ky < k; ++ky) {
            const int iy = y * s - p + ky;
            // Taps outside the picture are skipped, which is the same as padding with zeros: at y
            // = 0 with pad 1, the row for ky = 0 would be -1.
            if (iy < 0 || iy >= in.height) continue;
            for (int kx = 0; kx < k; ++kx) {
              const int ix = x * s - p + kx;
              if (ix < 0 || ix >= in.width) continue;
              sum += layer.weight[((size_t(o) * in.channels + c) * k + ky) * k + kx] *
                     in.at(c, iy, ix);
            }
          }
        }
        out.at(o, y, x) = sum;
      }
    }
  }
  activate(out, layer.relu);
  return out;
}

// Every input pixel spreads w[c][o][ky][kx] in[c][y][x] to out[o][y s - p + ky][x s - p + kx].
Planes deconvolve(const Planes& in, const EncoderDecoderNet::Layer& layer) {
  const int k = layer.kernel, s = layer.stride, p = layer.pad;
  // The inverse of the strided size: 9 rows with kernel 4, stride 2 and pad 1 give 2 * 8 + 4 - 2 =
  // 18.
  Planes out(layer.outputs, s * (in.height - 1) + k - 2 * p, s * (in.width - 1) + k - 2 * p);
  for (int o = 0; o < out.channels; ++o) {
    for (int y = 0; y < out.height; ++y) {
      // The bias goes in before the spreading, once per output pixel, because several input pixels
      // add to the same place. For the same reason the relu waits until every contribution is in.
      for (int x = 0; x < out.width; ++x) out.at(o, y, x) = layer.bias[o];
    }
  }
  for (int c = 0; c < in.channels; ++c) {
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        for (int o = 0; o < out.channels; ++o) {
          for (int ky = 0; ky < k; ++ky) {
            const int oy = y * s - p + ky;
            if (oy < 0 || oy >= out.height) continue;
            for (int kx = 0; kx < k; ++kx) {
              const int ox = x * s - p + kx;
              if (ox < 0 || ox >= out.width) continue;
              out.at(o, oy, ox) +=
                  layer.weight[((size_t(c) * out.channels + o) * k + ky) * k + kx] * in.at(c, y, x);
            }
          }
        }
      }
    }
  }
  activate(out, layer.relu);
  return out;
}

// Both stacks must have the same height and width, which is not checked. With channels stored one
// after another, joining along them is a plain append, a's first; the model's concat lists its
// inputs in the same order.
Planes join(const Planes& a, const Planes& b) {
  Planes out(a.channels + b.channels, a.height, a.width);
  std::copy(a.values.begin(), a.values.end(), out.values.begin());
  std::copy(b.values.begin(), b.values.end(), out.values.begin() + a.values.size());
  return out;
}

// Source position of an output pixel with half-pixel centres, and its two clamped neighbours.
struct Tap {
  int low, high;
  double fraction;
};
// Going from 18 to 36, index 1 sits at 1.5 * 18 / 36 - 0.5 = 0.25: neighbours 0 and 1, fraction
// 0.25. Index 0 sits at -0.25, whose floor is -1; both neighbours clamp to 0, so the fraction of
// 0.75 no longer matters and the edge pixel is repeated.
Tap halfPixelTap(int index, int in, int out) {
  const double position = (index + 0.5) * in / out - 0.5;
  const double floor = std::floor(position);
  const int k = static_cast<int>(floor);
  return {std::clamp(k, 0, in - 1), std::clamp(k + 1, 0, in - 1), position - floor};
}

Planes resizeBilinear(const Planes& in, int height, int width) {
  Planes out(in.channels, height, width);
  for (int c = 0; c < in.channels; ++c) {
    for (int y = 0; y < height; ++y) {
      const Tap ty = halfPixelTap(y, in.height, height);
      for (int x = 0; x < width; ++x) {
        const Tap tx = halfPixelTap(x, in.width, width);
        auto row = [&](int sy) {
          return in.at(c, sy, tx.low) * (1 - tx.fraction) + in.at(c, sy, tx.high) * tx.fraction;
        };
        out.at(c, y, x) = row(ty.low) * (1 - ty.fraction) + row(ty.high) * ty.fraction;
      }
    }
  }
  return out;
}

EncoderDecoderNet::Layer layer(int inputs, int outputs, int kernel, int stride, int pad, bool relu,
                               uint32_t seed, bool transposed) {
  EncoderDecoderNet::Layer l{inputs, outputs, kernel, stride, pad, relu, {}, {}};
  // Uniform weights of variance 2 / fan-in; a transposed layer reaches each output pixel from
  // (kernel / stride)^2 taps of every input channel.
  const double taps = transposed ? double(kernel) * kernel / (stride * stride) : kernel * kernel;
  // Uniform values in [-b, b] have variance b * b / 3, hence the 6. For d2, 16 inputs and 4 * 4 /
  // 4 = 4 taps give sqrt(6 / 64), about 0.31.
  const float bound = static_cast<float>(std::sqrt(6.0 / (inputs * taps)));
  l.weight = seededValues(size_t(inputs) * outputs * kernel * kernel, seed, -bound, bound);
  // The bias takes the next seed, so make() steps its layer seeds by two to keep any two draws
  // apart.
  l.bias = seededValues(size_t(outputs), seed + 1, -0.1f, 0.1f);
  return l;
}

int addLayer(ModelBuilder& builder, const std::string& name, int input,
             const EncoderDecoderNet::Layer& l, bool transposed) {
  Convolution2DT param;
  param.common = std::make_unique<Convolution2DCommonT>();
  param.common->kernelX = param.common->kernelY = l.kernel;
  param.common->strideX = param.common->strideY = l.stride;
  param.common->padX = param.common->padY = l.pad;
  param.common->inputCount = l.inputs;
  param.common->outputCount = l.outputs;
  param.common->relu = l.relu;
  // Copied, not moved: the layer keeps its numbers for reference().
  param.weight = l.weight;
  param.bias = l.bias;
  return builder.op1(transposed ? OpType_Deconvolution : OpType_Convolution, name, {input},
                     wrap(std::move(param)));
}

}  // namespace

ProductNet ProductNet::make() {
  ProductNet net;
  ModelBuilder b;
  const int x = b.input("x", {1, kChannels, kHeight, kWidth}, DataFormat_NCHW);
  const int ids = b.input("ids", {1, kIdsPerImage}, DataFormat_NCHW, DataType_INT32);
  const int fc = b.innerProduct("fc", x, kUnits, kFeatures, 5);
  // These copies feed the reference and have to equal the values that innerProduct gives "fc" for
  // the same 5.
  net.weight = seededValues(size_t(kUnits) * kFeatures, 5);
  net.bias = seededValues(size_t(kUnits), 6);
  // The -1 takes up the batch, so the model can be resized to other batches. An image's units fill
  // 2 x 2 x 3 = 12 places, the ones output() indexes.
  const int r = b.reshape("r", fc, {-1, 2, 2, 3});
  net.matrices = seededValues(2 * 3 * 5, 7);
  // There is no batch axis: the same two matrices serve every image, one for each a in output().
  const int matrices = b.constant("matrices", {2, 3, 5}, net.matrices);
  const int bm = b.op1(OpType_BatchMatMul, "bm", {r, matrices}, wrap(BatchMatMulParamT{}));
  net.table = seededValues(size_t(kTableRows) * 2 * 5, 8);
  const int table = b.constant("table", {kTableRows, 2, 5}, net.table);
  const int gathered = b.op1(OpType_Gather, "gathered", {table, ids});
  const int out = b.binary("out", kBinaryAdd, bm, gathered);
  // Marked although "r" reads it too, so the first layer can be compared by itself.
  b.markOutput(fc);
  b.markOutput(out);
  net.model = b.finish();
  return net;
}

std::vector<float> ProductNet::images(int batch, uint32_t seed) {
  return seededValues(size_t(batch) * kFeatures, seed, -2.0f, 2.0f);
}

std::vector<int32_t> ProductNet::ids(int batch, uint32_t seed) {
  std::vector<int32_t> ids;
  for (float v : seededValues(size_t(batch) * kIdsPerImage, seed, 0.0f, float(kTableRows))) {
    // The cast drops the fraction, giving rows from 0; the min keeps a draw equal to the upper
    // bound inside the table.
    ids.push_back(std::min(static_cast<int32_t>(v), kTableRows - 1));
  }
  return ids;
}

std::vector<double> ProductNet::fullyConnected(const std::vector<float>& x, int batch) const {
  std::vector<double> fc(size_t(batch) * kUnits);
  for (int n = 0; n < batch; ++n) {
    for (int o = 0; o < kUnits; ++o) {
      double sum = bias[o];
      for (int k = 0; k < kFeatures; ++k) {
        sum += double(weight[size_t(o) * kFeatures + k]) * x[size_t(n) * kFeatures + k];
      }
      fc[size_t(n) * kUnits + o] = sum;
    }
  }
  return fc;
}

std::vector<double> ProductNet::output(const std::vector<float>& x, const std::vector<int32_t>& ids,
                                       int batch) const {
  const std::vector<double> fc = fullyConnected(x, batch);
  std::vector<double> out(size_t(batch) * 2 * 2 * 5);
  for (int n = 0; n < batch; ++n) {
    for (int a = 0; a < 2; ++a) {
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 5; ++j) {
          // Matrix (n, a) of the reshaped product is rows fc[n][(a 2 + i) 3 + k].
          double sum = 0;
          for (int k = 0; k < 3; ++k) {
            sum += fc[size_t(n) * kUnits + (a * 2 + i) * 3 + k] * matrices[(a * 3 + k) * 5 + j];
          }
          // Gathered [n][a][i][j] is table[ids[n][a]][i][j].
          const int row = ids[size_t(n) * kIdsPerImage + a];
          sum += table[(size_t(row) * 2 + i) * 5 + j];
          // For n = 1, a = 1, i = 0 the sum reads units 6 to 8 of the second image and fills
          // out[30] to out[34].
          out[((size_t(n) * 2 + a) * 2 + i) * 5 + j] = sum;
        }
      }
    }
  }
  return out;
}

// Height and width should be multiples of 8, or the skip joins do not line up: 72 rows go 36, 18,
// 9, then back to 18 beside e2 and 36 beside e1, while 12 go 6, 3, 2 and back to 4 against 3.
EncoderDecoderNet EncoderDecoderNet::make(int height, int width) {
  EncoderDecoderNet net;
  net.height = height;
  net.width = width;
  net.e1 = layer(3, 8, 3, 2, 1, true, 21, false);
  net.e2 = layer(8, 16, 3, 2, 1, true, 23, false);
  net.e3 = layer(16, 16, 3, 2, 1, true, 25, false);
  net.d2 = layer(16, 8, 4, 2, 1, true, 27, true);
  // 24 inputs are d2's 8 channels and e2's 16; the mask's 16 are u1's 8 and e1's 8.
  net.m2 = layer(24, 8, 3, 1, 1, true, 29, false);
  net.mask = layer(16, 2, 3, 1, 1, false, 31, false);

  ModelBuilder b;
  const int image = b.input("image", {1, 3, height, width}, DataFormat_NCHW);
  const int e1 = addLayer(b, "e1", image, net.e1, false);
  const int e2 = addLayer(b, "e2", e1, net.e2, false);
  const int e3 = addLayer(b, "e3", e2, net.e3, false);
  const int d2 = addLayer(b, "d2", e3, net.d2, true);
  const int m2 = addLayer(b, "m2", b.concat("skip2", {d2, e2}, 1), net.m2, false);
  InterpT resize;
  resize.heightScale = 2.0f;
  resize.widthScale = 2.0f;
  resize.resizeType = kResizeBilinear;
  resize.coordinateTransformationMode = kHalfPixelCentres;
  const int u1 = b.op1(OpType_Interp, "u1", {m2}, wrap(std::move(resize)));
  const int mask = addLayer(b, "mask", b.concat("skip1", {u1, e1}, 1), net.mask, false);
  b.markOutput(mask);
  net.model = b.finish();
  return net;
}

std::vector<double> EncoderDecoderNet::reference(const std::vector<float>& image, int h,
                                                 int w) const {
  // A size of zero or less falls back to the one given to make(). The weights do not depend on the
  // size, so one net serves several; the image must hold exactly 3 * h * w values.
  Planes in(3, h > 0 ? h : height, w > 0 ? w : width);
  std::copy(image.begin(), image.end(), in.values.begin());
  const Planes p1 = convolve(in, e1);
  const Planes p2 = convolve(p1, e2);
  const Planes p3 = convolve(p2, e3);
  const Planes up2 = deconvolve(p3, d2);
  const Planes q2 = convolve(join(up2, p2), m2);
  const Planes up1 = resizeBilinear(q2, in.height / 2, in.width / 2);
  return convolve(join(up1, p1), mask).values;
}

}  // namespace Tavro::test
