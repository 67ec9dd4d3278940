/*
 * Runs the C caller's checks and reports the first failing case.
 */
#include <gtest/gtest.h>

#include "entry_points_c_caller.h"

namespace {

TEST(AaiEntryPoints, AnswerACallerWrittenInCOnOddInputs) {
  const char* failure = nexo_aai_c_caller_first_failure();
  EXPECT_EQ(failure, nullptr) << failure;
}

}  // namespace
