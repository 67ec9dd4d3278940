/*
 * Builds a multi-level detection network from a table of layers and runs it on one image at a
 * time. Creation loads all weights into one block, cuts it into tensors, wires these and the
 * layers into a computation graph, and checks that the output heads agree with the prior boxes. A
 * run converts the image into the input tensor, executes the graph, gathers the heads into flat
 * score and box arrays, and turns them into class probabilities and corner boxes. The input tensor
 * and both arrays belong to the net and are overwritten by each run, so runs on one net must not
 * overlap, and results must be used before the next.
 */
#include "inference/aai/detection/aai_detection_net.h"

#include <algorithm>
#include <cstring>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/graph/aai_cg_func.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/toolkit/color.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr float kEpsilon = 1e-5f;
// In SSD-style decoding the two variances scale the predicted centre offsets and sizes. They have
// to match the ones used in training, or the boxes shift and change size.
constexpr float kCenterVariance = 0.1f;
constexpr float kSizeVariance = 0.2f;

aai_conv_params ConvParams(const aai_detection_layer& l) {
  return aai_cpu::SquareConv(l.in_channels, l.out_channels, l.kernel, l.stride, l.pad, l.groups,
                             l.has_bias);
}

// Wraps the same convolution geometry in the parameter struct that the layer's type expects; only
// the batch-normalising type also takes an epsilon. A type outside the switch is refused, which
// makes the whole creation fail.
int32_t BindLayer(aai_computation_graph* graph, const aai_detection_layer& l) {
  const aai_node_desc desc{l.type, nullptr, 0};
  switch (l.type) {
    case AAI_OP_CONV_BN_ACT: {
      aai_conv_bn_act_params p{};
      p.conv = ConvParams(l);
      p.epsilon = kEpsilon;
      p.active_type = l.active_type;
      return aai_bind_node_operator(graph, l.node, &desc, &p);
    }
    case AAI_OP_CONV_ACT: {
      aai_conv_act_params p{};
      p.conv = ConvParams(l);
      p.active_type = l.active_type;
      return aai_bind_node_operator(graph, l.node, &desc, &p);
    }
    case AAI_OP_CONV:
    case AAI_OP_PWCONV: {
      const aai_conv_params p = ConvParams(l);
      return aai_bind_node_operator(graph, l.node, &desc, &p);
    }
    default:
      return AAI_RET_ERR_PARA;
  }
}

// Enforces the node numbering that Build relies on: node 0 is the image, nodes 1 to weight_count
// are the weight tensors, and layers come after them. With 10 weight tensors and a capacity of 20,
// layers may use nodes 11 to 19. A layer's input may be 0, the image itself, but its weights index
// starts at 1.
bool ValidDesc(const aai_detection_net_desc& d) {
  if (d.layers == nullptr || d.weight_lengths == nullptr || d.layer_count < 1 ||
      d.weight_count < 1 || d.node_capacity <= d.weight_count || d.classes < 2 ||
      d.classes > AAI_DETECTION_MAX_CLASSES) {
    return false;
  }
  for (int32_t i = 0; i < d.weight_count; ++i) {
    if (d.weight_lengths[i] < 1) return false;
  }
  for (int32_t i = 0; i < d.layer_count; ++i) {
    const aai_detection_layer& l = d.layers[i];
    if (l.node <= d.weight_count || l.node >= d.node_capacity || l.weights < 1 ||
        l.weights > d.weight_count || l.input < 0 || l.input >= d.node_capacity) {
      return false;
    }
  }
  return true;
}

// Fills the net step by step and returns at the first failure without undoing anything. What was
// already stored in the net is released by the caller through aai_detection_net_destroy.
int32_t Build(aai_detection_net* net, const aai_detection_net_desc& d,
              const aai_detection_net_config& c) {
  if (aai_cg_register_conv_operators() != 0) return AAI_RET_ERR_NOT_SUPPORT;
  aai_computation_graph_config gc{d.node_capacity,
                                  std::clamp(c.threads, 1, int32_t{AAI_CG_MAX_THREADS}), c.use_gpu,
                                  c.metal_context, 0};
  net->graph = aai_create_computation_graph(&gc);
  if (net->graph == nullptr) return AAI_RET_ERR_MEMORY;
  aai_computation_graph* g = net->graph;
  if (int32_t s = aai_set_conv_algorithm(g, c.conv_algorithm)) return s;
  // A layer depends on both its data node and its weight node. All edges must exist before the
  // topological order is computed, otherwise the order would miss some dependencies.
  for (int32_t i = 0; i < d.layer_count; ++i) {
    const aai_detection_layer& l = d.layers[i];
    if (int32_t s = aai_add_inference_edge(g, l.input, l.node)) return s;
    if (int32_t s = aai_add_inference_edge(g, l.weights, l.node)) return s;
  }
  if (int32_t s = aai_cg_topological_order(g)) return s;
  // Width comes first, then height, then the three colour planes.
  const int32_t dims[3] = {c.input_width, c.input_height, 3};
  net->input = aai_tensor_create(3, dims, AAI_TYPE_F32);
  if (net->input == nullptr) return AAI_RET_ERR_MEMORY;
  // The backend may be null; the conversion and transfer steps for Metal are then skipped, here
  // and in each run.
  aai_metal_backend* backend = aai_get_metal_backend(g);
  if (backend != nullptr && aai_metal_attach_input_converter(net->input, backend) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  const aai_node_desc input{AAI_OP_INPUT, net->input, 1};
  if (int32_t s = aai_bind_node_operator(g, 0, &input, nullptr)) return s;
  for (int32_t i = 0; i < d.weight_count; ++i) {
    // Tensor i becomes node i + 1, because node 0 is taken by the image.
    const aai_node_desc w{AAI_OP_CONSTANT, &net->weight_tensors[i], 0};
    if (int32_t s = aai_bind_node_operator(g, i + 1, &w, nullptr)) return s;
  }
  // One entry per node; the weight nodes and unused nodes keep the zero from the allocation.
  auto* shifts = static_cast<int32_t*>(aai_calloc(d.node_capacity, sizeof(int32_t)));
  if (shifts == nullptr) return AAI_RET_ERR_MEMORY;
  shifts[0] = d.input_shift;
  for (int32_t i = 0; i < d.layer_count; ++i) shifts[d.layers[i].node] = d.layer_shift;
  if (aai_set_fixed_point_shifts(g, shifts) != 0) {
    aai_free(shifts);
    return AAI_RET_ERR_PARA;
  }
  // Layers are bound in ascending node order, whatever their order in the table: a table listing
  // node 12 before node 11 still binds 11 first. The repeated scan costs capacity x layer count
  // steps, but only at creation.
  for (int32_t node = 0; node < d.node_capacity; ++node) {
    for (int32_t i = 0; i < d.layer_count; ++i) {
      if (d.layers[i].node != node) continue;
      if (int32_t s = BindLayer(g, d.layers[i])) return s;
    }
  }
  if (int32_t s = aai_prepare_inference_computation(g)) return s;
  int64_t score_values = 0;
  int64_t box_values = 0;
  // The first half of the outputs array holds the score heads and the second half the box heads,
  // both in level order. The run depends on this split when it gathers them.
  for (int level = 0; level < AAI_DETECTION_LEVELS; ++level) {
    aai_tensor* scores = aai_get_node_output_tensor(g, d.score_nodes[level]);
    aai_tensor* boxes = aai_get_node_output_tensor(g, d.box_nodes[level]);
    if (scores == nullptr || boxes == nullptr || scores->ndims < 3 || boxes->ndims < 3) {
      return AAI_RET_ERR_MEMORY;
    }
    net->outputs[level] = scores;
    net->outputs[AAI_DETECTION_LEVELS + level] = boxes;
    score_values += scores->count;
    box_values += boxes->count;
  }
  if (backend != nullptr &&
      aai_metal_attach_output_converters(2 * AAI_DETECTION_LEVELS, net->outputs, backend) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  // The smaller side, the larger side, and whether the input stands upright.
  net->priors = aai_create_prior_boxes(std::min(c.input_width, c.input_height),
                                       std::max(c.input_width, c.input_height), c.portrait != 0);
  if (net->priors == nullptr) return AAI_RET_ERR_MEMORY;
  net->prior_count = net->priors->dims[1];
  // Every prior needs one score per class and four box values. With 1000 priors and 2 classes the
  // heads must total 2000 scores and 4000 box values. A mismatch, for instance from an input size
  // that the heads and priors treat differently, is rejected here, since the run sizes its softmax
  // and decoding by the prior count alone.
  if (score_values != int64_t{net->prior_count} * d.classes ||
      box_values != int64_t{net->prior_count} * 4) {
    return AAI_RET_ERR_PARA;
  }
  net->scores = static_cast<float*>(aai_malloc(score_values * 4));
  net->boxes = static_cast<float*>(aai_malloc(box_values * 4));
  if (net->scores == nullptr || net->boxes == nullptr) return AAI_RET_ERR_MEMORY;
  return AAI_RET_OK;
}

// Copies the heads of one kind, level by level, into `out` in channel-last order.
int32_t Gather(float* out, aai_tensor* const* heads) {
  // Levels are laid end to end: if the first head has 600 values, the second starts at out + 600.
  // This order has to be the order of the priors, because decoding pairs them by index.
  for (int level = 0; level < AAI_DETECTION_LEVELS; ++level) {
    const aai_tensor* head = heads[level];
    // The view gives the current slice of `out` the head's shape, so the conversion writes
    // straight into the net's array without a temporary.
    aai_tensor view;
    std::memset(&view, 0, sizeof(view));
    if (aai_tensor_init(&view, head->ndims, head->dims, AAI_TYPE_F32) != 0 ||
        aai_tensor_attach_data(&view, out, head->count * 4) != 0) {
      return AAI_RET_ERR_PARA;
    }
    // The slice stays the property of the net; the view must not free it.
    aai_tensor_set_owns_data(&view, 0);
    // Either source layout ends up channel-last, which puts the values of one prior next to each
    // other, as the softmax and the box decoding need.
    const int32_t s = head->layout == AAI_LAYOUT_BLOCKED
                          ? aai_tensor_blocked_to_interleaved(&view, head)
                          : aai_tensor_planar_to_interleaved(&view, head);
    if (s != 0) return s;
    out += head->count;
  }
  return AAI_RET_OK;
}

// Writes the image into the planar input with red first: RGB goes in directly, BGR with red and
// blue swapped. Anything else is taken as I420 and goes through a temporary BGR image, so the
// caller must have rejected other formats.
int32_t FillInput(aai_tensor* input, const aai_matrix* image) {
  if (image->format == AAI_FORMAT_RGB) {
    aai_image_to_planar_signed(input, image);
    return AAI_RET_OK;
  }
  if (image->format == AAI_FORMAT_BGR) {
    aai_image_to_planar_signed_swap_rb(input, image);
    return AAI_RET_OK;
  }
  aai_matrix* bgr = aai_image_create(image->cols, image->rows, AAI_FORMAT_BGR);
  if (bgr == nullptr) return AAI_RET_ERR_MEMORY;
  const int32_t s = aai_image_convert_color(bgr, image, AAI_COLOR_I420TOBGR);
  if (s == 0) aai_image_to_planar_signed_swap_rb(input, bgr);
  // The temporary is released whether or not the conversion succeeded.
  aai_matrix_release(&bgr);
  return s;
}

}  // namespace

extern "C" {

// Counts the floats a layer takes from the model file, or gives -1 for a null or inconsistent
// layer. For 16 inputs, 32 outputs, kernel 3, one group and a bias it is 32 x 16 x 9 + 32 = 4640;
// batch normalisation adds four values per output channel, 128 here, for 4768.
int64_t aai_detection_layer_weight_count(const aai_detection_layer* l) {
  if (l == nullptr || l->in_channels < 1 || l->out_channels < 1 || l->kernel < 1 || l->groups < 1 ||
      l->in_channels % l->groups != 0) {
    return -1;
  }
  const int64_t out = l->out_channels;
  int64_t n = out * (l->in_channels / l->groups) * l->kernel * l->kernel;
  if (l->has_bias) n += out;
  if (l->type == AAI_OP_CONV_BN_ACT) n += 4 * out;
  return n;
}

aai_detection_net* aai_detection_net_create(const aai_detection_net_desc* desc,
                                            const aai_detection_net_config* config) {
  if (desc == nullptr || config == nullptr || config->model_path == nullptr || !ValidDesc(*desc) ||
      config->input_width < 1 || config->input_height < 1) {
    return nullptr;
  }
  // Zeroed memory lets the destroy function tell which parts a failed creation had reached.
  auto* net = static_cast<aai_detection_net*>(aai_calloc(1, sizeof(aai_detection_net)));
  if (net == nullptr) return nullptr;
  int64_t total = 0;
  for (int32_t i = 0; i < desc->weight_count; ++i) total += desc->weight_lengths[i];
  net->input_width = config->input_width;
  net->input_height = config->input_height;
  net->classes = desc->classes;
  net->weight_value_count = static_cast<int32_t>(total);
  net->weight_tensor_count = desc->weight_count;
  net->weights = static_cast<float*>(aai_malloc(total * 4));
  net->weight_tensors =
      static_cast<aai_tensor*>(aai_calloc(desc->weight_count, sizeof(aai_tensor)));
  // The tests run left to right and stop at the first failure: size and allocations come before
  // the read, and the slices must point at the loaded weights before Build binds them as
  // constants.
  if (total > INT32_MAX || net->weights == nullptr || net->weight_tensors == nullptr ||
      aai_read_model_file(net->weights, static_cast<int32_t>(total), config->model_path) != 0 ||
      aai_model_attach_slices(net->weight_tensors, net->weights, desc->weight_lengths,
                              desc->weight_count) != AAI_RET_OK ||
      Build(net, *desc, *config) != AAI_RET_OK) {
    aai_detection_net_destroy(&net);
    return nullptr;
  }
  return net;
}

// Also accepts a partly built net. The caller's pointer is cleared first, so a second call through
// it returns an error instead of freeing again. The graph goes before the input and weight tensors
// that were bound into it.
int32_t aai_detection_net_destroy(aai_detection_net** net) {
  if (net == nullptr || *net == nullptr) return AAI_RET_ERR_PARA;
  aai_detection_net* n = *net;
  *net = nullptr;
  if (n->graph != nullptr) aai_destroy_computation_graph(&n->graph);
  if (n->input != nullptr) aai_tensor_destroy(&n->input);
  if (n->priors != nullptr) aai_tensor_destroy(&n->priors);
  if (n->weight_tensors != nullptr) {
    // The headers live in one block; only a device buffer that a layer gave them is released.
    for (int32_t i = 0; i < n->weight_tensor_count; ++i) {
      aai_metal_release_tensor_buffer(&n->weight_tensors[i]);
    }
  }
  aai_free(n->weight_tensors);
  aai_free(n->weights);
  aai_free(n->scores);
  aai_free(n->boxes);
  aai_free(n);
  return AAI_RET_OK;
}

// The image must have exactly the size the net was created for; nothing is resized. Any failing
// step ends the run with its status, and the score and box arrays may then hold old or
// half-processed values.
int32_t aai_detection_net_run(aai_detection_net* net, const aai_matrix* image) {
  if (net == nullptr || image == nullptr || image->data == nullptr ||
      image->cols != net->input_width || image->rows != net->input_height ||
      (image->format != AAI_FORMAT_BGR && image->format != AAI_FORMAT_RGB &&
       image->format != AAI_FORMAT_I420)) {
    return AAI_RET_ERR_PARA;
  }
  if (int32_t s = FillInput(net->input, image)) return s;
  aai_metal_backend* backend = aai_get_metal_backend(net->graph);
  if (backend != nullptr) {
    // The upload has to follow the filling of the input and precede the graph run; likewise the
    // outputs are downloaded before Gather reads them on the CPU.
    if (int32_t s = aai_metal_upload_input(net->input, backend)) return s;
  }
  if (int32_t s = aai_run_inference_computation(net->graph)) return s;
  if (backend != nullptr) {
    if (int32_t s = aai_metal_download_outputs(2 * AAI_DETECTION_LEVELS, net->outputs, backend)) {
      return s;
    }
  }
  if (int32_t s = Gather(net->scores, net->outputs)) return s;
  if (int32_t s = Gather(net->boxes, net->outputs + AAI_DETECTION_LEVELS)) return s;
  // A flat, non-owning tensor over the gathered scores lets the softmax work in place, over groups
  // of `classes` neighbouring values. With two classes, equal scores become 0.5 and 0.5.
  const int32_t score_dims[1] = {net->prior_count * net->classes};
  aai_tensor scores;
  std::memset(&scores, 0, sizeof(scores));
  if (aai_tensor_init(&scores, 1, score_dims, AAI_TYPE_F32) != 0 ||
      aai_tensor_attach_data(&scores, net->scores, int64_t{score_dims[0]} * 4) != 0) {
    return AAI_RET_ERR_PARA;
  }
  aai_tensor_set_owns_data(&scores, 0);
  if (int32_t s = aai_softmax_real32(&scores, &scores, net->classes)) return s;
  // Decoding replaces the raw offsets in place with centre-and-size boxes, and only then can they
  // be turned into corners. Both steps overwrite their input, so each must run exactly once per
  // gathering.
  aai_decode_prior_boxes(net->boxes, net->boxes, static_cast<const float*>(net->priors->data),
                         net->prior_count, kCenterVariance, kSizeVariance);
  aai_boxes_center_to_corner(net->boxes, net->prior_count);
  return AAI_RET_OK;
}

}  // extern "C"
