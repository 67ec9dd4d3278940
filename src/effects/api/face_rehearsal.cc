#include "effects/api/face_rehearsal.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <utility>

#include "effects/base/log.h"
#include "effects/media/beauty_media_engine.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/gl/egl_context.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

// The beauty types whose steps draw something of their own only where a face was found.
constexpr int kFaceTypes[] = {kBeautySkinBuffing, kBeautyFaceBuffing, kBeautyMakeup,
                              kBeautyFaceShape};
// The shorter side of the blank picture that the face detector reads: large enough for the
// stand-in face, which it places at a third of it.
constexpr int kDetectorPictureSide = 256;
constexpr int kRgbaBytes = 4;

}  // namespace

FaceRehearsal::~FaceRehearsal() { Stop(); }

uint32_t FaceRehearsal::FaceTypesOn(const BeautyMediaEngine& media) {
  uint32_t types = 0;
  for (const int type : kFaceTypes) {
    if (media.IsBeautyTypeEnabled(type)) types |= 1u << type;
  }
  return types;
}

bool FaceRehearsal::IsDue(uint32_t face_types, int width, int height) const {
  if (face_types == 0 || running_) return false;
  const bool same_size = width == rehearsed_width_ && height == rehearsed_height_;
  return !same_size || (face_types & ~rehearsed_types_) != 0;
}

void FaceRehearsal::Start(uint32_t face_types, std::vector<BellisSettings> settings,
                          const BellisEngineConfigInfo& config, int width, int height) {
  if (!IsDue(face_types, width, height)) return;
  if (thread_.joinable()) thread_.join();
  const bool same_size = width == rehearsed_width_ && height == rehearsed_height_;
  rehearsed_types_ = same_size ? rehearsed_types_ | face_types : face_types;
  rehearsed_width_ = width;
  rehearsed_height_ = height;
  running_ = true;
  thread_ = std::thread([this, settings = std::move(settings), config, width, height]() mutable {
    Rehearse(std::move(settings), std::move(config), width, height);
    running_ = false;
  });
}

void FaceRehearsal::Stop() {
  if (thread_.joinable()) thread_.join();
  rehearsed_types_ = 0;
  rehearsed_width_ = rehearsed_height_ = 0;
}

void FaceRehearsal::Rehearse(std::vector<BellisSettings> settings, BellisEngineConfigInfo config,
                             int width, int height) {
  const std::unique_ptr<platform::EglContext> context = platform::EglContext::Create();
  if (!context) return;
  // A texture engine like the one it rehearses for, in this thread's context, whose face
  // detector runs no network and that nothing outside hears.
  config.withContext = false;
  config.createContextSync = false;
  config.runOnCustomThread = true;
  config.toScreen = false;
  config.autoSettingImgAngle = false;
  config.detectBesideFrames = false;
  config.enableStats = false;
  const std::shared_ptr<BellisEngine> engine =
      BellisEngine::initWithConfigInfo(std::make_shared<BellisEngineConfigInfo>(config));
  engine->beautyMediaEngine()->GetAlgEngine()->stand_in_faces = true;
  for (BellisSettings& setting : settings) engine->addSettings(std::move(setting));

  // A blank picture in a texture like a pusher's: RGBA, filtered linearly, clamped.
  GLuint blank = 0;
  glGenTextures(1, &blank);
  glBindTexture(GL_TEXTURE_2D, blank);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);

  // The first frame applies the settings, which subscribe the effects to the face detector; the
  // second draws them over the stand-in face that the detector hands out for its picture.
  BXTextureData frame;
  frame.inputTextureID = blank;
  frame.width = width;
  frame.height = height;
  engine->processTexture(&frame);
  const int factor = std::max(1, std::min(width, height) / kDetectorPictureSide);
  const int picture_width = std::max(1, width / factor);
  const int picture_height = std::max(1, height / factor);
  const std::vector<uint8_t> picture(static_cast<size_t>(picture_width) * picture_height *
                                     kRgbaBytes);
  engine->updateInputDataAndRunAlg(picture.data(), BellisImageFormatRGBA, picture_width,
                                   picture_height, 0, 0, 0, 0);
  frame.outputTextureID = 0;
  engine->processTexture(&frame);
  // The renderer compiles as it draws: the draws are done, and their shaders in its cache, here.
  glFinish();
  glDeleteTextures(1, &blank);
  engine->destroyEngine();
  BELLIS_LOGI("the effects over faces are readied for %dx%d pictures", width, height);
}

}  // namespace bellis
