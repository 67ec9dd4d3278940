/*
 * Computes a fully-connected graph node on the CPU in float32 or int16 fixed point, or hands it to
 * a Metal layer. Bind stores the record with its parameters, prepare resolves the inputs, takes
 * the weights from the constant one and creates the output, and run picks a kernel from the
 * record's backend and fixed-point flag. Prepare has to succeed before run, because the kernels
 * work from the tensors and shifts it leaves in the record. Ownership of the weights depends on
 * the mode, so destroy frees them only for a fixed-point record.
 */
#include "inference/aai/graph/aai_cg_linear.h"

#include "inference/aai/cpu/quantize.h"
#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/matrix.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;
using aai_graph::Sar;

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_linear.cc";

// Weight values the node reads: the matrix, then the biases when it has them (the GPU layer
// always converts them).
int64_t NeededWeights(const aai_linear_params& p, bool metal) {
  // Widened before multiplying, so large extents cannot overflow 32 bits. 4 inputs and 3 outputs
  // need 12 values, or 15 with biases.
  const int64_t matrix = int64_t{p.in_features} * p.out_features;
  return matrix + (p.has_bias == 1 || metal ? p.out_features : 0);
}

// Dereferences both node->input and node->weights, so the caller must have set them. A weight
// tensor longer than needed passes; a shorter one is refused before a kernel can read past its
// end.
int32_t CheckShapes(const aai_linear_node* node) {
  const aai_linear_params& p = node->params;
  if (p.in_features < 1 || p.out_features < 1 || (p.has_bias != 0 && p.has_bias != 1) ||
      Dim(node->input, 0) != p.in_features ||
      node->weights->count < NeededWeights(p, node->backend == AAI_BACKEND_METAL)) {
    return AAI_RET_ERR_PARA;
  }
  return aai_cg_require_planar(node->input);
}

// One shift is chosen over the matrix and the biases together, which is why the kernel can rescale
// both from the same weight_shift. If the quantizing itself fails, the new tensor stays in the
// record and destroy frees it.
int32_t QuantizeWeights(aai_linear_node* node, const aai_tensor* weights) {
  if (aai_tensor_find_fixed_shift(&node->weight_shift, weights, 0,
                                  static_cast<int32_t>(weights->count)) != 0) {
    return AAI_RET_ERR_PARA;  // values beyond the int16 range would wrap
  }
  node->weights = aai_tensor_create(weights->ndims, weights->dims, aai_graph::kInt16);
  if (node->weights == nullptr) return AAI_RET_ERR_MEMORY;
  return aai_tensor_quantize(node->weights, weights, 0, static_cast<int32_t>(weights->count),
                             node->weight_shift);
}

// Takes rows before columns, the reverse of the tensor dims, where dims[0] is the row length.
bool Wrap(aai_matrix* matrix, const aai_tensor* tensor, int32_t rows, int32_t cols) {
  return aai_matrix_init(matrix, rows, cols, 1, tensor->type) == 0 &&
         aai_matrix_attach_data(matrix, tensor->data, static_cast<int64_t>(tensor->byte_len)) == 0;
}

int32_t RunFloat(aai_linear_node* node) {
  aai_tensor* in = node->input;
  aai_tensor* w = node->weights;
  aai_tensor* out = node->output;
  if (DataOf<float>(in) == nullptr || DataOf<float>(w) == nullptr ||
      DataOf<float>(out) == nullptr || in->ndims != 2 || out->ndims != 2 ||
      in->dims[1] != out->dims[1]) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t k = in->dims[0];
  const int32_t n = out->dims[0];
  // k and n come from the tensors rather than the parameters, so the weight count is checked again
  // against them.
  if (w->count < int64_t{k} * n) return AAI_RET_ERR_PARA;
  aai_matrix a{};
  aai_matrix b{};
  aai_matrix c{};
  if (!Wrap(&a, in, in->dims[1], k) || !Wrap(&b, w, n, k) || !Wrap(&c, out, out->dims[1], n)) {
    return AAI_RET_ERR_PARA;
  }
  // For m input rows this is (m x k) times the transpose of (n x k), giving m x n. With m = 2, k =
  // 4 and n = 3, the 2 x 4 input and the 3 x 4 weights give 2 rows of 3 outputs.
  const int32_t status = aai_matrix_mul(&c, &a, 0, &b, 1);
  if (status != 0 || node->params.has_bias != 1) return status;
  // The earlier check covered only the k x n matrix; the biases are n more values directly behind
  // it.
  if (n != node->params.out_features || w->count < int64_t{k} * n + n) return AAI_RET_ERR_PARA;
  const float* bias = DataOf<float>(w) + int64_t{k} * n;
  float* y = DataOf<float>(out);
  for (int32_t row = 0; row < out->dims[1]; ++row) {
    for (int32_t r = 0; r < n; ++r) y[int64_t{row} * n + r] += bias[r];
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int32_t aai_cg_linear_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return aai_graph::BindWithParams(graph, id, AAI_OP_LINEAR, aai_cg_linear_run, params,
                                   &aai_linear_node::params, true);
}

int32_t aai_cg_linear_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_linear_node>(graph, id, {AAI_OP_LINEAR});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const bool fixed = node->fixed_point == 1;
  const aai_tensor* constant = nullptr;
  const int32_t count = aai_cg_input_count(graph, id);
  // The inputs are told apart by kind, not by position, so the constant may come before or after
  // the data input.
  for (int32_t k = 0; k < count; ++k) {
    aai_cg_input input{};
    aai_cg_resolve_input(graph, id, k, &input);
    if (input.kind == AAI_OP_CONSTANT) {
      constant = input.tensor;
    } else {
      // An unfed data node leaves the input null; no output is created from it below.
      node->input = input.kind == AAI_OP_DATA ? nullptr : input.tensor;
      if (fixed) node->input_shift = input.shift;
    }
  }
  int32_t status = AAI_RET_OK;
  if (constant != nullptr) {
    node->weights = const_cast<aai_tensor*>(constant);
    if (node->input != nullptr) {
      if (const int32_t shapes = CheckShapes(node); shapes != AAI_RET_OK) {
        // Cleared because destroy frees the weights of a fixed-point record, and at this point
        // they still belong to the constant.
        node->weights = nullptr;
        return shapes;
      }
    }
    if (fixed) {
      // Drops the borrowed pointer first, so that a failure while quantizing cannot leave the
      // constant's tensor to be freed by destroy.
      node->weights = nullptr;
      status = QuantizeWeights(node, constant);
      if (status == AAI_RET_ERR_PARA) return status;
    }
  }
  const bool metal = node->backend == AAI_BACKEND_METAL;
  if (node->input != nullptr && node->weights != nullptr) {
    // One row of out_features values per input row. On the GPU only a header is made, without host
    // data.
    const int32_t dims[2] = {node->params.out_features, Dim(node->input, 1)};
    node->output = aai_graph::NewTensor(metal, 2, dims, node->input->type);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    status = AAI_RET_ERR_MEMORY;
  }
  if (fixed) {
    node->output_shift = aai_cg_shift(graph, id);
    // Input and weight shifts add up in a product, and the difference to the output shift is what
    // the kernel shifts out again. Shifts 8 and 12 with output shift 10 leave 10. Checking here
    // refuses a bad combination before the first run.
    const int32_t product = node->input_shift + node->weight_shift - node->output_shift;
    if (!aai_graph::ShiftIn(product) ||
        !aai_graph::ShiftIn(node->output_shift - node->weight_shift, -30, 30)) {
      return AAI_RET_ERR_PARA;
    }
  }
  if (status == AAI_RET_OK && metal) {
    node->metal_layer = aai_metal_create_matmul_layer(node->output, node->input, node->weights,
                                                      AAI_OP_LINEAR, graph->metal_backend);
    if (node->metal_layer == nullptr) status = AAI_RET_ERR_MEMORY;
  }
  return status;
}

int32_t aai_cg_linear_run(void* record) {
  auto* node = static_cast<aai_linear_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // Tested before the fixed-point flag, since the GPU output has no host data for a CPU kernel to
  // write.
  if (node->backend == AAI_BACKEND_METAL) {
    return aai_metal_forward_matmul_layer(node->output, node->input, node->weights,
                                          node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return aai_linear_fixed(node->output, node->output_shift, node->input, node->input_shift,
                            node->weights, node->weight_shift, &node->params);
  }
  return RunFloat(node);
}

int32_t aai_cg_linear_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_linear_node*>(*record);
  // A float record only borrows the constant's tensor, so it must not be freed here.
  if (node->fixed_point == 1) aai_graph::DestroyTensor(&node->weights);
  return aai_graph::ReleaseRecord(record, node, aai_metal_release_matmul_layer);
}

aai_tensor* aai_cg_linear_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_linear_node>(graph, id, {AAI_OP_LINEAR});
  return node != nullptr ? node->output : nullptr;
}

aai_tensor* aai_cg_linear_extra(aai_computation_graph* graph, int32_t id) {
  return aai_cg_linear_output(graph, id);
}

int32_t aai_linear_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                         int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                         const aai_linear_params* params) {
  const int16_t* in = DataOf<int16_t>(input);
  const int16_t* w = DataOf<int16_t>(weights);
  int16_t* out = DataOf<int16_t>(output);
  if (in == nullptr || w == nullptr || out == nullptr || params == nullptr || input->ndims != 2 ||
      output->ndims != 2 || input->dims[1] != output->dims[1]) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t n = output->dims[0];
  const int32_t k = input->dims[0];
  const bool bias = params->has_bias == 1;
  const int32_t s = input_shift + weight_shift - output_shift;
  const int32_t bias_shift = output_shift - weight_shift;
  // Bounds the shifts before they are used, as this kernel can also be called without a prepared
  // node.
  if (s < 0 || s > 30 || bias_shift < -31 || bias_shift > 31 ||
      weights->count < int64_t{k} * n + (bias ? n : 0)) {
    return AAI_RET_ERR_PARA;
  }
  // Half of the last place kept, so the shift rounds to nearest with halves going up. For s = 3, h
  // is 4: a product of 13 becomes 17 >> 3 = 2, and -12 becomes -8 >> 3 = -1. With s = 0 nothing is
  // dropped and h is 0.
  const uint32_t h = s > 0 ? uint32_t{1} << (s - 1) : 0;
  const int16_t* b = w + int64_t{k} * n;
  for (int32_t row = 0; row < input->dims[1]; ++row) {
    const int16_t* x = in + int64_t{row} * k;
    int16_t* y = out + int64_t{row} * n;
    for (int32_t r = 0; r < n; ++r) {
      const int16_t* wr = w + int64_t{r} * k;
      uint32_t sum = 0;
      for (int32_t i = 0; i < k; ++i) {
        const auto product = static_cast<uint32_t>(int32_t{x[i]} * int32_t{wr[i]});
        // Each product is rounded before it is added, so the result can differ from rounding the
        // full sum once. The unsigned sum wraps on overflow instead of being undefined.
        sum += Sar(product + h, s);
      }
      if (bias) {
        const auto v = static_cast<uint32_t>(int32_t{b[r]});
        // The bias carries only weight_shift, so it moves straight to the output shift. With
        // weight shift 12 and output shift 10, a stored 4096 becomes 1024, which is 1.0 in both
        // scales.
        sum += bias_shift > 0 ? v << bias_shift : Sar(v, -bias_shift);
      }
      // Keeps the low 16 bits without saturating: a sum of 40000 is stored as -25536.
      y[r] = aai_graph::Low16(sum);
    }
  }
  return AAI_RET_OK;
}

}  // extern "C"
