// The three landmark graphs built from a generated weight file through the real reader and
// checked against a double-precision evaluation written from their tables, without folding the
// batch normalisation, under the convolution algorithms that can run them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "inference/aai/conv_layer_sweep.h"
#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/face/face_fixture.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "support/log_capture.h"

namespace aai_face_test {
namespace {

// Walks the slices in file order while the evaluation consumes them.
class Weights {
 public:
  // Turns the slice table into start offsets and must follow the layout AppendLayer writes:
  // kernels, optional bias, then four batch normalisation values per output channel, or a matrix
  // and bias for a linear slice. Slice 1 takes 16 * 3 * 3 * 3 + 4 * 16 = 496 floats, so slice 2
  // starts at 496; that one takes 144 + 16 + 64 = 224, so slice 3 starts at 720.
  explicit Weights(const std::vector<float>& all) : all_(all) {
    size_t offset = 0;
    for (const Slice& s : LandmarkSlices()) {
      offsets_.push_back(offset);
      const int per_in = s.in / s.groups;
      offset += s.kind == 1
                    ? size_t(s.in + 1) * s.out
                    : size_t(s.out) * per_in * s.k * s.k + (s.bias ? s.out : 0) + 4 * size_t(s.out);
    }
  }
  // Slices are numbered from 1, so At(1) is the start of the file's weights and the last valid
  // index is 59.
  const float* At(int index) const { return all_.data() + offsets_[index - 1]; }

 private:
  // Held by reference, so the weight vector must outlive this object and keep its storage.
  const std::vector<float>& all_;
  std::vector<size_t> offsets_;
};

// These are the activation codes that the switch in Conv understands; 0 leaves the sum unchanged.
constexpr int kRelu6 = 3, kHswish = 2;

// Takes the first map by value and sums into that copy. Both maps must have the same shape, as
// only the size of the first bounds the loop.
Map Add(Map a, const Map& b) {
  for (size_t i = 0; i < a.v.size(); ++i) a.v[i] += b.v[i];
  return a;
}

// The inverted residual block over slices w, w + 1, w + 2.
Map Block(const Map& x, const Weights& w, int slice, int out, int stride, bool residual,
          int factor) {
  // The middle convolution has as many groups as channels, so each widened channel is filtered
  // alone. The last one has no activation, and the residual sum needs stride 1 and out equal to
  // x.c.
  const int wide = x.c * factor;
  Map a = Conv(x, w.At(slice), wide, 1, 1, 0, 1, false, true, kRelu6);
  Map b = Conv(a, w.At(slice + 1), wide, 3, stride, 1, wide, false, true, kRelu6);
  Map c = Conv(b, w.At(slice + 2), out, 1, 1, 0, 1, false, true, 0);
  return residual ? Add(c, x) : c;
}

// Global average pooling: one mean per channel, whatever the size of the map.
std::vector<double> ChannelMeans(const Map& m) {
  std::vector<double> out(m.c, 0.0);
  for (int c = 0; c < m.c; ++c) {
    for (int y = 0; y < m.h; ++y) {
      for (int x = 0; x < m.w; ++x) out[c] += m.at(c, y, x);
    }
    out[c] /= m.w * m.h;
  }
  return out;
}

// The slice holds out rows of n weights, then out biases, so the bias of row r sits at out * n +
// r.
std::vector<double> Linear(const std::vector<double>& in, const float* w, int out) {
  std::vector<double> y(out);
  const size_t n = in.size();
  for (int r = 0; r < out; ++r) {
    double sum = w[size_t(out) * n + r];
    for (size_t i = 0; i < n; ++i) sum += double(w[size_t(r) * n + i]) * in[i];
    y[r] = sum;
  }
  return y;
}

std::vector<double> Sigmoid(std::vector<double> v) {
  for (double& x : v) x = 1.0 / (1.0 + std::exp(-x));
  return v;
}

// Order matters: the linear layers pick their weights by position in the joined vector.
std::vector<double> Join(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Expected {
  std::vector<double> scores, points, pose, face, points_40, scores_40, points_134, scores_134;
};

// The three networks in double precision on a 96 x 96 crop of format 0 (planes in byte order).
Expected Evaluate(const std::vector<float>& all, const aai_matrix* crop) {
  const Weights w(all);
  // Pixels are scaled to 0..1 here, unlike the signed range SignedInput gives the detection
  // network.
  Map x{96, 96, 3, std::vector<double>(96 * 96 * 3)};
  for (int y = 0; y < 96; ++y) {
    for (int i = 0; i < 96; ++i) {
      for (int c = 0; c < 3; ++c) x.at(c, y, i) = crop->data[y * crop->stride + 3 * i + c] / 255.0;
    }
  }
  // Stride 2 with padding 1 halves the side: (2 + 96 - 3) / 2 + 1 = 48 in integer arithmetic. The
  // stride 2 blocks at slices 3 and 18 bring it to 24 and then 12.
  Map m = Conv(x, w.At(1), 16, 3, 2, 1, 1, false, true, kHswish);
  m = Conv(m, w.At(2), 16, 3, 1, 1, 16, true, true, kHswish);
  m = Block(m, w, 3, 16, 2, false, 2);
  // Each block consumes three slices, so these four start at 6, 9, 12 and 15 and the next one
  // begins at 18.
  for (int i = 0; i < 4; ++i) m = Block(m, w, 6 + 3 * i, 16, 1, true, 2);
  m = Block(m, w, 18, 32, 2, false, 2);
  // No residual here although the input and output channels match; only the four blocks after it
  // add their input.
  m = Block(m, w, 21, 32, 1, false, 4);
  for (int i = 0; i < 4; ++i) m = Block(m, w, 24 + 3 * i, 32, 1, true, 4);
  // Both extension networks start from this 12 x 12 map of 32 channels, taken before the main
  // network's own last block.
  const Map features = m;
  const Map n90 = Block(m, w, 36, 16, 1, false, 2);
  const Map n93 = Conv(n90, w.At(39), 32, 3, 2, 1, 1, false, true, kHswish);
  // The map is 6 x 6 by now, so a 6 x 6 kernel without padding leaves one value for each of the
  // 128 channels.
  const Map n96 = Conv(n93, w.At(40), 128, 6, 1, 0, 1, true, true, 0);
  // 16 + 32 + 128 = 176 values, the input width of slices 41 to 44.
  const std::vector<double> f = Join({ChannelMeans(n90), ChannelMeans(n93), n96.v});
  Expected e;
  e.scores = Sigmoid(Linear(f, w.At(41), 106));
  e.points = Linear(f, w.At(42), 212);
  e.pose = Linear(f, w.At(43), 3);
  e.face = Sigmoid(Linear(f, w.At(44), 1));

  const Map a10 = Block(features, w, 45, 4, 1, false, 2);
  const Map a11 = Conv(a10, w.At(48), 8, 3, 2, 1, 1, false, true, kHswish);
  const Map a16 = Conv(a11, w.At(49), 32, 6, 1, 0, 1, true, true, 0);
  // 4 + 8 + 32 = 44 values, the input width of slices 50 and 51.
  const std::vector<double> f40 = Join({ChannelMeans(a10), ChannelMeans(a11), a16.v});
  e.points_40 = Linear(f40, w.At(50), 80);
  e.scores_40 = Sigmoid(Linear(f40, w.At(51), 40));

  const Map b12 = Block(features, w, 52, 32, 1, false, 2);
  const Map b13 = Conv(b12, w.At(55), 16, 3, 2, 1, 1, false, true, kHswish);
  const Map b18 = Conv(b13, w.At(56), 8, 6, 1, 0, 1, true, true, 0);
  // These 40 values are the x and y of network points 84 to 103, taken straight from the main
  // network's output before any permutation or scaling.
  std::vector<double> raw(e.points.begin() + 168, e.points.begin() + 208);
  std::vector<double> b20 = Linear(raw, w.At(57), 20);
  // Linear applies no activation, so the kHswish formula of Conv is repeated here: 1 becomes 1 * 4
  // / 6, about 0.667, and anything at or below -3 becomes 0.
  for (double& v : b20) v = v * std::min(std::max(v + 3.0, 0.0), 6.0) / 6.0;
  // 32 + 16 + 8 + 20 = 76 values, the input width of slices 58 and 59.
  const std::vector<double> f134 = Join({ChannelMeans(b12), ChannelMeans(b13), b18.v, b20});
  e.points_134 = Linear(f134, w.At(58), 268);
  e.scores_134 = Sigmoid(Linear(f134, w.At(59), 134));
  return e;
}

std::vector<float> Values(const aai_tensor* t) {
  const auto* d = static_cast<const float*>(t->data);
  return std::vector<float>(d, d + t->count);
}

class FaceLandmarkNet : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = RandomLandmarkWeights(23);
    // Ties the slice table of the fixture to the library's own weight count before a file is
    // written from it.
    ASSERT_EQ(weights_.size(), size_t{AAI_FACE_LANDMARK_WEIGHTS});
    ASSERT_EQ(aai_write_model_file(weights_.data(), int32_t(weights_.size()), path_.c_str()), 0);
    points_.resize(2 * AAI_FACE_POINTS_ALL);
    scores_.resize(AAI_FACE_POINTS_ALL);
    // The slot keeps raw pointers into the two vectors, so they must not be resized after this.
    slot_.points = points_.data();
    slot_.scores = scores_.data();
  }

  // Returns null when the model is refused; otherwise the caller destroys it.
  aai_face_landmark_model* Create(int algorithm, int e40 = 1, int e134 = 1) {
    const aai_face_landmark_config c{1, e40, e134, path_.c_str(), nullptr, nullptr, 0, algorithm};
    return aai_face_create_landmark_model(&c);
  }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::string path_ = dir_.File("landmark.model");
  std::vector<float> weights_;
  std::vector<float> points_, scores_;
  aai_face_landmark_slot slot_{};
};

TEST_F(FaceLandmarkNet, AllAlgorithmsMatchTheDoublePrecisionTables) {
  aai_matrix* crop = RandomImage(96, 96, AAI_FORMAT_BGR, 9);
  const Expected e = Evaluate(weights_, crop);
  // The channel-blocked algorithm cannot feed the average pools, which read planes: the main
  // graph refuses it at the prepare of its first pool, which reads the blocked output of the
  // pointwise convolution before it.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // The log capture has to exist before this call, because the failing node and stage are read
  // from what the call logs.
  EXPECT_EQ(Create(AAI_CONV_BLOCKED), nullptr);
  const aai_layer_test::Failure refused = aai_layer_test::ParseFailure(log.Said("aai"));
  EXPECT_EQ(refused.node, 91);
  EXPECT_STREQ(refused.stage, "prepare");
  for (int algorithm : {AAI_CONV_DIRECT, AAI_CONV_PACKED}) {
    SCOPED_TRACE(algorithm);
    aai_face_landmark_model* model = Create(algorithm);
    ASSERT_NE(model, nullptr);
    // The refused build gave no graph to inspect, so the node number from its log is looked up in
    // a graph that did build.
    EXPECT_EQ(aai_cg_node_type(model->main_graph, refused.node), AAI_OP_AVGPOOL);
    EXPECT_EQ(aai_cg_node_type(model->main_graph, 90), AAI_OP_CONV_BN_ACT);
    ASSERT_EQ(aai_face_run_landmark_model(&slot_, crop, model), 0);
    // Listed in the order of model->outputs, which differs between the networks: scores come first
    // in the main one, points first in the extensions.
    const std::vector<double>* want[8] = {&e.scores,    &e.points,    &e.pose,       &e.face,
                                          &e.points_40, &e.scores_40, &e.points_134, &e.scores_134};
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(RangeError(Values(model->outputs[i]), *want[i]), 1e-4);
    }
    // The slot: permuted points in crop pixels, scores in network order, both extensions.
    EXPECT_EQ(slot_.point_count, 280);
    EXPECT_EQ(aai_face_landmark_network_point(38), 42);
    EXPECT_EQ(aai_face_landmark_network_point(64), 41);
    // Slot point 38 is network point 42, whose x is value 2 * 42 = 84; slot point 64 is network
    // point 41, whose y is value 2 * 41 + 1 = 83.
    EXPECT_FLOAT_EQ(slot_.points[2 * 38], static_cast<float*>(model->outputs[1]->data)[84] * 96);
    EXPECT_FLOAT_EQ(slot_.points[2 * 64 + 1],
                    static_cast<float*>(model->outputs[1]->data)[83] * 96);
    // Scores are not permuted: slot score 38 is network score 38, although the point beside it
    // comes from network point 42.
    EXPECT_FLOAT_EQ(slot_.scores[38], static_cast<float*>(model->outputs[0]->data)[38]);
    EXPECT_FLOAT_EQ(slot_.points[2 * 106], static_cast<float*>(model->outputs[4]->data)[0] * 96);
    // The 134 scores begin after both earlier groups, at 106 + 40 = 146.
    EXPECT_FLOAT_EQ(slot_.scores[146], static_cast<float*>(model->outputs[7]->data)[0]);
    EXPECT_FLOAT_EQ(slot_.roll, static_cast<float*>(model->outputs[2]->data)[2]);
    aai_face_destroy_landmark_model(&model);
    EXPECT_EQ(model, nullptr);
  }
  aai_matrix_release(&crop);
}

TEST_F(FaceLandmarkNet, RunsRepeatablyFollowsItsInputAndScalesToTheCrop) {
  // The 40-point extension is off, so the 134 points move up to slot index 106.
  aai_face_landmark_model* model = Create(AAI_CONV_DIRECT, 0, 1);
  ASSERT_NE(model, nullptr);
  aai_matrix* a = RandomImage(96, 96, AAI_FORMAT_BGR, 1);
  aai_matrix* b = RandomImage(96, 96, AAI_FORMAT_BGR, 2);
  ASSERT_EQ(aai_face_run_landmark_model(&slot_, a, model), 0);
  EXPECT_EQ(slot_.point_count, 240);  // 106, then the 134 right after them
  const std::vector<float> first = points_;
  ASSERT_EQ(aai_face_run_landmark_model(&slot_, b, model), 0);
  // Guards against a model that ignores its input, which would pass the repeat check below.
  EXPECT_NE(points_, first);
  ASSERT_EQ(aai_face_run_landmark_model(&slot_, a, model), 0);
  // Compares bit for bit, four bytes per float, so state left over from the run on b would show.
  EXPECT_EQ(std::memcmp(points_.data(), first.data(), first.size() * 4), 0);
  EXPECT_FLOAT_EQ(points_[2 * 106], static_cast<float*>(model->outputs[6]->data)[0] * 96);
  // A 120 x 120 crop is resized to the input and its points scaled by 120.
  aai_matrix* big = RandomImage(120, 120, AAI_FORMAT_RGB, 4);
  ASSERT_EQ(aai_face_run_landmark_model(&slot_, big, model), 0);
  EXPECT_FLOAT_EQ(points_[1], static_cast<float*>(model->outputs[1]->data)[1] * 120);
  aai_matrix* gray = aai_image_create(96, 96, AAI_FORMAT_GRAY);
  // A single-channel crop is refused with 1.
  EXPECT_EQ(aai_face_run_landmark_model(&slot_, gray, model), 1);
  for (aai_matrix* m : {a, b, big, gray}) aai_matrix_release(&m);
  aai_face_destroy_landmark_model(&model);
}

TEST_F(FaceLandmarkNet, RefusesAChangedByte) {
  {
    // Opening for both input and output keeps the existing contents, and the inner scope closes
    // the stream so the byte is on file before Create reads it.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000000);
    f.put('\x5a');
  }
  EXPECT_EQ(Create(AAI_CONV_DIRECT), nullptr);
}

}  // namespace
}  // namespace aai_face_test
