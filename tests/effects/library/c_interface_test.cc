/*
 * Runs the C callers from a C++ test and prints the failed entry point's name.
 */
#include <gtest/gtest.h>

#include "c_callers.h"

namespace {

TEST(EffectsLibrary, AnswersCallersWrittenInC) {
  char message[128] = "";
  EXPECT_EQ(nexo_call_c_entry_points(message, sizeof message), 0) << message;
}

}  // namespace
