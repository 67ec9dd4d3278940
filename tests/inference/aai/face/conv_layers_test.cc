// Every convolution layer of the face networks, on the input the network gave it and its own
// slice of a generated weight file, under the three convolution algorithms; and what the
// channel-blocked algorithm does to each whole network.
#include <gtest/gtest.h>

#include <vector>

#include "inference/aai/conv_layer_sweep.h"
#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/face/face_fixture.h"

namespace aai_face_test {
namespace {

using aai_layer_test::Sweep;

TEST(FaceNetworks, EveryConvolutionLayerAgreesUnderEveryAlgorithm) {
  TempDir dir;
  const std::string detection_path = dir.File("face.model");
  const std::string landmark_path = dir.File("landmark.model");
  const aai_detection_net_desc* desc = aai_face_detection_net_desc();
  const std::vector<float> detection = DetectionWeights(*desc, 31);
  const std::vector<float> landmark = RandomLandmarkWeights(37);
  ASSERT_EQ(
      aai_write_model_file(detection.data(), int32_t(detection.size()), detection_path.c_str()), 0);
  ASSERT_EQ(aai_write_model_file(landmark.data(), int32_t(landmark.size()), landmark_path.c_str()),
            0);
  std::vector<Sweep> sweeps;

  aai_matrix* frame = RandomImage(160, 120, AAI_FORMAT_RGB, 41);
  const aai_detection_net_config d{detection_path.c_str(), 160, 120, 0, 1, 0, nullptr,
                                   AAI_CONV_DIRECT};
  aai_detection_net* net = aai_detection_net_create(desc, &d);
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(aai_detection_net_run(net, frame), 0);
  sweeps.push_back(aai_layer_test::SweepGraph("face detection", net->graph));
  aai_detection_net_destroy(&net);
  aai_matrix_release(&frame);

  const aai_face_landmark_config c{1,       1,       1, landmark_path.c_str(),
                                   nullptr, nullptr, 0, AAI_CONV_DIRECT};
  aai_face_landmark_model* model = aai_face_create_landmark_model(&c);
  ASSERT_NE(model, nullptr);
  std::vector<float> points(2 * AAI_FACE_POINTS_ALL), scores(AAI_FACE_POINTS_ALL);
  aai_face_landmark_slot slot{};
  slot.points = points.data();
  slot.scores = scores.data();
  aai_matrix* crop = RandomImage(96, 96, AAI_FORMAT_BGR, 43);
  ASSERT_EQ(aai_face_run_landmark_model(&slot, crop, model), 0);
  sweeps.push_back(aai_layer_test::SweepGraph("face landmark", model->main_graph));
  sweeps.push_back(aai_layer_test::SweepGraph("face landmark 40", model->graph_40));
  sweeps.push_back(aai_layer_test::SweepGraph("face landmark 134", model->graph_134));
  aai_matrix_release(&crop);
  aai_face_destroy_landmark_model(&model);

  aai_layer_test::PrintSweeps(sweeps);
  // Nothing escaped the sweep: each network has layers; the detector's are all ones the
  // channel-blocked kernels compute, and the landmark heads' 6x6 kernels are refused.
  for (const Sweep& s : sweeps) EXPECT_GT(s.layers, 0) << s.network;
  EXPECT_EQ(sweeps[0].covered, sweeps[0].layers);
  EXPECT_GT(sweeps[1].refused.count("6x6 full"), 0u);
}

}  // namespace
}  // namespace aai_face_test
