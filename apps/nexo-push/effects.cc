#include "effects.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "common/regular_file.h"
#include "nexo/effects/bellis_engine.h"
#include "options.h"
#include "png_file.h"

namespace push_app {
namespace {

// The engine ignores a lookup of any other size.
constexpr int kLutSide = 512;
// The shorter side, at least, of the copy of each picture that the engine's networks read.
constexpr int kNetworkSide = 360;
// How often the rates of the engine's networks are read for the status line.
constexpr std::chrono::seconds kRatesEvery{1};

BadInput Refusal(std::string_view what) { return BadInput("--effects: " + std::string(what)); }

// The parts of setBodyShape by the names of the list.
constexpr std::pair<std::string_view, int64_t> kBodyParts[] = {
    {"body", 0}, {"legs", 1},  {"head", 2},  {"thin_legs", 3},
    {"neck", 4}, {"waist", 5}, {"chest", 6}, {"arms", 7},
};

std::optional<int64_t> BodyPart(std::string_view key) {
  for (const auto& [name, part] : kBodyParts) {
    if (name == key) return part;
  }
  return std::nullopt;
}

// The face effects by the names of the list; null for another name.
std::optional<float>* FaceEffect(EffectSettings& settings, std::string_view key) {
  if (key == "lipstick") return &settings.lipstick;
  if (key == "blush") return &settings.blush;
  if (key == "big_eyes") return &settings.big_eyes;
  if (key == "thin_face") return &settings.thin_face;
  return nullptr;
}

// The face shapes of setFaceShape that the list names.
constexpr int64_t kShapeThinFace = 2;
constexpr int64_t kShapeBigEyes = 8;

bool ParseSwitch(std::string_view key, std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw Refusal(std::string(key) + " must be on or off, not \"" + std::string(text) + "\"");
}

// Hears the engine's gestures on its main queue and passes on each change.
class GestureDelegate final : public bellis::BellisEngineDelegate {
 public:
  explicit GestureDelegate(EffectsFilter::GestureListener listener)
      : listener_(std::move(listener)) {}
  using BellisEngineDelegate::bellisEngine;
  void bellisEngine(bellis::BellisEngine& /*engine*/, const bellis::BXGestureData& data) override {
    const std::pair<int64_t, int64_t> now{data.gesture, data.action};
    if (now == last_) return;
    last_ = now;
    if (listener_) listener_(data.gesture, data.action);
  }

 private:
  const EffectsFilter::GestureListener listener_;
  std::pair<int64_t, int64_t> last_{0, -1};
};

// The effects of the list that follow what a network finds, by the engine's type that draws
// them.
std::vector<std::pair<int64_t, std::string>> FollowersOf(const EffectSettings& s) {
  std::vector<std::pair<int64_t, std::string>> followers;
  if (s.lipstick) followers.emplace_back(bellis::BellisBeautyTypeFaceBuffing, "lipstick");
  if (s.blush) followers.emplace_back(bellis::BellisBeautyTypeFaceBuffing, "blush");
  if (s.big_eyes) followers.emplace_back(bellis::BellisBeautyTypeFaceShape, "big_eyes");
  if (s.thin_face) followers.emplace_back(bellis::BellisBeautyTypeFaceShape, "thin_face");
  for (const auto& [part, value] : s.body) {
    for (const auto& [name, named_part] : kBodyParts) {
      if (named_part == part) followers.emplace_back(bellis::BellisBeautyTypeBodyShape, name);
    }
  }
  return followers;
}

// A strength from `least` to 1: body shaping goes both ways, as the engine takes it.
// Read as a double, so that a strength too small for a float (1e-50) is taken as the 0 it rounds
// to, as the engine's other roads take it, rather than refused as out of range.
float ParseStrength(std::string_view key, std::string_view text, float least = 0) {
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Written so that NaN fails too.
  if (text.empty() || error != std::errc() || stop != end || !(value >= least && value <= 1)) {
    throw Refusal(std::string(key) + " must be a number from " + (least < 0 ? "-1" : "0") +
                  " to 1, not \"" + std::string(text) + "\"");
  }
  return static_cast<float>(value);
}

void CheckLookup(const std::string& path) {
  if (path.empty()) throw Refusal("lut must name a PNG file");
  // Opened once, without waiting on a FIFO, and judged as opened.
  command_line::Opening opening;
  const command_line::OpenFile file = command_line::OpenRegular(path, opening);
  if (opening.folder) throw Refusal("the lookup " + path + ": a folder, not a PNG file");
  if (opening.not_regular) throw Refusal("the lookup " + path + " is not a regular file");
  if (!file) {
    throw Refusal("cannot open the lookup " + path + ": " + std::strerror(opening.error));
  }
  PictureSize size;
  try {
    size = CheckPng(file.get(), path);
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
    } else if (std::optional<float>* face = FaceEffect(settings, key)) {
      *face = ParseStrength(key, value);
    } else if (const std::optional<int64_t> part = BodyPart(key)) {
      settings.body.emplace_back(*part, ParseStrength(key, value, -1));
    } else if (key == "gestures") {
      settings.gestures = ParseSwitch(key, value);
    } else {
      throw Refusal("no effect is called \"" + std::string(key) +
                    "\"; there are smooth, white, sharpen, lut, the face effects lipstick, blush, "
                    "big_eyes and thin_face, the body parts body, legs, head, thin_legs, neck, "
                    "waist, chest and arms, and gestures");
    }
    if (end == list.size()) return settings;
    start = end + 1;
  }
}

EffectsFilter::EffectsFilter(EffectSettings settings, std::string resource_root,
                             PictureSize pictures, Detection detection)
    : settings_(std::move(settings)),
      resource_root_(std::move(resource_root)),
      pictures_(pictures),
      detection_(detection),
      followers_(FollowersOf(settings_)) {}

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
  // The pictures of a push do not wait for the networks: each is drawn with their newest results.
  config->detectBesideFrames = detection_ == Detection::kBesideThePictures;
  if (!resource_root_.empty()) config->resRootPath = resource_root_;
  engine_ = bellis::BellisEngine::initWithConfigInfo(std::move(config));
  if (settings_.gestures) {
    delegate_ = std::make_shared<GestureDelegate>(gesture_listener_);
    engine_->setDelegate(delegate_);
  }
  ApplySettings(*engine_);
  engine_->setShedding(shedding_);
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
  if (s.lipstick || s.blush) {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeFaceBuffing, true);
    if (s.lipstick) engine.setBellisBeautyParams(bellis::BellisBeautyParamLipstick, *s.lipstick);
    if (s.blush) engine.setBellisBeautyParams(bellis::BellisBeautyParamBlush, *s.blush);
  }
  if (s.big_eyes || s.thin_face) {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeFaceShape, true);
    if (s.big_eyes) engine.setFaceShape(kShapeBigEyes, *s.big_eyes);
    if (s.thin_face) engine.setFaceShape(kShapeThinFace, *s.thin_face);
  }
  if (!s.body.empty()) {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeBodyShape, true);
    for (const auto& [part, value] : s.body) engine.setBodyShape(part, value);
  }
  if (s.gestures) engine.setBellisBeautyType(bellis::BellisBeautyTypeGesture, true);
}

// On a texture like the pusher's: RGBA, filtered linearly, clamped. What the engine draws, and
// whether it can, is left to the first real picture to show.
void EffectsFilter::WarmUp(bellis::BellisEngine& engine) {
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
  // A picture's copy for the networks is read as a picture's is, and handed to them, so that the
  // reading's framebuffer and the renderer's read-back, and the networks' first run, are made
  // here too; a blank picture shows them nothing to find.
  if (settings_.FollowsThePicture() &&
      ReadPicture(static_cast<int>(blank), pictures_.width, pictures_.height)) {
    engine.updateInputDataAndRunAlg(picture_.data(), bellis::BellisImageFormatRGBA,
                                    picture_size_.width, picture_size_.height,
                                    picture_size_.width * 4, 0, 0, 0);
  }
  engine.processTexture(&frame);
  // The drawing is queued: waiting for it here keeps its time off the first picture's.
  glFinish();
  glDeleteTextures(1, &blank);
}

PictureSize ForTheNetworks(int width, int height) {
  const int factor = std::max(1, std::min(width, height) / kNetworkSide);
  return {std::max(1, width / factor), std::max(1, height / factor)};
}

// The pusher's pictures lie in their textures top row first, as the engine draws them. The
// networks read pictures of 128 to 256 pixels a side, and regions of them: a copy scaled down to
// about kNetworkSide a side costs the GL thread a fraction of the whole picture's read-back, and
// the engine maps what is found on it up onto the picture. At half size, the usual case, the
// whole picture is read and each 2 x 2 block averaged in memory, which costs a software renderer
// a fraction of a linear blit and gives what the blit gives or one level less (the blit rounds a
// half up at each of its two steps, across and down, the mean once: on noise, 3 bytes in 8 come
// one level lower); by an odd factor, as at 1080p, the whole picture is read and the middle pixel
// of each block taken, which is what the blit gives there; at full size the picture is read as it
// is; other sizes are blitted.
bool EffectsFilter::ReadPicture(int texture, int width, int height) {
  const PictureSize small = ForTheNetworks(width, height);
  picture_size_ = small;
  picture_.resize(static_cast<size_t>(small.width) * small.height * 4);
  const bool whole = small.width == width && small.height == height;
  const bool halved = small.width * 2 == width && small.height * 2 == height;
  const int odd = OddFactor(width, height, small);
  GLint read_bound = 0, draw_bound = 0, renderbuffer_bound = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_bound);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_bound);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer_bound);
  GLint alignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         static_cast<GLuint>(texture), 0);
  bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete && whole) {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, picture_.data());
  } else if (complete && (halved || odd > 1)) {
    whole_picture_.resize(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, whole_picture_.data());
    if (halved) {
      HalvePicture(whole_picture_.data(), width, picture_.data(), small);
    } else {
      PickMiddles(whole_picture_.data(), width, odd, picture_.data(), small);
    }
  } else if (complete) {
    complete = BlitSmaller(width, height, small);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_bound));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_bound));
  glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(renderbuffer_bound));
  return complete;
}

void HalvePicture(const uint8_t* rgba, int width, uint8_t* half, PictureSize size) {
  constexpr int kChannels = 4;
  // The mean of four bytes, rounded half up.
  constexpr int kRounding = 2;
  const size_t stride = static_cast<size_t>(width) * kChannels;
  for (int y = 0; y < size.height; ++y) {
    const uint8_t* upper = rgba + 2 * y * stride;
    const uint8_t* lower = upper + stride;
    uint8_t* out = half + static_cast<size_t>(y) * size.width * kChannels;
    for (int x = 0; x < size.width; ++x, upper += 2 * kChannels, lower += 2 * kChannels) {
      for (int c = 0; c < kChannels; ++c) {
        const int sum = upper[c] + upper[c + kChannels] + lower[c] + lower[c + kChannels];
        *out++ = static_cast<uint8_t>((sum + kRounding) >> 2);
      }
    }
  }
}

int OddFactor(int width, int height, PictureSize small) {
  if (small.width <= 0 || small.height <= 0 || width % small.width != 0) return 0;
  const int factor = width / small.width;
  return factor % 2 == 1 && small.height * factor == height ? factor : 0;
}

void PickMiddles(const uint8_t* rgba, int width, int factor, uint8_t* small, PictureSize size) {
  constexpr int kChannels = 4;
  const size_t stride = static_cast<size_t>(width) * kChannels;
  const int middle = factor / 2;
  for (int y = 0; y < size.height; ++y) {
    const uint8_t* in = rgba + static_cast<size_t>(y * factor + middle) * stride;
    in += static_cast<size_t>(middle) * kChannels;
    uint8_t* out = small + static_cast<size_t>(y) * size.width * kChannels;
    for (int x = 0; x < size.width; ++x, in += static_cast<size_t>(factor) * kChannels) {
      std::memcpy(out, in, kChannels);
      out += kChannels;
    }
  }
}

// From the texture bound for reading into `picture_`, through a renderbuffer of the copy's size.
bool EffectsFilter::BlitSmaller(int width, int height, PictureSize small) {
  if (small_framebuffer_ == 0) glGenFramebuffers(1, &small_framebuffer_);
  if (small_picture_ == 0) glGenRenderbuffers(1, &small_picture_);
  glBindRenderbuffer(GL_RENDERBUFFER, small_picture_);
  if (small.width != small_made_.width || small.height != small_made_.height) {
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, small.width, small.height);
    small_made_ = small;
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, small_framebuffer_);
  glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            small_picture_);
  if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  if (scissor) glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(0, 0, width, height, 0, 0, small.width, small.height, GL_COLOR_BUFFER_BIT,
                    GL_LINEAR);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, small_framebuffer_);
  glReadPixels(0, 0, small.width, small.height, GL_RGBA, GL_UNSIGNED_BYTE, picture_.data());
  return true;
}

int EffectsFilter::onProcess(int texture, int width, int height) {
  if (!engine_ || failed_) return texture;
  // A texture frame runs no algorithm: the picture's bytes go to them first, so that what
  // follows faces, bodies and hands finds them in this very picture.
  if (settings_.FollowsThePicture() && ReadPicture(texture, width, height)) {
    engine_->updateInputDataAndRunAlg(picture_.data(), bellis::BellisImageFormatRGBA,
                                      picture_size_.width, picture_size_.height,
                                      picture_size_.width * 4, 0, 0, 0);
  }
  bellis::BXTextureData frame;
  frame.inputTextureID = static_cast<uint32_t>(texture);
  frame.width = width;
  frame.height = height;
  const int64_t code = engine_->processTexture(&frame);
  TellUndrawable(*engine_);
  if (const auto now = std::chrono::steady_clock::now(); now - rates_read_ >= kRatesEvery) {
    rates_read_ = now;
    std::vector<bellis::BellisStepRate> rates = engine_->getStepRates();
    std::lock_guard lock(mutex_);
    step_rates_.swap(rates);
  }
  if (code == bellis::BellisProcessRendered && frame.outputTextureID != 0) {
    ++rendered_;
    return static_cast<int>(frame.outputTextureID);
  }
  // Gestures alone draw nothing.
  if (code == bellis::BellisProcessNothingRendered && !settings_.Draws()) return texture;
  // Every effect of the list is on, so a picture that is not drawn means that the engine cannot
  // draw: most often it has not found its resources.
  Fail(code == bellis::BellisProcessNothingRendered
           ? "the effects engine drew nothing; are its resources (bellis_res) installed?"
           : "the effects engine refused a " + std::to_string(width) + "x" +
                 std::to_string(height) + " picture with code " + std::to_string(code));
  return texture;
}

void EffectsFilter::TellUndrawable(bellis::BellisEngine& engine) {
  // One notice for each reason, naming every effect it stops.
  struct Notice {
    std::string why;
    std::vector<std::string> names;
  };
  std::vector<Notice> notices;
  std::vector<int64_t> settled;
  for (const auto& [type, name] : followers_) {
    if (std::ranges::count(settled_types_, type) > 0) continue;
    std::string& why = why_;
    if (engine.getBellisBeautyDrawnState(type, &why)) {
      settled.push_back(type);
      continue;
    }
    // The engine's reason names the model or network that it lacks; "no face found" and the
    // like name none, and may change with the next picture.
    if (why.find(" model") == std::string::npos && why.find(" network") == std::string::npos) {
      continue;
    }
    settled.push_back(type);
    const auto same = std::ranges::find(notices, why, &Notice::why);
    if (same == notices.end()) {
      notices.push_back({why, {name}});
    } else {
      same->names.push_back(name);
    }
  }
  settled_types_.insert(settled_types_.end(), settled.begin(), settled.end());
  for (const auto& [why, names] : notices) {
    std::string named;
    for (size_t i = 0; i < names.size(); ++i) {
      named += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    if (notice_listener_) notice_listener_(named + " cannot be drawn: " + why);
  }
}

void EffectsFilter::onProcessorShort(int level) {
  shedding_ = level;
  if (engine_) engine_->setShedding(level);
}

std::vector<bellis::BellisStepRate> EffectsFilter::StepRates() const {
  std::lock_guard lock(mutex_);
  return step_rates_;
}

void EffectsFilter::onDestory() {
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  if (small_framebuffer_ != 0) glDeleteFramebuffers(1, &small_framebuffer_);
  if (small_picture_ != 0) glDeleteRenderbuffers(1, &small_picture_);
  framebuffer_ = small_framebuffer_ = small_picture_ = 0;
  small_made_ = {};
  if (!engine_) return;
  // A push too short for the engine's reason to come before its end still hears it.
  TellUndrawable(*engine_);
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
