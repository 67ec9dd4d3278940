// Helpers for tests of the application-facing engine: a configuration over the built resources,
// textures on the current GL context, a delegate that records what it is told, and a way to
// wait for the main queue to drain.

#pragma once

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/main_queue.h"
#include "support/negative_lookup.h"

namespace bellis::test {

// The folder that holds the built "bellis_res".
inline std::string ResourceRoot() {
  return std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
}

// The levels lost or gained through the engine's colour lookup alone, as through the identity
// lookup or the textures' lookup (blue 125 comes out 124).
inline constexpr int kLookupLevels = 1;

inline std::shared_ptr<BellisEngineConfigInfo> Config() {
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = ResourceRoot();
  config->enableStats = false;
  return config;
}

// Runs every task posted to the main queue before this call.
inline void DrainMainQueue() {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  platform::PostToMainQueue([&] {
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock lock(mutex);
  done_changed.wait(lock, [&] { return done; });
}

// Remembers every call, in order.
class RecordingDelegate : public BellisEngineDelegate {
 public:
  using BellisEngineDelegate::bellisEngine;
  void bellisEngine(BellisEngine&, const BXGestureData& data) override {
    std::lock_guard lock(mutex_);
    gestures.push_back(data);
  }
  void bellisEngine(BellisEngine&, const BXFaceExpressionData& data) override {
    std::lock_guard lock(mutex_);
    expressions.push_back(data);
  }
  void bellisEngine(BellisEngine&, const BXFaceInfoData& data) override {
    std::lock_guard lock(mutex_);
    faces.push_back(data);
  }
  void bellisEngine(BellisEngine&, const BXBodyInfoData& data) override {
    std::lock_guard lock(mutex_);
    bodies.push_back(data);
  }
  void bellisEngine(BellisEngine&, const BXAutoFaceShapeData& data) override {
    std::lock_guard lock(mutex_);
    face_shapes.push_back(data);
  }
  size_t Calls() const {
    std::lock_guard lock(mutex_);
    return gestures.size() + expressions.size() + faces.size() + bodies.size() + face_shapes.size();
  }

  std::vector<BXGestureData> gestures;
  std::vector<BXFaceExpressionData> expressions;
  std::vector<BXFaceInfoData> faces;
  std::vector<BXBodyInfoData> bodies;
  std::vector<BXAutoFaceShapeData> face_shapes;

 private:
  mutable std::mutex mutex_;
};

// An RGBA texture on the current context, filled from `rgba` (rows without padding).
inline GLuint MakeTexture(int width, int height, const std::vector<uint8_t>& rgba) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               rgba.empty() ? nullptr : rgba.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

inline std::vector<uint8_t> ReadTexture(GLuint texture, int width, int height) {
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  return rgba;
}

// A smooth picture with every channel varying, and opaque.
inline std::vector<uint8_t> Gradient(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = static_cast<uint8_t>((x + y) * 127 / (width + height - 2) + 64);
      p[3] = 255;
    }
  }
  return rgba;
}

// The negative lookup, written to `path` as PNG.
inline void WriteNegativeLookup(const std::string& path) {
  const std::vector<uint8_t> lut = nexo::test::NegativeLookupRgba();
  EXPECT_TRUE(WritePng(path, lut.data(), nexo::test::kLookupSide, nexo::test::kLookupSide));
}

inline int MaxColourDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  return worst;
}

}  // namespace bellis::test
