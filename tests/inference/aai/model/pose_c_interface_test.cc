/*
 * Runs the C-compiled caller from a C++ test and expects 1.
 */
#include <gtest/gtest.h>

#include "pose_c_caller.h"

namespace {

TEST(AaiPoseExport, AnswersACallerWrittenInC) { EXPECT_EQ(nexo_pose_c_caller_finds_the_pose(), 1); }

}  // namespace
