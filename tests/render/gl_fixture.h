#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/gl/egl_context.h"
#include "render/gl/glxx_utils.h"

namespace nexo::test {

// A GL context on the test's own thread, which the test must leave without a GL error.
class GlTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(context_, nullptr); }
  void TearDown() override { EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR}); }

 private:
  const std::unique_ptr<platform::EglContext> context_ = platform::EglContext::Create();
};

}  // namespace nexo::test
