/*
 * Turns a face crop into landmarks, scores, head pose and a face score with three linked graphs.
 * The main graph yields the 106 points, the pose and the face score; two small refinement graphs
 * read its inner features in place and add 40 and 134 points. Constant row tables describe the
 * graphs, and creation goes through edges, inputs, weights, binding and preparation in that order,
 * because each stage uses what the one before set up. All three graphs are built whatever the
 * flags say, so an extension can be switched between runs. A run executes the main graph first,
 * then the enabled refinements, and fills the caller's slot last.
 */
#include "inference/aai/face/aai_face_landmark.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/model/aai_net_blocks.h"
#include "inference/aai/toolkit/color.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

namespace {

enum class Kind { kConv, kBlock, kPool, kFlatten, kConcat, kLinear, kSigmoid, kHswish };

// One layer (or inverted-residual block) of a landmark graph. Inputs are node ids, -1 unused;
// `weights` is the graph's weight node (a block uses three in a row).
struct Row {
  int32_t node;
  Kind kind;
  int32_t inputs[4];
  int32_t weights;
  int32_t in, out, kernel, stride, pad, groups, has_bias, act;  // conv; block: in, out, stride,
                                                                // residual (pad), factor (groups)
};

constexpr Row Conv(int32_t node, int32_t input, int32_t w, int32_t in, int32_t out, int32_t k,
                   int32_t s, int32_t p, int32_t groups, int32_t bias, int32_t act) {
  return Row{node, Kind::kConv, {input, -1, -1, -1}, w, in, out, k, s, p, groups, bias, act};
}
// The block's own values travel in fields named for a convolution: the residual flag in `pad` and
// the expansion factor in `groups`. Code that handles a row must look at its kind before reading
// those two.
constexpr Row Block(int32_t node, int32_t input, int32_t w, int32_t in, int32_t out, int32_t s,
                    int32_t residual, int32_t factor) {
  return Row{node, Kind::kBlock, {input, -1, -1, -1}, w, in, out, 0, s, residual, factor, 0, 0};
}
// The window size doubles as the stride, so pooling windows do not overlap; the other operators
// leave it at 0.
constexpr Row Op(int32_t node, Kind kind, int32_t input, int32_t k = 0) {
  return Row{node, kind, {input, -1, -1, -1}, -1, 0, 0, k, k, 0, 1, 0, 0};
}
constexpr Row Linear(int32_t node, int32_t input, int32_t w, int32_t in, int32_t out) {
  return Row{node, Kind::kLinear, {input, -1, -1, -1}, w, in, out, 0, 0, 0, 1, 1, 0};
}
// Unused inputs must come last, because binding counts the inputs up to the first -1.
constexpr Row Concat(int32_t node, int32_t a, int32_t b, int32_t c, int32_t d = -1) {
  return Row{node, Kind::kConcat, {a, b, c, d}, -1, 0, 0, 0, 0, 0, 1, 0, 0};
}

constexpr int32_t kHs = AAI_ACT_HSWISH;
constexpr int32_t kNone = AAI_ACT_NONE;

// A block takes three node ids, and a fourth for the sum when it is residual, so the next row
// reads the last of them: block 47 ends at 49, residual block 50 at 53. The concatenation joins 16
// pooled values of node 90, 32 of node 93 and the 128 channels of node 96, which makes the 176
// inputs of the four linear layers. Those give 106 scores, 212 = 2 * 106 coordinates, 3 angles and
// 1 face score.
constexpr Row kMain[] = {
    Conv(45, 0, 1, 3, 16, 3, 2, 1, 1, 0, kHs),
    Conv(46, 45, 2, 16, 16, 3, 1, 1, 16, 1, kHs),
    Block(47, 46, 3, 16, 16, 2, 0, 2),
    Block(50, 49, 6, 16, 16, 1, 1, 2),
    Block(54, 53, 9, 16, 16, 1, 1, 2),
    Block(58, 57, 12, 16, 16, 1, 1, 2),
    Block(62, 61, 15, 16, 16, 1, 1, 2),
    Block(66, 65, 18, 16, 32, 2, 0, 2),
    Block(69, 68, 21, 32, 32, 1, 0, 4),
    Block(72, 71, 24, 32, 32, 1, 1, 4),
    Block(76, 75, 27, 32, 32, 1, 1, 4),
    Block(80, 79, 30, 32, 32, 1, 1, 4),
    Block(84, 83, 33, 32, 32, 1, 1, 4),
    Block(88, 87, 36, 32, 16, 1, 0, 2),
    Op(91, Kind::kPool, 90, 12),
    Op(92, Kind::kFlatten, 91),
    Conv(93, 90, 39, 16, 32, 3, 2, 1, 1, 0, kHs),
    Op(94, Kind::kPool, 93, 6),
    Op(95, Kind::kFlatten, 94),
    Conv(96, 93, 40, 32, 128, 6, 1, 0, 1, 1, kNone),
    Op(97, Kind::kFlatten, 96),
    Concat(98, 92, 95, 97),
    Linear(99, 98, 41, 176, 106),
    Linear(100, 98, 42, 176, 212),
    Linear(101, 98, 43, 176, 3),
    Linear(102, 98, 44, 176, 1),
    Op(103, Kind::kSigmoid, 99),
    Op(104, Kind::kSigmoid, 102),
};

// Node 0 is the main network's feature map and weights start at node 1. The joined vector has 4 +
// 8 + 32 = 44 values, from which come 80 coordinates and 40 scores.
constexpr Row k40[] = {
    Block(8, 0, 1, 32, 4, 1, 0, 2),
    Conv(11, 10, 4, 4, 8, 3, 2, 1, 1, 0, kHs),
    Op(12, Kind::kPool, 10, 12),
    Op(13, Kind::kFlatten, 12),
    Op(14, Kind::kPool, 11, 6),
    Op(15, Kind::kFlatten, 14),
    Conv(16, 11, 5, 8, 32, 6, 1, 0, 1, 1, kNone),
    Op(17, Kind::kFlatten, 16),
    Concat(18, 13, 15, 17),
    Linear(19, 18, 6, 44, 80),
    Linear(20, 18, 7, 44, 40),
    Op(21, Kind::kSigmoid, 20),
};

// Node 1 is a second input, 40 raw coordinates from the main network, so the weights start at node
// 2. The joined vector has 32 + 16 + 8 + 20 = 76 values, the last 20 derived from those
// coordinates.
constexpr Row k134[] = {
    Block(10, 0, 2, 32, 32, 1, 0, 2),
    Conv(13, 12, 5, 32, 16, 3, 2, 1, 1, 0, kHs),
    Op(14, Kind::kPool, 12, 12),
    Op(15, Kind::kFlatten, 14),
    Op(16, Kind::kPool, 13, 6),
    Op(17, Kind::kFlatten, 16),
    Conv(18, 13, 6, 16, 8, 6, 1, 0, 1, 1, kNone),
    Op(19, Kind::kFlatten, 18),
    Linear(20, 1, 7, 40, 20),
    Op(21, Kind::kHswish, 20),
    Concat(22, 15, 17, 19, 21),
    Linear(23, 22, 8, 76, 268),
    Linear(24, 22, 9, 76, 134),
    Op(25, Kind::kSigmoid, 24),
};

// Weight slice lengths in file order: the main network's 44, the 40-point network's 7, the
// 134-point network's 8.
constexpr int32_t kSlices[] = {
    496,  224,  640,  416,  576,  640,  416,  576,  640,  416,    576,   640,   416,   576,   640,
    416,  576,  640,  416,  1152, 4608, 1664, 4224, 4608, 1664,   4224,  4608,  1664,  4224,  4608,
    1664, 4224, 4608, 1664, 4224, 2304, 832,  1088, 4736, 148096, 18762, 37524, 531,   177,   2304,
    832,  272,  320,  9376, 3600, 1800, 2304, 832,  2176, 4672,   4648,  820,   20636, 10318,
};
// A slice holds the kernel, the bias if there is one, and four batch-normalisation values per
// output channel for convolutions. Weight node 2 has 16 * 9 = 144 kernel values, 16 biases and 64
// more, 224; the linear node 41 has 176 * 106 + 106 = 18762.
constexpr int32_t kSliceCount = sizeof(kSlices) / sizeof(kSlices[0]);
constexpr int32_t kMainSlices = 44, k40Slices = 7, k134Slices = 8;
static_assert(kSliceCount == kMainSlices + k40Slices + k134Slices);

constexpr int64_t SliceSum() {
  int64_t s = 0;
  for (int32_t v : kSlices) s += v;
  return s;
}
// Slices are cut from one block by running sums, so a wrong length would move the ones after it; a
// total that does not match the file's weight count stops the build.
static_assert(SliceSum() == AAI_FACE_LANDMARK_WEIGHTS);

// Output landmark i is network point kOrder[i].
constexpr int32_t kOrder[AAI_FACE_POINTS] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,  17,  18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  35,  36,  37,  42,  43,  44, 45, 46, 51,
    52, 53, 54, 58, 59, 60, 61, 62, 66, 67, 69, 70, 71,  73,  75,  76,  78,  79,  80, 82, 41, 40,
    39, 38, 50, 49, 48, 47, 68, 72, 74, 77, 81, 83, 55,  65,  56,  64,  57,  63,  84, 85, 86, 87,
    88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105,
};

constexpr int32_t kMainNode87 = 87;
// Two values per point, so point 84 starts at 2 * 84 = 168, and the 20 points up to 103 make the
// 40 values below.
constexpr int32_t kPointsOffset = 168;  // raw values of network points 84..103 in node 100
constexpr int32_t kPointsCount = 40;

struct Graphs {
  aai_computation_graph* graph;
  const Row* rows;
  int32_t row_count;
  int32_t capacity;
  int32_t first_weight_node;  // graph node of the first slice
  int32_t first_slice;        // file slice index of that node
  int32_t slice_count;
};

// Meant for convolution rows only: in a block row `pad` and `groups` hold other things. Kernels,
// strides and padding are square.
aai_conv_params ConvOf(const Row& r) {
  aai_conv_params p{};
  p.in_channels = r.in;
  p.out_channels = r.out;
  p.kernel_w = p.kernel_h = r.kernel;
  p.stride_w = p.stride_h = r.stride;
  p.pad_w = p.pad_h = r.pad;
  p.dilation_w = p.dilation_h = 1;
  p.groups = r.groups;
  p.has_bias = r.has_bias;
  return p;
}

// Translates the rows into graph edges and stops at the first failing status. The same node
// numbering must be used when the operators are bound.
int32_t AddEdges(aai_computation_graph* g, const Row* rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    if (r.kind == Kind::kBlock) {
      // The block becomes a chain of three nodes, each with its own weights. Block(50, 49, 6, ...)
      // links 49 and 6 to 50, 50 and 7 to 51, and 51 and 8 to 52.
      const int32_t n = r.node;
      const int32_t edges[][2] = {{r.inputs[0], n},       {r.weights, n}, {n, n + 1},
                                  {r.weights + 1, n + 1}, {n + 1, n + 2}, {r.weights + 2, n + 2}};
      for (const auto& e : edges) {
        if (int32_t s = aai_add_inference_edge(g, e[0], e[1])) return s;
      }
      // A residual block has a fourth node that adds the chain's result to the block's input; in
      // the example 52 and 49 both lead to 53.
      if (r.pad != 0) {
        if (int32_t s = aai_add_inference_edge(g, n + 2, n + 3)) return s;
        if (int32_t s = aai_add_inference_edge(g, r.inputs[0], n + 3)) return s;
      }
      continue;
    }
    for (int32_t input : r.inputs) {
      if (input < 0) continue;
      if (int32_t s = aai_add_inference_edge(g, input, r.node)) return s;
    }
    // Pooling, reshaping, joining and activation rows carry -1 here and have no weights.
    if (r.weights >= 0) {
      if (int32_t s = aai_add_inference_edge(g, r.weights, r.node)) return s;
    }
  }
  return AAI_RET_OK;
}

int32_t BindRow(aai_computation_graph* g, const Row& r) {
  aai_node_desc desc{0, nullptr, 0};
  switch (r.kind) {
    case Kind::kConv: {
      aai_conv_bn_act_params p{};
      p.conv = ConvOf(r);
      // Batch normalisation is part of each convolution row, even those without an activation, and
      // the weight slices hold its values accordingly.
      p.epsilon = 1e-5f;
      p.active_type = r.act;
      desc.type = AAI_OP_CONV_BN_ACT;
      return aai_bind_node_operator(g, r.node, &desc, &p);
    }
    case Kind::kBlock:
      // Here `pad` is passed as the residual flag and `groups` as the expansion factor, and the
      // call binds the nodes that AddEdges linked for this block.
      return aai_bind_inverted_residual_block_act3(r.in, r.out, r.stride, r.pad, r.groups, r.node,
                                                   g);
    case Kind::kPool: {
      const aai_pool_params p{r.kernel, r.kernel, r.kernel, r.kernel, 0, 0};
      desc.type = AAI_OP_AVGPOOL;
      return aai_bind_node_operator(g, r.node, &desc, &p);
    }
    case Kind::kFlatten: {
      // Flattens to a column whose length is inferred, so that the concatenation can join outputs
      // of different lengths.
      const aai_reshape_params p{2, {-1, 1}};
      desc.type = AAI_OP_RESHAPE;
      return aai_bind_node_operator(g, r.node, &desc, &p);
    }
    case Kind::kConcat: {
      int32_t count = 0;
      while (count < 4 && r.inputs[count] >= 0) ++count;
      // The input list is passed as a pointer into the constant row table, which lives as long as
      // the program.
      const aai_concat_params p{0, count, r.inputs};
      desc.type = AAI_OP_CONCAT;
      return aai_bind_node_operator(g, r.node, &desc, &p);
    }
    case Kind::kLinear: {
      const aai_linear_params p{r.in, r.out, 1};
      desc.type = AAI_OP_LINEAR;
      return aai_bind_node_operator(g, r.node, &desc, &p);
    }
    case Kind::kSigmoid:
      desc.type = AAI_OP_SIGMOID;
      return aai_bind_node_operator(g, r.node, &desc, nullptr);
    case Kind::kHswish:
      desc.type = AAI_OP_HSWISH;
      return aai_bind_node_operator(g, r.node, &desc, nullptr);
  }
  // Reached only if a row held a value outside the enum; each named kind returns above.
  return AAI_RET_ERR_PARA;
}

int32_t BindRows(aai_computation_graph* g, const Row* rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (int32_t s = BindRow(g, rows[i])) return s;
  }
  return AAI_RET_OK;
}

// Capacity must exceed the highest node id in the graph's table: main ids end at 104, the 40-point
// ids at 21 and the 134-point ids at 25, hence 105, 22 and 26.
aai_computation_graph* NewGraph(int32_t capacity, const aai_face_landmark_config& c) {
  aai_computation_graph_config gc{capacity, std::clamp(c.threads, 1, int32_t{AAI_CG_MAX_THREADS}),
                                  c.use_gpu, c.metal_context, 0};
  aai_computation_graph* g = aai_create_computation_graph(&gc);
  if (g == nullptr) return nullptr;
  // One zeroed shift per node. After a successful return the array is left with the graph; if a
  // step fails, it is freed here together with the graph.
  auto* shifts = static_cast<int32_t*>(aai_calloc(capacity, sizeof(int32_t)));
  if (shifts == nullptr || aai_set_conv_algorithm(g, c.conv_algorithm) != 0 ||
      aai_set_fixed_point_shifts(g, shifts) != 0) {
    aai_free(shifts);
    aai_destroy_computation_graph(&g);
    return nullptr;
  }
  return g;
}

// The tensor itself is bound, not a copy made here, so the model must keep it until the graph is
// destroyed.
int32_t BindData(aai_computation_graph* g, int32_t node, int32_t type, aai_tensor* t) {
  const aai_node_desc d{type, t, type == AAI_OP_INPUT ? 1 : 0};
  return aai_bind_node_operator(g, node, &d, nullptr);
}

// Creates the shape without storage; Share supplies the data or the device buffer later.
aai_tensor* Header(int32_t w, int32_t h, int32_t c) {
  const int32_t dims[3] = {w, h, c};
  return aai_tensor_create_header(3, dims, AAI_TYPE_F32);
}

// Points `header` at the data (CPU) or the device buffer (GPU) of `source` without owning it.
int32_t Share(aai_tensor* header, const aai_tensor* source, bool gpu) {
  // The element counts must agree, or the borrowing network would read beyond the main network's
  // features.
  if (header == nullptr || source == nullptr || source->count != header->count) {
    return AAI_RET_ERR_PARA;
  }
  if (gpu) {
    // On the GPU the device buffer is all that is borrowed, and the CPU pointer stays unset.
    header->gpu_buffer = source->gpu_buffer;
    return header->gpu_buffer != nullptr ? AAI_RET_OK : AAI_RET_ERR_PARA;
  }
  if (source->data == nullptr) return AAI_RET_ERR_PARA;
  if (int32_t s = aai_tensor_attach_data(header, source->data, source->count * 4)) return s;
  // Ownership is cleared after attaching, so that the header does not count as owner of memory
  // that belongs to the main graph.
  aai_tensor_set_owns_data(header, 0);
  // Under the channel-blocked algorithm the features may lie blocked; the refinement networks
  // must read them in that order, not as planes.
  return aai_tensor_set_layout(header, source->layout);
}

// The node capacity of each graph.
constexpr int32_t kMainCapacity = 105, k40Capacity = 22, k134Capacity = 26;
// The main network's input is a colour crop; node 87's features are what the refinements read.
constexpr int32_t kInputChannels = 3;
// Must match the output of main node 87: 12 * 12 * 32 = 4608 values, the count Share compares.
constexpr int32_t kFeatureSide = 12, kFeatureChannels = 32;

// Creates the three graphs and their edges, each in topological order.
int32_t MakeGraphs(aai_face_landmark_model* m, const aai_face_landmark_config& c) {
  // The graphs are stored in the model at once, so that a failure at any later step leaves them to
  // aai_face_destroy_landmark_model.
  m->main_graph = NewGraph(kMainCapacity, c);
  m->graph_40 = NewGraph(k40Capacity, c);
  m->graph_134 = NewGraph(k134Capacity, c);
  if (m->main_graph == nullptr || m->graph_40 == nullptr || m->graph_134 == nullptr) {
    return AAI_RET_ERR_MEMORY;
  }
  if (int32_t s = AddEdges(m->main_graph, kMain, std::size(kMain))) return s;
  if (int32_t s = AddEdges(m->graph_40, k40, std::size(k40))) return s;
  if (int32_t s = AddEdges(m->graph_134, k134, std::size(k134))) return s;
  // The order is computed from the edges, so all of a graph's edges must be in place before this.
  for (aai_computation_graph* g : {m->main_graph, m->graph_40, m->graph_134}) {
    if (int32_t s = aai_cg_topological_order(g)) return s;
  }
  return AAI_RET_OK;
}

// Creates the input tensors and binds them as the graphs' input nodes, with the GPU's input
// converter and points buffer when the graphs run there.
int32_t BindInputs(aai_face_landmark_model* m) {
  const std::array<int32_t, 3> input_dims{AAI_FACE_LANDMARK_INPUT, AAI_FACE_LANDMARK_INPUT,
                                          kInputChannels};
  m->input = aai_tensor_create(3, input_dims.data(), AAI_TYPE_F32);
  // The two feature inputs are bound while still empty; PrepareGraphs points them at the main
  // network's features once those exist.
  m->input_40 = Header(kFeatureSide, kFeatureSide, kFeatureChannels);
  m->input_134 = Header(kFeatureSide, kFeatureSide, kFeatureChannels);
  const int32_t point_dims[2] = {kPointsCount, 1};
  // Unlike the feature headers, this tensor has storage of its own, because its values are cut out
  // of a larger output.
  m->input_134_points = aai_tensor_create(2, point_dims, AAI_TYPE_F32);
  if (m->input == nullptr || m->input_40 == nullptr || m->input_134 == nullptr ||
      m->input_134_points == nullptr) {
    return AAI_RET_ERR_MEMORY;
  }
  // A null backend means that the graph runs on the CPU; the same test decides the path
  // throughout.
  aai_metal_backend* main_backend = aai_get_metal_backend(m->main_graph);
  aai_metal_backend* backend_134 = aai_get_metal_backend(m->graph_134);
  if (main_backend != nullptr && aai_metal_attach_input_converter(m->input, main_backend) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  if (int32_t s = BindData(m->main_graph, 0, AAI_OP_INPUT, m->input)) return s;
  if (int32_t s = BindData(m->graph_40, 0, AAI_OP_INPUT, m->input_40)) return s;
  if (int32_t s = BindData(m->graph_134, 0, AAI_OP_INPUT, m->input_134)) return s;
  if (int32_t s = BindData(m->graph_134, 1, AAI_OP_INPUT, m->input_134_points)) return s;
  // The buffer is needed because on the GPU the truncate layer writes the 40 coordinates straight
  // into this input.
  if (backend_134 != nullptr &&
      aai_metal_alloc_tensor_buffer(m->input_134_points, backend_134) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// Binds every weight slice as a constant node: the main network's slices from node 1, then the
// 40-point network's from node 1, then the 134-point network's from node 2 (after its two
// inputs).
int32_t BindWeights(aai_face_landmark_model* m) {
  // Slice 0 goes to main node 1 and slice 43 to main node 44; slice 44 goes to node 1 of the
  // 40-point graph and slice 51 to node 2 of the 134-point graph. These nodes must agree with the
  // weight numbers in the row tables.
  for (int32_t i = 0; i < kSliceCount; ++i) {
    aai_computation_graph* g = m->main_graph;
    int32_t node = i + 1;
    if (i >= kMainSlices + k40Slices) {
      g = m->graph_134;
      node = i - (kMainSlices + k40Slices) + 2;
    } else if (i >= kMainSlices) {
      g = m->graph_40;
      node = i - kMainSlices + 1;
    }
    if (int32_t s = BindData(g, node, AAI_OP_CONSTANT, &m->weight_tensors[i])) return s;
  }
  return AAI_RET_OK;
}

// Binds the layers and prepares the graphs, the main one first: the refinement networks read the
// main network's features where they lie.
int32_t PrepareGraphs(aai_face_landmark_model* m) {
  if (int32_t s = BindRows(m->main_graph, kMain, std::size(kMain))) return s;
  // Must come before the feature tensor is fetched, since Share needs its memory to exist. The
  // refinement graphs are in turn prepared only after their inputs point at it.
  if (int32_t s = aai_prepare_inference_computation(m->main_graph)) return s;
  const bool on_gpu = aai_get_metal_backend(m->main_graph) != nullptr;
  aai_tensor* features = aai_get_node_output_tensor(m->main_graph, kMainNode87);
  if (int32_t s = Share(m->input_40, features, on_gpu)) return s;
  if (int32_t s = Share(m->input_134, features, on_gpu)) return s;
  if (int32_t s = BindRows(m->graph_40, k40, std::size(k40))) return s;
  if (int32_t s = aai_prepare_inference_computation(m->graph_40)) return s;
  if (int32_t s = BindRows(m->graph_134, k134, std::size(k134))) return s;
  return aai_prepare_inference_computation(m->graph_134);
}

// Finds the eight output tensors (main: scores, points, pose, face score; then the 40-point and
// the 134-point points and scores) and, on the GPU, the converters that read them back and the
// layer that cuts the 134-point network's points out of the main network's.
int32_t CollectOutputs(aai_face_landmark_model* m) {
  // The positions matter: the run reads the outputs by index, the GPU transfers take 0..3, 4..5
  // and 6..7 as one group per graph, and the 134-point network takes its coordinates from index 1.
  const struct {
    aai_computation_graph* graph;
    int32_t node;
  } outputs[8] = {{m->main_graph, 103}, {m->main_graph, 100}, {m->main_graph, 101},
                  {m->main_graph, 104}, {m->graph_40, 19},    {m->graph_40, 21},
                  {m->graph_134, 23},   {m->graph_134, 25}};
  for (int i = 0; i < 8; ++i) {
    m->outputs[i] = aai_get_node_output_tensor(outputs[i].graph, outputs[i].node);
    if (m->outputs[i] == nullptr) return AAI_RET_ERR_MEMORY;
  }
  aai_metal_backend* main_backend = aai_get_metal_backend(m->main_graph);
  // On the CPU the output tensors are read directly, so no converters are needed.
  if (main_backend == nullptr) return AAI_RET_OK;
  aai_metal_backend* backend_134 = aai_get_metal_backend(m->graph_134);
  // The layer is made on the backend of the 134-point graph, whose input it fills: 40 values
  // starting at 168.
  m->truncate_layer = aai_metal_create_truncate_layer(backend_134, kPointsOffset, kPointsCount);
  aai_metal_backend* b40 = aai_get_metal_backend(m->graph_40);
  if (m->truncate_layer == nullptr ||
      aai_metal_attach_output_converters(4, m->outputs, main_backend) != 0 ||
      aai_metal_attach_output_converters(2, m->outputs + 4, b40) != 0 ||
      aai_metal_attach_output_converters(2, m->outputs + 6, backend_134) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// The operators must be registered before any node can be bound to one. On failure nothing is
// undone here; the caller destroys the half-built model.
int32_t Build(aai_face_landmark_model* m, const aai_face_landmark_config& c) {
  if (aai_cg_register_conv_operators() != 0) return AAI_RET_ERR_NOT_SUPPORT;
  if (int32_t s = MakeGraphs(m, c)) return s;
  if (int32_t s = BindInputs(m)) return s;
  if (int32_t s = BindWeights(m)) return s;
  if (int32_t s = PrepareGraphs(m)) return s;
  return CollectOutputs(m);
}

// Releases a temporary image on each way out, including the early returns with a status.
struct ImageGuard {
  aai_matrix* image = nullptr;
  ~ImageGuard() {
    if (image != nullptr) aai_matrix_release(&image);
  }
};

// Fills the input in blue, green, red plane order whatever the source: BGR is copied as it lies,
// RGB has red and blue exchanged, and I420 is converted to BGR first.
int32_t FillInput(aai_tensor* input, const aai_matrix* image) {
  if (image->format == AAI_FORMAT_BGR) {
    aai_image_to_planar_unit(input, image);
    return AAI_RET_OK;
  }
  if (image->format == AAI_FORMAT_RGB) {
    aai_image_to_planar_unit_swap_rb(input, image);
    return AAI_RET_OK;
  }
  ImageGuard bgr{aai_image_create(image->cols, image->rows, AAI_FORMAT_BGR)};
  if (bgr.image == nullptr) return AAI_RET_ERR_MEMORY;
  if (int32_t s = aai_image_convert_color(bgr.image, image, AAI_COLOR_I420TOBGR)) return s;
  aai_image_to_planar_unit(input, bgr.image);
  return AAI_RET_OK;
}

// Returns null for a tensor without data or with an unexpected length, so the caller can test all
// outputs in one place before reading any of them.
const float* Values(const aai_tensor* t, int64_t count) {
  if (t == nullptr || t->data == nullptr || t->count != count) return nullptr;
  return static_cast<const float*>(t->data);
}

// Needs a finished run of the main graph, whose features and raw points it reads. The two
// refinements do not depend on each other.
int32_t RunRefinements(aai_face_landmark_model* m, aai_metal_backend* main_backend) {
  const aai_tensor* features = aai_get_node_output_tensor(m->main_graph, kMainNode87);
  const bool gpu = main_backend != nullptr;
  if (m->enable_40) {
    if (features == nullptr || features->count != m->input_40->count) return AAI_RET_ERR_PARA;
    // Shared anew on each run, so the header follows the buffer and the layout the features have
    // now.
    if (int32_t s = Share(m->input_40, features, gpu)) return s;
    if (int32_t s = aai_run_inference_computation(m->graph_40)) return s;
  }
  if (m->enable_134) {
    if (features == nullptr || features->count != m->input_134->count) return AAI_RET_ERR_PARA;
    if (int32_t s = Share(m->input_134, features, gpu)) return s;
    aai_tensor* points = m->outputs[1];
    if (gpu) {
      // Cuts the coordinates out on the device, so the main network's points need not be read back
      // before this graph runs.
      if (int32_t s =
              aai_metal_forward_truncate_layer(m->input_134_points, points, m->truncate_layer)) {
        return s;
      }
    } else {
      // The copy ends at value 168 + 40 = 208, within the 212 values of the main network's points.
      if (points == nullptr || points->data == nullptr ||
          points->count < kPointsOffset + kPointsCount) {
        return AAI_RET_ERR_PARA;
      }
      std::memcpy(m->input_134_points->data,
                  static_cast<const float*>(points->data) + kPointsOffset,
                  kPointsCount * sizeof(float));
    }
    if (int32_t s = aai_run_inference_computation(m->graph_134)) return s;
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

// Gives the position in the network's own output for a reported landmark, for example 42 for
// landmark 38, and -1 outside the range.
int32_t aai_face_landmark_network_point(int32_t i) {
  return i >= 0 && i < AAI_FACE_POINTS ? kOrder[i] : -1;
}

aai_face_landmark_model* aai_face_create_landmark_model(const aai_face_landmark_config* config) {
  if (config == nullptr || config->model_path == nullptr) return nullptr;
  // Zeroed memory matters: the destroy function recognises what was not created yet by its null
  // pointer.
  auto* m = static_cast<aai_face_landmark_model*>(aai_calloc(1, sizeof(aai_face_landmark_model)));
  if (m == nullptr) return nullptr;
  m->enable_40 = config->enable_40 != 0;
  m->enable_134 = config->enable_134 != 0;
  m->weights = static_cast<float*>(aai_malloc(int64_t{AAI_FACE_LANDMARK_WEIGHTS} * 4));
  m->weight_tensors = static_cast<aai_tensor*>(aai_calloc(kSliceCount, sizeof(aai_tensor)));
  // The tests run in order, so the file is read only once both allocations have succeeded.
  bool ok = m->weights != nullptr && m->weight_tensors != nullptr &&
            aai_read_model_file(m->weights, AAI_FACE_LANDMARK_WEIGHTS, config->model_path) == 0;
  int64_t offset = 0;
  for (int32_t i = 0; ok && i < kSliceCount; ++i) {
    aai_tensor* t = &m->weight_tensors[i];
    // Each tensor is a view into the single weight block: the first starts at 0, the second at 496
    // and the third at 496 + 224 = 720.
    ok = aai_tensor_init(t, 1, &kSlices[i], AAI_TYPE_F32) == 0 &&
         aai_tensor_attach_data(t, m->weights + offset, int64_t{kSlices[i]} * 4) == 0;
    // The block is freed as a whole through m->weights, so no view may own its part.
    aai_tensor_set_owns_data(t, 0);
    offset += kSlices[i];
  }
  // Handles any failure so far, from a missing file to a graph that could not be prepared, by
  // destroying whatever exists.
  if (!ok || Build(m, *config) != AAI_RET_OK) {
    aai_face_destroy_landmark_model(&m);
    return nullptr;
  }
  return m;
}

// Accepts a partly built model, since each member is checked before it is released. The caller's
// pointer is cleared first. The output tensors are not released here because they were obtained
// from the graphs.
int32_t aai_face_destroy_landmark_model(aai_face_landmark_model** model) {
  if (model == nullptr || *model == nullptr) return AAI_RET_ERR_PARA;
  aai_face_landmark_model* m = *model;
  *model = nullptr;
  // Goes before the graphs, because it was created on the backend of the 134-point graph.
  if (m->truncate_layer != nullptr) aai_metal_release_truncate_layer(m->truncate_layer);
  // The graphs go before the input and weight tensors that are bound into them.
  for (aai_computation_graph** g : {&m->main_graph, &m->graph_40, &m->graph_134}) {
    if (*g != nullptr) aai_destroy_computation_graph(g);
  }
  // The two feature headers borrow the main network's buffer: detach it first.
  for (aai_tensor** t : {&m->input_40, &m->input_134}) {
    if (*t == nullptr) continue;
    (*t)->gpu_buffer = nullptr;
    (*t)->data = nullptr;
    aai_tensor_destroy(t);
  }
  if (m->input != nullptr) aai_tensor_destroy(&m->input);
  if (m->input_134_points != nullptr) aai_tensor_destroy(&m->input_134_points);
  if (m->weight_tensors != nullptr) {
    // The tensors are elements of one array, so only their device buffers are released singly; the
    // array and the weight block follow below.
    for (int32_t i = 0; i < kSliceCount; ++i)
      aai_metal_release_tensor_buffer(&m->weight_tensors[i]);
  }
  aai_free(m->weight_tensors);
  aai_free(m->weights);
  aai_free(m);
  return AAI_RET_OK;
}

// Takes effect at the next run without any rebuilding, because the graph exists from creation. The
// caller's slot must then have room for the 40 extra points and scores.
int32_t aai_face_set_landmark_40(int32_t flag, aai_face_landmark_model* model) {
  if (model == nullptr) return AAI_RET_ERR_PARA;
  model->enable_40 = flag != 0;
  return AAI_RET_OK;
}

int32_t aai_face_set_landmark_134(int32_t flag, aai_face_landmark_model* model) {
  if (model == nullptr) return AAI_RET_ERR_PARA;
  model->enable_134 = flag != 0;
  return AAI_RET_OK;
}

// Runs the networks on one crop and writes points in the crop's pixels; moving them to the frame
// is left to the caller. The slot's arrays must be large enough for the enabled sets.
int32_t aai_face_run_landmark_model(aai_face_landmark_slot* slot, const aai_matrix* crop,
                                    aai_face_landmark_model* m) {
  if (slot == nullptr || crop == nullptr || crop->data == nullptr || m == nullptr ||
      slot->points == nullptr || slot->scores == nullptr || crop->cols < 1 || crop->rows < 1 ||
      (crop->format != AAI_FORMAT_BGR && crop->format != AAI_FORMAT_RGB &&
       crop->format != AAI_FORMAT_I420)) {
    return AAI_RET_ERR_PARA;
  }
  // Set before the work starts, so a failing run changes it as well; points, scores and pose are
  // written only after every step has succeeded.
  slot->point_count = AAI_FACE_POINTS + (m->enable_40 ? AAI_FACE_POINTS_40 : 0) +
                      (m->enable_134 ? AAI_FACE_POINTS_134 : 0);
  // Scaling uses the crop's own size, not the network's: on a 200 x 200 crop a raw coordinate of
  // 0.25 becomes 50.
  const float W = static_cast<float>(crop->cols);
  const float H = static_cast<float>(crop->rows);
  ImageGuard resized;
  const aai_matrix* input = crop;
  if (crop->cols != AAI_FACE_LANDMARK_INPUT || crop->rows != AAI_FACE_LANDMARK_INPUT) {
    // The resize need not keep the aspect, because x and y are scaled back separately.
    resized.image =
        aai_image_create(AAI_FACE_LANDMARK_INPUT, AAI_FACE_LANDMARK_INPUT, crop->format);
    if (resized.image == nullptr) return AAI_RET_ERR_MEMORY;
    if (int32_t s = aai_image_resize(resized.image, crop, AAI_RESIZE_BILINEAR)) return s;
    input = resized.image;
  }
  if (m->input->data == nullptr) return AAI_RET_ERR_PARA;
  if (int32_t s = FillInput(m->input, input)) return s;
  aai_metal_backend* backend = aai_get_metal_backend(m->main_graph);
  if (backend != nullptr) {
    // Sends the filled input to the device, so it must stand between FillInput and the main
    // graph's run.
    if (int32_t s = aai_metal_upload_input(m->input, backend)) return s;
  }
  if (int32_t s = aai_run_inference_computation(m->main_graph)) return s;
  if (int32_t s = RunRefinements(m, backend)) return s;
  // Read back after all graphs have run, and only for the enabled refinements, since a disabled
  // graph produced nothing for this crop.
  if (backend != nullptr) {
    if (int32_t s = aai_metal_download_outputs(4, m->outputs, backend)) return s;
    if (m->enable_40) {
      if (int32_t s =
              aai_metal_download_outputs(2, m->outputs + 4, aai_get_metal_backend(m->graph_40))) {
        return s;
      }
    }
    if (m->enable_134) {
      if (int32_t s =
              aai_metal_download_outputs(2, m->outputs + 6, aai_get_metal_backend(m->graph_134))) {
        return s;
      }
    }
  }
  const float* scores = Values(m->outputs[0], AAI_FACE_POINTS);
  const float* points = Values(m->outputs[1], 2 * AAI_FACE_POINTS);
  const float* pose = Values(m->outputs[2], 3);
  const float* face = Values(m->outputs[3], 1);
  const float* points_40 = m->enable_40 ? Values(m->outputs[4], 2 * AAI_FACE_POINTS_40) : nullptr;
  const float* scores_40 = m->enable_40 ? Values(m->outputs[5], AAI_FACE_POINTS_40) : nullptr;
  const float* points_134 =
      m->enable_134 ? Values(m->outputs[6], 2 * AAI_FACE_POINTS_134) : nullptr;
  const float* scores_134 = m->enable_134 ? Values(m->outputs[7], AAI_FACE_POINTS_134) : nullptr;
  // One check covers all outputs before the first value goes into the slot, so no partly written
  // set of points can result from a missing tensor.
  if (scores == nullptr || points == nullptr || pose == nullptr || face == nullptr ||
      (m->enable_40 && (points_40 == nullptr || scores_40 == nullptr)) ||
      (m->enable_134 && (points_134 == nullptr || scores_134 == nullptr))) {
    return AAI_RET_ERR_PARA;
  }
  // The pointer runs on through all three sets, so the points are packed: with the 40-point set
  // disabled, the 134 points follow directly after the 106.
  float* out = slot->points;
  for (int32_t i = 0; i < AAI_FACE_POINTS; ++i) {
    *out++ = points[2 * kOrder[i]] * W;
    *out++ = points[2 * kOrder[i] + 1] * H;
  }
  std::copy(scores, scores + AAI_FACE_POINTS, slot->scores);
  slot->face_score = face[0];
  // The angles are passed on as the network gives them; the crop's size does not affect them.
  slot->pitch = pose[0];
  slot->yaw = pose[1];
  slot->roll = pose[2];
  if (m->enable_40) {
    for (int32_t i = 0; i < AAI_FACE_POINTS_40; ++i) {
      *out++ = points_40[2 * i] * W;
      *out++ = points_40[2 * i + 1] * H;
    }
    // Scores, unlike points, go to a fixed index per set, so their place does not depend on which
    // extensions are enabled.
    std::copy(scores_40, scores_40 + AAI_FACE_POINTS_40, slot->scores + AAI_FACE_SCORE_INDEX_40);
  }
  if (m->enable_134) {
    // These points keep the network's order; kOrder applies to the 106 points alone.
    for (int32_t i = 0; i < AAI_FACE_POINTS_134; ++i) {
      *out++ = points_134[2 * i] * W;
      *out++ = points_134[2 * i + 1] * H;
    }
    std::copy(scores_134, scores_134 + AAI_FACE_POINTS_134,
              slot->scores + AAI_FACE_SCORE_INDEX_134);
  }
  return AAI_RET_OK;
}

}  // extern "C"
