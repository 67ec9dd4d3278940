/*
 * Walks the operators of a TensorFlow Lite graph in file order and appends matching ONNX nodes and
 * constants to one protobuf graph. Writer::run names the input, passes the operators to convert,
 * then adds one node per graph output that restores the file's element order. names_ links a
 * tensor index to the ONNX value holding it, so an operator must follow those that write its
 * inputs, while folded_ keeps expanded constants that get no node of their own. Shapes stay in the
 * file's N, H, W, C order and are permuted only when written. The first failure sets the error
 * text and ends the walk.
 */
#include "tflite_to_onnx.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "onnx_proto.h"

namespace nexo::bench {
namespace {

using tflite::BuiltinOp;
using tflite::Graph;
using tflite::Operator;

// Moves the last extent of a rank-4 shape to second place, so {1, 224, 224, 3} becomes {1, 3, 224,
// 224}. Other ranks pass unchanged.
std::vector<int64_t> onnxDims(const std::vector<int32_t>& shape) {
  if (shape.size() == 4) return {shape[0], shape[3], shape[1], shape[2]};
  return {shape.begin(), shape.end()};
}

// Option fields, as the reader gives them.
namespace conv {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kActivation = 3, kDilationW = 4,
              kDilationH = 5;
}
namespace depthwise {
// Only the activation and dilations sit one place later than in conv. Padding and strides share
// places 0 to 2, so convolution() reads those through conv:: for both kinds.
constexpr int kActivation = 4, kDilationW = 5, kDilationH = 6;
}

struct Pads {
  int top = 0, left = 0, bottom = 0, right = 0;
};

// Finds the padding that lets `out` windows cover `in` and gives the odd element to the far side.
// With in 224, out 112, stride 2 and extent 3 the total is 111 * 2 + 3 - 224 = 1, so 0 goes before
// and 1 after. The clamp matters when the stride exceeds the window and the total would be
// negative.
int padBefore(int in, int out, int stride, int extent, int* after) {
  const int total = std::max((out - 1) * stride + extent - in, 0);
  *after = total - total / 2;
  return total / 2;
}

// Serves a single run: the graph message, the name counter and the multiply-add total only grow.
// Graph and error text are held by reference and must outlive the object.
class Writer {
 public:
  explicit Writer(const Graph& graph, std::string* error) : graph_(graph), error_(*error) {}

  std::optional<OnnxNetwork> run() {
    if (graph_.inputs.size() != 1 || graph_.tensors[graph_.inputs[0]].shape.size() != 4) {
      error_ = "the network must have one image input";
      return std::nullopt;
    }
    const int input = graph_.inputs[0];
    OnnxNetwork result;
    result.inputName = "input";
    const auto dims = onnxDims(shape(input));
    result.inputDims.assign(dims.begin(), dims.end());
    graph_proto_.message(11, onnxValueInfo("input", result.inputDims));
    names_[input] = "input";
    for (const Operator& op : graph_.operators) {
      if (!convert(op)) return std::nullopt;
    }
    for (size_t k = 0; k < graph_.outputs.size(); ++k) {
      const int output = graph_.outputs[k];
      // A lookup with [] would insert an empty name and hide the gap. An output that exists only
      // as a folded constant also fails here, because folded_ is not consulted.
      if (names_.count(output) == 0) {
        error_ = "an output is never written";
        return std::nullopt;
      }
      const std::string name = "output" + std::to_string(k);
      const auto& s = shape(output);
      // Rank-4 values are held channel-first and need a real transpose, unless both layouts list
      // the elements alike, as 1x1x1x1000 and 1x1000x1x1 do. The Reshape in the other branch also
      // gives the value its output name.
      if (s.size() == 4 && !tflite::sameOrderChannelFirst(s)) {
        node("Transpose", {names_[output]}, name, {intsAttribute("perm", {0, 2, 3, 1})});
      } else {
        reshape(names_[output], {s.begin(), s.end()}, name);
      }
      result.outputNames.push_back(name);
      result.outputDims.emplace_back(s.begin(), s.end());
      graph_proto_.message(12, onnxValueInfo(name, result.outputDims.back()));
    }
    // onnxModel takes the graph by value, so this must follow the last append to graph_proto_.
    result.model = onnxModel(graph_proto_, "public network");
    result.multiplyAdds = multiplyAdds_;
    return result;
  }

 private:
  const std::vector<int32_t>& shape(int index) const { return graph_.tensors[index].shape; }

  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  // One counter serves all hints, so generated names stay unique. No caller uses the hint "t",
  // which out() keeps for tensor names.
  std::string fresh(const std::string& hint) { return hint + std::to_string(++count_); }

  void node(const std::string& type, const std::vector<std::string>& inputs,
            const std::string& output, const std::vector<Proto>& attributes = {}) {
    Proto n;
    // An empty name is still written as a zero-length field. ONNX reads it as an omitted optional
    // input, and the inputs after it keep their positions.
    for (const auto& i : inputs) n.bytes(1, i);
    n.bytes(2, output).bytes(3, fresh("node")).bytes(4, type);
    for (const auto& a : attributes) n.message(5, a);
    graph_proto_.message(1, n);
  }

  // `values` must hold as many elements as the product of `dims`. Empty dims make a scalar, which
  // still takes one value.
  std::string constant(const std::vector<int64_t>& dims, const std::vector<float>& values) {
    const std::string name = fresh("const");
    graph_proto_.message(5, onnxTensor(name, dims, values));
    return name;
  }

  std::string intConstant(const std::vector<int64_t>& values) {
    const std::string name = fresh("ints");
    graph_proto_.message(5, onnxIntTensor(name, {static_cast<int64_t>(values.size())}, values));
    return name;
  }

  void reshape(const std::string& input, const std::vector<int64_t>& dims,
               const std::string& output) {
    node("Reshape", {input, intConstant(dims)}, output);
  }

  std::optional<std::vector<float>> floats(int index) {
    // A negative index marks an absent optional input. Folded values come next, ahead of the
    // tensor's own data, so that operators see the result of an earlier Dequantize or Densify.
    if (index < 0) return std::nullopt;
    if (const auto it = folded_.find(index); it != folded_.end()) return it->second;
    return tflite::floatValues(graph_.tensors[index]);
  }

  // The name of a computed tensor, or a constant shaped for broadcasting against `rank`.
  std::optional<std::string> operand(int index, size_t rank) {
    if (const auto it = names_.find(index); it != names_.end()) return it->second;
    auto values = floats(index);
    if (!values) {
      fail("tensor " + graph_.tensors[index].name + " is neither computed nor a float constant");
      return std::nullopt;
    }
    // Leading ones keep the file's broadcasting after the layout change. Against rank 4, {32}
    // becomes {1, 1, 1, 32} and is written as {1, 32, 1, 1}; left as {32} it would line up with
    // the width.
    std::vector<int32_t> s = shape(index);
    while (s.size() < rank) s.insert(s.begin(), 1);
    return constant(onnxDims(s), tflite::toChannelFirst(*values, s));
  }

  // Writes `value` through the fused activation into `output`.
  bool activate(int kind, const std::string& value, const std::string& output) {
    switch (kind) {
      case 0:
        // The caller has already registered `output` as the tensor's name, so some node must write
        // it even without an activation.
        node("Identity", {value}, output);
        return true;
      case 1:
        node("Relu", {value}, output);
        return true;
      case 3:
        // At opset 14 Clip takes its bounds as inputs, hence the two scalar constants.
        node("Clip", {value, constant({}, {0.0f}), constant({}, {6.0f})}, output);
        return true;
      default:
        return fail("fused activation " + std::to_string(kind));
    }
  }

  // The file's element order of a computed tensor.
  std::string fileOrder(int index) {
    const auto& s = shape(index);
    // names_ is left pointing at the channel-first value, so a transpose added below affects only
    // the caller that asked for file order.
    if (s.size() != 4 || tflite::sameOrderChannelFirst(s)) return names_[index];
    const std::string name = fresh("nhwc");
    node("Transpose", {names_[index]}, name, {intsAttribute("perm", {0, 2, 3, 1})});
    return name;
  }

  // Registers the name as well as returning it: tensor 12 becomes "t12", and later operators find
  // it through names_. Only the first output is registered.
  std::string out(const Operator& op) {
    const std::string name = "t" + std::to_string(op.outputs[0]);
    names_[op.outputs[0]] = name;
    return name;
  }

  bool convolution(const Operator& op, bool depthwise) {
    const auto weights = floats(op.inputs[1]);
    if (!weights) return fail("convolution weights are not constant");
    const auto& ws = shape(op.inputs[1]);
    const auto& in = shape(op.inputs[0]);
    const auto& o = shape(op.outputs[0]);
    const int kh = ws[1], kw = ws[2];
    const auto& opt = op.options;
    const int strideW = opt[conv::kStrideW], strideH = opt[conv::kStrideH];
    const int dw = opt[depthwise ? depthwise::kDilationW : conv::kDilationW];
    const int dh = opt[depthwise ? depthwise::kDilationH : conv::kDilationH];
    const int act = opt[depthwise ? depthwise::kActivation : conv::kActivation];
    Pads p;
    if (opt[conv::kPadding] == 0) {
      // The extent is the dilated window: a kernel of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5.
      // Any padding code other than 0 leaves all pads at zero.
      p.top = padBefore(in[1], o[1], strideH, (kh - 1) * dh + 1, &p.bottom);
      p.left = padBefore(in[2], o[2], strideW, (kw - 1) * dw + 1, &p.right);
    }
    std::vector<float> w;
    std::vector<int64_t> dims;
    int group = 1;
    if (depthwise) {
      const int c = ws[3];
      // Reorders 1, H, W, C weights to C, 1, H, W, so that with group = C each channel has its own
      // filter. With kw 3 and c 8, the weight for ch 4, y 1, x 2 is read from (1 * 3 + 2) * 8 + 4
      // = 44.
      for (int ch = 0; ch < c; ++ch) {
        for (int y = 0; y < kh; ++y) {
          for (int x = 0; x < kw; ++x) w.push_back((*weights)[(y * kw + x) * c + ch]);
        }
      }
      dims = {c, 1, kh, kw};
      group = c;
      // The leading double keeps the whole product out of int, where a large layer could overflow.
      // An output of 1x112x112x32 with a 3x3 kernel adds 3,612,672.
      multiplyAdds_ += double{1} * o[1] * o[2] * o[3] * kh * kw;
    } else {
      const int outs = ws[0], ins = ws[3];
      for (int oc = 0; oc < outs; ++oc) {
        for (int ic = 0; ic < ins; ++ic) {
          for (int y = 0; y < kh; ++y) {
            for (int x = 0; x < kw; ++x) {
              w.push_back((*weights)[((static_cast<size_t>(oc) * kh + y) * kw + x) * ins + ic]);
            }
          }
        }
      }
      dims = {outs, ins, kh, kw};
      multiplyAdds_ += double{1} * o[1] * o[2] * o[3] * kh * kw * ins;
    }
    std::vector<std::string> inputs = {names_[op.inputs[0]], constant(dims, w)};
    // A missing bias shows either as a shorter input list or as a negative index. dims[0] is the
    // output channel count in both branches above.
    if (op.inputs.size() > 2 && op.inputs[2] >= 0) {
      const auto bias = floats(op.inputs[2]);
      if (!bias) return fail("convolution bias is not constant");
      inputs.push_back(constant({dims[0]}, *bias));
    }
    const std::string linear = fresh("conv");
    // ONNX lists height before width, and pads as all the begins followed by all the ends.
    node("Conv", inputs, linear,
         {intsAttribute("kernel_shape", {kh, kw}), intsAttribute("strides", {strideH, strideW}),
          intsAttribute("dilations", {dh, dw}),
          intsAttribute("pads", {p.top, p.left, p.bottom, p.right}), intAttribute("group", group)});
    return activate(act, linear, out(op));
  }

  bool transposedConvolution(const Operator& op) {
    // The options are three packed int32 values, used below as padding code, stride width and
    // stride height. They are copied out because a byte buffer need not be aligned for int32.
    if (op.customOptions.size() != 12) return fail("transposed convolution options");
    int32_t options[3];
    std::memcpy(options, op.customOptions.data(), 12);
    const auto weights = floats(op.inputs[1]);
    const auto bias = floats(op.inputs[2]);
    if (!weights || !bias) return fail("transposed convolution weights are not constant");
    const auto& ws = shape(op.inputs[1]);
    const int outs = ws[0], kh = ws[1], kw = ws[2], ins = ws[3];
    std::vector<float> w;
    // ConvTranspose wants the input channel outermost, I, O, H, W, where Conv has the output
    // channel first.
    for (int i = 0; i < ins; ++i) {
      for (int oc = 0; oc < outs; ++oc) {
        for (int y = 0; y < kh; ++y) {
          for (int x = 0; x < kw; ++x) {
            w.push_back((*weights)[((static_cast<size_t>(oc) * kh + y) * kw + x) * ins + i]);
          }
        }
      }
    }
    // Here pads crop the result. Removing kernel - stride makes the output exactly input * stride:
    // 16 elements with stride 2 and kernel 4 give 15 * 2 + 4 - 2 = 32. A kernel smaller than its
    // stride crops nothing.
    const int th = options[0] == 0 ? std::max(kh - options[2], 0) : 0;
    const int tw = options[0] == 0 ? std::max(kw - options[1], 0) : 0;
    node("ConvTranspose",
         {names_[op.inputs[0]], constant({ins, outs, kh, kw}, w), constant({outs}, *bias)}, out(op),
         {intsAttribute("kernel_shape", {kh, kw}),
          intsAttribute("strides", {options[2], options[1]}),
          intsAttribute("pads", {th / 2, tw / 2, th - th / 2, tw - tw / 2})});
    const auto& in = shape(op.inputs[0]);
    // Counted over the input, since each input element is spread through the full kernel once per
    // output channel.
    multiplyAdds_ += double{1} * in[1] * in[2] * in[3] * outs * kh * kw;
    return true;
  }

  bool globalAverage(const Operator& op, int act) {
    const auto& o = shape(op.outputs[0]);
    const std::string pooled = fresh("pool");
    node("GlobalAveragePool", {names_[op.inputs[0]]}, pooled);
    // GlobalAveragePool keeps rank 4 with 1x1 planes. A file output of another rank, such as {1,
    // 1280}, needs the Reshape, and no transpose, because only the channels are left to order.
    if (o.size() == 4) return activate(act, pooled, out(op));
    const std::string flat = fresh("flat");
    reshape(pooled, {o.begin(), o.end()}, flat);
    return activate(act, flat, out(op));
  }

  bool maxPool(const Operator& op) {
    const auto& in = shape(op.inputs[0]);
    const auto& o = shape(op.outputs[0]);
    const auto& opt = op.options;
    Pads p;
    // As used here, the options are padding code, stride width, stride height, window width,
    // window height and activation.
    if (opt[0] == 0) {
      p.top = padBefore(in[1], o[1], opt[2], opt[4], &p.bottom);
      p.left = padBefore(in[2], o[2], opt[1], opt[3], &p.right);
    }
    const std::string pooled = fresh("max");
    node("MaxPool", {names_[op.inputs[0]]}, pooled,
         {intsAttribute("kernel_shape", {opt[4], opt[3]}),
          intsAttribute("strides", {opt[2], opt[1]}),
          intsAttribute("pads", {p.top, p.left, p.bottom, p.right})});
    return activate(opt[5], pooled, out(op));
  }

  bool binary(const Operator& op, const char* type) {
    const size_t rank = shape(op.outputs[0]).size();
    const auto a = operand(op.inputs[0], rank);
    const auto b = operand(op.inputs[1], rank);
    // operand() has already set the error text.
    if (!a || !b) return false;
    const std::string sum = fresh("binary");
    node(type, {*a, *b}, sum);
    return activate(op.options[0], sum, out(op));
  }

  bool pad(const Operator& op) {
    const auto& t = graph_.tensors[op.inputs[1]];
    // Each dimension takes a pair of int32 amounts, before and after, which makes 8 bytes, or 32
    // for rank 4.
    if (t.type != tflite::TensorType::kInt32 || t.data.size() != 8 * shape(op.inputs[0]).size()) {
      return fail("pad amounts");
    }
    std::vector<int32_t> amounts(t.data.size() / 4);
    std::memcpy(amounts.data(), t.data.data(), t.data.size());
    const size_t rank = amounts.size() / 2;
    std::vector<int64_t> begins(rank), ends(rank);
    for (size_t d = 0; d < rank; ++d) begins[d] = amounts[2 * d], ends[d] = amounts[2 * d + 1];
    if (rank == 4) {
      begins = {begins[0], begins[3], begins[1], begins[2]};
      ends = {ends[0], ends[3], ends[1], ends[2]};
    }
    // ONNX wants all begins, then all ends, in channel-first order. The file's pairs {0,0, 1,1,
    // 1,1, 0,0} become {0,0,1,1, 0,0,1,1}. With no mode or value given, Pad fills with zeros.
    begins.insert(begins.end(), ends.begin(), ends.end());
    node("Pad", {names_[op.inputs[0]], intConstant(begins)}, out(op));
    return true;
  }

  bool reshapeOp(const Operator& op) {
    const auto& o = shape(op.outputs[0]);
    // A reshape keeps the element sequence, so it must run on the file's order; applied to
    // channel-first data it would mix channels with positions. A rank-4 result is then transposed
    // back to channel-first.
    const std::string ordered = fileOrder(op.inputs[0]);
    if (o.size() == 4 && !tflite::sameOrderChannelFirst(o)) {
      const std::string packed = fresh("packed");
      reshape(ordered, {o.begin(), o.end()}, packed);
      node("Transpose", {packed}, out(op), {intsAttribute("perm", {0, 3, 1, 2})});
    } else {
      reshape(ordered, onnxDims(o), out(op));
    }
    return true;
  }

  bool concatenation(const Operator& op) {
    const size_t rank = shape(op.outputs[0]).size();
    int axis = op.options[0] < 0 ? op.options[0] + static_cast<int>(rank) : op.options[0];
    // Maps an N, H, W, C axis to its channel-first place: -1 at rank 4 becomes 3, then 1, the
    // channels.
    if (rank == 4) axis = std::vector<int>{0, 2, 3, 1}[axis];
    std::vector<std::string> inputs;
    for (const int i : op.inputs) inputs.push_back(names_[i]);
    const std::string joined = fresh("concat");
    node("Concat", inputs, joined, {intAttribute("axis", axis)});
    return activate(op.options[1], joined, out(op));
  }

  bool fullyConnected(const Operator& op) {
    const auto weights = floats(op.inputs[1]);
    if (!weights) return fail("fully connected weights are not constant");
    const auto& ws = shape(op.inputs[1]);
    const std::string row = fresh("row");
    // The weight columns follow the file's element order, so the input is flattened from that
    // order. The single row means the product is computed for a batch of one.
    reshape(fileOrder(op.inputs[0]), {1, ws[1]}, row);
    std::vector<std::string> inputs = {row, constant({ws[0], ws[1]}, *weights)};
    if (op.inputs.size() > 2 && op.inputs[2] >= 0) {
      const auto bias = floats(op.inputs[2]);
      if (!bias) return fail("fully connected bias is not constant");
      inputs.push_back(constant({ws[0]}, *bias));
    }
    const std::string product = fresh("gemm"), shaped = fresh("shaped");
    // The weights stay as outputs x inputs, and transB turns them so that a 1 x inputs row yields
    // 1 x outputs.
    node("Gemm", inputs, product, {intAttribute("transB", 1)});
    reshape(product, onnxDims(shape(op.outputs[0])), shaped);
    multiplyAdds_ += double{1} * ws[0] * ws[1];
    return activate(op.options[0], shaped, out(op));
  }

  bool prelu(const Operator& op) {
    const auto slopes = floats(op.inputs[1]);
    if (!slopes) return fail("prelu slopes are not constant");
    const int64_t c = static_cast<int64_t>(slopes->size());
    // The shape {c, 1, 1} broadcasts one slope per channel over N, C, H, W; a flat {c} would align
    // with the width.
    node("PRelu", {names_[op.inputs[0]], constant({c, 1, 1}, *slopes)}, out(op));
    return true;
  }

  bool convert(const Operator& op) {
    switch (static_cast<BuiltinOp>(op.code)) {
      // These are evaluated now instead of written as nodes. Chains work, because floats() looks
      // in folded_ first: a Densify result can feed a Dequantize.
      case BuiltinOp::kDequantize:
      case BuiltinOp::kDensify: {
        const auto values = floats(op.inputs[0]);
        if (!values) return fail("a constant cannot be folded");
        folded_[op.outputs[0]] = *values;
        return true;
      }
      case BuiltinOp::kConv2d:
        return convolution(op, false);
      case BuiltinOp::kDepthwiseConv2d:
        return convolution(op, true);
      case BuiltinOp::kFullyConnected:
        return fullyConnected(op);
      case BuiltinOp::kAveragePool2d:
        return globalAverage(op, op.options[5]);
      case BuiltinOp::kMean:
        return globalAverage(op, 0);
      case BuiltinOp::kMaxPool2d:
        return maxPool(op);
      case BuiltinOp::kAdd:
        return binary(op, "Add");
      case BuiltinOp::kMul:
        return binary(op, "Mul");
      case BuiltinOp::kConcatenation:
        return concatenation(op);
      case BuiltinOp::kPad:
        return pad(op);
      case BuiltinOp::kReshape:
        return reshapeOp(op);
      case BuiltinOp::kDepthToSpace:
        // DCR takes the block's row and column from the outer part of the channel index, which
        // matches the file's channel-last layout.
        node("DepthToSpace", {names_[op.inputs[0]]}, out(op),
             {intAttribute("blocksize", op.options[0]), stringAttribute("mode", "DCR")});
        return true;
      case BuiltinOp::kRelu:
        node("Relu", {names_[op.inputs[0]]}, out(op));
        return true;
      case BuiltinOp::kRelu6:
        return activate(3, names_[op.inputs[0]], out(op));
      case BuiltinOp::kPrelu:
        return prelu(op);
      case BuiltinOp::kLogistic:
        node("Sigmoid", {names_[op.inputs[0]]}, out(op));
        return true;
      case BuiltinOp::kHardSwish:
        node("HardSwish", {names_[op.inputs[0]]}, out(op));
        return true;
      case BuiltinOp::kResizeBilinear: {
        const auto& o = shape(op.outputs[0]);
        const char* mode = op.options[2] != 0   ? "align_corners"
                           : op.options[3] != 0 ? "half_pixel"
                                                : "asymmetric";
        // The two empty names stand for the omitted roi and scales, so that the sizes arrive as
        // the fourth input. An output of 1x64x64x21 is written as sizes 1, 21, 64, 64.
        node("Resize", {names_[op.inputs[0]], "", "", intConstant({o[0], o[3], o[1], o[2]})},
             out(op),
             {stringAttribute("mode", "linear"),
              stringAttribute("coordinate_transformation_mode", mode)});
        return true;
      }
      case BuiltinOp::kCustom:
        if (op.customCode == "Convolution2DTransposeBias") return transposedConvolution(op);
        // A custom operator with another code is reported like an unknown one, with its name in
        // the message.
        [[fallthrough]];
      default:
        return fail("operator " + std::to_string(op.code) + " " + op.customCode +
                    " is not written as ONNX");
    }
  }

  const Graph& graph_;
  std::string& error_;
  Proto graph_proto_;
  // Rank-4 values named here are channel-first, the others in the file's order.
  std::map<int, std::string> names_;
  // Values are kept in the file's order; operand() and the weight loops permute them when writing.
  std::map<int, std::vector<float>> folded_;
  double multiplyAdds_ = 0;
  int count_ = 0;
};

}  // namespace

// `error` is dereferenced at once, so it must not be null, and it is written only on failure. The
// result owns its data and does not refer to `graph`.
std::optional<OnnxNetwork> tfliteToOnnx(const tflite::Graph& graph, std::string* error) {
  return Writer(graph, error).run();
}

}  // namespace nexo::bench
