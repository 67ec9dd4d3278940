/*
 * Describes three keypoint networks as lists of layer records, in the order their weights are
 * stored. Builder appends records while it tracks the next node id and the implicit input, so a
 * list reads as a chain and At starts each branch. A layer is pushed after the layers it reads.
 * Finish has to come last, since it gives the weight nodes the ids left free and totals weights,
 * nodes and edges. KeypointNetwork picks the list; variants 1 and 2 come from one function and
 * differ by a single extra head.
 */
#include "inference/aai/hand/keypoint_layers.h"

#include <algorithm>
#include <set>

#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/graph/aai_cg_core.h"

namespace aai_hand {
namespace {

constexpr float kEpsilon = 1e-5f;
constexpr float kBlockEpsilon = 1e-3f;  // stem and blocks of the 224 x 224 networks

using aai_cpu::SquareConv;

// Appends layers at consecutive node ids; each new layer reads the previous one unless told.
class Builder {
 public:
  explicit Builder(Network* net) : net_(net) {}

  // Moves the next id (and the implicit input) to a point of the table.
  Builder& At(int32_t id, int32_t from) {
    // Nothing checks the id, so a branch has to start where no other layer's id falls. Finish
    // gathers ids in a set, where a duplicate would vanish and lower node_count.
    next_ = id;
    last_ = from;
    return *this;
  }
  int32_t last() const { return last_; }

  int32_t Conv(int32_t op, aai_conv_params p, int32_t activation, float epsilon) {
    Layer l = Start(op, {last_});
    l.conv = p;
    l.activation = activation;
    l.epsilon = op == AAI_OP_CONV_BN_ACT ? epsilon : 0.0f;
    l.weights = ConvWeights(p, op == AAI_OP_CONV_BN_ACT);
    return Push(l);
  }
  int32_t ConvBn(int32_t in, int32_t out, int32_t k, int32_t s, int32_t pad, int32_t groups,
                 int32_t activation, float epsilon, int32_t bias = 0) {
    return Conv(AAI_OP_CONV_BN_ACT, SquareConv(in, out, k, s, pad, groups, bias), activation,
                epsilon);
  }
  int32_t ConvAct(int32_t in, int32_t out, int32_t k, int32_t activation) {
    return Conv(AAI_OP_CONV_ACT, SquareConv(in, out, k, 1, (k - 1) / 2, 1, 1), activation, 0.0f);
  }
  int32_t Pool(int32_t kernel) {
    Layer l = Start(AAI_OP_AVGPOOL, {last_});
    l.pool = {kernel, kernel, kernel, kernel, 0, 0};
    return Push(l);
  }
  int32_t Flatten(int32_t from, int32_t count, int32_t rows = 1) {
    Layer l = Start(AAI_OP_RESHAPE, {from});
    l.reshape.ndims = 2;  // (values, rows): the linear layer reads rows
    l.reshape.dims[0] = count;
    l.reshape.dims[1] = rows;
    return Push(l);
  }
  int32_t Linear(int32_t from, int32_t in, int32_t out, int32_t bias) {
    Layer l = Start(AAI_OP_LINEAR, {from});
    l.linear = {in, out, bias};
    // For example, 352 inputs and 63 outputs with bias hold 352 * 63 + 63 = 22239 values.
    l.weights = int64_t{in} * out + (bias == 1 ? out : 0);
    return Push(l);
  }
  int32_t Bn1d(int32_t features, float epsilon) {
    Layer l = Start(AAI_OP_BN1D, {last_});
    l.features = features;
    l.epsilon = epsilon;
    l.weights = 4 * int64_t{features};
    return Push(l);
  }
  int32_t Op(int32_t op, std::vector<int32_t> inputs) { return Push(Start(op, std::move(inputs))); }

  // 1x1 expansion, 3x3 depthwise (both activation `act`), 1x1 projection, residual add.
  int32_t InvertedResidual(int32_t a, int32_t o, int32_t s, bool residual, int32_t e,
                           int32_t act = AAI_ACT_HSWISH) {
    // Saved before the convolutions move last_, because the add reads the block's own input. A
    // residual block needs s = 1 and a = o so that both operands have the same shape. It uses four
    // node ids, a plain block three.
    const int32_t input = last_;
    ConvBn(a, a * e, 1, 1, 0, 1, act, kEpsilon);
    ConvBn(a * e, a * e, 3, s, 1, a * e, act, kEpsilon);
    const int32_t out = ConvBn(a * e, o, 1, 1, 0, 1, AAI_ACT_NONE, kEpsilon);
    if (!residual) return out;
    return Op(AAI_OP_ADD, {out, input});
  }

  void Finish(int32_t input_size, std::initializer_list<int32_t> outputs) {
    net_->input_size = input_size;
    std::copy(outputs.begin(), outputs.end(), net_->outputs);
    // Id 0 is the network input and must not go to a weight node.
    std::set<int32_t> used{0};
    for (const Layer& l : net_->layers) used.insert(l.id);
    int32_t free_id = 1;
    int32_t edges = 1;  // the input
    for (Layer& l : net_->layers) {
      edges += static_cast<int32_t>(l.inputs.size());
      if (l.weights == 0) continue;
      while (used.count(free_id) != 0) ++free_id;
      // The 80 x 80 list has 75 weighted layers and its lowest layer id is 76, so the weight nodes
      // fill 1 to 75 and the ids run from 0 to 174 without a gap.
      l.weight_node = free_id;
      used.insert(free_id);
      net_->weight_count += l.weights;
      ++edges;
    }
    net_->node_count = static_cast<int32_t>(used.size());
    net_->edge_count = edges - 1;  // the input's edge is the first layer's data input
  }

 private:
  // Reads next_ without advancing it; only Push does that. A started layer has to be pushed before
  // the next one is started, or both get the same id.
  Layer Start(int32_t op, std::vector<int32_t> inputs) {
    Layer l;
    l.id = next_;
    l.op = op;
    l.inputs = std::move(inputs);
    return l;
  }
  int32_t Push(const Layer& l) {
    net_->layers.push_back(l);
    last_ = l.id;
    next_ = l.id + 1;
    return l.id;
  }

  Network* net_;
  int32_t next_ = 0;
  int32_t last_ = 0;
};

// 80 x 80: a backbone to 10 x 10, a branch that regresses an affine map and warps the backbone
// features with it, and heads over three pooled views of the warped features.
Network Fast() {
  Network net;
  Builder b(&net);
  b.At(76, 0);
  b.ConvBn(3, 64, 3, 2, 1, 1, AAI_ACT_HSWISH, kEpsilon);
  b.Conv(AAI_OP_DWCONV, SquareConv(64, 64, 3, 1, 1, 64, 1), AAI_ACT_NONE, 0.0f);
  b.ConvBn(64, 64, 1, 1, 0, 1, AAI_ACT_HSWISH, kEpsilon, 1);
  b.ConvBn(64, 32, 1, 1, 0, 1, AAI_ACT_HSWISH, kEpsilon);
  b.InvertedResidual(32, 32, 2, false, 2);
  for (int i = 0; i < 4; ++i) b.InvertedResidual(32, 32, 1, true, 2);
  const int32_t features = b.InvertedResidual(32, 64, 2, false, 2);  // 101, 10 x 10 x 64
  // These ids lie above those of the heads, yet the branch is pushed first: layer 102 reads the
  // warp at 174, and the list order is also the weight order.
  b.At(144, features);
  b.InvertedResidual(64, 16, 1, false, 4);
  for (int i = 0; i < 5; ++i) b.InvertedResidual(16, 16, 1, true, 4);
  b.InvertedResidual(16, 16, 1, false, 2);                      // 169
  b.ConvBn(16, 16, 3, 2, 1, 1, AAI_ACT_HSWISH, kEpsilon);       // 170, 5 x 5
  b.ConvBn(16, 16, 5, 1, 0, 1, AAI_ACT_NONE, kEpsilon, 1);      // 171, 1 x 1
  const int32_t flat = b.Flatten(b.last(), 16);                 // 172
  const int32_t map = b.Linear(flat, 16, 6, 1);                 // 173
  const int32_t warped = b.Op(AAI_OP_AFFINE, {features, map});  // 174
  // Op has just appended the warp, so back() is that layer. An append in between would hand these
  // parameters to another one.
  net.layers.back().affine = {0, 0, 1.0f, 1.0f, 0.0f, 0};       // pixel-centre grid
  b.At(102, warped);
  b.InvertedResidual(64, 64, 1, false, 4);
  for (int i = 0; i < 5; ++i) b.InvertedResidual(64, 64, 1, true, 4);
  const int32_t top = b.InvertedResidual(64, 32, 1, false, 2);  // 127, 10 x 10 x 32
  b.Pool(10);                                                   // 128
  const int32_t pooled = b.Flatten(b.last(), 32);               // 129
  b.At(130, top);
  const int32_t half = b.ConvBn(32, 32, 3, 2, 1, 1, AAI_ACT_HSWISH, kEpsilon);  // 130, 5 x 5
  b.Pool(5);                                                                    // 131
  const int32_t pooled_half = b.Flatten(b.last(), 32);                          // 132
  b.At(133, half);
  b.ConvBn(32, 32, 3, 1, 0, 1, AAI_ACT_NONE, kEpsilon, 1);                  // 133, 3 x 3
  // 3 x 3 cells of 32 channels make 288 values; with the two pooled vectors of 32 the joined
  // vector has 352.
  const int32_t grid = b.Flatten(b.last(), 288);                            // 134
  const int32_t joined = b.Op(AAI_OP_CONCAT, {pooled, pooled_half, grid});  // 135
  // 63 is three values for each of the 21 keypoints.
  b.Linear(joined, 352, 63, 1);                                             // 136
  b.Linear(joined, 352, 3, 1);                                              // 137
  b.At(138, joined);
  b.Bn1d(352, kEpsilon);
  b.Op(AAI_OP_HSWISH, {b.last()});
  b.Linear(b.last(), 352, 128, 1);
  b.Bn1d(128, kEpsilon);
  b.Op(AAI_OP_HSWISH, {b.last()});
  b.Linear(b.last(), 128, 50, 1);  // 143
  b.Finish(80, {136, 137, 143, 173});
  return net;
}

int32_t AdjustChannels(int32_t c) {
  // Rounds to the nearest multiple of 8, at least 8, and steps up if that loses more than a tenth:
  // 10 gives 8, which is below 9, so the result is 16. The widths in kBlocks are multiples of 8
  // already and come back unchanged.
  int32_t v = 8 * ((c + 4) / 8);
  v = std::max(v, 8);
  if (v < 0.9 * c) v += 8;
  return v;
}

// One backbone stage. The map field is the side of the feature map after the stage's stride and
// becomes the pooling kernel, so it has to agree with the strides before it: 224 is halved to 112
// by the first convolution and to 56 by the first stage.
struct Block {
  int32_t kernel, expanded, out;
  bool squeeze;
  int32_t activation, stride, map;
};

// 224 x 224: a light backbone to 7 x 7, heat maps whose soft-arg-max gives the keypoints, and
// heads over the pooled features and the keypoints.
Network Large(bool writing) {
  Network net;
  Builder b(&net);
  b.At(67, 0);
  b.ConvBn(3, 16, 3, 2, 1, 1, AAI_ACT_HSWISH, kBlockEpsilon);
  static constexpr Block kBlocks[] = {
      {3, 16, 16, true, 1, 2, 56},  {3, 72, 24, false, 1, 2, 28}, {3, 88, 24, false, 1, 1, 28},
      {5, 96, 40, true, 2, 2, 14},  {5, 240, 40, true, 2, 1, 14}, {5, 240, 40, true, 2, 1, 14},
      {5, 120, 48, true, 2, 1, 14}, {5, 144, 48, true, 2, 1, 14}, {5, 288, 48, true, 2, 2, 7},
      {5, 288, 48, true, 2, 1, 7},  {5, 288, 48, true, 2, 1, 7}};
  int32_t channels = 16;
  for (const Block& k : kBlocks) {
    const int32_t input = b.last();
    const int32_t wide = AdjustChannels(k.expanded);
    const int32_t out = AdjustChannels(k.out);
    // The first stage is 16 wide on 16 channels, so it has no expansion and takes one node id
    // fewer.
    if (wide != channels) {
      b.ConvBn(channels, wide, 1, 1, 0, 1, k.activation, kBlockEpsilon);
    }
    const int32_t depthwise = b.ConvBn(wide, wide, k.kernel, k.stride, (k.kernel - 1) / 2, wide,
                                       k.activation, kBlockEpsilon);
    if (k.squeeze) {
      // A quarter of the width, rounded to a multiple of 8 and at least 8: 240 gives 60, then 64.
      const int32_t squeezed = std::max(8, (wide / 4 + 4) / 8 * 8);
      // Pooling over the whole map leaves one value per channel, from which the two 1x1
      // convolutions make a factor for each channel of the depthwise output.
      b.Pool(k.map);
      b.ConvAct(wide, squeezed, 1, AAI_ACT_RELU);
      const int32_t excite = b.ConvAct(squeezed, wide, 1, AAI_ACT_HSIGMOID);
      b.Op(AAI_OP_MUL, {depthwise, excite});
    }
    const int32_t projected = b.ConvBn(wide, out, 1, 1, 0, 1, AAI_ACT_NONE, kBlockEpsilon);
    // The add needs equal shapes. The seventh stage has stride 1 but goes from 40 to 48 channels,
    // so it gets none.
    if (k.stride == 1 && channels == out) b.Op(AAI_OP_ADD, {projected, input});
    channels = out;
  }
  const int32_t wide = b.ConvBn(48, 288, 1, 1, 0, 1, AAI_ACT_HSWISH, kEpsilon);   // 142
  b.ConvBn(288, 32, 1, 1, 0, 1, AAI_ACT_HSWISH, kEpsilon);                        // 143
  b.InvertedResidual(32, 32, 1, true, 2);                                         // 144
  b.InvertedResidual(32, 32, 2, false, 2);                                        // 148, 4 x 4
  const int32_t pooled = b.ConvBn(32, 32, 4, 1, 0, 1, AAI_ACT_HSWISH, kEpsilon);  // 151
  b.At(152, wide);
  b.Conv(AAI_OP_CONV, SquareConv(288, 21, 1, 1, 0, 1, 1), AAI_ACT_NONE, 0.0f);  // 152, 7 x 7 x 21
  b.Flatten(b.last(), 49, 21);                                                  // 153
  // Softmax turns the 49 cell scores of a keypoint into weights that sum to 1. The linear layer
  // without bias then forms two weighted sums over the cells, so 21 keypoints give 42 coordinates.
  b.Op(AAI_OP_SOFTMAX, {b.last()});                                             // 154
  b.Linear(b.last(), 49, 2, 0);                                                 // 155
  const int32_t points = b.Flatten(b.last(), 42);                               // 156
  const int32_t features = b.Flatten(pooled, 32);                               // 157
  // 32 pooled features and 42 coordinates make the 74 inputs of the next layers.
  b.Op(AAI_OP_CONCAT, {features, points});                                      // 158
  b.Bn1d(74, kEpsilon);
  b.Op(AAI_OP_HSWISH, {b.last()});
  const int32_t head = b.Linear(b.last(), 74, 128, 1);  // 161
  b.At(162, head);
  b.Bn1d(128, kEpsilon);
  const int32_t shared = b.Op(AAI_OP_HSWISH, {b.last()});  // 163
  b.Linear(shared, 128, 50, 1);                            // 164
  b.Linear(shared, 128, 3, 1);                             // 165
  if (writing) {
    // Ids 166 and 167 are skipped on purpose of density: this list has 68 weighted layers, 66 of
    // their weight nodes take ids 1 to 66 and the last two take the skipped pair. Without this
    // head there are 67, and the last one takes 166.
    b.At(168, shared);
    b.Linear(shared, 128, 2, 1);
  }
  b.Finish(224, {156, 165, 164, writing ? 168 : -1});
  return net;
}

}  // namespace

int64_t ConvWeights(const aai_conv_params& p, bool batch_norm) {
  // A group count of zero gives no kernel weights instead of a division by zero. For 3 to 64
  // channels, a 3 x 3 kernel, batch norm and no bias the sum is 64 * 3 * 9 + 4 * 64 = 1984.
  const int64_t per_group_in = p.groups > 0 ? p.in_channels / p.groups : 0;
  return int64_t{p.out_channels} * per_group_in * p.kernel_w * p.kernel_h +
         (p.has_bias == 1 ? p.out_channels : 0) + (batch_norm ? 4 * int64_t{p.out_channels} : 0);
}

Network KeypointNetwork(int32_t variant) {
  switch (variant) {
    case 0:
      return Fast();
    case 1:
      return Large(false);
    case 2:
      return Large(true);
    default:
      return {};
  }
}

}  // namespace aai_hand
