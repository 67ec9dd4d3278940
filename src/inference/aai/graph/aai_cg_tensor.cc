/*
 * Implements nodes that rearrange tensor values (reshape, concatenation, channel slice and channel
 * gather) and two conversions to interleaved order. Bind checks or copies the parameters into a
 * record, prepare resolves the inputs and creates the output tensor, run fills that tensor, and
 * destroy releases what the record owns. Prepare reads the output tensors and shifts of the
 * predecessors, so those nodes have to be prepared first. Run receives the record without the
 * graph, so whatever it needs must be in the record by then. Input tensors are borrowed and are
 * left alone by destroy.
 */
#include "inference/aai/graph/aai_cg_tensor.h"

#include <algorithm>
#include <cstring>

#include "inference/aai/cpu/channel_blocks.h"
#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;
using aai_graph::Plane;

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_tensor.cc";
// Both the largest shift a concatenation accepts and the value from which prepare starts its
// search for the smallest one.
constexpr int32_t kMaxConcatShift = 15;

using aai_graph::IsMetal;

// The single input of reshape, slice and gather: an input data node or an operator's output.
int32_t SingleInput(aai_computation_graph* graph, int32_t id, aai_tensor** tensor, int32_t* shift) {
  // A node with no predecessor passes this test. The resolve below then leaves its kind unbound,
  // so the tensor comes out null and the caller's own null handling reports it; that is why the
  // resolve status is not looked at.
  if (graph == nullptr || id < 0 || aai_cg_input_count(graph, id) > 1) return AAI_RET_ERR_PARA;
  aai_cg_input input{};
  aai_cg_resolve_input(graph, id, 0, &input);
  const bool usable = input.kind == AAI_OP_INPUT || input.kind == AAI_CG_OPERATOR_INPUT;
  *tensor = usable ? input.tensor : nullptr;
  if (shift != nullptr) *shift = input.shift;
  return AAI_RET_OK;
}

// The tensor of an arbitrary node: an input data node's, or an operator's output.
aai_tensor* NodeTensor(aai_computation_graph* graph, int32_t node) {
  const int32_t type = aai_cg_node_type(graph, node);
  if (type == AAI_OP_INPUT) {
    return static_cast<aai_data_node*>(aai_cg_node_record(graph, node))->tensor;
  }
  // Unbound nodes have type -1 and end up null here, as do the data nodes that are not inputs.
  return type > AAI_OP_CONSTANT ? aai_get_node_output_tensor(graph, node) : nullptr;
}

// The target dims of a reshape with its -1 inferred; dims that no tensor can have are passed on
// as they are, so that the tensor's creation refuses them.
void TargetDims(const aai_reshape_node* node, const aai_tensor* input, int32_t* dims) {
  const int32_t n = std::clamp<int32_t>(node->target_ndims, 0, AAI_RESHAPE_MAX_DIMS);
  int64_t known = 1;
  int32_t unknown = -1;
  int32_t unknowns = 0;
  for (int32_t i = 0; i < n; ++i) {
    dims[i] = node->target_dims[i];
    if (dims[i] == -1) {
      unknown = i;
      ++unknowns;
    } else {
      known *= dims[i];
    }
  }
  // An input of 384 values with target (-1, 16) gives known = 16 and a first dim of 24. The
  // division truncates: 10 values into (-1, 3) give 3x3 = 9, which prepare refuses when it
  // compares the counts. Requiring known > 0 keeps a zero dim from becoming a divisor, and with
  // two or more -1 entries nothing is inferred.
  if (unknowns == 1 && known > 0) dims[unknown] = static_cast<int32_t>(input->count / known);
}

// Views a concatenation as `outer` runs of one block per input: a block is every dim up to and
// including the axis.
int64_t BlockOf(const aai_tensor* t, int32_t axis) {
  int64_t block = 1;
  for (int32_t i = 0; i <= axis; ++i) block *= t->dims[i];
  return block;
}

bool SupportedConcat(int32_t ndims, int32_t axis) {
  return ndims >= 1 && ndims <= 3 && axis >= 0 && axis < ndims;
}

// The inputs agree with the output in every dim but the axis, and in their element type.
bool ConcatShapesAgree(const aai_tensor* output, aai_tensor* const* inputs, int32_t count,
                       int32_t axis) {
  for (int32_t j = 0; j < count; ++j) {
    const aai_tensor* in = inputs[j];
    // The dim counts must match before the loop below compares dims by the output's ndims.
    if (in == nullptr || in->ndims != output->ndims || in->type != output->type) return false;
    for (int32_t d = 0; d < output->ndims; ++d) {
      if (d != axis && in->dims[d] != output->dims[d]) return false;
    }
  }
  return true;
}

// Copies the inputs into the output, calling convert(value, input) on each element.
template <typename T, typename Convert>
int32_t Concatenate(aai_tensor* output, aai_tensor* const* inputs, int32_t count, int32_t axis,
                    Convert convert) {
  T* out = DataOf<T>(output);
  // The axis has to be proven in range here, because the BlockOf calls further down read dims up
  // to and including it.
  if (out == nullptr || inputs == nullptr || count < 1 || !SupportedConcat(output->ndims, axis) ||
      !ConcatShapesAgree(output, inputs, count, axis)) {
    return AAI_RET_ERR_PARA;
  }
  int64_t total = 0;
  for (int32_t j = 0; j < count; ++j) {
    if (DataOf<T>(inputs[j]) == nullptr) return AAI_RET_ERR_PARA;
    total += BlockOf(inputs[j], axis);
  }
  const int64_t out_block = BlockOf(output, axis);
  // ConcatShapesAgree skips the axis, so this is the test that the inputs' axis lengths add up to
  // the output's. Without it the copy could run past the output or leave part of it unwritten.
  if (total != out_block) return AAI_RET_ERR_PARA;
  const int64_t outer = output->count / out_block;
  for (int64_t o = 0; o < outer; ++o) {
    // Joining 4x3x2 and 4x5x2 on axis 1 gives blocks of 12 and 20, an output block of 32 and two
    // outer runs. In run 1 the second input is read from offset 20 and written from 32 + 12 = 44.
    T* dst = out + o * out_block;
    for (int32_t j = 0; j < count; ++j) {
      const int64_t block = BlockOf(inputs[j], axis);
      const T* src = DataOf<T>(inputs[j]) + o * block;
      for (int64_t i = 0; i < block; ++i) dst[i] = convert(src[i], j);
      dst += block;
    }
  }
  return AAI_RET_OK;
}

// Interleaves a planar or blocked source: values of one pixel become consecutive.
int32_t CheckConversion(const aai_tensor* destination, const aai_tensor* source, int32_t layout) {
  // Both converters move values as 32-bit words, so elements must be 4 bytes wide on each side.
  // They take the channel count and plane from the source, which is why three dims are needed
  // there, and the equal counts bound the writes into the destination.
  if (destination == nullptr || source == nullptr || destination->ndims < 3 || source->ndims < 3 ||
      destination->count != source->count || destination->data == nullptr ||
      source->data == nullptr || source->layout != layout || source->elem_size != 4 ||
      destination->elem_size != 4) {
    return AAI_RET_ERR_PARA;
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int32_t aai_cg_reshape_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  const auto* p = static_cast<const aai_reshape_params*>(params);
  // Only AAI_RESHAPE_MAX_DIMS dims are kept; prepare takes 1 to 5.
  if (p->ndims < 1 || p->ndims > AAI_RESHAPE_MAX_DIMS) return AAI_RET_ERR_PARA;
  aai_reshape_node* node = nullptr;
  const int32_t status = aai_graph::BindNode(graph, id, AAI_OP_RESHAPE, aai_cg_reshape_run, &node);
  if (status != AAI_RET_OK) return status;
  // Taken from the graph at bind, so a later change of the graph's flag does not reach this node.
  node->fixed_point = graph->fixed_point;
  node->target_ndims = p->ndims;
  std::copy_n(p->dims, p->ndims, node->target_dims);
  return AAI_RET_OK;
}

int32_t aai_cg_reshape_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_reshape_node>(graph, id, {AAI_OP_RESHAPE});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  int32_t shift = 0;
  if (const int32_t status = SingleInput(graph, id, &node->input, &shift); status != AAI_RET_OK) {
    return status;
  }
  // Covers a missing predecessor, one of an unusable kind, and an operator that has no output
  // tensor yet.
  if (node->input == nullptr) return AAI_RET_ERR_MEMORY;
  // Run copies the storage as one run of bytes, so blocked values would end up in the wrong places
  // once they are read under the new dims.
  if (const int32_t layout = aai_cg_require_planar(node->input); layout != AAI_RET_OK) {
    return layout;
  }
  // The GPU reorders maps of three or more dims; a flat input would leave the output unfilled.
  if (IsMetal(node->backend) && node->input->ndims < 3 && Plane(node->input) != 1) {
    return AAI_RET_ERR_NOT_SUPPORT;
  }
  int32_t dims[AAI_RESHAPE_MAX_DIMS] = {};
  TargetDims(node, node->input, dims);
  // Kept in the record before the checks that follow, so destroy can still release it when one of
  // them refuses the node.
  node->output =
      aai_graph::NewTensor(IsMetal(node->backend), node->target_ndims, dims, node->input->type);
  if (node->output == nullptr) return AAI_RET_ERR_MEMORY;
  // A reshape keeps every value: a target of another size is refused.
  if (node->output->count != node->input->count) return AAI_RET_ERR_PARA;
  // The values do not change, so neither does their shift. It is also written to the graph's
  // table, where successors look it up in their own prepare.
  if (node->fixed_point == 1) {
    node->input_shift = shift;
    node->output_shift = shift;
    aai_cg_set_shift(graph, id, shift);
  }
  if (IsMetal(node->backend)) {
    node->converter =
        aai_metal_create_converter(node->output, node->input, AAI_OP_RESHAPE, graph->metal_backend);
    if (node->converter == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

int32_t aai_cg_reshape_run(void* record) {
  auto* node = static_cast<aai_reshape_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    return aai_metal_convert_tensor(node->output, node->input,
                                    static_cast<aai_metal_converter*>(node->converter));
  }
  // The byte lengths are compared again because the copy below takes its size from the input alone
  // and would otherwise overrun a smaller output.
  if (node->input == nullptr || node->output == nullptr || node->input->data == nullptr ||
      node->output->data == nullptr || node->output->byte_len != node->input->byte_len) {
    return AAI_RET_ERR_PARA;
  }
  std::memcpy(node->output->data, node->input->data, node->input->byte_len);
  return AAI_RET_OK;
}

int32_t aai_cg_reshape_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_reshape_node*>(*record);
  // The tensor and the converter are reached through the record, so they have to be released
  // before the record itself. The input belongs to another node and stays.
  aai_graph::DestroyTensor(&node->output);
  if (node->converter != nullptr) {
    aai_metal_release_converter(static_cast<aai_metal_converter*>(node->converter));
  }
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_reshape_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_reshape_node>(graph, id, {AAI_OP_RESHAPE});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_cg_concat_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  const auto* p = static_cast<const aai_concat_params*>(params);
  if (p == nullptr || p->node_ids == nullptr || p->count < 1) return AAI_RET_ERR_PARA;
  // Allocated before the node is bound, so running out of memory here leaves the graph untouched,
  // and a refused bind has only this array to give back.
  auto* ids = static_cast<int32_t*>(aai_calloc(p->count, static_cast<int64_t>(sizeof(int32_t))));
  if (ids == nullptr) return AAI_RET_ERR_MEMORY;
  aai_concat_node* node = nullptr;
  const int32_t status = aai_graph::BindNode(graph, id, AAI_OP_CONCAT, aai_cg_concat_run, &node);
  if (status != AAI_RET_OK) {
    aai_free(ids);
    return status;
  }
  // The record keeps its own copy, so the caller's id list is not needed after bind.
  std::copy_n(p->node_ids, p->count, ids);
  node->node_ids = ids;
  node->count = p->count;
  node->axis = p->axis;
  node->fixed_point = graph->fixed_point;
  return AAI_RET_OK;
}

int32_t aai_cg_concat_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_concat_node>(graph, id, {AAI_OP_CONCAT});
  if (node == nullptr || node->node_ids == nullptr) return AAI_RET_ERR_PARA;
  const int32_t preds = aai_cg_input_count(graph, id);
  // Equal counts let the loop below index both the predecessor list and node_ids with the same k.
  // A count of -1 for a bad id is refused by the first half of the test.
  if (preds < 1 || preds != node->count) return AAI_RET_ERR_PARA;
  // The joined nodes are exactly the node's inputs.
  const int32_t* first_pred = static_cast<const int32_t*>(graph->predecessors[id]->data);
  for (int32_t k = 0; k < preds; ++k) {
    // Membership is checked in both directions but order is not: node_ids {7, 3} with predecessors
    // {3, 7} is accepted, and node 7 then comes first in the output. The join order is that of
    // node_ids, not of the edges.
    if (std::find(node->node_ids, node->node_ids + node->count, first_pred[k]) ==
            node->node_ids + node->count ||
        std::find(first_pred, first_pred + preds, node->node_ids[k]) == first_pred + preds) {
      return AAI_RET_ERR_PARA;
    }
  }
  node->inputs =
      static_cast<aai_tensor**>(aai_calloc(node->count, static_cast<int64_t>(sizeof(aai_tensor*))));
  if (node->inputs == nullptr) return AAI_RET_ERR_MEMORY;
  const bool fixed = node->fixed_point == 1;
  if (fixed) {
    node->input_shifts =
        static_cast<int32_t*>(aai_calloc(node->count, static_cast<int64_t>(sizeof(int32_t))));
    if (node->input_shifts == nullptr) return AAI_RET_ERR_MEMORY;
    node->output_shift = kMaxConcatShift;
  }
  int64_t axis_sum = 0;
  for (int32_t j = 0; j < node->count; ++j) {
    const int32_t from = node->node_ids[j];
    // Only input data nodes and operators give a tensor here; a constant node comes out null and
    // is refused below.
    node->inputs[j] = NodeTensor(graph, from);
    if (node->inputs[j] == nullptr) return AAI_RET_ERR_MEMORY;
    // Only the first input's rank is tested, ahead of the first read of dims at the axis. The
    // ranks of the others are compared with it later, by ConcatShapesAgree.
    if (!SupportedConcat(node->inputs[0]->ndims, node->axis)) return AAI_RET_ERR_PARA;
    if (const int32_t layout = aai_cg_require_planar(node->inputs[j]); layout != AAI_RET_OK) {
      return layout;
    }
    // Summed in 64 bits so that the INT32_MAX test after the loop sees the true total instead of a
    // wrapped one.
    axis_sum += node->inputs[j]->dims[node->axis];
    if (fixed) {
      node->input_shifts[j] = aai_cg_shift(graph, from);
      if (!aai_graph::ShiftIn(node->input_shifts[j], 0, kMaxConcatShift)) return AAI_RET_ERR_PARA;
      // The smallest input shift wins: shifts 12, 10 and 11 give an output shift of 10. Each input
      // then needs only a right shift or none, so no value can outgrow 16 bits.
      node->output_shift = std::min(node->output_shift, node->input_shifts[j]);
      aai_cg_set_shift(graph, id, node->output_shift);
    }
  }
  const aai_tensor* first = node->inputs[0];
  int32_t dims[AAI_TENSOR_MAX_DIMS] = {};
  std::copy_n(first->dims, first->ndims, dims);
  if (axis_sum > INT32_MAX) return AAI_RET_ERR_PARA;
  dims[node->axis] = static_cast<int32_t>(axis_sum);
  node->output = aai_graph::NewTensor(IsMetal(node->backend), first->ndims, dims, first->type);
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  // The output took its dims and type from the first input, so comparing every input with it also
  // compares the inputs with each other.
  if (!ConcatShapesAgree(node->output, node->inputs, node->count, node->axis)) {
    return AAI_RET_ERR_PARA;
  }
  if (IsMetal(node->backend)) {
    node->metal_layer = aai_metal_create_concat_layer(
        node->output, node->inputs, AAI_OP_CONCAT, node->count, node->axis, graph->metal_backend);
    if (node->metal_layer == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

int32_t aai_cg_concat_run(void* record) {
  auto* node = static_cast<aai_concat_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    if (node->metal_layer == nullptr) return AAI_RET_OK;
    return aai_metal_forward_concat_layer(node->output, node->inputs, node->metal_layer);
  }
  // Fixed-point data is joined as int16 and may be rescaled per input; otherwise the values are
  // copied unchanged as float.
  if (node->fixed_point == 1) {
    return aai_concat_fixed(node->output, node->output_shift, node->inputs, node->input_shifts,
                            node->axis, node->count);
  }
  return Concatenate<float>(node->output, node->inputs, node->count, node->axis,
                            [](float v, int32_t) { return v; });
}

int32_t aai_cg_concat_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_concat_node*>(*record);
  aai_graph::DestroyTensor(&node->output);
  // Frees only the array of pointers; the tensors they point to belong to the predecessors.
  aai_free(node->inputs);
  aai_free(node->node_ids);
  aai_free(node->input_shifts);
  if (node->metal_layer != nullptr) aai_metal_release_concat_layer(node->metal_layer);
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_concat_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_concat_node>(graph, id, {AAI_OP_CONCAT});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_concat_fixed(aai_tensor* output, int32_t output_shift, aai_tensor* const* inputs,
                         const int32_t* input_shifts, int32_t axis, int32_t count) {
  if (output == nullptr || inputs == nullptr || input_shifts == nullptr || count < 1 ||
      output_shift < 0 || output_shift > kMaxConcatShift) {
    return AAI_RET_ERR_PARA;
  }
  // With every input shift between the output shift and 15, the difference used below lies in 0 to
  // 15, a valid shift count that never calls for a left shift of the value.
  for (int32_t j = 0; j < count; ++j) {
    if (input_shifts[j] < output_shift || input_shifts[j] > kMaxConcatShift) {
      return AAI_RET_ERR_PARA;
    }
  }
  // Each input is brought to the output shift, rounding half an output unit up.
  return Concatenate<int16_t>(output, inputs, count, axis, [&](int16_t v, int32_t j) {
    const int32_t d = input_shifts[j] - output_shift;
    // Equal shifts must leave here, because the rounding term below would otherwise shift by -1.
    if (d == 0) return v;
    // With d = 2, 13 gives (13 + 2) >> 2 = 3, 14 gives 4 and -14 gives -3, so ties go towards
    // positive infinity. The sum can exceed 16 bits (32767 + 16384 for d = 15) and is therefore
    // formed in 32, while the shifted result fits again.
    return static_cast<int16_t>((int32_t{v} + (1 << (d - 1))) >> d);
  });
}

int32_t aai_cg_channel_slice_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  aai_channel_slice_node* node = nullptr;
  const int32_t status =
      aai_graph::BindNode(graph, id, AAI_OP_CHANNEL_SLICE, aai_cg_channel_slice_run, &node);
  // The values are not checked here, since their valid ranges depend on the input's channel count,
  // which prepare looks up.
  if (status == AAI_RET_OK) std::memcpy(&node->params, params, sizeof(aai_channel_slice_params));
  return status;
}

int32_t aai_cg_channel_slice_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_channel_slice_node>(graph, id, {AAI_OP_CHANNEL_SLICE});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (graph->fixed_point == 1) return AAI_RET_ERR_PARA;  // float32 copies only
  if (IsMetal(node->backend)) return AAI_RET_ERR_NOT_SUPPORT;
  if (const int32_t status = SingleInput(graph, id, &node->input, nullptr); status != AAI_RET_OK) {
    return status;
  }
  // A missing input skips this block and leaves the output null, so it is reported below like a
  // failed allocation.
  if (aai_tensor* in = node->input; in != nullptr) {
    const aai_channel_slice_params& p = node->params;
    const int32_t channels = Dim(in, 2);
    // Fewer channels than groups would make the kept count below zero channels.
    if (in->ndims != 3 || p.groups <= 0 || channels < p.groups) return AAI_RET_ERR_PARA;
    const int32_t kept = channels / p.groups;
    // The picks are evenly spaced, so if the first and the last are in range, all those between
    // are too. With 12 channels, groups 4, first 1 and step 4, three are kept: 1, 5 and 9. A
    // negative step works as well: first 11 and step -4 give 11, 7 and 3.
    const int64_t last = p.first + int64_t{kept - 1} * p.step;
    if (p.first < 0 || p.first >= channels || last < 0 || last >= channels) {
      return AAI_RET_ERR_PARA;
    }
    // Run copies whole channel planes, which are contiguous only in planar order.
    if (const int32_t layout = aai_cg_require_planar(in); layout != AAI_RET_OK) return layout;
    const int32_t dims[3] = {in->dims[0], in->dims[1], kept};
    node->output = aai_tensor_create(3, dims, in->type);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

int32_t aai_cg_channel_slice_run(void* record) {
  auto* node = static_cast<aai_channel_slice_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const float* in = DataOf<float>(node->input);
  float* out = DataOf<float>(node->output);
  // One plane size, taken from the output, is used for the offsets on both sides, so width and
  // height have to match.
  if (in == nullptr || out == nullptr || Dim(node->input, 0) != Dim(node->output, 0) ||
      Dim(node->input, 1) != Dim(node->output, 1)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t kept = Dim(node->output, 2);
  const int32_t channels = Dim(node->input, 2);
  const int64_t plane = Plane(node->output);
  for (int32_t k = 0; k < kept; ++k) {
    const int64_t c = node->params.first + int64_t{k} * node->params.step;
    // Tested again for each channel, since the offset into the input comes straight from the
    // parameters. On a refusal the planes before this one have already been written.
    if (c < 0 || c >= channels) return AAI_RET_ERR_PARA;
    std::memcpy(out + k * plane, in + c * plane, static_cast<size_t>(plane) * sizeof(float));
  }
  return AAI_RET_OK;
}

int32_t aai_cg_channel_slice_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_channel_slice_node*>(*record);
  aai_graph::DestroyTensor(&node->output);
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_channel_slice_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_channel_slice_node>(graph, id, {AAI_OP_CHANNEL_SLICE});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_cg_channel_gather_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  const auto* p = static_cast<const aai_channel_gather_params*>(params);
  if (p == nullptr || p->channels == nullptr || p->count < 1) return AAI_RET_ERR_PARA;
  auto* channels =
      static_cast<int32_t*>(aai_calloc(p->count, static_cast<int64_t>(sizeof(int32_t))));
  if (channels == nullptr) return AAI_RET_ERR_MEMORY;
  aai_channel_gather_node* node = nullptr;
  const int32_t status =
      aai_graph::BindNode(graph, id, AAI_OP_CHANNEL_GATHER, aai_cg_channel_gather_run, &node);
  if (status != AAI_RET_OK) {
    aai_free(channels);
    return status;
  }
  std::copy_n(p->channels, p->count, channels);
  // From here the record owns the copied list, and destroy frees it.
  node->channels = channels;
  node->count = p->count;
  return AAI_RET_OK;
}

int32_t aai_cg_channel_gather_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_channel_gather_node>(graph, id, {AAI_OP_CHANNEL_GATHER});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (graph->fixed_point == 1) return AAI_RET_ERR_PARA;  // float32 copies only
  if (IsMetal(node->backend)) return AAI_RET_ERR_NOT_SUPPORT;
  if (const int32_t status = SingleInput(graph, id, &node->input, nullptr); status != AAI_RET_OK) {
    return status;
  }
  if (aai_tensor* in = node->input; in != nullptr && node->channels != nullptr) {
    const int32_t channels = Dim(in, 2);
    // The list may be longer than the channel count but not shorter. With 8 entries and 6
    // channels, the last two are neither checked nor used.
    if (node->count < channels) return AAI_RET_ERR_PARA;
    for (int32_t i = 0; i < channels; ++i) {
      // Entries must only be in range; repeats are accepted, so {0, 0, 2} copies channel 0 twice
      // and drops channel 1.
      if (node->channels[i] < 0 || node->channels[i] >= channels) return AAI_RET_ERR_PARA;
    }
    if (const int32_t layout = aai_cg_require_planar(in); layout != AAI_RET_OK) return layout;
    node->output = aai_tensor_clone_shape(in);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

int32_t aai_cg_channel_gather_run(void* record) {
  auto* node = static_cast<aai_channel_gather_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const float* in = DataOf<float>(node->input);
  float* out = DataOf<float>(node->output);
  if (in == nullptr || out == nullptr || node->channels == nullptr ||
      !aai_graph::SameDims3(node->input, node->output)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t channels = Dim(node->output, 2);
  const int32_t w = Dim(node->output, 0);
  const int32_t h = Dim(node->output, 1);
  // An empty map is a success with nothing to copy.
  if (channels <= 0 || w <= 0 || h <= 0) return AAI_RET_OK;
  if (node->count < channels) return AAI_RET_ERR_PARA;
  const int64_t plane = Plane(node->output);
  for (int32_t i = 0; i < channels; ++i) {
    // The list is indexed by output channel and holds the input channel: {2, 0, 1} puts input
    // plane 2 into output plane 0.
    const int32_t c = node->channels[i];
    if (c < 0 || c >= channels) return AAI_RET_ERR_PARA;
    for (int32_t y = 0; y < h; ++y) {
      std::memcpy(out + i * plane + int64_t{y} * w, in + c * plane + int64_t{y} * w,
                  static_cast<size_t>(w) * sizeof(float));
    }
  }
  return AAI_RET_OK;
}

int32_t aai_cg_channel_gather_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_channel_gather_node*>(*record);
  aai_graph::DestroyTensor(&node->output);
  aai_free(node->channels);
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_channel_gather_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_channel_gather_node>(graph, id, {AAI_OP_CHANNEL_GATHER});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_tensor_planar_to_interleaved(aai_tensor* destination, const aai_tensor* source) {
  if (CheckConversion(destination, source, AAI_LAYOUT_PLANAR) != AAI_RET_OK) {
    return AAI_RET_ERR_PARA;
  }
  const auto* src = static_cast<const uint32_t*>(source->data);
  auto* dst = static_cast<uint32_t*>(destination->data);
  const int32_t channels = source->dims[2];
  const int64_t plane = Plane(source);
  for (int64_t p = 0; p < plane; ++p) {
    // With a plane of 6 pixels and 3 channels, channel 1 of pixel 2 moves from 1 * 6 + 2 = 8 to 2
    // * 3 + 1 = 7. The two tensors need separate buffers, since writing in this order would
    // overwrite values not read yet.
    for (int32_t c = 0; c < channels; ++c) dst[p * channels + c] = src[c * plane + p];
  }
  // The layout is set only after the copy, so a refused conversion leaves the destination as it
  // was.
  destination->layout = AAI_LAYOUT_INTERLEAVED;
  return AAI_RET_OK;
}

int32_t aai_tensor_blocked_to_interleaved(aai_tensor* destination, const aai_tensor* source) {
  if (CheckConversion(destination, source, AAI_LAYOUT_BLOCKED) != AAI_RET_OK) {
    return AAI_RET_ERR_PARA;
  }
  const auto* src = static_cast<const uint32_t*>(source->data);
  auto* dst = static_cast<uint32_t*>(destination->data);
  const int32_t channels = source->dims[2];
  const int64_t plane = Plane(source);
  aai_cpu::ForEachChannelBlock(channels, [&](int first, int width) {
    // The channels before this block take up first * plane values. Inside it, the `width` values
    // of one pixel lie together: with plane 6, first 4 and width 4, pixel 2 and k = 1 are read at
    // 24 + 2 * 4 + 1 = 33. With 8 channels in total that value is written to 2 * 8 + 4 + 1 = 21.
    const uint32_t* block = src + first * plane;
    for (int64_t p = 0; p < plane; ++p) {
      for (int k = 0; k < width; ++k) dst[p * channels + first + k] = block[p * width + k];
    }
  });
  destination->layout = AAI_LAYOUT_INTERLEAVED;
  return AAI_RET_OK;
}

}  // extern "C"
