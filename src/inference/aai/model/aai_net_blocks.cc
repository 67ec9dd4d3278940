/*
 * Translates short channel, stride and node-id arguments into convolution records and binds them
 * to a graph at ids that count up from n. Every exported function first passes Ready, then goes
 * through BindBn for batch-normalised nodes, BindAct for bias-and-activation nodes, or Bind
 * directly for the rest. Nodes are bound in id order and the first non-zero status ends the block.
 * The two inverted residual functions share one body and differ only in the activation they pass.
 */
#include "inference/aai/model/aai_net_blocks.h"

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr float kEpsilon = 1e-5f;

using aai_cpu::SquareConv;

int32_t Bind(aai_computation_graph* graph, int32_t id, int32_t type, const void* params) {
  const aai_node_desc desc{type, nullptr, 0};
  return aai_bind_node_operator(graph, id, &desc, params);
}

int32_t BindBn(aai_computation_graph* graph, int32_t id, const aai_conv_params& conv,
               int32_t active_type) {
  // Value-initialised, so a field not assigned below is zero.
  aai_conv_bn_act_params p{};
  p.conv = conv;
  p.epsilon = kEpsilon;
  p.active_type = active_type;
  return Bind(graph, id, AAI_OP_CONV_BN_ACT, &p);
}

int32_t BindAct(aai_computation_graph* graph, int32_t id, const aai_conv_params& conv,
                int32_t active_type) {
  aai_conv_act_params p{};
  p.conv = conv;
  p.active_type = active_type;
  return Bind(graph, id, AAI_OP_CONV_ACT, &p);
}

// The rows of the convolutions must be in the graph library before the graph binds them.
bool Ready(aai_computation_graph* graph) {
  // The null test comes first, so a null graph triggers no registration. Callers answer false with
  // AAI_RET_ERR_PARA whichever half failed.
  return graph != nullptr && aai_cg_register_conv_operators() == AAI_RET_OK;
}

int32_t InvertedResidual(int32_t a, int32_t o, int32_t s, int32_t r, int32_t e, int32_t n,
                         aai_computation_graph* graph, int32_t active_type) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  // With a = 16 and e = 6, wide is 96: the nodes run 16 -> 96, 96 -> 96 in 96 groups, then 96 ->
  // o.
  const int32_t wide = a * e;
  if (int32_t status = BindBn(graph, n, SquareConv(a, wide, 1, 1, 0, 1, 0), active_type)) {
    return status;
  }
  if (int32_t status =
          BindBn(graph, n + 1, SquareConv(wide, wide, 3, s, 1, wide, 0), active_type)) {
    return status;
  }
  // The narrowing convolution has no activation, so its negative outputs reach the add or the next
  // layer.
  if (int32_t status = BindBn(graph, n + 2, SquareConv(wide, o, 1, 1, 0, 1, 0), AAI_ACT_NONE)) {
    return status;
  }
  // The block takes four ids with the add and three without, so the next free id is n + 4 or n +
  // 3. Stride 1 and a equal to o give the output the shape of the input; r is not checked against
  // them.
  if (r != 0) return Bind(graph, n + 3, AAI_OP_ADD, nullptr);
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int32_t aai_bind_inverted_residual_block(int32_t a, int32_t o, int32_t s, int32_t r, int32_t e,
                                         int32_t n, aai_computation_graph* graph) {
  return InvertedResidual(a, o, s, r, e, n, graph, AAI_ACT_HSWISH);
}

int32_t aai_bind_inverted_residual_block_act3(int32_t a, int32_t o, int32_t s, int32_t r, int32_t e,
                                              int32_t n, aai_computation_graph* graph) {
  return InvertedResidual(a, o, s, r, e, n, graph, AAI_ACT_RELU6);
}

int32_t aai_bind_conv3x3_node(int32_t a, int32_t o, int32_t s, int32_t n,
                              aai_computation_graph* graph) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  return BindBn(graph, n, SquareConv(a, o, 3, s, 1, 1, 0), AAI_ACT_RELU);
}

int32_t aai_bind_depthwise_separable_block(int32_t a, int32_t o, int32_t s, int32_t n,
                                           aai_computation_graph* graph) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  if (int32_t status = BindBn(graph, n, SquareConv(a, a, 3, s, 1, a, 0), AAI_ACT_RELU)) {
    return status;
  }
  return BindBn(graph, n + 1, SquareConv(a, o, 1, 1, 0, 1, 0), AAI_ACT_RELU);
}

// Here a is a unit, not the input width: a = 8 gives 128 -> 32, 32 -> 32 in 32 groups, then 32 ->
// 128.
int32_t aai_bind_bottleneck_block(int32_t a, int32_t s, int32_t n, aai_computation_graph* graph) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  if (int32_t status = BindAct(graph, n, SquareConv(16 * a, 4 * a, 1, 1, 0, 1, 1), AAI_ACT_RELU)) {
    return status;
  }
  if (int32_t status =
          BindAct(graph, n + 1, SquareConv(4 * a, 4 * a, 3, s, 1, 4 * a, 1), AAI_ACT_RELU)) {
    return status;
  }
  return BindAct(graph, n + 2, SquareConv(4 * a, 16 * a, 1, 1, 0, 1, 1), AAI_ACT_RELU);
}

int32_t aai_bind_fused_conv_block(int32_t a, int32_t o, int32_t s, int32_t n,
                                  aai_computation_graph* graph) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  if (int32_t status = BindAct(graph, n, SquareConv(a, a, 3, s, 1, a, 1), AAI_ACT_RELU)) {
    return status;
  }
  // AAI_OP_PWCONV is given the bare convolution record, which names no activation, so only the
  // depthwise node before it has one.
  const aai_conv_params pointwise = SquareConv(a, o, 1, 1, 0, 1, 1);
  return Bind(graph, n + 1, AAI_OP_PWCONV, &pointwise);
}

// The unnamed argument stands where aai_bind_conv3x3_node takes its stride; the stride here is 1
// whatever is passed.
int32_t aai_bind_conv3_node(int32_t a, int32_t o, int32_t /*ignored*/, int32_t n,
                            aai_computation_graph* graph) {
  if (!Ready(graph)) return AAI_RET_ERR_PARA;
  const aai_conv_params p = SquareConv(a, o, 3, 1, 1, 1, 1);
  return Bind(graph, n, AAI_OP_CONV, &p);
}

}  // extern "C"
