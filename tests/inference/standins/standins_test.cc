#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/tavro/schema/model.h"
#include "support/files.h"

namespace {

TEST(StandinModels, AreValidModelsThatSayTheyAreStandIns) {
  const std::string dir = NEXO_STANDIN_MODEL_DIR;
  for (const char* name :
       {"bokeh/bokeh_l.tavro", "bokeh/bokeh_b.tavro", "pose/pose_w192_h320_v_220530.tavro",
        "pose/pose_w320_h192_h_220530.tavro"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = nexo::test::ReadBytes(dir + "/" + name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(Tavro::verifyModel(bytes.data(), bytes.size()));
    const Tavro::Net* net = Tavro::GetNet(bytes.data());
    ASSERT_NE(net->auxString(), nullptr);
    EXPECT_NE(net->auxString()->str().find("stand-in"), std::string::npos);
    EXPECT_NE(net->auxString()->str().find("recognises nothing"), std::string::npos);
  }
}

}  // namespace
