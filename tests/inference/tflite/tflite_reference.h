#pragma once

// A float64 evaluation of a TensorFlow Lite graph (and a float32 one beside it), written from the
// format's operator semantics, to judge what the converted network computes on the engine. Slow and
// plain: every operator is a naive loop over NHWC tensors. Covers the operators of the public
// segmentation, face, hand and body networks; anything else fails the evaluation.

#include <optional>
#include <string>
#include <vector>

#include "inference/tflite/tflite_file.h"

namespace nexo::tflite::test {

// The graph's first output for `input` (NHWC values of the graph's first input); nullopt with
// `*error` set for an operator it does not know.
std::optional<std::vector<double>> evaluate(const Graph& graph, const std::vector<double>& input,
                                            std::string* error);

// Every output of the graph, in the graph's order, each in its row-major order.
std::optional<std::vector<std::vector<double>>> evaluateOutputs(const Graph& graph,
                                                                const std::vector<double>& input,
                                                                std::string* error);

// The same outputs from an evaluation in float32 throughout (input, weights, every sum and
// product), in the same plain order: what rounding to float32 alone costs on that input.
std::optional<std::vector<std::vector<double>>> evaluateOutputsInFloat32(
    const Graph& graph, const std::vector<double>& input, std::string* error);

}  // namespace nexo::tflite::test
