#include "inference/aai/graph/aai_cg_catalogue.h"

#include <array>
#include <mutex>

#include "inference/aai/graph/aai_cg_affine.h"
#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/aai_cg_func.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/aai_cg_resize.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/toolkit/status.h"

namespace {

struct Row {
  int32_t type;
  aai_op_entry entry;
};

// The operators of this library, by type.
constexpr Row kRows[] = {
    {AAI_OP_CONST_ADD,
     {aai_cg_const_add_bind, aai_cg_const_add_prepare, aai_cg_const_add_destroy,
      aai_cg_binary_output, nullptr}},
    {AAI_OP_BN1D,
     {aai_cg_bn1d_bind, aai_cg_bn_prepare, aai_cg_bn_destroy, aai_cg_bn_output, nullptr}},
    {AAI_OP_BN2D,
     {aai_cg_bn2d_bind, aai_cg_bn_prepare, aai_cg_bn_destroy, aai_cg_bn_output, nullptr}},
    {AAI_OP_SIGMOID,
     {aai_cg_sigmoid_bind, aai_cg_unary_prepare, aai_cg_unary_destroy, aai_cg_unary_output,
      nullptr}},
    {AAI_OP_RELU,
     {aai_cg_relu_bind, aai_cg_unary_prepare, aai_cg_unary_destroy, aai_cg_unary_output, nullptr}},
    {AAI_OP_RELU6,
     {aai_cg_relu6_bind, aai_cg_unary_prepare, aai_cg_unary_destroy, aai_cg_unary_output, nullptr}},
    {AAI_OP_HSWISH,
     {aai_cg_hswish_bind, aai_cg_unary_prepare, aai_cg_unary_destroy, aai_cg_unary_output,
      nullptr}},
    {AAI_OP_MAXPOOL,
     {aai_cg_maxpool_bind, aai_cg_maxpool_prepare, aai_cg_maxpool_destroy, aai_cg_pool_output,
      nullptr}},
    {AAI_OP_AVGPOOL,
     {aai_cg_avgpool_bind, aai_cg_avgpool_prepare, aai_cg_avgpool_destroy, aai_cg_pool_output,
      nullptr}},
    {AAI_OP_SOFTMAX,
     {aai_cg_softmax_bind, aai_cg_unary_prepare, aai_cg_unary_destroy, aai_cg_unary_output,
      nullptr}},
    {AAI_OP_LINEAR,
     {aai_cg_linear_bind, aai_cg_linear_prepare, aai_cg_linear_destroy, aai_cg_linear_output,
      aai_cg_linear_extra}},
    {AAI_OP_ADD,
     {aai_cg_add_bind, aai_cg_binary_prepare, aai_cg_binary_destroy, aai_cg_binary_output,
      aai_cg_binary_extra}},
    {AAI_OP_MUL,
     {aai_cg_mul_bind, aai_cg_binary_prepare, aai_cg_binary_destroy, aai_cg_binary_output,
      nullptr}},
    {AAI_OP_RESIZE,
     {aai_cg_resize_bind, aai_cg_resize_prepare, aai_cg_resize_destroy, aai_cg_resize_output,
      nullptr}},
    {AAI_OP_AFFINE,
     {aai_cg_affine_bind, aai_cg_affine_prepare, aai_cg_affine_destroy, aai_cg_affine_output,
      nullptr}},
    {AAI_OP_RESHAPE,
     {aai_cg_reshape_bind, aai_cg_reshape_prepare, aai_cg_reshape_destroy, aai_cg_reshape_output,
      nullptr}},
    {AAI_OP_CONCAT,
     {aai_cg_concat_bind, aai_cg_concat_prepare, aai_cg_concat_destroy, aai_cg_concat_output,
      nullptr}},
    {AAI_OP_CHANNEL_SLICE,
     {aai_cg_channel_slice_bind, aai_cg_channel_slice_prepare, aai_cg_channel_slice_destroy,
      aai_cg_channel_slice_output, nullptr}},
    {AAI_OP_CHANNEL_GATHER,
     {aai_cg_channel_gather_bind, aai_cg_channel_gather_prepare, aai_cg_channel_gather_destroy,
      aai_cg_channel_gather_output, nullptr}},
};

// Rows registered by the operator libraries outside this one.
struct Registry {
  std::mutex mutex;
  std::array<aai_op_entry, AAI_OP_TYPE_COUNT> rows{};
  std::array<bool, AAI_OP_TYPE_COUNT> present{};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

namespace aai_graph {

void FillOperatorTable(aai_op_entry* rows) {
  for (const Row& row : kRows) rows[row.type] = row.entry;
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  for (int32_t type = 0; type < AAI_OP_TYPE_COUNT; ++type) {
    if (registry.present[type]) rows[type] = registry.rows[type];
  }
}

void FillRegisteredRow(aai_op_entry* rows, int32_t type) {
  if (type < 0 || type >= AAI_OP_TYPE_COUNT) return;
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  if (registry.present[type]) rows[type] = registry.rows[type];
}

}  // namespace aai_graph

extern "C" int32_t aai_cg_register_operator(int32_t type, const aai_op_entry* row) {
  if (row == nullptr || type <= AAI_OP_CONSTANT || type >= AAI_OP_TYPE_COUNT) {
    return AAI_RET_ERR_PARA;
  }
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  registry.rows[type] = *row;
  registry.present[type] = true;
  return AAI_RET_OK;
}
