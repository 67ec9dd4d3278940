// The face detection network built from a generated weight file through the real reader and
// checked against a double-precision evaluation of its table, under every convolution algorithm.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/face/face_fixture.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_face_test {
namespace {

// The reference image and the nets built from these constants must have the same size. 160 x 120
// gives 1118 priors, which is 3, 2, 2 and 3 per cell on grids of 20 x 15, 10 x 8, 5 x 4 and 3 x 2.
constexpr int kW = 160;
constexpr int kH = 120;

// Copies one output head into a flat vector with the channels last, whatever layout the algorithm
// left it in, so that results can be compared element by element. The checks are EXPECT because
// the fatal ASSERT form cannot be used in a function that returns a value.
std::vector<float> HeadValues(const aai_tensor* head) {
  std::vector<float> out(head->count);
  aai_tensor view{};
  EXPECT_EQ(aai_tensor_init(&view, head->ndims, head->dims, AAI_TYPE_F32), 0);
  EXPECT_EQ(aai_tensor_attach_data(&view, out.data(), head->count * 4), 0);
  // The vector owns this memory; the view must not be marked as its owner, or the buffer could be
  // freed twice.
  aai_tensor_set_owns_data(&view, 0);
  EXPECT_EQ(head->layout == AAI_LAYOUT_BLOCKED ? aai_tensor_blocked_to_interleaved(&view, head)
                                               : aai_tensor_planar_to_interleaved(&view, head),
            0);
  return out;
}

class FaceDetectionNet : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = DetectionWeights(*desc_, 17);
    ASSERT_EQ(weights_.size(), size_t{AAI_FACE_DETECTION_WEIGHTS});
    ASSERT_EQ(
        aai_write_model_file(weights_.data(), static_cast<int32_t>(weights_.size()), path_.c_str()),
        0);
  }

  // Returns null when the network refuses the file or the settings; otherwise the caller destroys
  // the net. The weight file is read at this point, so a test can alter it on disk first.
  aai_detection_net* Create(int w, int h, int algorithm, int portrait = 0) {
    const aai_detection_net_config c{path_.c_str(), w, h, portrait, 1, 0, nullptr, algorithm};
    return aai_detection_net_create(desc_, &c);
  }

  const aai_detection_net_desc* desc_ = aai_face_detection_net_desc();
  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = dir_.File("face.model");
  std::vector<float> weights_;
};

TEST_F(FaceDetectionNet, TableMatchesItsSlices) {
  for (int32_t i = 0; i < desc_->layer_count; ++i) {
    const aai_detection_layer& l = desc_->layers[i];
    SCOPED_TRACE(l.node);
    // A layer names its weight slice counting from one, hence the minus one into the zero-based
    // length table.
    EXPECT_EQ(aai_detection_layer_weight_count(&l), desc_->weight_lengths[l.weights - 1]);
  }
}

TEST_F(FaceDetectionNet, AllAlgorithmsMatchTheDoublePrecisionTable) {
  aai_matrix* image = RandomImage(kW, kH, AAI_FORMAT_RGB, 5);
  // The reference is evaluated once, and each algorithm is measured against the same maps, looked
  // up by node number.
  const auto maps = EvaluateDetection(*desc_, weights_, SignedInput(image));
  for (int algorithm : {AAI_CONV_DIRECT, AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
    SCOPED_TRACE(algorithm);
    aai_detection_net* net = Create(kW, kH, algorithm);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(aai_detection_net_run(net, image), 0);
    for (int i = 0; i < 2 * AAI_DETECTION_LEVELS; ++i) {
      // The outputs hold the four score heads first and then the four box heads: output 5 is
      // box_nodes[1].
      const int node = i < 4 ? desc_->score_nodes[i] : desc_->box_nodes[i - 4];
      SCOPED_TRACE(node);
      EXPECT_LT(RangeError(HeadValues(net->outputs[i]), Interleaved(maps.at(node))), 1e-4);
    }
    aai_detection_net_destroy(&net);
    EXPECT_EQ(net, nullptr);
  }
  aai_matrix_release(&image);
}

TEST_F(FaceDetectionNet, RunsRepeatablyAndFollowsItsInput) {
  aai_detection_net* net = Create(kW, kH, AAI_CONV_DIRECT);
  ASSERT_NE(net, nullptr);
  aai_matrix* a = RandomImage(kW, kH, AAI_FORMAT_RGB, 1);
  aai_matrix* b = RandomImage(kW, kH, AAI_FORMAT_RGB, 2);
  const size_t n = size_t(net->prior_count) * 2;
  ASSERT_EQ(aai_detection_net_run(net, a), 0);
  // A copy is needed because the next run writes its scores into the same buffer.
  const std::vector<float> first(net->scores, net->scores + n);
  ASSERT_EQ(aai_detection_net_run(net, b), 0);
  const std::vector<float> other(net->scores, net->scores + n);
  ASSERT_EQ(aai_detection_net_run(net, a), 0);
  // Compared byte by byte: after an unrelated image the first one must give identical bits, so no
  // state may leak from run to run.
  EXPECT_EQ(std::memcmp(first.data(), net->scores, n * 4), 0);
  EXPECT_NE(first, other);
  // Softmax pairs sum to one.
  for (size_t i = 0; i < n; i += 2) EXPECT_NEAR(first[i] + first[i + 1], 1.0f, 1e-5f);
  aai_matrix_release(&a);
  aai_matrix_release(&b);
  aai_detection_net_destroy(&net);
}

TEST_F(FaceDetectionNet, RefusesAChangedByteAndAShortFile) {
  {
    // Opening for both input and output keeps the existing bytes; output alone would truncate the
    // file. The enclosing block closes the stream, which flushes the change before the net is
    // created.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40000);
    char c = 0;
    f.read(&c, 1);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(40000);
    // Exclusive-or flips one bit, so the byte differs whatever its value was.
    c = static_cast<char>(c ^ 0x10);
    f.write(&c, 1);
  }
  EXPECT_EQ(Create(kW, kH, AAI_CONV_DIRECT), nullptr);
  std::vector<float> short_weights(weights_.begin(), weights_.end() - 1);
  ASSERT_EQ(aai_write_model_file(short_weights.data(), static_cast<int32_t>(short_weights.size()),
                                 path_.c_str()),
            0);
  EXPECT_EQ(Create(kW, kH, AAI_CONV_DIRECT), nullptr);
}

TEST_F(FaceDetectionNet, PriorCountsEqualTheHeadSizes) {
  // Swapping width and height together with the portrait flag must leave the count unchanged, as
  // in 708 for both 128 x 96 and 96 x 128.
  const struct {
    int w, h, portrait, priors;
  } cases[] = {{128, 96, 0, 708}, {160, 120, 0, 1118}, {320, 240, 0, 4420},
               {96, 128, 1, 708}, {120, 160, 1, 1118}, {240, 320, 1, 4420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    aai_detection_net* net = Create(c.w, c.h, AAI_CONV_DIRECT, c.portrait);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->prior_count, c.priors);
    aai_detection_net_destroy(&net);
  }
}

TEST_F(FaceDetectionNet, ModelChecksItsArguments) {
  // The threshold 0.3, the minimum face size 4 and the size preset 7 are out of range on purpose.
  // They are replaced by 0.5, 10 and the 480 x 360 input instead of being refused.
  aai_face_detection_config c{1, 0.3f, 4, 7, 0, path_.c_str(), nullptr, nullptr, 0};
  aai_face_detection_model* model = aai_face_create_detection_model(&c);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->score_threshold, 0.5f);
  EXPECT_EQ(model->min_face_size, 10);
  int32_t w = 0, h = 0;
  EXPECT_EQ(aai_face_get_detection_input_size(&w, &h, model), 0);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 360);
  aai_scored_box boxes[AAI_FACE_MAX_FACES];
  int32_t count = 0;
  aai_matrix* gray = aai_image_create(64, 48, AAI_FORMAT_GRAY);
  aai_matrix* rgb = RandomImage(64, 48, AAI_FORMAT_RGB, 3);
  EXPECT_EQ(aai_face_run_detection_model(boxes, &count, 0, rgb, model), 1);
  EXPECT_EQ(aai_face_run_detection_model(boxes, &count, 257, rgb, model), 1);
  EXPECT_EQ(aai_face_run_detection_model(boxes, &count, 1, gray, model), 1);
  EXPECT_EQ(aai_face_run_detection_model(boxes, &count, 4, rgb, model), 0);
  aai_matrix_release(&gray);
  aai_matrix_release(&rgb);
  EXPECT_EQ(aai_face_destroy_detection_model_record(&model), 0);
  // Destroying through the same variable again reports 1 instead of releasing the record twice.
  EXPECT_EQ(aai_face_destroy_detection_model_record(&model), 1);
  c.model_path = nullptr;
  EXPECT_EQ(aai_face_create_detection_model(&c), nullptr);
}

}  // namespace
}  // namespace aai_face_test
