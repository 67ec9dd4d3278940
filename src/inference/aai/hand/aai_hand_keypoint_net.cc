/*
 * Builds a hand keypoint network as a compute graph, runs it on one crop and turns the raw outputs
 * into keypoints and probabilities. Creation reads the weight file into one block, then Build adds
 * the edges, sorts the graph, binds its nodes and prepares it. A run goes through FillInput, the
 * computation with a GPU upload and download around it where there is a backend, a size check, and
 * then ReadScores with ReadFast or ReadLarge. Runs of one model share its input and output
 * tensors, so they must not overlap.
 */
#include "inference/aai/hand/aai_hand_keypoint_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/graph/aai_cg_func.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/hand/keypoint_layers.h"
#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/toolkit/color.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/resize.h"
#include "inference/aai/toolkit/status.h"

// The model owns the input, the weight headers and the weight block; Release frees them after the
// graph that uses them. The output tensors come from the graph and are not destroyed separately.
struct aai_hand_keypoint_model {
  aai_computation_graph* graph;
  float* weights;
  aai_tensor* input;
  // Keypoints, handedness, gestures, and last the affine matrix of variant 0 or the writing pair
  // of variant 2; entry 3 stays null for variant 1.
  aai_tensor* outputs[4];
  aai_tensor** weight_tensors;  // one header per weighted layer, over `weights`
  // Counts only headers already stored, so a build that stops halfway can still be released.
  int32_t weight_tensor_count;
  int32_t input_size;
};

namespace {

// Result keypoint i is network keypoint kResultOrder[i]: the network lists each finger tip
// first and the wrist last.
constexpr int32_t kResultOrder[AAI_HAND_KEYPOINT_COUNT] = {
    20, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16};
// Expected value counts, one row per variant: 63 is 21 keypoints of three values, 42 is 21 of two.
// The 0 of variant 1 is not compared, because that variant has three outputs.
constexpr int64_t kOutputValues[3][4] = {{63, 3, 50, 6}, {42, 3, 50, 0}, {42, 3, 50, 2}};

bool ValidVariant(int32_t variant) { return variant >= 0 && variant <= 2; }

bool IsLarge(int32_t variant) { return variant != AAI_HAND_KEYPOINT_FAST; }

// Variant 0 logs nothing here; its failures show only in the null model or the status code.
void Say(int32_t variant, rtc::LoggingSeverity severity, const char* text) {
  if (IsLarge(variant)) NEXO_LOGF_AT(severity, "aai", "%s", text);
}

// Accepts null and partly built models: the struct is zeroed at creation, so members not reached
// yet are null or 0.
void Release(aai_hand_keypoint_model* m) {
  if (m == nullptr) return;
  if (m->graph != nullptr) aai_destroy_computation_graph(&m->graph);
  if (m->input != nullptr) aai_tensor_destroy(&m->input);
  for (int32_t i = 0; i < m->weight_tensor_count; ++i) {
    if (m->weight_tensors[i] != nullptr) aai_tensor_destroy(&m->weight_tensors[i]);
  }
  aai_free(m->weight_tensors);
  aai_free(m->weights);
  aai_free(m);
}

int32_t BindLayer(aai_computation_graph* graph, const aai_hand::Layer& l) {
  const aai_node_desc desc{l.op, nullptr, 0};
  switch (l.op) {
    case AAI_OP_CONV:
    case AAI_OP_DWCONV:
    case AAI_OP_PWCONV:
      return aai_bind_node_operator(graph, l.id, &desc, &l.conv);
    case AAI_OP_CONV_ACT: {
      const aai_conv_act_params p{l.conv, l.activation};
      return aai_bind_node_operator(graph, l.id, &desc, &p);
    }
    case AAI_OP_CONV_BN_ACT: {
      const aai_conv_bn_act_params p{l.conv, l.epsilon, l.activation};
      return aai_bind_node_operator(graph, l.id, &desc, &p);
    }
    case AAI_OP_AVGPOOL:
      return aai_bind_node_operator(graph, l.id, &desc, &l.pool);
    case AAI_OP_LINEAR:
      return aai_bind_node_operator(graph, l.id, &desc, &l.linear);
    case AAI_OP_RESHAPE:
      return aai_bind_node_operator(graph, l.id, &desc, &l.reshape);
    case AAI_OP_BN1D: {
      const aai_bn_params p{1, l.epsilon};
      return aai_bind_node_operator(graph, l.id, &desc, &p);
    }
    case AAI_OP_AFFINE:
      return aai_bind_node_operator(graph, l.id, &desc, &l.affine);
    case AAI_OP_CONCAT: {
      const aai_concat_params p{0, static_cast<int32_t>(l.inputs.size()), l.inputs.data()};
      return aai_bind_node_operator(graph, l.id, &desc, &p);
    }
    default:
      return aai_bind_node_operator(graph, l.id, &desc, nullptr);
  }
}

// Edges, order, the input and weight nodes and the layers of `net` on the model's graph.
int32_t Build(aai_hand_keypoint_model* m, const aai_hand::Network& net, int32_t variant) {
  for (const aai_hand::Layer& l : net.layers) {
    for (int32_t from : l.inputs) {
      if (aai_add_inference_edge(m->graph, from, l.id) != AAI_RET_OK) {
        Say(variant, rtc::LS_ERROR, "AAI_ERROR: Failed to add edge to graph");
        return AAI_RET_ERR_PARA;
      }
    }
    // A negative weight_node marks a layer without weights. The weight edge is added after the
    // layer's data edges.
    if (l.weight_node >= 0 && aai_add_inference_edge(m->graph, l.weight_node, l.id) != AAI_RET_OK) {
      Say(variant, rtc::LS_ERROR, "AAI_ERROR: Failed to add edge to graph");
      return AAI_RET_ERR_PARA;
    }
  }
  Say(variant, rtc::LS_INFO, "AAI_INFO: Complete Bind Edge");
  if (int32_t status = aai_cg_topological_order(m->graph)) return status;
  const int32_t side = net.input_size;
  const int32_t dims[3] = {side, side, 3};
  m->input = aai_tensor_create(3, dims, AAI_TYPE_F32);
  if (m->input == nullptr) return AAI_RET_ERR_MEMORY;
  aai_metal_backend* gpu = aai_get_metal_backend(m->graph);
  if (gpu != nullptr && (aai_metal_alloc_tensor_buffer(m->input, gpu) != AAI_RET_OK ||
                         aai_metal_attach_input_converter(m->input, gpu) != AAI_RET_OK)) {
    return AAI_RET_ERR_MEMORY;
  }
  const aai_node_desc input{AAI_OP_INPUT, m->input, 1};
  if (int32_t status = aai_bind_node_operator(m->graph, 0, &input, nullptr)) return status;
  // Counts floats, not bytes, and advances in layer order: after a first layer of 100 weights, the
  // second starts at float 100. Reordering weighted layers in the table would therefore give them
  // the wrong weights.
  int64_t offset = 0;
  for (const aai_hand::Layer& l : net.layers) {
    if (l.weight_node < 0) continue;
    const int32_t count = static_cast<int32_t>(l.weights);
    aai_tensor* w = aai_tensor_create_header(1, &count, AAI_TYPE_F32);
    if (w == nullptr) return AAI_RET_ERR_MEMORY;
    // Stored before the attach can fail, so Release finds the header on the error returns below.
    m->weight_tensors[m->weight_tensor_count++] = w;
    if (aai_tensor_attach_data(w, m->weights + offset, l.weights * 4) != AAI_RET_OK) {
      return AAI_RET_ERR_MEMORY;
    }
    // The header points into the shared block, which Release frees once as a whole.
    aai_tensor_set_owns_data(w, 0);
    offset += l.weights;
    const aai_node_desc desc{AAI_OP_CONSTANT, w, 0};
    if (int32_t status = aai_bind_node_operator(m->graph, l.weight_node, &desc, nullptr)) {
      return status;
    }
  }
  for (const aai_hand::Layer& l : net.layers) {
    if (int32_t status = BindLayer(m->graph, l)) return status;
  }
  if (int32_t status = aai_prepare_inference_computation(m->graph)) {
    Say(variant, rtc::LS_ERROR, "AAI_ERROR: aai_prepare_inference_computation() failed!");
    return status;
  }
  const int32_t output_count = variant == AAI_HAND_KEYPOINT_LARGE ? 3 : 4;
  for (int32_t i = 0; i < output_count; ++i) {
    m->outputs[i] = aai_get_node_output_tensor(m->graph, net.outputs[i]);
    if (m->outputs[i] == nullptr) return AAI_RET_ERR_MEMORY;
  }
  if (gpu != nullptr && aai_metal_attach_output_converters(output_count, m->outputs, gpu) != 0) {
    return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// The crop at the network's size in three 8-bit channels, normalised into the input tensor.
int32_t FillInput(aai_hand_keypoint_model* m, const aai_matrix* crop) {
  // These two keep the temporaries while image follows the newest stage, so the end of the
  // function can free them even when a later step failed.
  aai_matrix* resized = nullptr;
  aai_matrix* converted = nullptr;
  const aai_matrix* image = crop;
  int32_t status = AAI_RET_OK;
  // The crop is stretched to the input size without keeping its aspect ratio; the readers later
  // scale keypoints by the crop's own sides.
  if (image->cols != m->input_size || image->rows != m->input_size) {
    resized = aai_image_create(m->input_size, m->input_size, image->format);
    if (resized == nullptr) return AAI_RET_ERR_MEMORY;
    status = aai_image_resize(resized, image, AAI_RESIZE_BILINEAR);
    image = resized;
  }
  int32_t format = image->format;
  // Converting after the resize means that the conversion works at the network's size, not the
  // crop's.
  if (status == AAI_RET_OK && format == AAI_FORMAT_I420) {
    converted = aai_image_create(image->cols, image->rows, AAI_FORMAT_BGR);
    status = converted == nullptr ? AAI_RET_ERR_MEMORY
                                  : aai_image_convert_color(converted, image, AAI_COLOR_I420TOBGR);
    image = converted;
    format = AAI_FORMAT_BGR;
  }
  if (status == AAI_RET_OK) {
    // Run lets through only BGR, RGB and I420, and I420 is BGR by now, so the else branch is RGB.
    // Swapping its red and blue gives the network one channel order for all inputs.
    if (format == AAI_FORMAT_BGR) {
      aai_image_to_planar_unit(m->input, image);
    } else {
      aai_image_to_planar_unit_swap_rb(m->input, image);
    }
  }
  if (converted != nullptr) aai_matrix_destroy(&converted);
  if (resized != nullptr) aai_matrix_destroy(&resized);
  return status;
}

void Softmax(float* values, int32_t count) {
  // Subtracting the largest value makes the largest exponent 0, so exp does not overflow and the
  // sum is at least 1. For {1000, 1000} both terms are 1 and each result is 0.5. The count must be
  // at least 1.
  float top = values[0];
  for (int32_t i = 1; i < count; ++i) top = std::max(top, values[i]);
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    values[i] = std::exp(values[i] - top);
    sum += values[i];
  }
  for (int32_t i = 0; i < count; ++i) values[i] /= sum;
}

void ReadScores(aai_hand_keypoint_result* r, const aai_hand_keypoint_model* m) {
  // Works on a copy, so the graph's output tensor keeps its raw values.
  float handedness[3];
  std::memcpy(handedness, m->outputs[1]->data, sizeof handedness);
  Softmax(handedness, 3);
  std::memcpy(r->handedness, handedness, sizeof handedness);
  float gestures[50];
  std::memcpy(gestures, m->outputs[2]->data, sizeof gestures);
  // The softmax runs over all 50 outputs but only the leading 30 are kept, so the stored scores
  // can add up to less than 1.
  Softmax(gestures, 50);
  std::memcpy(r->gesture_scores, gestures, sizeof r->gesture_scores);
}

void ReadFast(aai_hand_keypoint_result* r, const aai_hand_keypoint_model* m,
              const aai_matrix* crop) {
  const float* uvw = static_cast<const float*>(m->outputs[0]->data);
  const float* a = static_cast<const float*>(m->outputs[3]->data);
  const float w = static_cast<float>(crop->cols);
  const float h = static_cast<float>(crop->rows);
  for (int32_t i = 0; i < AAI_HAND_KEYPOINT_COUNT; ++i) {
    // Keypoint 0 reads entry 20, at offset 60; keypoint 8 reads entry 4, at offset 12.
    const float* p = uvw + 3 * kResultOrder[i];
    // Moves the point from 0..1 to -1..1, where the 2 x 3 matrix applies, and then back. With the
    // matrix 1, 0, 0, 0, 1, 0 and p[0] = 0.75, u is 0.5 and x is (0.5 + 1) / 2 * 100 = 75 in a
    // crop 100 pixels wide.
    const float u = 2.0f * p[0] - 1.0f;
    const float v = 2.0f * p[1] - 1.0f;
    r->keypoints[i].x = ((a[0] * u + a[1] * v + a[2]) + 1.0f) / 2.0f * w;
    r->keypoints[i].y = ((a[3] * u + a[4] * v + a[5]) + 1.0f) / 2.0f * h;
    r->keypoints[i].z = p[2];
  }
  r->writing_score = -1.0f;
}

void ReadLarge(aai_hand_keypoint_result* r, const aai_hand_keypoint_model* m,
               const aai_matrix* crop, int32_t variant) {
  const float* uv = static_cast<const float*>(m->outputs[0]->data);
  for (int32_t i = 0; i < AAI_HAND_KEYPOINT_COUNT; ++i) {
    // These values are plain fractions of the crop: 0.25 in a crop 200 pixels wide gives x = 50.
    // There is no depth, so z is 0.
    const float* p = uv + 2 * kResultOrder[i];
    r->keypoints[i] = {p[0] * static_cast<float>(crop->cols), p[1] * static_cast<float>(crop->rows),
                       0.0f};
  }
  // Lies outside the range of a probability, so it marks a result without a writing score.
  r->writing_score = -1.0f;
  if (variant == AAI_HAND_KEYPOINT_WRITING) {
    float writing[2];
    std::memcpy(writing, m->outputs[3]->data, sizeof writing);
    Softmax(writing, 2);
    r->writing_score = writing[1];
  }
}

// Writes to r only after the steps that can fail, so a failed run leaves the earlier result as it
// was.
int32_t Run(aai_hand_keypoint_result* r, const aai_matrix* crop, aai_hand_keypoint_model* m,
            int32_t variant) {
  if (crop->format != AAI_FORMAT_BGR && crop->format != AAI_FORMAT_RGB &&
      crop->format != AAI_FORMAT_I420) {
    return AAI_RET_ERR_PARA;
  }
  if (int32_t status = FillInput(m, crop)) return status;
  aai_metal_backend* gpu = aai_get_metal_backend(m->graph);
  const int32_t output_count = variant == AAI_HAND_KEYPOINT_LARGE ? 3 : 4;
  if (gpu != nullptr) {
    if (int32_t status = aai_metal_upload_input(m->input, gpu)) return status;
  }
  if (int32_t status = aai_run_inference_computation(m->graph)) return status;
  if (gpu != nullptr) {
    if (int32_t status = aai_metal_download_outputs(output_count, m->outputs, gpu)) return status;
  }
  for (int32_t i = 0; i < output_count; ++i) {
    // Guards the fixed-size copies and reads that follow: a shorter tensor would be read past its
    // end.
    if (m->outputs[i]->data == nullptr || m->outputs[i]->count != kOutputValues[variant][i]) {
      return AAI_RET_ERR_PARA;
    }
  }
  ReadScores(r, m);
  if (variant == AAI_HAND_KEYPOINT_FAST) {
    ReadFast(r, m, crop);
  } else {
    ReadLarge(r, m, crop, variant);
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int64_t aai_hand_keypoint_weight_count(int32_t variant) {
  return aai_hand::KeypointNetwork(variant).weight_count;
}

int32_t aai_hand_keypoint_input_size(int32_t variant) {
  return aai_hand::KeypointNetwork(variant).input_size;
}

aai_hand_keypoint_model* aai_hand_create_keypoint_model(const aai_hand_keypoint_config* config,
                                                        int32_t variant) {
  if (config == nullptr || config->model_path == nullptr || !ValidVariant(variant)) return nullptr;
  if (aai_cg_register_conv_operators() != AAI_RET_OK) return nullptr;
  const aai_hand::Network net = aai_hand::KeypointNetwork(variant);
  auto* m = static_cast<aai_hand_keypoint_model*>(aai_calloc(1, sizeof(aai_hand_keypoint_model)));
  if (m == nullptr) return nullptr;
  m->input_size = net.input_size;
  m->weights = static_cast<float*>(aai_malloc(net.weight_count * 4));
  m->weight_tensors =
      static_cast<aai_tensor**>(aai_calloc(static_cast<int64_t>(net.layers.size()), sizeof(void*)));
  if (m->weights == nullptr || m->weight_tensors == nullptr) {
    Release(m);
    return nullptr;
  }
  if (aai_read_model_file(m->weights, static_cast<int32_t>(net.weight_count), config->model_path) !=
      AAI_RET_OK) {
    Say(variant, rtc::LS_ERROR, "AAI_ERROR: Falied to load model!");
    Release(m);
    return nullptr;
  }
  // The GPU layers lack the softmax, two-input concatenation and bias-free linear layer of the
  // 224 x 224 heads, so those always run on the CPU.
  const bool gpu = !IsLarge(variant) && config->metal_context != nullptr;
  // Thread counts outside the range are pulled to its ends: 0 becomes 1.
  aai_computation_graph_config graph_config{
      net.node_count, std::clamp(config->threads, 1, int32_t{AAI_CG_MAX_THREADS}), gpu ? 1 : 0,
      gpu ? config->metal_context : nullptr, 0};
  m->graph = aai_create_computation_graph(&graph_config);
  // The convolution algorithm is set before Build binds and prepares the layers.
  if (m->graph == nullptr ||
      aai_set_conv_algorithm(m->graph, config->conv_algorithm) != AAI_RET_OK ||
      Build(m, net, variant) != AAI_RET_OK) {
    Release(m);
    return nullptr;
  }
  return m;
}

int32_t aai_hand_destroy_keypoint_model(aai_hand_keypoint_model** model, int32_t variant) {
  if (model == nullptr || !ValidVariant(variant)) return AAI_RET_ERR_PARA;
  // A null *model passes through, so a second call with the same pointer also returns success.
  Release(*model);
  *model = nullptr;
  return AAI_RET_OK;
}

int32_t aai_hand_run_keypoint_model(aai_hand_keypoint_result* result, const aai_matrix* crop,
                                    aai_hand_keypoint_model* model, int32_t variant) {
  if (result == nullptr || crop == nullptr || model == nullptr || !ValidVariant(variant)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t status = Run(result, crop, model, variant);
  if (status != AAI_RET_OK && IsLarge(variant)) {
    NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: %s", aai_result_message(status));
  }
  return status;
}

int32_t aai_hand_keypoint_model_backend(const aai_hand_keypoint_model* model) {
  return model == nullptr ? 0 : aai_get_inference_backend(model->graph);
}

aai_computation_graph* aai_hand_keypoint_model_graph(const aai_hand_keypoint_model* model) {
  // The graph still belongs to the model and is destroyed with it.
  return model == nullptr ? nullptr : model->graph;
}

}  // extern "C"
