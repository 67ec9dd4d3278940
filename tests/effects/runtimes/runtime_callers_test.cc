#include "runtime_callers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kModels = NEXO_STANDIN_MODEL_DIR;

TEST(EffectsRuntimes, SegmentationAnswersCallersWrittenInC) {
  char message[128] = "";
  EXPECT_EQ(nexo_call_segmentation((kModels + "/bokeh").c_str(), message, sizeof message), 0)
      << message;
}

TEST(EffectsRuntimes, BodyPoseAnswersCallersWrittenInC) {
  char message[128] = "";
  EXPECT_EQ(nexo_call_body_pose((kModels + "/pose/pose_w192_h320_v_220530.tavro").c_str(),
                                (kModels + "/pose/pose_w320_h192_h_220530.tavro").c_str(), message,
                                sizeof message),
            0)
      << message;
}

}  // namespace
