// The building blocks with which the face, landmark and hand models bind their layers: each
// binds a fixed pattern of convolution nodes at consecutive node ids, filling the parameter
// records itself (square kernels, strides and pads, dilation 1, epsilon 1e-5). The blocks bind
// nodes only; the caller adds the edges, the input and weights data nodes and, for a residual
// addition, the edge from the block's input.
//
// Every block takes the graph last and returns 1 for a null graph, else the first non-zero
// status of aai_bind_node_operator (the nodes bound so far stay bound), else 0. The convolution
// operators are registered with the graph library on the first call. Graph thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// n: 1x1 a -> a e (hard-swish); n + 1: 3x3 depthwise, stride s (hard-swish); n + 2: 1x1
// a e -> o; n + 3, when r is non-zero: the residual add. All batch-normalised, without bias.
int32_t aai_bind_inverted_residual_block(int32_t a, int32_t o, int32_t s, int32_t r, int32_t e,
                                         int32_t n, aai_computation_graph* graph);
// As above with ReLU6 in place of hard-swish on the first two nodes.
int32_t aai_bind_inverted_residual_block_act3(int32_t a, int32_t o, int32_t s, int32_t r, int32_t e,
                                              int32_t n, aai_computation_graph* graph);
// n: 3x3 a -> o, stride s, batch-normalised, ReLU.
int32_t aai_bind_conv3x3_node(int32_t a, int32_t o, int32_t s, int32_t n,
                              aai_computation_graph* graph);
// n: 3x3 depthwise, stride s; n + 1: 1x1 a -> o; both batch-normalised with ReLU.
int32_t aai_bind_depthwise_separable_block(int32_t a, int32_t o, int32_t s, int32_t n,
                                           aai_computation_graph* graph);
// n: 1x1 16 a -> 4 a; n + 1: 3x3 depthwise 4 a, stride s; n + 2: 1x1 4 a -> 16 a; all with bias
// and ReLU.
int32_t aai_bind_bottleneck_block(int32_t a, int32_t s, int32_t n, aai_computation_graph* graph);
// n: 3x3 depthwise a, stride s, bias and ReLU; n + 1: pointwise a -> o with bias.
int32_t aai_bind_fused_conv_block(int32_t a, int32_t o, int32_t s, int32_t n,
                                  aai_computation_graph* graph);
// n: 3x3 a -> o, stride 1, with bias. The third argument is accepted and ignored.
int32_t aai_bind_conv3_node(int32_t a, int32_t o, int32_t ignored, int32_t n,
                            aai_computation_graph* graph);

#ifdef __cplusplus
}  // extern "C"
#endif
