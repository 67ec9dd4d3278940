#include <gtest/gtest.h>

#include "support/tools.h"

namespace nexo::test {
namespace {

// A broken set-up should fail here, by name, rather than in every test that needs a judge.
TEST(OutsideTools, ReadTheRealMedia) {
  const ProcessResult clip =
      Ffprobe({"-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0", RealClipPath()});
  EXPECT_EQ(clip.out, "1280,720,yuv420p\n") << clip.err;
  EXPECT_GT(SpeechSamples().size(), 20U * kSpeechSampleRate);
}

}  // namespace
}  // namespace nexo::test
