// A small harness for operator tests: owns tensors and a graph, wires input and constant data
// nodes to one operator node, and prepares and runs it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/test_tensors.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_test {

template <typename T>
T* Data(const aai_tensor* t) {
  return static_cast<T*>(t->data);
}

inline TensorPtr FloatTensor(std::vector<int32_t> dims, const std::vector<float>& values) {
  TensorPtr t = MakeTensor(std::move(dims));
  std::memcpy(t->data, values.data(), values.size() * sizeof(float));
  return t;
}

inline TensorPtr RandomFloats(std::vector<int32_t> dims, std::mt19937& rng, float lo = -4.0f,
                              float hi = 4.0f) {
  TensorPtr t = MakeTensor(std::move(dims));
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int64_t i = 0; i < t->count; ++i) Data<float>(t.get())[i] = dist(rng);
  return t;
}

inline TensorPtr RandomInt16(std::vector<int32_t> dims, std::mt19937& rng, int lo = -32768,
                             int hi = 32767) {
  TensorPtr t = MakeTensor(std::move(dims), kInt16);
  std::uniform_int_distribution<int> dist(lo, hi);
  for (int64_t i = 0; i < t->count; ++i)
    Data<int16_t>(t.get())[i] = static_cast<int16_t>(dist(rng));
  return t;
}

inline void FillNaN(aai_tensor* t) {
  for (int64_t i = 0; i < t->count; ++i) {
    Data<float>(t)[i] = std::numeric_limits<float>::quiet_NaN();
  }
}

// One operator node (the last id) over data and operator nodes wired by edges.
class GraphHarness {
 public:
  explicit GraphHarness(int32_t fixed_point = 0) {
    aai_computation_graph_config config{64, 1, 0, nullptr, fixed_point};
    graph_ = aai_create_computation_graph(&config);
  }
  GraphHarness(const GraphHarness&) = delete;
  GraphHarness& operator=(const GraphHarness&) = delete;
  ~GraphHarness() {
    if (graph_ != nullptr) aai_destroy_computation_graph(&graph_);
  }

  aai_computation_graph* graph() const { return graph_; }

  void Edge(int32_t from, int32_t to) { ASSERT_EQ(aai_add_inference_edge(graph_, from, to), 0); }

  int32_t Order() { return aai_cg_topological_order(graph_); }

  int32_t BindData(int32_t id, int32_t type, aai_tensor* tensor) {
    const aai_node_desc desc{type, tensor, type == AAI_OP_INPUT ? 1 : 0};
    return aai_bind_node_operator(graph_, id, &desc, nullptr);
  }

  int32_t BindOp(int32_t id, int32_t type, const void* params) {
    const aai_node_desc desc{type, nullptr, 0};
    return aai_bind_node_operator(graph_, id, &desc, params);
  }

  // Shifts of a fixed-point graph, one per node id; the graph owns the table.
  void Shifts(const std::vector<int32_t>& shifts) {
    auto* table = static_cast<int32_t*>(aai_calloc(64, sizeof(int32_t)));
    std::copy(shifts.begin(), shifts.end(), table);
    ASSERT_EQ(aai_set_fixed_point_shifts(graph_, table), 0);
  }

  int32_t Shift(int32_t id) const { return graph_->shift_table[id]; }

  int32_t Prepare() { return aai_prepare_inference_computation(graph_); }
  // Prepare for graphs that must be refused, with the printed error report swallowed.
  int32_t PrepareQuietly() {
    const int32_t status = Prepare();
    return status;
  }
  int32_t Run() { return aai_run_inference_computation(graph_); }
  aai_tensor* Output(int32_t id) { return aai_get_node_output_tensor(graph_, id); }

 private:
  aai_computation_graph* graph_ = nullptr;
};

// Builds `inputs` (data nodes 0..k-1 with their types) -> operator node k; returns k.
struct DataInput {
  int32_t type;
  aai_tensor* tensor;
};

inline int32_t WireSingleOperator(GraphHarness& h, const std::vector<DataInput>& inputs,
                                  int32_t op_type, const void* params) {
  const auto op = static_cast<int32_t>(inputs.size());
  for (int32_t i = 0; i < op; ++i) h.Edge(i, op);
  EXPECT_EQ(h.Order(), 0);
  for (int32_t i = 0; i < op; ++i) EXPECT_EQ(h.BindData(i, inputs[i].type, inputs[i].tensor), 0);
  EXPECT_EQ(h.BindOp(op, op_type, params), 0);
  return op;
}

// The result of preparing a graph of one operator over `inputs`, with the printed error report
// swallowed: for operators, inputs and parameters that preparation must refuse.
inline int32_t PrepareSingleOperatorQuietly(const std::vector<DataInput>& inputs, int32_t op_type,
                                            const void* params) {
  GraphHarness h;
  WireSingleOperator(h, inputs, op_type, params);
  return h.PrepareQuietly();
}

}  // namespace aai_test
