// The base of the media engine's fixtures: a media engine that finds the build's resources, set
// up with its basic node, on the test's thread.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "effects/media/beauty_media_engine.h"

namespace bellis::test {

// The folder that holds the build's bellis_res.
inline std::string ResourceParent() {
  return std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
}

class MediaEngineFixture : public testing::Test {
 protected:
  // A fixture that does more in its own SetUp calls this first and stops on a fatal failure.
  void SetUp() override {
    media_->GetMediaEngine()->GetFileUtil()->SetSearchRoot(ResourceParent());
    ASSERT_TRUE(media_->Init(true));
    media_->InitBasicNode();
  }

  // How many steps of the render chain have that key.
  int StepsOfKey(int key) const {
    const auto& steps = media_->GetRenderChain()->GetSteps();
    return static_cast<int>(std::count_if(steps.begin(), steps.end(),
                                          [key](const auto& s) { return s->step_key == key; }));
  }

  SharedRef<BeautyMediaEngine> media_ = BeautyMediaEngine::Create(false);
};

}  // namespace bellis::test
