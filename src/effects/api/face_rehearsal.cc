#include "effects/api/face_rehearsal.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <utility>

#include "effects/base/log.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/scene/engine.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/gl/egl_context.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

// The beauty types whose steps draw something of their own only where a face was found.
constexpr int kFaceTypes[] = {kBeautySkinBuffing, kBeautyFaceBuffing, kBeautyMakeup,
                              kBeautyFaceShape};
// The beauty types whose steps draw on every frame, face or none, as the engine's callers switch
// them.
constexpr int64_t kEveryFrameTypes[] = {BellisBeautyTypeSkinBuffing, BellisBeautyTypeWhitening,
                                        BellisBeautyTypeLut,         BellisBeautyTypeBackground,
                                        BellisBeautyTypeBodyShape,   BellisBeautyTypeHairRecolor,
                                        BellisBeautyTypeAutoFilter,  BellisBeautyTypeMosaic};
// Of those, the types whose draws the smoothing takes into its own pass.
constexpr int64_t kFoldedTypes[] = {BellisBeautyTypeSkinBuffing, BellisBeautyTypeWhitening,
                                    BellisBeautyTypeLut};
// The shorter side of the blank picture that the face detector reads: large enough for the
// stand-in face, which it places at a third of it.
constexpr int kDetectorPictureSide = 256;
constexpr int kRgbaBytes = 4;

// Draws a frame of `frame`'s picture, then the same over the stand-in face that the detector
// hands out for a blank picture of the networks' size. The first frame applies the settings
// queued, which subscribe the effects to the face detector; the second draws them.
void DrawOverStandInFace(BellisEngine& engine, BXTextureData& frame) {
  engine.processTexture(&frame);
  const int factor = std::max(1, std::min(frame.width, frame.height) / kDetectorPictureSide);
  const int picture_width = std::max(1, frame.width / factor);
  const int picture_height = std::max(1, frame.height / factor);
  const std::vector<uint8_t> picture(static_cast<size_t>(picture_width) * picture_height *
                                     kRgbaBytes);
  engine.updateInputDataAndRunAlg(picture.data(), BellisImageFormatRGBA, picture_width,
                                  picture_height, 0, 0, 0, 0);
  frame.outputTextureID = 0;
  engine.processTexture(&frame);
  // The renderer compiles as it draws: the draws are done, and their shaders in its cache, here.
  glFinish();
}

}  // namespace

FaceRehearsal::~FaceRehearsal() { Stop(); }

void FaceRehearsal::FrameDrawn() {
  {
    const std::lock_guard lock(mutex_);
    ++frames_drawn_;
  }
  frame_drawn_.notify_all();
}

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
  uint64_t frames_drawn = 0;
  {
    const std::lock_guard lock(mutex_);
    frames_drawn = frames_drawn_;
    stopping_ = false;
  }
  thread_ = std::thread([this, face_types, settings = std::move(settings), config, width, height,
                         frames_drawn]() mutable {
    Rehearse(face_types, std::move(settings), std::move(config), width, height, frames_drawn);
    running_ = false;
  });
}

void FaceRehearsal::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  frame_drawn_.notify_all();
  if (thread_.joinable()) thread_.join();
  rehearsed_types_ = 0;
  rehearsed_width_ = rehearsed_height_ = 0;
}

bool FaceRehearsal::AwaitFrameAfter(uint64_t frames_drawn) {
  std::unique_lock lock(mutex_);
  frame_drawn_.wait(lock, [&] { return stopping_ || frames_drawn_ > frames_drawn; });
  return !stopping_;
}

void FaceRehearsal::Rehearse(uint32_t face_types, std::vector<BellisSettings> settings,
                             BellisEngineConfigInfo config, int width, int height,
                             uint64_t frames_drawn) {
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
  for (const BellisSettings& setting : settings) engine->addSettings(setting);
  // The masked smoothing's pass over the faces, with the lookups it takes in, is drawn among the
  // face steps, over a blur left undrawn: the blur's program is the frame thread's to compile.
  const bool smoothing = (face_types & (1u << kBeautySkinBuffing)) != 0;
  Engine* const scene = engine->beautyMediaEngine()->GetMediaEngine();
  scene->SetFacePassesOnly(smoothing);
  for (const int64_t type : kEveryFrameTypes) {
    if (smoothing && std::ranges::find(kFoldedTypes, type) != std::end(kFoldedTypes)) continue;
    engine->setBellisBeautyType(type, false);
  }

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

  BXTextureData frame;
  frame.inputTextureID = blank;
  frame.width = width;
  frame.height = height;
  DrawOverStandInFace(*engine, frame);
  // The frame that started the rehearsal has compiled the shaders of the steps that draw on every
  // frame once it has drawn.
  const bool whole_chain = AwaitFrameAfter(frames_drawn);
  if (whole_chain) {
    scene->SetFacePassesOnly(false);
    for (BellisSettings& setting : settings) engine->addSettings(std::move(setting));
    frame.outputTextureID = 0;
    DrawOverStandInFace(*engine, frame);
  }
  glDeleteTextures(1, &blank);
  engine->destroyEngine();
  if (whole_chain) {
    BELLIS_LOGI("the effects over faces are readied for %dx%d pictures", width, height);
  }
}

}  // namespace bellis
