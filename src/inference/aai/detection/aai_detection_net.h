// The single-shot detection networks of the face and hand models, built from a table. A model
// describes its network as rows (one per layer: its node, data input, weight node, operator and
// shape), the lengths of its weight slices and the nodes of its score and box heads; the builder
// reads the weight file, creates the graph (GPU backend when asked and available), binds the
// input, the weights and the layers, prepares the graph and builds the prior boxes, checking that
// the heads hold exactly one score group and one box per prior.
//
// A run fills the input from an image that already has the input size, runs the graph and
// leaves per prior its softmax class scores and its decoded box (corners, fractions of the input)
// in scratch that the network owns. The model then picks its candidates, suppresses overlaps and
// scales the boxes to its frame.
//
// The weight file is outside input: its digest is checked, and every slice length and shape is
// checked against the table by the graph at prepare. One network belongs to one thread.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_DETECTION_LEVELS = 4,       // feature levels of the prior generator
  AAI_DETECTION_MAX_CLASSES = 4,  // classes per prior, background included
};

// One layer. `type` is AAI_OP_CONV_BN_ACT (13: batch normalisation with epsilon 1e-5, then the
// activation), AAI_OP_CONV_ACT (12: bias, then the activation), AAI_OP_PWCONV (5) or AAI_OP_CONV
// (3) (bias, no activation). Square kernels, strides and pads; dilation 1.
typedef struct aai_detection_layer {
  int32_t node;
  int32_t input;    // the node whose output this layer reads
  int32_t weights;  // its weight node, 1 .. weight_count
  int32_t type;
  int32_t active_type;  // AAI_ACT_* for types 12 and 13
  int32_t in_channels;
  int32_t out_channels;
  int32_t kernel;
  int32_t stride;
  int32_t pad;
  int32_t groups;
  int32_t has_bias;  // 0 or 1; types 3, 5 and 12 need 1
} aai_detection_layer;

// A whole network. Node 0 is the input, nodes 1 .. weight_count the weight slices in order, the
// layers above them. Edges are added row by row (data edge, then weight edge); the layers are
// bound in ascending node order.
typedef struct aai_detection_net_desc {
  int32_t node_capacity;
  const aai_detection_layer* layers;
  int32_t layer_count;
  const int32_t* weight_lengths;  // float32 values of weight node 1 + i
  int32_t weight_count;
  int32_t score_nodes[AAI_DETECTION_LEVELS];  // class scores of each level, channels = anchors x
                                              // classes
  int32_t box_nodes[AAI_DETECTION_LEVELS];    // regressions of each level, channels = anchors x 4
  int32_t classes;                            // 2..AAI_DETECTION_MAX_CLASSES
  int32_t input_shift;                        // fixed-point shifts (unused in float graphs)
  int32_t layer_shift;
} aai_detection_net_desc;

// Creation settings of one network.
typedef struct aai_detection_net_config {
  const char* model_path;
  int32_t input_width;
  int32_t input_height;
  int32_t portrait;  // non-zero: the input is taller than wide and the priors are laid out so
  int32_t threads;
  int32_t use_gpu;
  void* metal_context;     // the detector's GPU context, or null
  int32_t conv_algorithm;  // AAI_CONV_*; the models run AAI_CONV_DIRECT (0)
} aai_detection_net_config;

typedef struct aai_detection_net {
  aai_computation_graph* graph;
  float* weights;              // all values of the file
  int32_t weight_value_count;  // their number
  aai_tensor* weight_tensors;  // weight_count one-dimensional headers over slices of weights
  int32_t weight_tensor_count;
  aai_tensor* input;                              // (width, height, 3) float32, planar
  aai_tensor* priors;                             // (4, prior_count): cx, cy, w, h
  aai_tensor* outputs[2 * AAI_DETECTION_LEVELS];  // the score heads, then the box heads
  int32_t input_width;
  int32_t input_height;
  int32_t classes;
  int32_t prior_count;
  float* scores;  // prior_count x classes softmax scores of the last run
  float* boxes;   // prior_count x 4 corners (x1, y1, x2, y2) of the last run
} aai_detection_net;

// Builds the network; null on any failure (file missing, short or damaged, a table the graph
// refuses, a head size that differs from the prior count, memory), with everything freed.
aai_detection_net* aai_detection_net_create(const aai_detection_net_desc* desc,
                                            const aai_detection_net_config* config);
// Frees the network and clears the pointer. 0; 1 for a null address or network.
int32_t aai_detection_net_destroy(aai_detection_net** net);

// Runs the network on an image of exactly the input size, colour format 0 (B, G, R), 1 (R, G,
// B) or 5 (planar YUV 4:2:0): each channel enters as (x - 127.5) / 128, red first. Afterwards
// `scores` and `boxes` hold the last run's values. 0; 1 for bad arguments, another size or
// format; 2 when a work image cannot be had; the graph's and the conversions' statuses.
int32_t aai_detection_net_run(aai_detection_net* net, const aai_matrix* image);

// The float32 values that a layer's weight slice must hold: its kernels, its bias when it has
// one, and four batch-norm vectors for type 13. -1 for a row that describes no valid layer.
int64_t aai_detection_layer_weight_count(const aai_detection_layer* layer);

#ifdef __cplusplus
}  // extern "C"
#endif
