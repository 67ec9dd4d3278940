/*
 * Evaluates a TFLite graph with plain loops to give reference outputs, in double or in float32
 * from one template. The entry points at the bottom pick the number type and call
 * Evaluation::outputs, which walks the operators in stored order. It keeps tensors by index in a
 * map, starting from the graph input and decoding constants when first asked for. An operator must
 * therefore come after those that produce its inputs. Shapes are padded to rank 4 so that the
 * kernels can index four axes, and a result whose shape differs from the declared one stops the
 * run with an error message.
 */
#include "tflite_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "inference/tavro/weights/half_float.h"

namespace nexo::tflite::test {
namespace {

// Ones go in front, so the trailing axes keep their meaning: {8} becomes {1, 1, 1, 8} and {3, 10}
// becomes {1, 1, 3, 10}. A shape of rank 4 or more comes back unchanged.
std::vector<int> rank4(std::vector<int32_t> shape) {
  while (shape.size() < 4) shape.insert(shape.begin(), 1);
  return {shape.begin(), shape.end()};
}

// The evaluation in one type: every value, sum and product rounded to `Real`.
template <typename Real>
struct Evaluation {
  // A tensor as a flat row-major array, last axis fastest. Convolution weights use it too, with
  // the output channel in the first axis unless the convolution is depthwise.
  struct Value {
    std::vector<int> shape;  // NHWC, padded to rank 4 on the left
    std::vector<Real> data;
    Real at(int n, int y, int x, int c) const {
      // Broadcasting: an extent of 1 repeats.
      const int h = shape[1], w = shape[2], ch = shape[3];
      // Each axis is decided on its own, so {1, 1, 1, 8} read at (0, 3, 2, 5) gives element 5.
      // Extents other than 1 are not checked against the index; the caller must keep it in range.
      if (shape[0] == 1) n = 0;
      if (h == 1) y = 0;
      if (w == 1) x = 0;
      if (ch == 1) c = 0;
      return data[((static_cast<size_t>(n) * h + y) * w + x) * ch + c];
    }
  };

  // Decodes the raw bytes of a tensor into Real. The element count comes from the byte size and
  // not from the shape, so a sparse tensor yields just its stored values, which densify relies on.
  static Value constant(const Tensor& t) {
    Value v;
    v.shape = rank4(t.shape);
    const size_t count = t.data.size() / elementSize(t.type);
    v.data.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (t.type == TensorType::kFloat32) {
        float f;
        // Copied bytewise because the buffer is a byte array, which promises no alignment for a
        // float.
        std::memcpy(&f, t.data.data() + 4 * i, 4);
        v.data[i] = f;
      } else if (t.type == TensorType::kFloat16) {
        // The low byte comes first: bytes 0x00, 0x3C form 0x3C00, which is 1.0 as a half.
        v.data[i] =
            Tavro::halfToFloat(static_cast<uint16_t>(t.data[2 * i] | t.data[2 * i + 1] << 8));
      } else if (t.type == TensorType::kInt32) {
        int32_t k;
        std::memcpy(&k, t.data.data() + 4 * i, 4);
        v.data[i] = k;
      }
    }
    return v;
  }

  // The cases follow TFLite's fused activation codes: 1 is ReLU, 2 clamps to [-1, 1], 3 is ReLU6
  // and 4 is tanh. Other codes, 0 for none among them, return the value unchanged.
  static Real activate(Real v, int activation) {
    switch (activation) {
      case 1:
        return std::max(v, Real(0.0));
      case 2:
        return std::clamp(v, -Real(1.0), Real(1.0));
      case 3:
        return std::clamp(v, Real(0.0), Real(6.0));
      case 4:
        return std::tanh(v);
      default:
        return v;
    }
  }

  // Padding before the first output of one axis: SAME splits the total with the odd pixel after.
  static int padBefore(int padding, int in, int out, int stride, int kernel, int dilation) {
    // Code 0 is SAME; with any other code the first window starts at pixel 0.
    if (padding != 0) return 0;
    // The extent that the windows span less the input extent. For in 224, out 112, stride 2,
    // kernel 3 this is 222 + 2 + 1 - 224 = 1, and 1 / 2 = 0 puts that pixel after the input. The
    // max covers strides wider than the kernel, where the difference can be negative: in 4, out 2,
    // stride 2, kernel 1 gives -1.
    const int total = std::max((out - 1) * stride + (kernel - 1) * dilation + 1 - in, 0);
    return total / 2;
  }

  // out[y][x][o] = bias[o] + sum in[y*s - pad + ky*d][x*s - pad + kx*d][i] * w(o, ky, kx, i), where
  // the depthwise kind takes input channel o only.
  static Value convolve(const Value& in, const Value& w, const Value* bias,
                        const std::vector<int>& outShape, int padding, int strideW, int strideH,
                        int dilationW, int dilationH, int activation, bool depthwise) {
    Value out;
    out.shape = outShape;
    const int H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = outShape[1], OW = outShape[2], OC = outShape[3];
    const int KH = w.shape[1], KW = w.shape[2];
    const int top = padBefore(padding, H, OH, strideH, KH, dilationH);
    const int left = padBefore(padding, W, OW, strideW, KW, dilationW);
    // The size and the offsets below leave out shape[0], so the computation covers a single batch.
    out.data.assign(static_cast<size_t>(OH) * OW * OC, Real(0.0));
    for (int y = 0; y < OH; ++y) {
      for (int x = 0; x < OW; ++x) {
        for (int o = 0; o < OC; ++o) {
          // The accumulator starts at the bias. In float32 the order of additions affects the
          // rounding, so moving the bias to the end could change results.
          Real sum = bias != nullptr ? bias->data[o] : Real(0.0);
          for (int ky = 0; ky < KH; ++ky) {
            const int iy = y * strideH - top + ky * dilationH;
            // Skipping a position outside the input equals multiplying by a zero pad. With top =
            // 1, output row 0 and kernel row 0 give iy = -1, which adds nothing.
            if (iy < 0 || iy >= H) continue;
            for (int kx = 0; kx < KW; ++kx) {
              const int ix = x * strideW - left + kx * dilationW;
              if (ix < 0 || ix >= W) continue;
              const Real* pixel = &in.data[(static_cast<size_t>(iy) * W + ix) * C];
              if (depthwise) {
                // Depthwise weights are laid out as [1, KH, KW, OC]. Output channel o reads input
                // channel o, so the input needs at least OC channels.
                sum += pixel[o] * w.data[(static_cast<size_t>(ky) * KW + kx) * OC + o];
              } else {
                // Ordinary weights are laid out as [OC, KH, KW, C], which makes the C weights for
                // one kernel position contiguous, like the channels of the pixel.
                const Real* weights = &w.data[((static_cast<size_t>(o) * KH + ky) * KW + kx) * C];
                for (int i = 0; i < C; ++i) sum += pixel[i] * weights[i];
              }
            }
          }
          // The activation is applied once to the finished sum; clamping partial sums would give
          // other values.
          out.data[(static_cast<size_t>(y) * OW + x) * OC + o] = activate(sum, activation);
        }
      }
    }
    return out;
  }

  // Every input pixel spreads over a kernel-sized window of the output at stride steps.
  static Value transposedConvolve(const Value& in, const Value& w, const Value& bias,
                                  const std::vector<int>& outShape, int padding, int strideW,
                                  int strideH) {
    Value out;
    out.shape = outShape;
    const int H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = outShape[1], OW = outShape[2], OC = outShape[3];
    const int KH = w.shape[1], KW = w.shape[2];
    // SAME crops the excess of the full spread over the output, with the smaller half before. H =
    // 2, stride 2, KH = 4, OH = 4 gives 2 + 4 - 4 = 2, so one row is cropped at the top.
    const int top = padding == 0 ? std::max((H - 1) * strideH + KH - OH, 0) / 2 : 0;
    const int left = padding == 0 ? std::max((W - 1) * strideW + KW - OW, 0) / 2 : 0;
    out.data.assign(static_cast<size_t>(OH) * OW * OC, Real(0.0));
    for (int y = 0; y < OH; ++y) {
      for (int x = 0; x < OW; ++x) {
        // The bias is laid down before the spreading because several input pixels can add to one
        // output pixel. Adding it along with each contribution would count it more than once.
        for (int o = 0; o < OC; ++o)
          out.data[(static_cast<size_t>(y) * OW + x) * OC + o] = bias.data[o];
      }
    }
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        for (int ky = 0; ky < KH; ++ky) {
          const int oy = y * strideH + ky - top;
          // Contributions that land in the cropped border are dropped.
          if (oy < 0 || oy >= OH) continue;
          for (int kx = 0; kx < KW; ++kx) {
            const int ox = x * strideW + kx - left;
            if (ox < 0 || ox >= OW) continue;
            for (int o = 0; o < OC; ++o) {
              // The sum over input channels is formed on its own and then added to the output, so
              // in float32 the grouping of the roundings follows this order.
              Real sum = Real(0.0);
              for (int i = 0; i < C; ++i) {
                sum += in.data[(static_cast<size_t>(y) * W + x) * C + i] *
                       w.data[((static_cast<size_t>(o) * KH + ky) * KW + kx) * C + i];
              }
              out.data[(static_cast<size_t>(oy) * OW + ox) * OC + o] += sum;
            }
          }
        }
      }
    }
    return out;
  }

  // Averages over the whole height and width, without looking at a pooling window or reduction
  // axes. An operator that declares another output shape than {1, 1, 1, C} is rejected by the
  // shape check in outputs.
  static Value average(const Value& in) {
    Value out;
    const int H = in.shape[1], W = in.shape[2], C = in.shape[3];
    out.shape = {1, 1, 1, C};
    out.data.assign(C, Real(0.0));
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        for (int c = 0; c < C; ++c)
          out.data[c] += in.data[(static_cast<size_t>(y) * W + x) * C + c];
      }
    }
    for (Real& v : out.data) v /= static_cast<Real>(H) * W;
    return out;
  }

  // Source coordinate of output position j: half-pixel centres, corner alignment or plain scale;
  // the lower index is clamped at 0 and the upper at the last pixel.
  struct Tap {
    int lower, upper;
    Real weight;  // of the upper
  };
  static Tap tap(int j, int in, int out, bool alignCorners, bool halfPixel) {
    // Corner alignment maps the last output onto the last input: in 3, out 5 gives scale 2 / 4 =
    // 0.5, and j = 4 lands on 2. A single output would divide by zero there, so it takes the plain
    // scale. The cast comes before the division to avoid integer division.
    const Real scale = alignCorners && out > 1 ? static_cast<Real>(in - 1) / (out - 1)
                                               : static_cast<Real>(in) / out;
    const Real position = halfPixel ? (j + Real(0.5)) * scale - Real(0.5) : j * scale;
    const int lower = std::max(static_cast<int>(std::floor(position)), 0);
    const int upper = std::min(static_cast<int>(std::ceil(position)), in - 1);
    // The weight is not clamped, and need not be: where clamping takes effect both indices name
    // the same pixel and the two weights still add up to 1. With in 2, out 4 and half-pixel
    // centres, j = 0 gives position -0.25, lower = upper = 0 and weights 1.25 and -0.25. A whole
    // position also gives equal indices, with weight 0.
    return {lower, upper, position - lower};
  }

  static Value resizeBilinear(const Value& in, int OH, int OW, bool alignCorners, bool halfPixel) {
    Value out;
    const int H = in.shape[1], W = in.shape[2], C = in.shape[3];
    // The size is the one the caller read from the size operand, so the check in outputs really
    // compares it with the declared shape.
    out.shape = {1, OH, OW, C};
    out.data.resize(static_cast<size_t>(OH) * OW * C);
    for (int y = 0; y < OH; ++y) {
      const Tap ty = tap(y, H, OH, alignCorners, halfPixel);
      for (int x = 0; x < OW; ++x) {
        const Tap tx = tap(x, W, OW, alignCorners, halfPixel);
        for (int c = 0; c < C; ++c) {
          const auto s = [&](int yy, int xx) {
            return in.data[(static_cast<size_t>(yy) * W + xx) * C + c];
          };
          // Blends along x in the two rows first, then along y between them.
          const Real top =
              s(ty.lower, tx.lower) * (1 - tx.weight) + s(ty.lower, tx.upper) * tx.weight;
          const Real bottom =
              s(ty.upper, tx.lower) * (1 - tx.weight) + s(ty.upper, tx.upper) * tx.weight;
          out.data[(static_cast<size_t>(y) * OW + x) * C + c] =
              top * (1 - ty.weight) + bottom * ty.weight;
        }
      }
    }
    return out;
  }

  // Adds or multiplies two operands whose extents must be equal or 1 on each axis, since Value::at
  // checks nothing else. {1, 4, 4, 8} with {1, 1, 1, 8} gives {1, 4, 4, 8}.
  static Value broadcast(const Value& a, const Value& b, bool multiply, int activation) {
    Value out;
    out.shape.resize(4);
    for (int i = 0; i < 4; ++i) out.shape[i] = std::max(a.shape[i], b.shape[i]);
    out.data.resize(static_cast<size_t>(out.shape[0]) * out.shape[1] * out.shape[2] * out.shape[3]);
    // Counts output elements in step with the loops, which works because they nest in storage
    // order with channels innermost.
    size_t k = 0;
    for (int n = 0; n < out.shape[0]; ++n) {
      for (int y = 0; y < out.shape[1]; ++y) {
        for (int x = 0; x < out.shape[2]; ++x) {
          for (int c = 0; c < out.shape[3]; ++c) {
            const Real u = a.at(n, y, x, c), v = b.at(n, y, x, c);
            out.data[k++] = activate(multiply ? u * v : u + v, activation);
          }
        }
      }
    }
    return out;
  }

  // Takes its argument by value: a tensor from the map is copied and stays intact for later
  // operators, while a temporary can be moved in. The plain function pointer accepts lambdas
  // without captures.
  static Value map(Value v, Real (*f)(Real)) {
    for (Real& x : v.data) x = f(x);
    return v;
  }

  // The maximum of each window; positions outside the input never count.
  static Value maxPool(const Value& in, const std::vector<int>& outShape, int padding, int strideW,
                       int strideH, int kw, int kh) {
    Value out;
    out.shape = outShape;
    const int H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = outShape[1], OW = outShape[2];
    const int top = padBefore(padding, H, OH, strideH, kh, 1);
    const int left = padBefore(padding, W, OW, strideW, kw, 1);
    // Starting at minus infinity lets any number from the window win. A start of 0 would be wrong
    // for a window of negative values.
    out.data.assign(static_cast<size_t>(OH) * OW * C, -INFINITY);
    for (int y = 0; y < OH; ++y) {
      for (int x = 0; x < OW; ++x) {
        for (int ky = 0; ky < kh; ++ky) {
          const int iy = y * strideH - top + ky;
          if (iy < 0 || iy >= H) continue;
          for (int kx = 0; kx < kw; ++kx) {
            const int ix = x * strideW - left + kx;
            if (ix < 0 || ix >= W) continue;
            for (int c = 0; c < C; ++c) {
              Real& m = out.data[(static_cast<size_t>(y) * OW + x) * C + c];
              m = std::max(m, in.data[(static_cast<size_t>(iy) * W + ix) * C + c]);
            }
          }
        }
      }
    }
    return out;
  }

  // Zeros around the input: pads[d] is (before, after) of dimension d of the rank-4 shape.
  static Value pad(const Value& in, const std::vector<int>& before,
                   const std::vector<int>& outShape) {
    Value out;
    out.shape = outShape;
    out.data.assign(static_cast<size_t>(outShape[0]) * outShape[1] * outShape[2] * outShape[3],
                    Real(0.0));
    const auto& s = in.shape;
    for (int n = 0; n < s[0]; ++n) {
      for (int y = 0; y < s[1]; ++y) {
        for (int x = 0; x < s[2]; ++x) {
          for (int c = 0; c < s[3]; ++c) {
            // The input index shifted by the leading pads, flattened with the output's extents.
            // With before = {0, 1, 1, 0} the first pixel goes to row 1, column 1. Trailing pads
            // need no code: they are the zeros left over in outShape.
            const size_t to =
                ((static_cast<size_t>(n + before[0]) * outShape[1] + y + before[1]) * outShape[2] +
                 x + before[2]) *
                    outShape[3] +
                c + before[3];
            out.data[to] = in.data[((static_cast<size_t>(n) * s[1] + y) * s[2] + x) * s[3] + c];
          }
        }
      }
    }
    return out;
  }

  // The operands side by side along `axis` of their rank-4 shapes.
  static Value concatenate(const std::vector<const Value*>& parts, int axis,
                           const std::vector<int>& outShape, int activation) {
    Value out;
    out.shape = outShape;
    // The number of runs to interleave. Joining {1, 2, 2, 3} and {1, 2, 2, 5} along axis 3 gives
    // outer = 4, and each round appends 3 values and then 5. The operands must agree with the
    // output on the axes before the joined one.
    size_t outer = 1;
    for (int d = 0; d < axis; ++d) outer *= outShape[d];
    for (size_t o = 0; o < outer; ++o) {
      for (const Value* part : parts) {
        size_t inner = 1;
        for (int d = axis; d < 4; ++d) inner *= part->shape[d];
        for (size_t i = 0; i < inner; ++i)
          out.data.push_back(activate(part->data[o * inner + i], activation));
      }
    }
    return out;
  }

  // out[r][o] = bias[o] + sum_i in[r][i] w[o][i], for every row r of the input.
  static Value fullyConnected(const Value& in, const Value& w, const Value* bias,
                              const std::vector<int>& outShape, int activation) {
    Value out;
    out.shape = outShape;
    // Weights of shape {outputs, inputs} become {1, 1, outputs, inputs}, so shape[3] is the row
    // length. The input is cut into rows of that length whatever its own shape: 20 values against
    // {3, 10} weights make 2 rows and 6 results.
    const size_t outputs = w.data.size() / static_cast<size_t>(w.shape[3]);
    const size_t k = static_cast<size_t>(w.shape[3]);
    for (size_t r = 0; r < in.data.size() / k; ++r) {
      for (size_t o = 0; o < outputs; ++o) {
        Real sum = bias != nullptr ? bias->data[o] : Real(0.0);
        for (size_t i = 0; i < k; ++i) sum += in.data[r * k + i] * w.data[o * k + i];
        out.data.push_back(activate(sum, activation));
      }
    }
    return out;
  }

  // out[y][x][c] = in[y / b][x / b][((y % b) * b + x % b) * C + c].
  static Value depthToSpace(const Value& in, int block, const std::vector<int>& outShape) {
    Value out;
    out.shape = outShape;
    const int OH = outShape[1], OW = outShape[2], C = outShape[3];
    const int W = in.shape[2], IC = in.shape[3];
    out.data.resize(static_cast<size_t>(OH) * OW * C);
    for (int y = 0; y < OH; ++y) {
      for (int x = 0; x < OW; ++x) {
        for (int c = 0; c < C; ++c) {
          // The position inside the block picks the group of channels. With block 2 and C = 1,
          // output (1, 0) takes channel (1 * 2 + 0) * 1 = 2 of input pixel (0, 0).
          const int from = ((y % block) * block + x % block) * C + c;
          out.data[(static_cast<size_t>(y) * OW + x) * C + c] =
              in.data[(static_cast<size_t>(y / block) * W + x / block) * IC + from];
        }
      }
    }
    return out;
  }

  // A sparse constant laid out densely: every stored value goes to the coordinate that the walk of
  // its dimensions in traversal order reaches.
  static std::optional<Value> densify(const Tensor& t) {
    // The caller must have made sure that the sparsity is present.
    const Sparsity& s = *t.sparsity;
    const Value stored = constant(t);
    const size_t rank = t.shape.size();
    const size_t levels = s.traversalOrder.size();
    // There is one level per tensor dimension plus one per block dimension, and blockMap names the
    // tensor dimension that each block dimension subdivides.
    if (levels < rank || s.dimensions.size() != levels || s.blockMap.size() != levels - rank) {
      return std::nullopt;
    }
    std::vector<int> blockSize(levels, 1);
    for (size_t l = 0; l < levels; ++l) {
      // Entries of the traversal order from rank upwards are block dimensions. The sizes are
      // stored by dimension number, not by level, because the leaf step below looks them up that
      // way.
      if (s.traversalOrder[l] >= static_cast<int>(rank)) {
        blockSize[s.traversalOrder[l]] = s.dimensions[l].denseSize;
      }
    }
    Value out;
    out.shape = rank4(t.shape);
    size_t total = 1;
    for (const int32_t e : t.shape) total *= e;
    out.data.assign(total, Real(0.0));
    // The current index in each dimension, again by dimension number, so the leaf can read it
    // whatever order the levels come in.
    std::vector<int> at(levels, 0);
    size_t next = 0;
    bool ok = true;
    // Recurses one level per call. `position` numbers the current node among all nodes of the
    // level above, and a sparse level uses it to find its segment. Once `ok` is false the
    // remaining calls return at once.
    std::function<void(size_t, int)> walk = [&](size_t level, int position) {
      if (!ok) return;
      if (level == levels) {
        std::vector<long> coordinate(at.begin(), at.begin() + static_cast<long>(rank));
        for (size_t j = 0; j < s.blockMap.size(); ++j) {
          // Joins block index and index within the block. With rank 2, blockMap {1}, block size 4
          // and at = {2, 3, 1}, the column is 3 * 4 + 1 = 13; in a tensor of shape {8, 16} the
          // offset is then 2 * 16 + 13 = 45.
          coordinate[s.blockMap[j]] =
              coordinate[s.blockMap[j]] * blockSize[rank + j] + at[rank + j];
        }
        long offset = 0;
        for (size_t d = 0; d < rank; ++d) {
          // Checked per dimension, since a column past the end could still give an offset inside
          // the tensor, but in the next row.
          if (coordinate[d] >= t.shape[d]) ok = false;
          offset = offset * t.shape[d] + coordinate[d];
        }
        if (!ok || next >= stored.data.size()) {
          ok = false;
          return;
        }
        // Stored values carry no coordinates of their own; the order in which leaves are reached
        // pairs them with their places.
        out.data[static_cast<size_t>(offset)] = stored.data[next++];
        return;
      }
      const auto& dim = s.dimensions[level];
      const int d = s.traversalOrder[level];
      if (dim.format == Sparsity::Format::kDense) {
        for (int i = 0; i < dim.denseSize; ++i) {
          at[d] = i;
          // Children of a dense level are numbered as if all nodes lay in a row: node 2 with
          // denseSize 4 has children 8 to 11.
          walk(level + 1, position * dim.denseSize + i);
        }
        return;
      }
      // A node needs two neighbouring segment entries, its start and its end.
      if (static_cast<size_t>(position) + 1 >= dim.segments.size()) {
        ok = false;
        return;
      }
      // Segments {0, 2, 3} with indices {1, 3, 0} put entries 1 and 3 under node 0 and entry 0
      // under node 1. The running k, not the index it finds, is the node number for the next
      // level.
      for (int k = dim.segments[position]; k < dim.segments[position + 1]; ++k) {
        at[d] = dim.indices.at(k);
        walk(level + 1, k);
      }
    };
    walk(0, 0);
    // Values left over mean that the index structure and the data disagree, so that is refused as
    // well as running short.
    if (!ok || next != stored.data.size()) return std::nullopt;
    return out;
  }

  // Reads the i-th 32-bit integer of the custom options. There is no bounds check here; the caller
  // tests the size first.
  static int32_t customInt(const Operator& op, int i) {
    int32_t v = 0;
    std::memcpy(&v, op.customOptions.data() + 4 * i, 4);
    return v;
  }

  static std::optional<std::vector<std::vector<double>>> outputs(const Graph& graph,
                                                                 const std::vector<double>& input,
                                                                 std::string* error) {
    // References into a std::map stay valid when entries are added. The operators below depend on
    // this, as they hold several results of get at once while a further get may insert a constant.
    std::map<int, Value> values;
    const auto get = [&](int index) -> const Value& {
      auto it = values.find(index);
      // An index not yet in the map is taken for a constant and decoded once. A tensor read before
      // its operator has run would be decoded the same way, hence the need for ordered operators.
      if (it == values.end()) it = values.emplace(index, constant(graph.tensors[index])).first;
      return it->second;
    };
    // Just the first graph input is fed, and the caller must supply as many values as its shape
    // holds. In float32 the values are rounded here.
    values[graph.inputs[0]] = {rank4(graph.tensors[graph.inputs[0]].shape),
                               std::vector<Real>(input.begin(), input.end())};
    for (const Operator& op : graph.operators) {
      const std::vector<int> outShape = rank4(graph.tensors[op.outputs[0]].shape);
      const auto& o = op.options;
      Value result;
      switch (static_cast<BuiltinOp>(op.code)) {
        case BuiltinOp::kDequantize:
          // A plain copy is enough, because constant has already widened half floats to Real.
          result = get(op.inputs[0]);
          break;
        case BuiltinOp::kConv2d:
          // The bias is optional: a missing third input or a negative index both mean none.
          result =
              convolve(get(op.inputs[0]), get(op.inputs[1]),
                       op.inputs.size() > 2 && op.inputs[2] >= 0 ? &get(op.inputs[2]) : nullptr,
                       outShape, o[0], o[1], o[2], o[4], o[5], o[3], false);
          break;
        case BuiltinOp::kDepthwiseConv2d:
          // The activation and dilations sit one slot later than for the ordinary convolution, at
          // o[4], o[5] and o[6].
          result =
              convolve(get(op.inputs[0]), get(op.inputs[1]),
                       op.inputs.size() > 2 && op.inputs[2] >= 0 ? &get(op.inputs[2]) : nullptr,
                       outShape, o[0], o[1], o[2], o[5], o[6], o[4], true);
          break;
        case BuiltinOp::kAveragePool2d:
        case BuiltinOp::kMean:
          result = average(get(op.inputs[0]));
          break;
        case BuiltinOp::kAdd:
        case BuiltinOp::kMul:
          result = broadcast(get(op.inputs[0]), get(op.inputs[1]),
                             op.code == static_cast<int>(BuiltinOp::kMul), o[0]);
          break;
        case BuiltinOp::kRelu:
          result = map(get(op.inputs[0]), [](Real x) { return std::max(x, Real(0.0)); });
          break;
        case BuiltinOp::kRelu6:
          result =
              map(get(op.inputs[0]), [](Real x) { return std::clamp(x, Real(0.0), Real(6.0)); });
          break;
        case BuiltinOp::kLogistic:
          result =
              map(get(op.inputs[0]), [](Real x) { return Real(1.0) / (Real(1.0) + std::exp(-x)); });
          break;
        case BuiltinOp::kHardSwish:
          result = map(get(op.inputs[0]), [](Real x) {
            return x * std::clamp(x + Real(3.0), Real(0.0), Real(6.0)) / Real(6.0);
          });
          break;
        case BuiltinOp::kResizeBilinear: {
          const Value& size = get(op.inputs[1]);
          // The size operand holds height, then width.
          result = resizeBilinear(get(op.inputs[0]), static_cast<int>(size.data[0]),
                                  static_cast<int>(size.data[1]), o[2] != 0, o[3] != 0);
          break;
        }
        case BuiltinOp::kMaxPool2d:
          result = maxPool(get(op.inputs[0]), outShape, o[0], o[1], o[2], o[3], o[4]);
          // maxPool takes no activation, so a fused ReLU is applied afterwards.
          if (o[5] == 1)
            result = map(std::move(result), [](Real x) { return std::max(x, Real(0.0)); });
          break;
        case BuiltinOp::kPad: {
          const Tensor& pads = graph.tensors[op.inputs[1]];
          const Value padding = constant(pads);
          const size_t rank = graph.tensors[op.inputs[0]].shape.size();
          std::vector<int> before(4, 0);
          for (size_t d = 0; d < rank; ++d) {
            // The operand lists (before, after) pairs for the tensor's own dimensions, so they are
            // shifted past the ones added in front. For rank 3, pair 0 goes to before[1].
            before[4 - rank + d] = static_cast<int>(padding.data[2 * d]);
          }
          result = pad(get(op.inputs[0]), before, outShape);
          break;
        }
        case BuiltinOp::kReshape:
          result = get(op.inputs[0]);
          // The flat order of the values does not change, only the extents.
          result.shape = outShape;
          break;
        case BuiltinOp::kConcatenation: {
          std::vector<const Value*> parts;
          for (const int input : op.inputs) parts.push_back(&get(input));
          const int rank = static_cast<int>(graph.tensors[op.outputs[0]].shape.size());
          // A negative axis counts from the end, and the result is moved to the padded shape: rank
          // 3 with axis -1 gives 2, then 2 + 4 - 3 = 3.
          const int axis = (o[0] < 0 ? o[0] + rank : o[0]) + 4 - rank;
          result = concatenate(parts, axis, outShape, o[1]);
          break;
        }
        case BuiltinOp::kFullyConnected:
          result = fullyConnected(
              get(op.inputs[0]), get(op.inputs[1]),
              op.inputs.size() > 2 && op.inputs[2] >= 0 ? &get(op.inputs[2]) : nullptr, outShape,
              o[0]);
          break;
        case BuiltinOp::kDepthToSpace:
          result = depthToSpace(get(op.inputs[0]), o[0], outShape);
          break;
        case BuiltinOp::kPrelu: {
          const Value& x = get(op.inputs[0]);
          const Value& slope = get(op.inputs[1]);
          // Works on a copy, since x refers to the map entry that later operators may read.
          result = x;
          size_t k = 0;
          for (int n = 0; n < x.shape[0]; ++n) {
            for (int y = 0; y < x.shape[1]; ++y) {
              for (int xx = 0; xx < x.shape[2]; ++xx) {
                for (int c = 0; c < x.shape[3]; ++c, ++k) {
                  // The slope is read through at, so one value per channel broadcasts over all
                  // pixels. k follows the loops in storage order.
                  if (result.data[k] < 0) result.data[k] *= slope.at(n, y, xx, c);
                }
              }
            }
          }
          break;
        }
        case BuiltinOp::kDensify: {
          // Goes to the tensor itself and not through get, which would return the stored values
          // without their coordinates.
          const Tensor& sparse = graph.tensors[op.inputs[0]];
          std::optional<Value> dense = sparse.sparsity ? densify(sparse) : std::nullopt;
          if (!dense) {
            *error = "a sparse constant does not densify";
            return std::nullopt;
          }
          result = std::move(*dense);
          break;
        }
        case BuiltinOp::kCustom:
          // The options must be exactly three 32-bit integers: padding, stride width, stride
          // height. Anything else falls through to the error for operators that are not evaluated.
          if (op.customCode == "Convolution2DTransposeBias" && op.customOptions.size() == 12) {
            result =
                transposedConvolve(get(op.inputs[0]), get(op.inputs[1]), get(op.inputs[2]),
                                   outShape, customInt(op, 0), customInt(op, 1), customInt(op, 2));
            break;
          }
          [[fallthrough]];
        default:
          *error =
              "operator " + std::to_string(op.code) + " " + op.customCode + " is not evaluated";
          return std::nullopt;
      }
      // This bites for results that work out their own shape, such as broadcast, average,
      // resizeBilinear and the elementwise operators. Kernels that are handed outShape pass it by
      // construction.
      if (result.shape != outShape) {
        *error = "operator " + std::to_string(op.code) + " gave a shape other than its output's";
        return std::nullopt;
      }
      // Stored after the switch, so references to the inputs are no longer in use when the map
      // entry is written.
      values[op.outputs[0]] = std::move(result);
    }
    std::vector<std::vector<double>> outputs;
    for (const int output : graph.outputs) {
      const std::vector<Real>& data = values[output].data;
      // Values are returned as double for either Real, which lets a caller compare the two
      // evaluations directly.
      outputs.emplace_back(data.begin(), data.end());
    }
    return outputs;
  }
};

}  // namespace

// On failure the result is empty and *error says why, so `error` must point to a string.
std::optional<std::vector<std::vector<double>>> evaluateOutputs(const Graph& graph,
                                                                const std::vector<double>& input,
                                                                std::string* error) {
  return Evaluation<double>::outputs(graph, input, error);
}

// The same walk with intermediate results held in float, so the distance from evaluateOutputs
// shows what single precision costs for this graph and input.
std::optional<std::vector<std::vector<double>>> evaluateOutputsInFloat32(
    const Graph& graph, const std::vector<double>& input, std::string* error) {
  return Evaluation<float>::outputs(graph, input, error);
}

// For callers that want one output: it returns the first in graph order, so the graph must have at
// least one. A failure passes through with the message already set.
std::optional<std::vector<double>> evaluate(const Graph& graph, const std::vector<double>& input,
                                            std::string* error) {
  auto outputs = evaluateOutputs(graph, input, error);
  if (!outputs) return std::nullopt;
  return std::move(outputs->front());
}

}  // namespace nexo::tflite::test
