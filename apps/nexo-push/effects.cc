#include "effects.h"

#include <GLES3/gl3.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "nexo/effects/bellis_engine.h"
#include "options.h"
#include "png_file.h"

namespace push_app {
namespace {

// The engine ignores a lookup of any other size.
constexpr int kLutSide = 512;

BadInput Refusal(std::string_view what) { return BadInput("--effects: " + std::string(what)); }

float ParseStrength(std::string_view key, std::string_view text) {
  float value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Written so that NaN fails too.
  if (text.empty() || error != std::errc() || stop != end || !(value >= 0 && value <= 1)) {
    throw Refusal(std::string(key) + " must be a number from 0 to 1, not \"" + std::string(text) +
                  "\"");
  }
  return value;
}

void CheckLookup(const std::string& path) {
  if (path.empty()) throw Refusal("lut must name a PNG file");
  if (!std::ifstream(path, std::ios::binary)) {
    throw Refusal("cannot open the lookup " + path + ": " + std::strerror(errno));
  }
  PictureSize size;
  try {
    size = CheckPng(path);
  } catch (const BadInput& error) {
    throw Refusal("the lookup " + std::string(error.what()));
  }
  if (size.width != kLutSide || size.height != kLutSide) {
    throw Refusal("the lookup " + path + " is " + std::to_string(size.width) + "x" +
                  std::to_string(size.height) + ", not 512x512");
  }
}

}  // namespace

EffectSettings ParseEffects(std::string_view list) {
  EffectSettings settings;
  std::set<std::string_view> seen;
  for (size_t start = 0;;) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string_view item = list.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      throw Refusal("expected KEY=VALUE, not \"" + std::string(item) + "\"");
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (!seen.insert(key).second) throw Refusal(std::string(key) + " is given twice");
    if (key == "smooth") {
      settings.smooth = ParseStrength(key, value);
    } else if (key == "white") {
      settings.white = ParseStrength(key, value);
    } else if (key == "sharpen") {
      settings.sharpen = ParseStrength(key, value);
    } else if (key == "lut") {
      settings.lut = value;
      CheckLookup(settings.lut);
    } else {
      throw Refusal("no effect is called \"" + std::string(key) +
                    "\"; there are smooth, white, sharpen and lut");
    }
    if (end == list.size()) return settings;
    start = end + 1;
  }
}

EffectsFilter::EffectsFilter(EffectSettings settings, std::string resource_root,
                             PictureSize pictures)
    : settings_(std::move(settings)),
      resource_root_(std::move(resource_root)),
      pictures_(pictures) {}

// The renderer ends every context it made with onDestory; this is for one that was never ended,
// whose GL objects are gone with it.
EffectsFilter::~EffectsFilter() {
  if (engine_) engine_->destroyEngine();
}

void EffectsFilter::onCreate(void* /*egl_context*/) {
  if (engine_) engine_->destroyEngine();
  auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
  // The engine draws in the pusher's context, which is current on this thread.
  config->withContext = false;
  config->runOnCustomThread = true;
  config->enableStats = false;
  if (!resource_root_.empty()) config->resRootPath = resource_root_;
  engine_ = bellis::BellisEngine::initWithConfigInfo(std::move(config));
  ApplySettings(*engine_);
  WarmUp(*engine_);
}

void EffectsFilter::ApplySettings(bellis::BellisEngine& engine) const {
  const EffectSettings& s = settings_;
  if (s.smooth || s.sharpen) engine.setBellisBeautyType(bellis::BellisBeautyTypeSkinBuffing, true);
  if (s.smooth) engine.setBellisBeautyParams(bellis::BellisBeautyParamSkinSmoothing, *s.smooth);
  if (s.sharpen) engine.setBellisBeautyParams(bellis::BellisBeautyParamSharpening, *s.sharpen);
  if (s.white) {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeWhitening, true);
    engine.setBellisBeautyParams(bellis::BellisBeautyParamWhitening, *s.white);
  }
  if (!s.lut.empty()) {
    engine.setLutImagePath(s.lut);
    engine.setBellisBeautyType(bellis::BellisBeautyTypeLut, true);
    engine.setBellisBeautyParams(bellis::BellisBeautyParamLutAlpha, 1.0f);
  }
}

// On a texture like the pusher's: RGBA, filtered linearly, clamped. What the engine draws, and
// whether it can, is left to the first real picture to show.
void EffectsFilter::WarmUp(bellis::BellisEngine& engine) const {
  if (pictures_.width <= 0 || pictures_.height <= 0) return;
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint blank = 0;
  glGenTextures(1, &blank);
  glBindTexture(GL_TEXTURE_2D, blank);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pictures_.width, pictures_.height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));

  bellis::BXTextureData frame;
  frame.inputTextureID = blank;
  frame.width = pictures_.width;
  frame.height = pictures_.height;
  engine.processTexture(&frame);
  // The drawing is queued: waiting for it here keeps its time off the first picture's.
  glFinish();
  glDeleteTextures(1, &blank);
}

int EffectsFilter::onProcess(int texture, int width, int height) {
  if (!engine_ || failed_) return texture;
  bellis::BXTextureData frame;
  frame.inputTextureID = static_cast<uint32_t>(texture);
  frame.width = width;
  frame.height = height;
  const int64_t code = engine_->processTexture(&frame);
  if (code == bellis::BellisProcessRendered && frame.outputTextureID != 0) {
    ++rendered_;
    return static_cast<int>(frame.outputTextureID);
  }
  // Every effect of the list is on, so a picture that is not drawn means that the engine cannot
  // draw: most often it has not found its resources.
  Fail(code == bellis::BellisProcessNothingRendered
           ? "the effects engine drew nothing; are its resources (bellis_res) installed?"
           : "the effects engine refused a " + std::to_string(width) + "x" +
                 std::to_string(height) + " picture with code " + std::to_string(code));
  return texture;
}

void EffectsFilter::onDestory() {
  if (!engine_) return;
  engine_->destroyEngine();
  engine_.reset();
}

std::optional<std::string> EffectsFilter::failure() const {
  if (!failed_) return std::nullopt;
  const std::lock_guard lock(mutex_);
  return failure_;
}

void EffectsFilter::Fail(std::string reason) {
  {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  failed_ = true;
}

}  // namespace push_app
