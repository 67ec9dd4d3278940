// The operators that only move data, one per net through a real session, on random shapes in every
// layout a graph input takes, against index formulas written from each operator's definition.
// Inputs are written straight into the session's tensors with their spare NC4HW4 lanes holding a
// value no formula produces, and outputs are read back the same way, so neither the conversions
// of the host copies nor clean padding can hide a wrong region.
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// Inputs hold counts from 1 up, or from -59 in the ReLU net, and pads hold 0 or 2.5, so a lane
// leaking into a result is always seen.
constexpr float kSpareLane = -7777.0f;

// A tensor's logical elements, row-major over its extents as stored (channel last for NHWC).
struct Array {
  std::vector<int> shape;
  // Holds count() values; at() and the comparisons index it without a check.
  std::vector<float> values;

  int count() const {
    // Starting from 1 makes an empty shape a scalar with one element.
    int n = 1;
    for (int e : shape) n *= e;
    return n;
  }
  // The inverse of at(): it peels off the last axis first. In [2, 3, 4], flat index 17 gives 17 %
  // 4 = 1, then 4 % 3 = 1, then 1, which is [1, 1, 1].
  std::vector<int> coordinate(int flat) const {
    std::vector<int> c(shape.size());
    for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
      c[d] = flat % shape[d];
      flat /= shape[d];
    }
    return c;
  }
  // No coordinate is checked against its extent. One that is too large lands on another element or
  // behind the values, so the formulas passed to generate must stay inside the input.
  float at(const std::vector<int>& c) const {
    int flat = 0;
    for (size_t d = 0; d < shape.size(); ++d) flat = flat * shape[d] + c[d];
    return values[flat];
  }
};

// Builds the output element by element from its coordinate.
Array generate(std::vector<int> shape, const std::function<float(const std::vector<int>&)>& f) {
  Array out{std::move(shape), {}};
  // The count comes from the shape already moved into out; the parameter itself is empty by now.
  out.values.resize(out.count());
  for (int i = 0; i < out.count(); ++i) out.values[i] = f(out.coordinate(i));
  return out;
}

// One net; inputs written into the session's own memory, outputs read from it.
class Net : public NetSession {
 public:
  using NetSession::NetSession;
  // The sum over all fills of this net, so a net with several inputs reports them together.
  int spareLanes() const { return mSpareLanes; }
  // False when a failed resize left the input without memory.
  bool inputHasMemory(const std::string& name) const {
    const Tensor* input = interpreter()->getSessionInput(session(), name.c_str());
    return input != nullptr && input->host<float>() != nullptr;
  }

  // Needs a session that resized successfully, since the shape and memory checked here come from
  // it. A failed assertion leaves only this function; the caller goes on with the input unfilled.
  void fill(const std::string& name, const Array& a) {
    Tensor* input = interpreter()->getSessionInput(session(), name.c_str());
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->shape(), a.shape);
    ASSERT_NE(input->host<float>(), nullptr);
    // The marker goes into the whole storage first and the logical elements over it; the other
    // order would wipe out the input.
    std::fill_n(input->host<float>(), input->elementSize(), kSpareLane);
    // elementSize covers the storage with its rounded-up channels. A packed [2, 3, 4, 5] takes 2 *
    // 4 * 4 * 5 = 160 floats for 120 elements, which adds 40 lanes.
    mSpareLanes += input->elementSize() - a.count();
    for (int i = 0; i < a.count(); ++i) input->host<float>()[memoryIndex(input, i)] = a.values[i];
  }
  Array output(const std::string& name) const {
    const Tensor* out = interpreter()->getSessionOutput(session(), name.c_str());
    // A missing output becomes an Array without extents, so the caller's shape comparison fails
    // and nothing is read through a null pointer.
    if (out == nullptr || out->host<float>() == nullptr) return {};
    Array a{out->shape(), {}};
    a.values.resize(a.count());
    // memoryIndex leads from the logical index to the place in storage, so spare lanes are
    // skipped, whatever they hold after the run.
    for (int i = 0; i < a.count(); ++i) a.values[i] = out->host<float>()[memoryIndex(out, i)];
    return a;
  }

 private:
  int mSpareLanes = 0;
};

// Wraps a parameter record in the union that op1 takes; the type of the record decides which
// member the union reports.
template <typename P>
OpParameterUnion param(P record) {
  OpParameterUnion value;
  value.Set(std::move(record));
  return value;
}

const char* formatName(DataFormat f) {
  return f == DataFormat_NHWC ? "NHWC" : f == DataFormat_NC4HW4 ? "NC4HW4" : "NCHW";
}

// The order is shared with the name table in kindName, and the test loops from 0 to kConvert. A
// new kind needs its name at the same position, a place before kConvert or a new loop bound, and a
// new count in the final check.
enum class Kind {
  kTranspose,
  kSlice,
  kStridedSlice,
  kCrop,
  kPad,
  kBroadcast,
  kReshape,
  kConcat,
  kTile,
  kReverse,
  kConvert,
};

const char* kindName(Kind k) {
  static const char* names[] = {"Transpose", "SliceTf",     "StridedSlice", "Crop",
                                "Padding",   "BroadcastTo", "Reshape",      "Concat",
                                "Tile",      "Reverse",     "ConvertTensor"};
  return names[static_cast<int>(k)];
}

// All cases draw from one engine, so an added or removed draw changes every case that follows it.
struct Random {
  std::mt19937 engine;
  // n must be at least 1, because the distribution needs a range that is not empty.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine); }
  // Both ends are included, and hi must not be below lo.
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// Extents of a random input: channels 1, 3, 4, 5 or 9 (whole and partial packs), a quarter of
// the shapes with every extent equal, so that a region confusing two axes is caught.
std::vector<int> randomShape(Random& r, DataFormat format, int rank) {
  std::vector<int> shape(rank);
  // Returns before the channel is chosen, since setting it would make the extents unequal again.
  if (r.below(4) == 0) {
    std::fill(shape.begin(), shape.end(), r.between(2, 4));
    return shape;
  }
  for (int& e : shape) e = r.between(1, 5);
  if (rank == 4) {
    static const int channels[] = {1, 3, 4, 5, 9};
    // The extents are given as stored, so the channel is the last axis for NHWC and the second for
    // the other two layouts.
    shape[format == DataFormat_NHWC ? 3 : 1] = channels[r.below(5)];
  }
  return shape;
}

Array counting(std::vector<int> shape) {
  Array a{std::move(shape), {}};
  a.values.resize(a.count());
  // Counting from 1 gives each element its own value and leaves 0 to mean padding.
  for (int i = 0; i < a.count(); ++i) a.values[i] = static_cast<float>(i + 1);
  return a;
}

// One random case: the net with its operator "out" and the expected output.
struct Case {
  // Trace text with the operator, layout and drawn extents, enough to see which case failed.
  std::string what;
  ModelBuilder builder;
  std::vector<std::pair<std::string, Array>> inputs;
  Array expected;
};

// Each branch draws parameters that are valid for x, adds the operator under the name "out" and
// derives the expected array by mapping an output coordinate back to an input one. The expectation
// never looks at regions, so it cannot share a mistake with them.
Case makeCase(Random& r, Kind kind, DataFormat format) {
  Case c;
  ModelBuilder& b = c.builder;
  // Planar layouts also take ranks 3 and 5; the blocked one is four-dimensional here.
  const int rank = format == DataFormat_NCHW ? r.between(3, 5) : 4;
  const Array x = counting(randomShape(r, format, rank));
  const int in = b.input("x", x.shape, format);
  c.inputs.push_back({"x", x});
  std::ostringstream what;
  what << kindName(kind) << " " << formatName(format) << " [";
  for (int e : x.shape) what << e << " ";
  what << "]";
  int out = -1;
  switch (kind) {
    case Kind::kTranspose: {
      std::vector<int> order(rank);
      for (int i = 0; i < rank; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), r.engine);
      const int perm = b.constantInt("perm", {rank}, order);
      out = b.op1(OpType_Transpose, "out", {in, perm});
      std::vector<int> shape;
      for (int axis : order) shape.push_back(x.shape[axis]);
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        // Output axis j takes input axis order[j], so the coordinate is scattered and not
        // gathered. With order 2, 0, 1 the output [a, b, c] reads the input at [b, c, a].
        for (int j = 0; j < rank; ++j) i[order[j]] = o[j];
        return x.at(i);
      });
      what << " order";
      for (int a : order) what << " " << a;
      break;
    }
    case Kind::kSlice: {
      std::vector<int> begin(rank), size(rank);
      for (int d = 0; d < rank; ++d) {
        // The size is drawn first and the begin from what is left: extent 5 with size 3 allows
        // begins 0 to 2, so the slice always ends inside the axis.
        size[d] = r.between(1, x.shape[d]);
        begin[d] = r.below(x.shape[d] - size[d] + 1);
      }
      const int bt = b.constantInt("begin", {rank}, begin);
      const int st = b.constantInt("size", {rank}, size);
      out = b.op1(OpType_SliceTf, "out", {in, bt, st});
      c.expected = generate(size, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        for (int d = 0; d < rank; ++d) i[d] = o[d] + begin[d];
        return x.at(i);
      });
      break;
    }
    case Kind::kStridedSlice: {
      // Steps of 1 to 3 forward, or 1 and 2 backward to the axis start (an end mask).
      std::vector<int> begin(rank), end(rank), strides(rank), shape(rank);
      // Bit d tells the operator to ignore end[d] and run to the end of the axis in the direction
      // of its step.
      int endMask = 0;
      for (int d = 0; d < rank; ++d) {
        const int e = x.shape[d];
        if (r.below(3) == 0) {
          strides[d] = -r.between(1, 2);
          begin[d] = r.below(e);
          // The end is exclusive, so a backward slice to 0 would stop at 1; the mask set below
          // lets it include element 0.
          end[d] = 0;
          endMask |= 1 << d;
          // The number of steps rounded up: begin 4 with step -2 gives (4 + 1 + 2 - 1) / 2 = 3
          // elements, namely 4, 2 and 0.
          shape[d] = (begin[d] + 1 + -strides[d] - 1) / -strides[d];
        } else {
          strides[d] = r.between(1, 3);
          begin[d] = r.below(e);
          end[d] = r.between(begin[d] + 1, e);
          // Also rounded up: from 1 to 5 in steps of 3 gives (4 + 3 - 1) / 3 = 2 elements, 1 and
          // 4.
          shape[d] = (end[d] - begin[d] + strides[d] - 1) / strides[d];
        }
      }
      const int bt = b.constantInt("begin", {rank}, begin);
      const int et = b.constantInt("end", {rank}, end);
      const int st = b.constantInt("strides", {rank}, strides);
      StridedSliceParamT p;
      p.endMask = endMask;
      out = b.op1(OpType_StridedSlice, "out", {in, bt, et, st}, param(p));
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        for (int d = 0; d < rank; ++d) i[d] = begin[d] + o[d] * strides[d];
        return x.at(i);
      });
      what << " strides";
      for (int s : strides) what << " " << s;
      break;
    }
    case Kind::kCrop: {
      // The reference gives the extents from the axis on; one offset or one per axis.
      const int axis = r.below(rank);
      std::vector<int> shape = x.shape;
      std::vector<int> offsets(rank, 0);
      const bool single = r.below(2) == 0;
      int shared = 0;
      if (single) {
        // A shared offset has to lie inside every axis it applies to, so the smallest extent from
        // the axis on limits it: extents 5 and 2 allow only 0 or 1.
        int smallest = x.shape[axis];
        for (int d = axis; d < rank; ++d) smallest = std::min(smallest, x.shape[d]);
        shared = r.below(smallest);
      }
      for (int d = axis; d < rank; ++d) {
        offsets[d] = single ? shared : r.below(x.shape[d]);
        // What remains behind the offset is at least one element, so the range is never empty and
        // the window stays inside the input.
        shape[d] = r.between(1, x.shape[d] - offsets[d]);
      }
      std::vector<int> refShape = shape;
      // Only the extents of the reference count; it is filled with zeros, and the temporary Array
      // merely multiplies the extents.
      const int ref = b.constant("ref", refShape, std::vector<float>(Array{refShape, {}}.count()));
      CropParamT p;
      p.axis = axis;
      if (single) {
        p.offsets = {shared};
      } else {
        // The list given to the operator starts at the axis, while offsets has an entry for each
        // dimension with zeros before it.
        p.offsets.assign(offsets.begin() + axis, offsets.end());
      }
      out = b.op1(OpType_Crop, "out", {in, ref}, param(p));
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        for (int d = 0; d < rank; ++d) i[d] = o[d] + offsets[d];
        return x.at(i);
      });
      what << " axis " << axis << (single ? " one offset" : "");
      break;
    }
    case Kind::kPad: {
      // Constant (zero or a value input), reflect and symmetric, with pads within their reach.
      const int mode = r.below(3);
      const bool withValue = mode == 0 && r.below(2) == 0;
      std::vector<int> pads(2 * rank), shape(rank);
      for (int d = 0; d < rank; ++d) {
        // Constant pads may be of any length and stop at 3 here. A reflection has one element less
        // to offer than the extent, so an axis of extent 1 gets no pad in mode 1.
        const int reach = mode == 0 ? 3 : mode == 1 ? x.shape[d] - 1 : x.shape[d];
        pads[2 * d] = r.below(2) == 0 ? 0 : r.between(0, reach);
        pads[2 * d + 1] = r.below(2) == 0 ? 0 : r.between(0, reach);
        shape[d] = x.shape[d] + pads[2 * d] + pads[2 * d + 1];
      }
      const int pt = b.constantInt("pads", {2 * rank}, pads);
      std::vector<int> inputs = {in, pt};
      const float value = withValue ? 2.5f : 0.0f;
      if (withValue) inputs.push_back(b.constant("value", {}, {value}));
      PaddingParamT p;
      p.mode = static_cast<int8_t>(mode);
      out = b.op1(OpType_Padding, "out", inputs, param(p));
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        for (int d = 0; d < rank; ++d) {
          const int e = x.shape[d];
          int q = o[d] - pads[2 * d];
          if (q < 0 || q >= e) {
            if (mode == 0) return value;
            const int s = mode == 1 ? 0 : 1;
            // s is 1 when the edge is repeated. For extent 4, q = -1 reads 1 in reflect and 0 in
            // symmetric, and q = 4 reads 2 and 3.
            q = q < 0 ? -q - s : 2 * e - 2 + s - q;
          }
          i[d] = q;
        }
        return x.at(i);
      });
      what << " mode " << mode << (withValue ? " value" : "");
      break;
    }
    case Kind::kBroadcast: {
      // Input extents of 1 repeated; sometimes to a higher rank.
      Array small = x;
      // x keeps the extents of the output, while the input shrinks to 1 on about half of its axes;
      // those are the ones to repeat.
      for (int d = 0; d < rank; ++d) {
        if (r.below(2) == 0) small.shape[d] = 1;
      }
      // The values are counted anew, as there are fewer of them than in x.
      small = counting(small.shape);
      c.inputs.back().second = small;
      // The builder already has an input "x" with the full extents, so it is replaced. b refers to
      // the same member and now builds the new net; the index in belongs to the old one and is not
      // used again.
      c.builder = ModelBuilder();
      const int sin = b.input("x", small.shape, format);
      std::vector<int> shape = x.shape;
      // The added leading axis is drawn only for planar inputs below rank 5, so the output has at
      // most five axes.
      const int extra = rank < 5 && format == DataFormat_NCHW ? r.below(2) : 0;
      if (extra != 0) shape.insert(shape.begin(), r.between(2, 3));
      const int tt = b.constantInt("shape", {static_cast<int>(shape.size())}, shape);
      out = b.op1(OpType_BroadcastTo, "out", {sin, tt});
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        // Axes are matched from the last one, so an added leading axis shifts the output
        // coordinate by one and has no influence on the element read.
        for (int d = 0; d < rank; ++d) i[d] = small.shape[d] == 1 ? 0 : o[d + extra];
        return small.at(i);
      });
      what << " from [";
      for (int e : small.shape) what << e << " ";
      what << "]";
      break;
    }
    case Kind::kReshape: {
      // Extents whose product is the count, in the input's own order, one of them left free.
      int rest = x.count();
      std::vector<int> shape;
      const int outRank = format == DataFormat_NCHW ? r.between(1, 5) : 4;
      // Each axis takes a divisor of what is left and the last takes the rest, so the product
      // always fits: 60 may become 4, then 5 of 15, then 3.
      for (int d = 0; d < outRank - 1; ++d) {
        std::vector<int> divisors;
        for (int k = 1; k <= rest; ++k) {
          if (rest % k == 0) divisors.push_back(k);
        }
        shape.push_back(divisors[r.below(static_cast<int>(divisors.size()))]);
        rest /= shape.back();
      }
      shape.push_back(rest);
      std::vector<int> dims = shape;
      // One extent is left for the operator to work out; the others are at least 1, so the
      // division has a single answer.
      dims[r.below(outRank)] = -1;
      out =
          b.reshape("out", in, dims, format == DataFormat_NHWC ? DataFormat_NHWC : DataFormat_NCHW);
      // A reshape keeps the stored order of the elements, so the values are taken over unchanged
      // and only the extents differ.
      c.expected = Array{shape, x.values};
      what << " to " << outRank << " axes";
      break;
    }
    case Kind::kConcat: {
      // Two or three inputs of the same layout, differing along the axis.
      const int axis = r.below(rank);
      const int parts = r.between(2, 3);
      std::vector<Array> inputs = {x};
      std::vector<int> indexes = {in};
      for (int k = 1; k < parts; ++k) {
        std::vector<int> shape = x.shape;
        // Only the extent along the axis may differ between the parts; the others are copied from
        // x.
        shape[axis] = r.between(1, 4);
        Array next = counting(shape);
        // Part k is raised by 1000k, so a region that reads the same place in the wrong part gives
        // a different value.
        for (float& v : next.values) v += 1000.0f * k;
        const std::string name = "y" + std::to_string(k);
        indexes.push_back(b.input(name, shape, format));
        c.inputs.push_back({name, next});
        inputs.push_back(next);
      }
      std::vector<int> shape = x.shape;
      shape[axis] = 0;
      for (const Array& a : inputs) shape[axis] += a.shape[axis];
      out = b.concat("out", indexes, axis);
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i = o;
        // Walks the parts and takes off their extents until the coordinate falls inside one: with
        // extents 3 and 2, coordinate 4 is element 1 of the second part.
        for (const Array& a : inputs) {
          if (i[axis] < a.shape[axis]) return a.at(i);
          i[axis] -= a.shape[axis];
        }
        // Not reached, as the output's extent is the sum over the parts; the lambda still has to
        // return a value.
        return -1.0f;
      });
      what << " axis " << axis << " of " << parts;
      break;
    }
    case Kind::kTile: {
      std::vector<int> multiples(rank), shape(rank);
      for (int d = 0; d < rank; ++d) {
        multiples[d] = r.between(1, 3);
        shape[d] = x.shape[d] * multiples[d];
      }
      const int mt = b.constantInt("multiples", {rank}, multiples);
      out = b.op1(OpType_Tile, "out", {in, mt});
      c.expected = generate(shape, [&](const std::vector<int>& o) {
        std::vector<int> i(rank);
        // Each copy starts again at the input's first element, so the remainder by the input's
        // extent finds the source on every axis at once.
        for (int d = 0; d < rank; ++d) i[d] = o[d] % x.shape[d];
        return x.at(i);
      });
      break;
    }
    case Kind::kReverse: {
      const int axis = r.below(rank);
      const int at = b.constantInt("axis", {1}, {axis});
      out = b.op1(OpType_Reverse, "out", {in, at});
      c.expected = generate(x.shape, [&](const std::vector<int>& o) {
        std::vector<int> i = o;
        i[axis] = x.shape[axis] - 1 - o[axis];
        return x.at(i);
      });
      what << " axis " << axis;
      break;
    }
    case Kind::kConvert: {
      // The same logical element in another layout; only NHWC orders its extents otherwise.
      static const DataFormat formats[] = {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4};
      // The target may be the input's own layout, so a conversion that changes nothing is covered
      // as well.
      const DataFormat dest = formats[r.below(3)];
      TensorConvertParamT p;
      p.dest = dest;
      out = b.op1(OpType_ConvertTensor, "out", {in}, param(p));
      const bool fromLast = format == DataFormat_NHWC;
      const bool toLast = dest == DataFormat_NHWC;
      // Channel second in NCHW order, last in NHWC order, for every rank.
      auto nchw = [](std::vector<int> s, bool last) {
        // Moves the last extent behind the first: [n, h, w, c] becomes [n, c, h, w].
        if (last) std::rotate(s.begin() + 1, s.end() - 1, s.end());
        return s;
      };
      auto stored = [](std::vector<int> s, bool last) {
        // The way back, from [n, c, h, w] to [n, h, w, c].
        if (last) std::rotate(s.begin() + 1, s.begin() + 2, s.end());
        return s;
      };
      // The extents go from the input's order through NCHW to the target's, and each coordinate
      // takes the opposite way. Packing is left out here, since fill and output deal with the
      // lanes.
      c.expected = generate(
          stored(nchw(x.shape, fromLast), toLast),
          [&](const std::vector<int>& o) { return x.at(stored(nchw(o, toLast), fromLast)); });
      what << " to " << formatName(dest);
      break;
    }
  }
  b.markOutput(out);
  c.what = what.str();
  return c;
}

TEST(DataMovementSession, RandomShapesAndLayoutsAgainstTheIndexFormulas) {
  // The fixed seed repeats the same cases on each run. The distributions and the shuffle belong to
  // the standard library, so another one may draw other cases.
  Random r{std::mt19937(20261229)};
  constexpr int kTrials = 24;  // per operator and layout
  int checked = 0;
  int spareLanes = 0;
  for (int k = 0; k <= static_cast<int>(Kind::kConvert); ++k) {
    for (const DataFormat format : {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4}) {
      for (int trial = 0; trial < kTrials; ++trial) {
        Case c = makeCase(r, static_cast<Kind>(k), format);
        SCOPED_TRACE(c.what);
        Net net(c.builder);
        // Has to hold before fill, which writes into memory that exists only after a successful
        // resize.
        ASSERT_TRUE(net.ready());
        for (const auto& [name, values] : c.inputs) net.fill(name, values);
        ASSERT_EQ(net.run(), kNoError);
        const Array got = net.output("out");
        ASSERT_EQ(got.shape, c.expected.shape);
        for (size_t i = 0; i < got.values.size(); ++i) {
          ASSERT_EQ(got.values[i], c.expected.values[i]) << "element " << i;
        }
        ++checked;
        spareLanes += net.spareLanes();
      }
    }
  }
  // 11 operators, 3 layouts and 24 trials make 792 cases; the count catches a kind or layout that
  // falls out of the loops.
  EXPECT_EQ(checked, 11 * 3 * kTrials);
  EXPECT_GT(spareLanes, 0);  // the blocked inputs really were blocked, with lanes to ignore
}

std::vector<std::string> commandNames(const Net& net) {
  std::vector<std::string> names;
  // Reads the first pipeline only; the nets that use this have a single chain of operators.
  for (const auto& info : net.session()->pipelines()[0]->commandInfos()) names.push_back(info.name);
  return names;
}

// Reshapes over reshapes, one taking its extents from Shape of the input: the chain adds no
// command of its own, and the one copy that the ReLU's reading needs reads the input directly.
// A chain whose content nothing reads, only its extents, runs nothing at all.
TEST(DataMovementSession, AChainOfShapeOperatorsFoldsToNoCommand) {
  {
    ModelBuilder b;
    const int x = b.input("x", {2, 3, 4, 5}, DataFormat_NCHW);
    // The values of Shape are known at decomposition, so back can take its extents from them
    // without a command having run.
    const int extents = b.op1(OpType_Shape, "extents", {x});
    const int flat = b.reshape("flat", x, {2, -1});
    const int back = b.op1(OpType_Reshape, "back", {flat, extents});
    const int squeezed = b.reshape("squeezed", back, {1, 6, 20});
    // The extents go from [2, 3, 4, 5] over [2, 60], [2, 3, 4, 5] and [1, 6, 20] to [24, 5], while
    // the order of the 120 elements never changes.
    b.markOutput(b.relu("r", b.reshape("rows", squeezed, {-1, 5})));
    Net net(b);
    ASSERT_TRUE(net.ready());
    const std::vector<std::string> names = commandNames(net);
    // One copy and the ReLU; each reshape that failed to fold would add a command.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "r");
    Array in = counting({2, 3, 4, 5});
    // Shifts the values to -59 up to 60, so that the ReLU both clears and keeps elements.
    for (float& v : in.values) v -= 60.0f;
    net.fill("x", in);
    ASSERT_EQ(net.run(), kNoError);
    const Array out = net.output("r");
    ASSERT_EQ(out.shape, (std::vector<int>{24, 5}));
    for (int i = 0; i < 120; ++i) ASSERT_EQ(out.values[i], std::max(in.values[i], 0.0f)) << i;
  }
  {
    ModelBuilder b;
    const int x = b.input("x", {2, 3, 4, 5}, DataFormat_NC4HW4);
    const int perm = b.constantInt("perm", {4}, {0, 2, 3, 1});
    // The transpose gives [2, 4, 5, 3], the reshape [40, 3] and the slice [5, 2], and these last
    // extents are all that the output reports.
    const int moved = b.op1(OpType_Transpose, "moved", {x, perm});
    const int rows = b.reshape("rows", moved, {-1, 3});
    const int sliced =
        b.op1(OpType_SliceTf, "sliced",
              {rows, b.constantInt("begin", {2}, {1, 1}), b.constantInt("size", {2}, {5, 2})});
    const int extents = b.op1(OpType_Shape, "extents", {sliced});
    b.markOutput(extents);
    Net net(b);
    ASSERT_TRUE(net.ready());
    // The input is never filled either: the result depends on its extents and not on its content.
    EXPECT_TRUE(commandNames(net).empty());
    ASSERT_EQ(net.run(), kNoError);
    // Read from the session directly, because Net::output takes the elements as floats and these
    // are ints.
    const Tensor* out = net.session()->getOutput("extents");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(TensorUtils::elementCount(out), 2);
    EXPECT_EQ(out->host<int32_t>()[0], 5);
    EXPECT_EQ(out->host<int32_t>()[1], 2);
  }
}

// Operators whose values from the model would place regions outside their tensors, or divide by
// zero: each net is refused at its session or its run returns an error code, and the run on a
// well-formed twin of the same net passes. Under the address sanitizer none reads or writes
// outside a tensor.
TEST(DataMovementSession, MalformedOperatorsGiveErrorCodes) {
  struct Malformed {
    const char* what;
    // Adds the operator and returns its tensor index. The flag changes as little as possible
    // between the two nets, so the refusal can be put down to the one bad value.
    std::function<int(ModelBuilder&, int x, bool sound)> build;  // x is [2, 3, 4, 5]
  };
  const auto ints = [](ModelBuilder& b, const char* name, std::vector<int> v) {
    return b.constantInt(name, {static_cast<int>(v.size())}, v);
  };
  const std::vector<Malformed> cases = {
      {"transpose with a repeated axis",
       [&](ModelBuilder& b, int x, bool sound) {
         // The bad order takes axis 2 twice and axis 1 not at all.
         return b.op1(
             OpType_Transpose, "out",
             {x, ints(b, "perm", sound ? std::vector{0, 2, 1, 3} : std::vector{0, 2, 2, 3})});
       }},
      {"transpose with an axis out of range",
       [&](ModelBuilder& b, int x, bool sound) {
         return b.op1(
             OpType_Transpose, "out",
             {x, ints(b, "perm", sound ? std::vector{3, 2, 1, 0} : std::vector{4, 2, 1, 0})});
       }},
      {"slice past the axis",
       [&](ModelBuilder& b, int x, bool sound) {
         // Axis 2 has extent 4: begin 2 with size 2 ends exactly there, begin 3 ends at 5.
         return b.op1(
             OpType_SliceTf, "out",
             {x, ints(b, "begin", {0, 1, sound ? 2 : 3, 0}), ints(b, "size", {2, 2, 2, 5})});
       }},
      {"slice of a negative begin",
       [&](ModelBuilder& b, int x, bool sound) {
         return b.op1(
             OpType_SliceTf, "out",
             {x, ints(b, "begin", {0, sound ? 0 : -1, 0, 0}), ints(b, "size", {1, 1, 1, 1})});
       }},
      {"strided slice of step 0",
       [&](ModelBuilder& b, int x, bool sound) {
         // The number of elements comes from dividing by the step, so a step of 0 must be refused
         // before that division.
         return b.op1(OpType_StridedSlice, "out",
                      {x, ints(b, "begin", {0, 0, 0, 0}), ints(b, "end", {2, 3, 4, 5}),
                       ints(b, "strides", {1, sound ? 2 : 0, 1, 1})},
                      param(StridedSliceParamT{}));
       }},
      {"crop offsets outside the input",
       [&](ModelBuilder& b, int x, bool sound) {
         CropParamT p;
         p.axis = 2;
         // The one offset applies to axes 2 and 3, where the reference has 3 and 2. On axis 2, 1 +
         // 3 = 4 just fits and 3 + 3 = 6 does not.
         p.offsets = {sound ? 1 : 3};
         return b.op1(OpType_Crop, "out",
                      {x, b.constant("ref", {2, 3, 3, 2}, std::vector<float>(36))}, param(p));
       }},
      {"reflection beyond the input",
       [&](ModelBuilder& b, int x, bool sound) {
         PaddingParamT p;
         p.mode = 1;
         // A reflection on extent 4 reaches 3 elements, so a pad of 3 is the largest allowed.
         return b.op1(OpType_Padding, "out",
                      {x, ints(b, "pads", {0, 0, 0, 0, 0, sound ? 3 : 4, 0, 0})}, param(p));
       }},
      {"short pad list",
       [&](ModelBuilder& b, int x, bool sound) {
         // Four dimensions need eight values, a pair for each; the bad list stops after three
         // pairs.
         return b.op1(OpType_Padding, "out",
                      {x, ints(b, "pads",
                               sound ? std::vector{0, 0, 1, 1, 0, 0, 2, 2}
                                     : std::vector{0, 0, 1, 1, 0, 0})});
       }},
      {"broadcast to other extents",
       [&](ModelBuilder& b, int x, bool sound) {
         // Only an extent of 1 can be repeated, so 4 cannot become 6.
         return b.op1(OpType_BroadcastTo, "out", {x, ints(b, "shape", {2, 3, sound ? 4 : 6, 5})});
       }},
      {"reshape to another count",
       [&](ModelBuilder& b, int x, bool sound) {
         // The input has 120 elements; 6 * 20 matches and 7 * 20 = 140 does not.
         return b.reshape("out", x, {sound ? 6 : 7, 20});
       }},
      {"reshape to rank 7",
       [&](ModelBuilder& b, int x, bool sound) {
         // Both lists multiply to 120, so the bad one can fail only for its seventh axis.
         return b.reshape("out", x,
                          sound ? std::vector{1, 2, 3, 1, 4, 5} : std::vector{1, 2, 3, 1, 4, 5, 1});
       }},
      {"concat along a missing axis",
       [&](ModelBuilder& b, int x, bool sound) {
         return b.concat("out", {x, x}, sound ? 3 : 4);
       }},
      {"tile with a negative multiple",
       [&](ModelBuilder& b, int x, bool sound) {
         return b.op1(OpType_Tile, "out", {x, ints(b, "multiples", {1, sound ? 2 : -2, 1, 1})});
       }},
      {"reverse of a missing axis",
       [&](ModelBuilder& b, int x, bool sound) {
         return b.op1(OpType_Reverse, "out", {x, ints(b, "axis", {sound ? 3 : 4})});
       }},
  };
  for (const Malformed& c : cases) {
    for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
      for (const bool sound : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.what << " " << formatName(format) << (sound ? " (sound twin)" : ""));
        ModelBuilder b;
        b.markOutput(c.build(b, b.input("x", {2, 3, 4, 5}, format), sound));
        // Construction and run must leave stderr empty, so a refusal shows only as a state or
        // code. Each capture has to be fetched before the next starts, as only one can be active
        // at a time.
        testing::internal::CaptureStderr();
        Net net(b);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Starts as an error, so a net that never gets ready counts as refused, and a sound twin
        // that is not ready fails its check.
        ErrorCode code = kInvalidValue;
        if (net.ready()) {
          // A net can be ready and still have an input without memory after a failed resize; fill
          // would then report a failure of its own, although the refusal is what is expected.
          if (net.inputHasMemory("x")) net.fill("x", counting({2, 3, 4, 5}));
          testing::internal::CaptureStderr();
          code = net.run();
          EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
        // The sound twin shows that the net is otherwise well formed; without it, a refusal for
        // some unrelated reason would pass as the expected one.
        if (sound) {
          EXPECT_EQ(code, kNoError);
        } else {
          EXPECT_NE(code, kNoError);
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
