// The layer lists of the hand keypoint networks, as data: each layer's node id, operator,
// parameters, data inputs and weight count. The builder turns a list into graph edges and
// bindings; the tests evaluate the same list independently. Weight nodes take the ids that no
// layer uses, counting up from 1, so that the node ids stay dense. Constant data: the keypoint
// network builder and its tests read it from any thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/graph/aai_cg_affine.h"
#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/aai_cg_tensor.h"

namespace aai_hand {

struct Layer {
  int32_t id = 0;
  int32_t op = 0;                // AAI_OP_*
  std::vector<int32_t> inputs;   // data inputs, in order
  aai_conv_params conv{};        // operators 3, 4, 5, 12, 13
  int32_t activation = 0;        // operators 12, 13
  float epsilon = 0.0f;          // operators 10, 13
  aai_pool_params pool{};        // operators 22, 23
  aai_linear_params linear{};    // operator 25
  aai_reshape_params reshape{};  // operator 32
  int32_t width = 0;             // operator 32: 0, or the width of a (width, rows) reshape
  int32_t features = 0;          // operator 10: the vector length
  aai_affine_params affine{};    // operator 31
  int64_t weights = 0;           // float32 values of the layer's weight tensor, 0 for none
  int32_t weight_node = -1;      // assigned by Finish
};

struct Network {
  std::vector<Layer> layers;  // in weight-file order
  int32_t input_size = 0;     // square input side
  int32_t node_count = 0;     // dense ids 0..node_count-1
  int32_t outputs[4] = {};    // keypoints, handedness, gestures, affine map or writing (-1)
  int64_t weight_count = 0;
  int32_t edge_count = 0;
};

// The list of a variant (0, 1 or 2); an empty network for another value.
Network KeypointNetwork(int32_t variant);

// Float32 values of a convolution's weight tensor: kernels, bias, then four per-channel
// vectors when batch-normalised.
int64_t ConvWeights(const aai_conv_params& p, bool batch_norm);

}  // namespace aai_hand
