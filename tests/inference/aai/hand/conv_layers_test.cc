// Every convolution layer of the hand networks, on the input the network gave it and its own
// slice of a generated weight file, under the three convolution algorithms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inference/aai/conv_layer_sweep.h"
#include "inference/aai/hand/aai_hand_detection_net.h"
#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "inference/aai/hand/keypoint_layers.h"
#include "scripted_hands.h"
#include "weight_files.h"

namespace {

using aai_layer_test::Sweep;

// The detection sweep is pushed first and one sweep for each keypoint variant follows, so
// sweeps[0] is the detection network when the last check indexes it.
TEST(HandNetworks, EveryConvolutionLayerAgreesUnderEveryAlgorithm) {
  std::vector<Sweep> sweeps;
  {
    const aai_detection_net_desc& desc = *aai_hand_detection_network();
    const std::string path = aai_hand_test::WriteWeights(
        aai_hand_test::DetectionLayerWeights(desc, 47), "sweep_detection");
    ASSERT_FALSE(path.empty());
    const aai_detection_net_config c{path.c_str(), 160, 120, 0, 1, 0, nullptr, AAI_CONV_DIRECT};
    aai_detection_net* net = aai_detection_net_create(&desc, &c);
    // Creation has already read the file, and the run below works without it. Deleting it ahead of
    // the null check leaves nothing behind when that check ends the test.
    std::remove(path.c_str());
    ASSERT_NE(net, nullptr);
    aai_hand_test::Image frame = aai_hand_test::PositionFrame(160, 120, AAI_FORMAT_BGR);
    ASSERT_EQ(aai_detection_net_run(net, frame.get()), 0);
    // The sweep comes after a run, so that the layers have the inputs the network gave them, and
    // before destroy, which ends the graph it reads.
    sweeps.push_back(aai_layer_test::SweepGraph("hand detection", net->graph));
    aai_detection_net_destroy(&net);
  }
  for (int32_t variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    // Seeds 53, 54 and 55 give the three variants different weights, and the variant in the file
    // name keeps their files apart.
    const aai_hand::Network layers = aai_hand::KeypointNetwork(variant);
    const std::string path =
        aai_hand_test::WriteWeights(aai_hand_test::NetworkWeights(layers, 53 + variant),
                                    "sweep_keypoints" + std::to_string(variant));
    ASSERT_FALSE(path.empty());
    const aai_hand_keypoint_config c{1, path.c_str(), nullptr, AAI_CONV_DIRECT};
    aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&c, variant);
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);
    const int32_t side = aai_hand_keypoint_input_size(variant);
    aai_hand_test::Image crop = aai_hand_test::PositionFrame(side, side, AAI_FORMAT_BGR);
    aai_hand_keypoint_result result{};
    ASSERT_EQ(aai_hand_run_keypoint_model(&result, crop.get(), model, variant), 0);
    sweeps.push_back(aai_layer_test::SweepGraph("hand keypoints " + std::to_string(variant),
                                                aai_hand_keypoint_model_graph(model)));
    aai_hand_destroy_keypoint_model(&model, variant);
  }
  aai_layer_test::PrintSweeps(sweeps);
  // A sweep that met no convolution would have nothing to disagree about, so an empty one counts
  // as a failure. Full coverage is asked of the detection network alone.
  for (const Sweep& s : sweeps) EXPECT_GT(s.layers, 0) << s.network;
  EXPECT_EQ(sweeps[0].covered, sweeps[0].layers);
}

}  // namespace
