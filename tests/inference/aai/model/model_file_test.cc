/*
 * Covers the path from a weight file to a running network. Small helpers build files byte by byte,
 * so the reader can be shown exact, damaged and truncated content, and expected statuses are 0 for
 * success and 1 for refusal. Further tests cut a weight array into tensor headers and bind
 * building blocks to graph nodes. The last test joins these steps: seeded weights are written,
 * read back and bound into a small network, which must give matching output under three
 * convolution algorithms.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/model/aai_net_blocks.h"
#include "inference/aai/toolkit/md5.h"
#include "inference/aai/toolkit/tensor.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with all its contents on destruction. Don't
// copy it: the first copy destroyed would remove the directory under the other.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "aai_model_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Copies the floats in the machine's own byte order, four bytes each, so five weights become 20
// bytes.
std::vector<uint8_t> Bytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> Digest(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(16);
  // An empty vector may return a null data pointer, so the address of a real byte is passed with
  // length 0 instead.
  const uint8_t nothing = 0;
  EXPECT_EQ(aai_md5(digest.data(), bytes.empty() ? &nothing : bytes.data(),
                    static_cast<int32_t>(bytes.size())),
            0);
  return digest;
}

// Opening truncates an existing file, which lets callers reuse one path. The stream closes on
// return, so the content is complete before a reader opens it.
void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(AaiModelFile, AcceptsExactlyTheWeightsFollowedByTheirDigest) {
  TempDir dir;
  const std::vector<float> weights = {1.5f, -2.0f, 0.0f, 3.25f, 1e-3f};
  const std::vector<uint8_t> body = Bytes(weights);
  const std::vector<uint8_t> digest = Digest(body);
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> changed_weight = concat(body, digest);
  // Byte 6 belongs to the second float, which occupies bytes 4 to 7.
  changed_weight[6] ^= 0x01;
  std::vector<uint8_t> late_digest_byte = concat(body, digest);
  late_digest_byte.back() ^= 0x80;  // differs only after the first 15 digest bytes
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    int32_t count;
    int32_t status;
  } cases[] = {
      {"exact", concat(body, digest), 5, 0},
      {"extra bytes after the digest", concat(concat(body, digest), {1, 2, 3}), 5, 0},
      {"one weight byte changed", changed_weight, 5, 1},
      {"last digest byte changed", late_digest_byte, 5, 1},
      {"digest missing", body, 5, 1},
      {"digest cut short", concat(body, {digest.begin(), digest.begin() + 15}), 5, 1},
      {"weights cut short", {body.begin(), body.begin() + 16}, 5, 1},
      {"count 0 reads the digest of nothing", Digest({}), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("model.aai");
    Write(path, c.file);
    // At least one element, so the count 0 case still passes a non-null buffer.
    std::vector<float> buffer(std::max(c.count, 1));
    EXPECT_EQ(aai_read_model_file(buffer.data(), c.count, path.c_str()), c.status);
    // Content is compared only for accepted files with weights; after a refusal the buffer is not
    // examined.
    if (c.status == 0 && c.count == 5) {
      EXPECT_EQ(buffer, weights);
    }
  }
  std::vector<float> buffer(5);
  EXPECT_EQ(aai_read_model_file(buffer.data(), 5, dir.File("missing.aai").c_str()), 1);
  EXPECT_EQ(aai_read_model_file(nullptr, 5, dir.File("model.aai").c_str()), 1);
  EXPECT_EQ(aai_read_model_file(buffer.data(), 5, nullptr), 1);
  EXPECT_EQ(aai_read_model_file(buffer.data(), -1, dir.File("model.aai").c_str()), 1);
  // A FIFO in a model's place is refused without waiting for a writer.
  ASSERT_EQ(mkfifo(dir.File("fifo.aai").c_str(), 0600), 0);
  EXPECT_EQ(aai_read_model_file(buffer.data(), 5, dir.File("fifo.aai").c_str()), 1);
}

TEST(AaiModelFile, SlicesBecomeHeadersOverTheReadWeights) {
  float weights[6] = {0, 1, 2, 3, 4, 5};
  // The lengths cut the six weights at offsets 0, 1 and 4, so element 1 of the last header is
  // weights[5].
  const int32_t lengths[] = {1, 3, 2};
  aai_tensor headers[3] = {};
  ASSERT_EQ(aai_model_attach_slices(headers, weights, lengths, 3), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(headers[i].ndims, 1);
    EXPECT_EQ(headers[i].count, lengths[i]);
    // The headers only point into the weight array, which has to outlive them.
    EXPECT_EQ(headers[i].owns_data, 0);
  }
  EXPECT_EQ(static_cast<float*>(headers[1].data)[0], 1.0f);
  EXPECT_EQ(static_cast<float*>(headers[2].data)[1], 5.0f);
  // A zero length is refused even when another slice in the list is valid.
  const int32_t empty[] = {2, 0};
  EXPECT_EQ(aai_model_attach_slices(headers, weights, empty, 2), 1);
  EXPECT_EQ(aai_model_attach_slices(headers, weights, lengths, -1), 1);
  EXPECT_EQ(aai_model_attach_slices(nullptr, weights, lengths, 3), 1);
  EXPECT_EQ(aai_model_attach_slices(headers, nullptr, lengths, 3), 1);
}

TEST(AaiNetBlocks, BindTheirPatternsAndStopAtTheFirstFailure) {
  aai_computation_graph_config config{64, 1, 0, nullptr, 0};
  aai_computation_graph* graph = aai_create_computation_graph(&config);
  // Forms one chain of nodes 0 to 40, leaving ample room for the blocks bound below.
  for (int id = 0; id < 40; ++id) ASSERT_EQ(aai_add_inference_edge(graph, id, id + 1), 0);
  ASSERT_EQ(aai_cg_topological_order(graph), 0);
  // Without the residual this block takes three nodes, 0 to 2. The next one has it and takes four,
  // 3 to 6, with the add last; the bottleneck then starts at 7.
  EXPECT_EQ(aai_bind_inverted_residual_block(4, 8, 1, 0, 2, 0, graph), 0);
  EXPECT_EQ(aai_bind_inverted_residual_block(8, 8, 1, 1, 4, 3, graph), 0);
  EXPECT_EQ(aai_bind_bottleneck_block(8, 2, 7, graph), 0);
  const int32_t expected_types[] = {13, 13, 13, 13, 13, 13, 27, 12, 12, 12};
  for (int id = 0; id < 10; ++id) {
    // A record begins with its int32 operator type, so the type can be read before the pointer is
    // cast to a particular node struct.
    EXPECT_EQ(*static_cast<int32_t*>(graph->records[id]), expected_types[id]) << id;
  }
  const auto* expand = static_cast<aai_conv_bn_act_node*>(graph->records[3]);
  // Eight input channels times an expansion of 4.
  EXPECT_EQ(expand->params.conv.out_channels, 32);
  EXPECT_EQ(expand->params.active_type, AAI_ACT_HSWISH);
  EXPECT_EQ(expand->params.epsilon, 1e-5f);
  // The outer width is 128 and the inner 32 for a base of 8. The stride of 2 belongs to the middle
  // convolution, as checked after the loop.
  const int32_t bottleneck[][2] = {{128, 32}, {32, 32}, {32, 128}};
  for (int k = 0; k < 3; ++k) {
    const auto* node = static_cast<aai_conv_act_node*>(graph->records[7 + k]);
    EXPECT_EQ(node->params.conv.in_channels, bottleneck[k][0]);
    EXPECT_EQ(node->params.conv.out_channels, bottleneck[k][1]);
    EXPECT_EQ(node->params.conv.has_bias, 1);
  }
  EXPECT_EQ(static_cast<aai_conv_act_node*>(graph->records[8])->params.conv.stride_w, 2);
  // Node 9 is bound already, so the block stops at its first node and binds nothing.
  EXPECT_EQ(aai_bind_depthwise_separable_block(8, 8, 1, 9, graph), 1);
  EXPECT_EQ(graph->records[10], nullptr);
  EXPECT_EQ(aai_bind_conv3x3_node(3, 16, 2, 0, nullptr), 1);
  aai_destroy_computation_graph(&graph);
}

// A weight file in the layout the models use, from seeded kernels scaled by their fan-in and
// positive variances, read back through the file reader into a network of building blocks.
class TinyNetwork {
 public:
  // input 0 (12 x 10 x 3) -> conv3x3 3->8 s2 (node 1) -> depthwise separable 8->12 (2, 3)
  // -> inverted residual 12->12 e2 with the residual add (4..7) -> fused head 12->4 (8, 9).
  // Weights nodes 10..17 in the order of their slices.
  static constexpr int kWeightsNodes = 8;
  // Also the last node of the main chain, so the constructor uses it as the bound when adding
  // edges.
  static constexpr int32_t kOutputNode = 9;

  // Emits each layer's kernels, then its biases or its four batch-norm vectors. The amount per
  // layer must equal Layer::Count(), because the constructor advances through the array by that
  // count.
  static std::vector<float> Generate(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> all;
    for (const Layer& layer : Layers()) {
      // A deviation of one over the square root of the fan-in keeps sums of 27 inputs and sums of
      // 8 at a similar scale.
      std::normal_distribution<float> kernel(0.0f, 1.0f / std::sqrt(float(layer.fan_in)));
      for (int i = 0; i < layer.kernels; ++i) all.push_back(kernel(rng));
      std::uniform_real_distribution<float> u(0.5f, 1.5f);
      std::uniform_real_distribution<float> centred(-0.2f, 0.2f);
      if (layer.bias) {
        for (int c = 0; c < layer.out; ++c) all.push_back(centred(rng));
      }
      if (layer.batch_norm) {
        for (int c = 0; c < layer.out; ++c) all.push_back(u(rng));        // gamma
        for (int c = 0; c < layer.out; ++c) all.push_back(centred(rng));  // beta
        for (int c = 0; c < layer.out; ++c) all.push_back(centred(rng));  // mean
        for (int c = 0; c < layer.out; ++c) all.push_back(u(rng));        // variance > 0
      }
    }
    return all;
  }

  // Adds all edges, orders the graph, binds the operators and then prepares it for running. The
  // weights and input are borrowed and must outlive the network. Callers must check status()
  // before Run(), since a constructor can't return the failure.
  TinyNetwork(int32_t algorithm, float* weights, aai_tensor* input) {
    aai_computation_graph_config config{32, 1, 0, nullptr, 0};
    graph_ = aai_create_computation_graph(&config);
    aai_set_conv_algorithm(graph_, algorithm);
    for (int id = 0; id < kOutputNode; ++id) aai_add_inference_edge(graph_, id, id + 1);
    // Node 7 adds the output of node 3 to that of node 6, which already arrives through the chain.
    aai_add_inference_edge(graph_, 3, 7);  // the residual
    // Node 7 is absent because the add has no weights. Entry k is fed by node 10 + k, so the order
    // must match Layers().
    const int32_t conv_nodes[kWeightsNodes] = {1, 2, 3, 4, 5, 6, 8, 9};
    for (int k = 0; k < kWeightsNodes; ++k) aai_add_inference_edge(graph_, 10 + k, conv_nodes[k]);
    status_ = aai_cg_topological_order(graph_);
    if (status_ != 0) return;
    Bind(0, AAI_OP_INPUT, input);
    float* slice = weights;
    for (int k = 0; k < kWeightsNodes; ++k) {
      const int32_t count = Layers()[k].Count();
      slices_[k] = aai_tensor_create_header(1, &count, 6);
      // The size is in bytes, widened to 64 bits before the multiplication.
      Check(aai_tensor_attach_data(slices_[k], slice, int64_t{count} * 4));
      slice += count;
      Bind(10 + k, AAI_OP_CONSTANT, slices_[k]);
    }
    Check(aai_bind_conv3x3_node(3, 8, 2, 1, graph_));
    Check(aai_bind_depthwise_separable_block(8, 12, 1, 2, graph_));
    Check(aai_bind_inverted_residual_block(12, 12, 1, 1, 2, 4, graph_));
    Check(aai_bind_fused_conv_block(12, 4, 1, 8, graph_));
    // Preparation is skipped after any recorded failure, so it never works on a partly bound
    // graph.
    if (status_ == 0) status_ = aai_prepare_inference_computation(graph_);
  }
  // The graph goes first, because its constant nodes were bound to these slice tensors.
  ~TinyNetwork() {
    aai_destroy_computation_graph(&graph_);
    for (aai_tensor*& t : slices_) aai_tensor_destroy(&t);
  }

  int32_t status() const { return status_; }
  int32_t Run() { return aai_run_inference_computation(graph_); }
  // Returns a copy, so a result can still be compared after the next Run().
  std::vector<float> Output() {
    const aai_tensor* out = aai_get_node_output_tensor(graph_, kOutputNode);
    const float* data = static_cast<const float*>(out->data);
    return {data, data + out->count};
  }

  // Gives 1700 for the layers below, the number of floats Generate() produces.
  static int32_t WeightCount() {
    int32_t total = 0;
    for (const Layer& layer : Layers()) total += layer.Count();
    return total;
  }

 private:
  // Sizes of one weight slice. Batch norm adds gamma, beta, mean and variance per output channel:
  // the first layer has 216 kernels plus 4 * 8, or 248 floats.
  struct Layer {
    int kernels;
    int fan_in;
    int out;
    bool bias;
    bool batch_norm;
    int32_t Count() const { return kernels + (bias ? out : 0) + (batch_norm ? 4 * out : 0); }
  };
  // Built once on first use and shared by Generate(), WeightCount() and the constructor, so the
  // three agree on sizes and order.
  static const std::vector<Layer>& Layers() {
    static const std::vector<Layer> layers = {
        {3 * 8 * 9, 27, 8, false, true},  // conv3x3
        {8 * 9, 9, 8, false, true},       // depthwise
        {8 * 12, 8, 12, false, true},     // pointwise
        {12 * 24, 12, 24, false, true},   // expansion
        {24 * 9, 9, 24, false, true},     // depthwise
        {24 * 12, 24, 12, false, true},   // projection
        {12 * 9, 9, 12, true, false},     // head depthwise
        {12 * 4, 12, 4, true, false},     // head pointwise
    };
    return layers;
  }
  void Bind(int32_t id, int32_t type, aai_tensor* tensor) {
    const aai_node_desc desc{type, tensor, type == AAI_OP_INPUT};
    Check(aai_bind_node_operator(graph_, id, &desc, nullptr));
  }
  // Keeps the first failure: later steps still run, but a success can't hide an earlier error.
  void Check(int32_t status) {
    if (status_ == 0) status_ = status;
  }
  aai_computation_graph* graph_ = nullptr;
  aai_tensor* slices_[kWeightsNodes] = {};
  int32_t status_ = 0;
};

TEST(AaiModelFile, AGeneratedNetworkLoadsAndAgreesOnEveryAlgorithm) {
  TempDir dir;
  const std::string path = dir.File("tiny.aai");
  const int32_t count = TinyNetwork::WeightCount();
  const std::vector<float> generated = TinyNetwork::Generate(2024);
  ASSERT_EQ(static_cast<int32_t>(generated.size()), count);
  ASSERT_EQ(aai_write_model_file(generated.data(), count, path.c_str()), 0);
  // 1700 floats of four bytes plus the 16-byte digest make 6816 bytes.
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(count) * 4 + 16);

  std::vector<float> weights(static_cast<size_t>(count));
  ASSERT_EQ(aai_read_model_file(weights.data(), count, path.c_str()), 0);
  ASSERT_EQ(weights, generated);

  const int32_t dims[3] = {12, 10, 3};
  aai_tensor* input = aai_tensor_create(3, dims, 6);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
  for (int64_t i = 0; i < input->count; ++i) static_cast<float*>(input->data)[i] = pixel(rng);

  std::vector<std::vector<float>> outputs;
  for (int32_t algorithm : {AAI_CONV_DIRECT, AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
    SCOPED_TRACE(algorithm);
    TinyNetwork net(algorithm, weights.data(), input);
    ASSERT_EQ(net.status(), 0);
    ASSERT_EQ(net.Run(), 0);
    std::vector<float> first = net.Output();
    // The first convolution has stride 2 and halves 12 x 10 to 6 x 5; the head leaves 4 channels.
    ASSERT_EQ(first.size(), 6u * 5u * 4u);
    ASSERT_EQ(net.Run(), 0);
    EXPECT_EQ(net.Output(), first);  // a second run gives the same bits
    if (algorithm == AAI_CONV_BLOCKED) {
      // Reorder the blocked output (one block of 4) into planes for comparison.
      std::vector<float> planar(first.size());
      for (int q = 0; q < 30; ++q) {
        // The blocked layout keeps the four channels of a position together. Channel 1 of position
        // 2 moves from index 2 * 4 + 1 = 9 to 1 * 30 + 2 = 32.
        for (int c = 0; c < 4; ++c) planar[c * 30 + q] = first[q * 4 + c];
      }
      first = planar;
    }
    // Read again from the network, because first may have been reordered and would then differ
    // from a raw output anyway.
    const std::vector<float> unmoved = net.Output();
    outputs.push_back(first);
    // The output follows the input.
    static_cast<float*>(input->data)[17] += 0.5f;
    ASSERT_EQ(net.Run(), 0);
    EXPECT_NE(net.Output(), unmoved);
    // Takes the change back, so the next algorithm sees the same input up to float rounding.
    static_cast<float*>(input->data)[17] -= 0.5f;
  }
  float lo = outputs[0][0];
  float hi = lo;
  for (float v : outputs[0]) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The tolerance below is a fraction of this range, so a constant output would reduce it to zero
  // and prove little.
  ASSERT_GT(hi - lo, 0.0f);
  for (size_t a = 1; a < outputs.size(); ++a) {
    for (size_t i = 0; i < outputs[0].size(); ++i) {
      // Algorithms may sum in different orders and round differently, hence a tolerance here,
      // while repeated runs of one algorithm must match exactly.
      ASSERT_NEAR(outputs[a][i], outputs[0][i], 1e-4 * (hi - lo)) << a << " " << i;
    }
  }

  // One changed byte anywhere in the file is refused.
  std::vector<uint8_t> bytes(fs::file_size(path));
  {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // These offsets hit the first weight byte, the middle of the weights, the last weight byte just
  // before the 16-byte digest, and the last digest byte.
  for (size_t at : {size_t{0}, bytes.size() / 2, bytes.size() - 17, bytes.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = bytes;
    damaged[at] ^= 0x10;
    Write(path, damaged);
    EXPECT_EQ(aai_read_model_file(weights.data(), count, path.c_str()), 1);
  }
  // Each network was destroyed at the end of its loop pass, so nothing still uses the input.
  aai_tensor_destroy(&input);
}

}  // namespace
