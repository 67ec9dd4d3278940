// nexo-effects: runs the effects engine over a picture or a clip, through its public class only.
// Each flag becomes the engine's setter, --action queues any settings action; it prints one JSON
// line with the frame count, the median time a frame took, the format and the effects that drew;
// each effect that was asked for or switched on and drew nothing gets one line on standard error
// that says why. A missing argument, a flag it does not know, or a flag's value or a combination of
// flags that it refuses, whichever check refuses it, gives one line on standard error and exit
// code 2; a bad input, picture or package one line and exit code 1.

#include <GLES3/gl3.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/command_line.h"
#include "common/file_kind.h"
#include "common/shown_text.h"
#include "nexo/effects/bellis_engine.h"
#include "pictures.h"

namespace effects_app {
namespace {

using bellis::BellisEngine;
using bellis::BellisSettings;
using bellis::BellisSettingValue;
using bellis::BXPixelBuffer;
using bellis::BXPixelBufferRef;

// Background process type that blurs what is behind the person.
constexpr int64_t kBackgroundBlur = 1;

// A flag's value, or a combination of flags, that the program refuses after the option parser let
// it through: a usage error as much as those the parser refuses.
class BadFlag : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string in;
  std::string out;
  std::string format = "bgra";
  int frames = 0;  // 0: the whole clip, or one picture.
  std::optional<float> smooth, white, sharpen, red;
  std::string lut;
  float lut_alpha = 1.0f;
  std::string package;
  std::string green_screen;
  bool blue = false;
  std::string cutout;
  float hue = 120;
  float range = 0;
  std::string background;
  std::string hair;
  std::vector<std::string> actions;
  std::string resources;
};

// Whether the command line asks for an effect of its own flags, so that a run that draws nothing
// is a fault. A settings action is not counted: it can switch on an effect that has nothing to
// draw on a picture without a face or a hand, such as the mosaic.
bool AsksForEffects(const Options& o) {
  return o.smooth || o.white || o.sharpen || o.red || !o.lut.empty() || !o.package.empty() ||
         !o.green_screen.empty() || !o.cutout.empty() || !o.background.empty() || !o.hair.empty();
}

// The names the JSON line gives the public beauty types that are on.
const std::pair<int64_t, const char*> kEffectNames[] = {
    {bellis::BellisBeautyTypeSkinBuffing, "smooth"},
    {bellis::BellisBeautyTypeFaceBuffing, "face_buffing"},
    {bellis::BellisBeautyTypeMakeup, "makeup"},
    {bellis::BellisBeautyTypeFaceShape, "face_shape"},
    {bellis::BellisBeautyTypeAutoFaceShape, "auto_face_shape"},
    {bellis::BellisBeautyTypeWhitening, "white"},
    {bellis::BellisBeautyTypeLut, "lut"},
    {bellis::BellisBeautyTypeBackground, "background"},
    {bellis::BellisBeautyTypeAutoFilter, "auto_filter"},
    {bellis::BellisBeautyTypeBodyShape, "body_shape"},
    {bellis::BellisBeautyTypeHairRecolor, "hair"},
    {bellis::BellisBeautyTypeMosaic, "mosaic"},
};

// The colour types of setPureColorToBackground by hue in degrees, taken round the circle either
// way: 480 and -240 are 120.
int64_t ColorTypeOfHue(float hue) {
  const std::pair<float, int64_t> hues[] = {{240, 1}, {180, 2}, {300, 3},
                                            {60, 4},  {0, 5},   {120, 0}};
  float turned = std::fmod(hue, 360.0f);
  if (turned < 0) turned += 360;
  for (const auto& [degrees, type] : hues) {
    if (std::abs(turned - degrees) < 0.5f || std::abs(turned - degrees - 360) < 0.5f) return type;
  }
  std::ostringstream degrees;
  degrees << hue;
  throw BadFlag("--hue: " + degrees.str() + " is none of 0, 60, 120, 180, 240, 300");
}

// A file or folder name as the user gave it, made absolute against the current folder: the
// engine resolves a relative name against its resources instead. Empty stays empty.
std::string FromHere(const std::string& name) {
  if (name.empty()) return name;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  return error ? name : absolute.string();
}

// The names that the keys of the settings actions hold: pictures, lookups, packages.
void ResolveNames(BellisSettings& settings) {
  for (const char* key : {"path", "bgImgPath"}) {
    const auto found = settings.find(key);
    if (found == settings.end()) continue;
    if (auto* name = std::get_if<std::string>(&found->second)) *name = FromHere(*name);
    if (auto* names = std::get_if<std::vector<std::string>>(&found->second)) {
      for (std::string& name : *names) name = FromHere(name);
    }
  }
}

void ResolveNames(Options& o) {
  for (std::string* name : {&o.lut, &o.package, &o.green_screen, &o.cutout, &o.resources}) {
    *name = FromHere(*name);
  }
  if (o.background != "blur") o.background = FromHere(o.background);
}

// One settings action from a JSON object: integers, numbers, booleans, strings, string arrays.
BellisSettings ParseAction(const std::string& text) {
  rapidjson::Document json;
  // Parsed without recursion, so that no nesting runs off the stack.
  json.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (json.HasParseError()) {
    std::string why = rapidjson::GetParseError_En(json.GetParseError());
    if (why.ends_with('.')) why.pop_back();
    throw BadFlag("--action: not JSON (" + why + " at character " +
                  std::to_string(json.GetErrorOffset()) + "): " + text);
  }
  if (!json.IsObject()) {
    throw BadFlag("--action: not a JSON object: " + text);
  }
  BellisSettings settings;
  for (const auto& member : json.GetObject()) {
    const std::string key = member.name.GetString();
    const rapidjson::Value& value = member.value;
    if (value.IsBool()) {
      settings[key] = value.GetBool();
    } else if (value.IsInt64()) {
      settings[key] = value.GetInt64();
    } else if (value.IsNumber()) {
      settings[key] = value.GetDouble();
    } else if (value.IsString()) {
      settings[key] = std::string(value.GetString(), value.GetStringLength());
    } else if (value.IsArray()) {
      std::vector<std::string> list;
      for (const auto& item : value.GetArray()) {
        if (!item.IsString()) throw BadFlag("--action: \"" + key + "\" holds a non-string");
        list.emplace_back(item.GetString(), item.GetStringLength());
      }
      settings[key] = std::move(list);
    } else {
      throw BadFlag("--action: \"" + key + "\" has a value of no known kind");
    }
  }
  if (!settings.contains("action")) throw BadFlag("--action: no \"action\" number: " + text);
  ResolveNames(settings);
  return settings;
}

// The number of an action, 0 unless it is a number.
double ActionNumber(const BellisSettings& settings) {
  const auto found = settings.find("action");
  if (found == settings.end()) return 0;
  return std::visit(
      [](const auto& value) -> double {
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>) {
          return static_cast<double>(value);
        } else {
          return 0;
        }
      },
      found->second);
}

// The packages that the settings actions add and do not remove again, in their order.
std::vector<std::string> PackagesOfActions(const Options& o) {
  constexpr double kAddMaterial = 6;
  constexpr double kRemoveMaterial = 7;
  std::vector<std::string> packages;
  for (const std::string& text : o.actions) {
    const BellisSettings action = ParseAction(text);
    const auto path = action.find("path");
    const std::string* folder =
        path == action.end() ? nullptr : std::get_if<std::string>(&path->second);
    if (folder == nullptr) continue;
    std::erase(packages, *folder);
    if (ActionNumber(action) == kAddMaterial) packages.push_back(*folder);
    if (ActionNumber(action) == kRemoveMaterial) std::erase(packages, *folder);
  }
  return packages;
}

// A number of an action as the engine reads it: a number, or a text that writes one, but for
// spaces about it and a leading '+'.
std::optional<double> NumberOf(const BellisSettingValue& value) {
  if (const std::string* text = std::get_if<std::string>(&value)) {
    constexpr std::string_view kSpaces = " \t\n\r\f\v";
    std::string_view number = *text;
    number.remove_prefix(std::min(number.find_first_not_of(kSpaces), number.size()));
    number.remove_suffix(number.size() - (number.find_last_not_of(kSpaces) + 1));
    if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
    double read = 0;
    const char* const last = number.data() + number.size();
    const auto [end, error] = std::from_chars(number.data(), last, read);
    if (number.empty() || error != std::errc() || end != last) return std::nullopt;
    return read;
  }
  return std::visit(
      [](const auto& held) -> std::optional<double> {
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(held)>>) {
          return static_cast<double>(held);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// A switch of an action as the engine reads it: true, false, yes or no in any case, or a number,
// on unless 0.
std::optional<bool> SwitchOf(const BellisSettingValue& value) {
  if (const std::string* text = std::get_if<std::string>(&value)) {
    std::string word;
    const size_t first = text->find_first_not_of(' ');
    const size_t last = text->find_last_not_of(' ');
    if (first != std::string::npos) {
      for (const char c : text->substr(first, last + 1 - first)) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (word == "true" || word == "yes") return true;
    if (word == "false" || word == "no") return false;
  }
  const std::optional<double> number = NumberOf(value);
  if (!number) return std::nullopt;
  return *number != 0;
}

// The beauty types that the settings actions switch on and do not switch off again: each is
// named when it draws nothing, also where its engine step reads as off (a mosaic whose strength
// switched it off). Their types and switches are read as the engine reads them.
std::vector<int64_t> TypesOfActions(const Options& o) {
  constexpr double kSwitchType = 0;
  // Types beyond these the engine refuses.
  constexpr double kLargestType = 1 << 30;
  std::vector<int64_t> types;
  for (const std::string& text : o.actions) {
    const BellisSettings action = ParseAction(text);
    const auto type = action.find("type");
    const auto enable = action.find("enable");
    if (ActionNumber(action) != kSwitchType || type == action.end() || enable == action.end()) {
      continue;
    }
    const std::optional<double> number = NumberOf(type->second);
    const std::optional<bool> on = SwitchOf(enable->second);
    if (!number || !on || !(std::fabs(*number) < kLargestType)) continue;
    const auto whole = static_cast<int64_t>(*number);
    std::erase(types, whole);
    if (*on) types.push_back(whole);
  }
  return types;
}

std::vector<float> ParseColour(const std::string& text) {
  std::vector<float> values;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    try {
      size_t used = 0;
      values.push_back(std::stof(part, &used));
      if (used != part.size() || !(values.back() >= 0 && values.back() <= 1)) values.clear();
    } catch (const std::exception&) {
      values.clear();
    }
    if (values.empty()) break;
  }
  if (values.size() != 3) throw BadFlag("--hair: expected R,G,B from 0 to 1, got " + text);
  return values;
}

// Checks that a picture the engine will read decodes.
void CheckPicture(const std::string& flag, const std::string& path) {
  try {
    ReadPicture(path);
  } catch (const BadInput& error) {
    throw BadInput(flag + ": " + error.what());
  }
}

void ApplyOptions(BellisEngine& engine, const Options& o) {
  if (o.smooth || o.sharpen) engine.setBellisBeautyType(bellis::BellisBeautyTypeSkinBuffing, true);
  if (o.smooth) engine.setBellisBeautyParams(bellis::BellisBeautyParamSkinSmoothing, *o.smooth);
  if (o.sharpen) engine.setBellisBeautyParams(bellis::BellisBeautyParamSharpening, *o.sharpen);
  if (o.white) {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeWhitening, true);
    engine.setBellisBeautyParams(bellis::BellisBeautyParamWhitening, *o.white);
  }
  if (o.red) engine.setBellisBeautyParams(bellis::BellisBeautyParamSkinRed, *o.red);
  if (!o.lut.empty()) {
    CheckPicture("--lut", o.lut);
    engine.setLutImagePath(o.lut);
    engine.setBellisBeautyType(bellis::BellisBeautyTypeLut, true);
    engine.setBellisBeautyParams(bellis::BellisBeautyParamLutAlpha, o.lut_alpha);
  }
  if (!o.package.empty()) engine.addMaterialWithPath(o.package);
  if (!o.green_screen.empty()) {
    CheckPicture("--green-screen", o.green_screen);
    engine.setGreenScreen(o.green_screen, o.blue, 0, true, 0);
  }
  if (!o.cutout.empty()) {
    CheckPicture("--cutout", o.cutout);
    engine.setPureColorToBackground(o.cutout, ColorTypeOfHue(o.hue), o.range);
  }
  if (o.background == "blur") {
    engine.setBellisBeautyType(bellis::BellisBeautyTypeBackground, true);
    engine.setSegmentBackgroundProcessType(kBackgroundBlur);
  } else if (!o.background.empty()) {
    CheckPicture("--background", o.background);
    engine.setSegmentBackground(o.background, false, false);
  }
  if (!o.hair.empty()) {
    const std::vector<float> colour = ParseColour(o.hair);
    engine.setBellisBeautyType(bellis::BellisBeautyTypeHairRecolor, true);
    engine.setHairColorWithRed(colour[0], colour[1], colour[2]);
  }
  for (const std::string& action : o.actions) {
    if (std::string refusal; !engine.addSettings(ParseAction(action), &refusal)) {
      throw BadFlag("--action: " + refusal + ": " + action);
    }
  }
}

// The pictures of the input, as RGBA or as YUV, whichever the format needs.
class Source {
 public:
  // `i420`: the engine's I420 is of video range, so a full-range clip is moved into it.
  Source(const std::string& path, int frames, bool i420) : frames_(frames), i420_(i420) {
    if (IsY4mPath(path)) {
      clip_.emplace(path);
    } else {
      picture_ = ReadPicture(path);
    }
  }
  bool yuv_native() const { return clip_.has_value(); }
  // Whether the YUV pictures it gives are of full range: those of a full-range clip, but for I420.
  bool full_range() const { return clip_ && clip_->full_range() && !i420_; }
  // The clip's frame rate as its header gives it; "20:1" for a picture.
  std::string rate() const { return clip_ ? clip_->rate() : "20:1"; }
  // False at the end.
  bool Next(YuvPicture& yuv, RgbaPicture& rgba, bool want_yuv) {
    if (frames_ > 0 && count_ >= frames_) return false;
    if (clip_) {
      if (!clip_->Read(yuv)) return false;
      if (!want_yuv) rgba = YuvToRgba(yuv, clip_->full_range());
      if (want_yuv && i420_ && clip_->full_range()) ToVideoRange(yuv);
    } else {
      if (frames_ == 0 && count_ >= 1) return false;
      rgba = picture_;
      if (want_yuv) yuv = RgbaToYuv(picture_);
    }
    ++count_;
    return true;
  }

 private:
  std::optional<Y4mInput> clip_;
  RgbaPicture picture_;
  int frames_;
  bool i420_;
  int count_ = 0;
};

class Sink {
 public:
  // `full_range`: the YUV pictures it is given are of full range.
  Sink(std::string path, std::string rate, bool full_range)
      : path_(std::move(path)), rate_(std::move(rate)), full_range_(full_range) {
    CheckOutputName(path_);
  }
  void Put(const RgbaPicture& rgba) {
    if (IsY4mPath(path_)) {
      Write(RgbaToYuv(rgba), false);
    } else {
      last_rgba_ = rgba;
    }
  }
  void Put(const YuvPicture& yuv) {
    if (IsY4mPath(path_)) {
      Write(yuv, full_range_);
    } else {
      last_rgba_ = YuvToRgba(yuv, full_range_);
    }
  }
  void Close() {
    if (clip_) clip_->Close();
    if (last_rgba_) WritePicture(path_, *last_rgba_);
  }

 private:
  void Write(const YuvPicture& yuv, bool full_range) {
    if (!clip_) clip_.emplace(path_, yuv.width, yuv.height, rate_, full_range);
    clip_->Write(yuv);
  }

  std::string path_;
  std::string rate_;
  bool full_range_;
  std::optional<Y4mOutput> clip_;
  std::optional<RgbaPicture> last_rgba_;
};

void FillPacked(const RgbaPicture& rgba, BXPixelBuffer& buffer, bool bgra) {
  for (int row = 0; row < rgba.height; ++row) {
    const uint8_t* from = &rgba.rgba[static_cast<size_t>(row) * rgba.width * 4];
    uint8_t* to = buffer.data() + static_cast<size_t>(row) * buffer.stride();
    for (int x = 0; x < rgba.width; ++x) {
      to[4 * x + 0] = from[4 * x + (bgra ? 2 : 0)];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x + (bgra ? 0 : 2)];
      to[4 * x + 3] = from[4 * x + 3];
    }
  }
}

RgbaPicture ReadPacked(const BXPixelBuffer& buffer, bool bgra) {
  RgbaPicture out{buffer.width(), buffer.height(), {}};
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int row = 0; row < out.height; ++row) {
    const uint8_t* from = buffer.data() + static_cast<size_t>(row) * buffer.stride();
    uint8_t* to = &out.rgba[static_cast<size_t>(row) * out.width * 4];
    for (int x = 0; x < out.width; ++x) {
      to[4 * x + 0] = from[4 * x + (bgra ? 2 : 0)];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x + (bgra ? 0 : 2)];
      to[4 * x + 3] = from[4 * x + 3];
    }
  }
  return out;
}

void FillYuv(const YuvPicture& yuv, BXPixelBuffer& buffer) {
  const int cw = yuv.chroma_width();
  for (int row = 0; row < yuv.height; ++row) {
    std::memcpy(buffer.data(0) + static_cast<size_t>(row) * buffer.stride(0),
                yuv.y() + static_cast<size_t>(row) * yuv.width, yuv.width);
  }
  for (int row = 0; row < yuv.chroma_height(); ++row) {
    const uint8_t* u = yuv.u() + static_cast<size_t>(row) * cw;
    const uint8_t* v = yuv.v() + static_cast<size_t>(row) * cw;
    if (buffer.pixelFormat() == bellis::BXPixelFormatI420) {
      std::memcpy(buffer.data(1) + static_cast<size_t>(row) * buffer.stride(1), u, cw);
      std::memcpy(buffer.data(2) + static_cast<size_t>(row) * buffer.stride(2), v, cw);
    } else {
      uint8_t* uv = buffer.data(1) + static_cast<size_t>(row) * buffer.stride(1);
      for (int x = 0; x < cw; ++x) {
        uv[2 * x] = u[x];
        uv[2 * x + 1] = v[x];
      }
    }
  }
}

YuvPicture ReadYuv(const BXPixelBuffer& buffer) {
  YuvPicture out(buffer.width(), buffer.height());
  const int cw = out.chroma_width();
  for (int row = 0; row < out.height; ++row) {
    std::memcpy(out.y() + static_cast<size_t>(row) * out.width,
                buffer.data(0) + static_cast<size_t>(row) * buffer.stride(0), out.width);
  }
  for (int row = 0; row < out.chroma_height(); ++row) {
    uint8_t* u = out.u() + static_cast<size_t>(row) * cw;
    uint8_t* v = out.v() + static_cast<size_t>(row) * cw;
    if (buffer.pixelFormat() == bellis::BXPixelFormatI420) {
      std::memcpy(u, buffer.data(1) + static_cast<size_t>(row) * buffer.stride(1), cw);
      std::memcpy(v, buffer.data(2) + static_cast<size_t>(row) * buffer.stride(2), cw);
    } else {
      const uint8_t* uv = buffer.data(1) + static_cast<size_t>(row) * buffer.stride(1);
      for (int x = 0; x < cw; ++x) {
        u[x] = uv[2 * x];
        v[x] = uv[2 * x + 1];
      }
    }
  }
  return out;
}

// A texture of the picture's size on the engine's context, refilled on every frame.
class TextureRoad {
 public:
  explicit TextureRoad(const RgbaPicture& first) : width_(first.width), height_(first.height) {
    glGenTextures(1, &input_);
    glBindTexture(GL_TEXTURE_2D, input_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glGenFramebuffers(1, &framebuffer_);
  }
  ~TextureRoad() {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &input_);
  }
  void Upload(const RgbaPicture& picture) {
    glBindTexture(GL_TEXTURE_2D, input_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE,
                    picture.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  RgbaPicture Read(uint32_t texture) {
    RgbaPicture out{width_, height_, {}};
    out.rgba.resize(static_cast<size_t>(width_) * height_ * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, out.rgba.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
  }
  uint32_t input() const { return input_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  GLuint input_ = 0;
  GLuint framebuffer_ = 0;
};

uint32_t BufferFormat(const std::string& format, bool full_range) {
  if (format == "bgra") return bellis::BXPixelFormatBGRA;
  if (format == "rgba") return bellis::BXPixelFormatRGBA;
  if (format == "nv12")
    return full_range ? bellis::BXPixelFormatNV12 : bellis::BXPixelFormatNV12Video;
  return bellis::BXPixelFormatI420;
}

std::shared_ptr<BellisEngine> StartEngine(const Options& o) {
  auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
  if (!o.resources.empty()) config->resRootPath = o.resources;
  config->enableStats = false;
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(config);
  ApplyOptions(*engine, o);
  // The media engine and its GL context, current on this thread from here on.
  engine->getBellisBeautyParams(bellis::BellisBeautyParamSkinSmoothing);
  return engine;
}

// One frame through a texture of the engine's context; `rgba` becomes the output. A texture
// frame runs no algorithm: as an application does, the picture's bytes go to the algorithms
// before the texture is drawn, so that the effects that follow faces, hands and bodies find them.
// The engine takes those bytes only once it has been handed a texture frame, so the first is
// preceded by an empty one, which applies the settings and draws nothing.
int64_t ProcessTexture(BellisEngine& engine, std::optional<TextureRoad>& road, RgbaPicture& rgba) {
  const bool first = !road;
  if (!road) road.emplace(rgba);
  road->Upload(rgba);
  bellis::BXTextureData frame{road->input(), 0, road->width(), road->height()};
  if (first) {
    bellis::BXTextureData empty{road->input(), 0, 0, 0};
    engine.processTexture(&empty);
  }
  engine.updateInputDataAndRunAlg(rgba.rgba.data(), bellis::BellisImageFormatRGBA, rgba.width,
                                  rgba.height, rgba.width * 4, 0, 0, 0);
  frame.outputTextureID = 0;
  const int64_t code = engine.processTexture(&frame);
  rgba = road->Read(frame.outputTextureID);
  return code;
}

// The buffers of the pixel-buffer forms, made again whenever the picture's size changes.
struct BufferRoad {
  BXPixelBufferRef in;
  BXPixelBufferRef out;
};

// One frame through pixel buffers of the form `o.format` names, NV12 of full range when
// `full_range` says the YUV pictures are; the picture of that form (`yuv` or `rgba`) becomes the
// output.
int64_t ProcessBuffers(BellisEngine& engine, const Options& o, bool full_range, BufferRoad& road,
                       YuvPicture& yuv, RgbaPicture& rgba) {
  const bool want_yuv = o.format == "nv12" || o.format == "i420";
  const uint32_t format = BufferFormat(o.format, full_range);
  const int width = want_yuv ? yuv.width : rgba.width;
  const int height = want_yuv ? yuv.height : rgba.height;
  if (!road.in || road.in->width() != width || road.in->height() != height) {
    road.in = BellisEngine::createPixelBuffer(format, width, height);
    road.out = BellisEngine::createPixelBuffer(format, width, height);
    if (!road.in || !road.out) throw BadInput(o.in + ": no pixel buffer of this size");
  }
  if (want_yuv) {
    FillYuv(yuv, *road.in);
  } else {
    FillPacked(rgba, *road.in, format == bellis::BXPixelFormatBGRA);
  }
  bellis::BXPixelBufferData frame;
  frame.bufferIn = road.in;
  frame.bufferOut = road.out;
  const int64_t code = engine.processPixelBuffer(&frame);
  // With nothing rendered the output buffer is untouched: the picture stays as it came.
  if (code == bellis::BellisProcessRendered) {
    if (want_yuv) {
      yuv = ReadYuv(*road.out);
    } else {
      rgba = ReadPacked(*road.out, format == bellis::BXPixelFormatBGRA);
    }
  }
  return code;
}

// What the engine did with each effect that is on or asked for, frame by frame: an effect drew
// when it drew on any frame; one that never did keeps the engine's reason of its last frame.
class EffectRecord {
 public:
  // `packages`: those of --package and of the actions.
  EffectRecord(const Options& o, std::vector<std::string> packages)
      : options_(o), packages_(std::move(packages)), switched_on_(TypesOfActions(o)) {}
  // After each frame, on the frame thread.
  void Note(BellisEngine& engine) {
    const Options& o = options_;
    for (const auto& [type, name] : kEffectNames) {
      // A background picture leaves the type off: it draws through the segmentation alone.
      const bool asked = (type == bellis::BellisBeautyTypeBackground && !o.background.empty()) ||
                         std::ranges::count(switched_on_, type) > 0;
      if (!asked && !engine.getBellisBeautyEnabledState(type)) continue;
      std::string why;
      const bool drew = engine.getBellisBeautyDrawnState(type, &why);
      if (type != bellis::BellisBeautyTypeSkinBuffing) {
        Add(name, drew, std::move(why));
        continue;
      }
      // Smoothing and sharpening are one effect of the engine's: each is named when it was asked
      // for, and smoothing also when the automatic filter switched it on.
      if (!o.sharpen || (o.smooth && *o.smooth > 0)) Add(name, drew, why);
      if (o.sharpen) Add("sharpen", drew, std::move(why));
    }
    // Both keyings hold one place in the engine: the cut-out, set last, takes it.
    if (!o.green_screen.empty() && !o.cutout.empty()) {
      Add("green_screen", false, "--cutout took its place");
    }
    if (!o.green_screen.empty() || !o.cutout.empty()) {
      std::string why;
      const bool drew = engine.getBackgroundKeyingDrawnState(&why);
      Add(o.cutout.empty() ? "green_screen" : "cutout", drew, std::move(why));
    }
    for (const std::string& package : packages_) {
      std::string why;
      const bool drew = engine.getMaterialDrawnStateWithPath(package, &why);
      Add("package", drew, std::move(why));
    }
  }
  // The names of the effects that drew, in the order they were first noted.
  std::vector<std::string> Drawn() const {
    std::vector<std::string> names;
    for (const State& state : states_) {
      if (state.drew) names.push_back(state.name);
    }
    return names;
  }
  // "NAME drew nothing: WHY" for each effect that never drew.
  std::vector<std::string> Idle() const {
    std::vector<std::string> lines;
    for (const State& state : states_) {
      if (state.drew) continue;
      lines.push_back(state.name + " drew nothing" + (state.why.empty() ? "" : ": " + state.why));
    }
    return lines;
  }

 private:
  struct State {
    std::string name;
    bool drew = false;
    std::string why;
  };
  void Add(const char* name, bool drew, std::string why) {
    auto found = std::find_if(states_.begin(), states_.end(),
                              [&](const State& state) { return state.name == name; });
    if (found == states_.end()) found = states_.insert(states_.end(), State{name});
    if (drew) {
      found->drew = true;
    } else {
      found->why = std::move(why);
    }
  }

  const Options& options_;
  const std::vector<std::string> packages_;
  const std::vector<int64_t> switched_on_;
  std::vector<State> states_;
};

// The one JSON line on standard output: frames, the median time a frame took, the form and the
// effects.
void PrintSummary(std::vector<double> times, const std::vector<std::string>& effects,
                  const std::string& format) {
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::string list;
  for (const std::string& name : effects) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  std::printf("{\"frames\": %zu, \"ms_per_frame\": %.3f, \"format\": \"%s\", \"effects\": [%s]}\n",
              n, median, format.c_str(), list.c_str());
}

// The last warning or error that the engine logged since Take, without its place in the code
// ("W file.cc:12 text"): the engine gives the reason of a refused frame only to its log. Lines
// come on the thread that logs, the frame's.
class EngineWarnings {
 public:
  EngineWarnings() {
    BellisEngine::setLogCallback([this](int32_t /*level*/, const std::string& line) {
      const size_t place_end = line.find(' ', line.find(' ') + 1);
      const std::lock_guard lock(mutex_);
      last_ = place_end == std::string::npos ? line : line.substr(place_end + 1);
    });
  }
  ~EngineWarnings() { BellisEngine::setLogCallback({}); }
  EngineWarnings(const EngineWarnings&) = delete;
  EngineWarnings& operator=(const EngineWarnings&) = delete;

  std::string Take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(last_, {});
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

int Run(Options o) {
  ResolveNames(o);
  // The skin's red is a strength of the whitening and lookup filter, which draws only with one.
  if (o.red && !o.white && o.lut.empty()) throw BadFlag("--red needs --white or --lut");
  Source source(o.in, o.frames, o.format == "i420");
  // A clip is read a frame at a time while the output is written: written over, it would be cut
  // to its first frame.
  if (std::error_code ignored;
      source.yuv_native() && std::filesystem::equivalent(o.in, o.out, ignored)) {
    throw BadInput(o.out + ": is the input clip, which is read while the output is written");
  }
  // Nor is a picture that the effects read written over: it would be lost.
  std::vector<std::string> read = {o.lut, o.green_screen, o.cutout};
  if (o.background != "blur") read.push_back(o.background);
  for (const std::string& action : o.actions) {
    const BellisSettings settings = ParseAction(action);
    for (const char* key : {"path", "bgImgPath"}) {
      const auto found = settings.find(key);
      if (found == settings.end()) continue;
      if (const auto* name = std::get_if<std::string>(&found->second)) read.push_back(*name);
      if (const auto* names = std::get_if<std::vector<std::string>>(&found->second)) {
        read.insert(read.end(), names->begin(), names->end());
      }
    }
  }
  for (const std::string& file : read) {
    if (std::error_code ignored;
        !file.empty() && std::filesystem::equivalent(file, o.out, ignored)) {
      throw BadInput(o.out + ": is " + file + ", a picture that the effects read");
    }
  }
  Sink sink(o.out, source.rate(), source.full_range());
  if (!o.package.empty()) {
    std::error_code error;
    const bool folder = std::filesystem::is_directory(o.package, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw BadInput("--package: " + o.package + ": " + error.message());
    }
    if (!folder) throw BadInput("--package: " + o.package + " is not a folder");
  }
  // A folder of resources named amiss would go unseen by a run whose effects need none.
  if (!o.resources.empty()) {
    const command_line::FileKind kind = command_line::KindOf(o.resources);
    if (!kind.Known()) throw BadInput("--resources: " + o.resources + ": " + kind.why);
    if (!kind.Folder()) throw BadInput("--resources: " + o.resources + " is not a folder");
  }
  std::shared_ptr<BellisEngine> engine = StartEngine(o);

  const bool texture = o.format == "texture";
  const bool want_yuv = o.format == "nv12" || o.format == "i420";
  std::optional<TextureRoad> texture_road;
  BufferRoad buffer_road;
  std::vector<double> times;
  YuvPicture yuv;
  RgbaPicture rgba;
  bool rendered_any = false;
  // The packages of the actions, as those of --package, are loaded by the first frame.
  const std::vector<std::string> action_packages = PackagesOfActions(o);
  std::vector<std::string> packages = action_packages;
  if (!o.package.empty()) packages.insert(packages.begin(), o.package);
  EffectRecord record(o, packages);
  EngineWarnings warnings;
  while (source.Next(yuv, rgba, want_yuv)) {
    warnings.Take();
    const auto start = std::chrono::steady_clock::now();
    const int64_t code =
        texture ? ProcessTexture(*engine, texture_road, rgba)
                : ProcessBuffers(*engine, o, source.full_range(), buffer_road, yuv, rgba);
    rendered_any = rendered_any || code == bellis::BellisProcessRendered;
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    record.Note(*engine);
    if (code != bellis::BellisProcessRendered && code != bellis::BellisProcessNothingRendered) {
      const std::string why = warnings.Take();
      throw BadInput(o.in + ": the engine refused frame " + std::to_string(times.size()) +
                     " with code " + std::to_string(code) + (why.empty() ? "" : ": " + why));
    }
    if (want_yuv) {
      sink.Put(yuv);
    } else {
      sink.Put(rgba);
    }
    for (const std::string& package : packages) {
      if (times.size() > 1 || engine->hasMaterialWithPath(package)) continue;
      const std::string why = engine->getMaterialErrorWithPath(package);
      throw BadInput((package == o.package ? "--package: " : "--action: ") + package +
                     " cannot be loaded" + (why.empty() ? "" : ": " + why));
    }
  }
  if (times.empty()) throw BadInput(o.in + ": no frame");
  const std::vector<std::string> idle = record.Idle();
  if (!rendered_any && AsksForEffects(o)) {
    throw BadInput(
        "the engine drew nothing: is bellis_res in the folder that --resources names, "
        "or installed with the library?");
  }
  sink.Close();

  // The effects that took no hold, one line each; the summary lists those that did.
  // The engine's reasons show outside names as it shows them; these lines are shown so again, for
  // what the program read itself.
  for (const std::string& line : idle) {
    std::cerr << "nexo-effects: " << command_line::ShownText(line) << "\n";
  }
  // What of each package was refused, which the rest of it drew without.
  for (const std::string& package : packages) {
    const std::string refused = engine->getMaterialErrorWithPath(package);
    if (!refused.empty()) {
      std::cerr << "nexo-effects: package: " << command_line::ShownText(refused) << "\n";
    }
  }
  texture_road.reset();
  engine->destroyEngine();
  PrintSummary(std::move(times), record.Drawn(), o.format);
  return 0;
}

// The effects that have no flag of their own, by their settings actions.
constexpr const char* kActionsHelp =
    R"(Settings actions, for the effects without a flag of their own (--action takes one JSON object
and may be repeated; the actions apply in their order; a number may also be written as text, "0.5",
and a switch as true, false, yes or no, or as a number, on unless it is 0; any other kind of value
is refused, naming its key):
  switch an effect on     {"action": 0, "type": TYPE, "enable": true}
                          TYPE 1 face retouching, 2 makeup, 3 face shaping, 7 automatic filter,
                          8 body shaping, 12 automatic face shape (drawn by 3), 16 mosaic
  a beauty parameter      {"action": 1, "param": PARAM, "value": 0.5}, after its type is on; the
                          value at most 1
                          (face retouching: 4 eye bags, 5 nasolabial folds, 7 teeth, 8 lipstick,
                          9 blush, 13 eyes; 24 the mosaic's cell size, in face widths over the
                          faces, or negative for cells over all outside them, in the frame's
                          widths)
  makeup                  {"action": 4, "type": PART, "path": ["PICTURE.png"], "blend": BLEND}
                          PART 0 whole face, 1 highlight, 2 eyeballs, 3 mouth, 4 under the eyes,
                          5 brows, 6 blush, 7 eye shadow, 8 eyeliner, 9 eyelashes;
                          BLEND 0 normal, 1 multiply, 2 screen, 3 add;
                          {"action": 5, "type": PART, "female": true, "value": 0.8} its strength
  face shaping            {"action": 3, "type": SHAPE, "value": 0.5}, after type 3 is on; the value
                          from 0 to 1, or -1 to 1 for SHAPE 3, 4, 9, 10, 12, 14 to 16, 18, 20 to 22
                          SHAPE 0 cut cheek, 1 cut face, 2 thin face, 3 long face, 4 lower jaw,
                          6 thin jaw, 7 thin mandible, 8 big eyes, 9 and 12 eye angles,
                          10 and 11 canthus, 13 eye tilt, 14 thin nose, 15 nose wings,
                          16 nasal height, 18 mouth width, 20 mouth height, 21 philtrum,
                          22 hairline, 23 smile
  body shaping            {"action": 23, "type": PART, "value": 0.5}, after type 8 is on; the value
                          from -1 to 1
                          PART 0 whole body, 1 long legs, 2 small head, 3 thin legs, 4 long neck,
                          5 thin waist, 6 chest, 7 thin arms; long legs (and the whole body)
                          stretch the picture below the hips down to the frame's bottom edge, in a
                          band reaching a fifth of the frame's longer side beyond the body on
                          either side, the more the further below the hips: the ground below a
                          small person far from that edge moves further than his legs
Face retouching, makeup, face shaping and mosaics follow the faces found (at most four); body
shaping shapes one person, the first it followed, however many are in view.
The automatic filter switches smoothing on (at strength 0 without --smooth: "smooth drew nothing")
and sets whitening and skin red to 0 while it is on; it draws once its analysis of the skin, run
in the background on its first frame and every 90th after, has come back, which takes time, not a
count of frames: give a picture --frames that last long enough (a few hundred; 100 were too few).
Example: --action '{"action": 0, "type": 16, "enable": true}' --action '{"action": 1, "param": 24, "value": 0.1}')";

void Declare(CLI::App& app, Options& o) {
  using command_line::Within;
  app.add_option("IN", o.in, "a PNG or JPEG picture, or a Y4M clip")->required();
  app.add_option("OUT", o.out,
                 "a .png or .jpg picture (the last frame), or a .y4m clip at the input's rate")
      ->required();
  app.add_option("--format", o.format,
                 "how the frames reach the engine; a full-range clip reaches nv12 in full range "
                 "and i420 in video range")
      ->check(CLI::IsMember({"bgra", "rgba", "nv12", "i420", "texture"}));
  app.add_option("--frames", o.frames, "frames to process (a picture is repeated)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  app.add_option("--smooth", o.smooth, "skin smoothing, 0 to 1")->check(Within(0, 1));
  app.add_option("--white", o.white, "whitening, 0 to 1")->check(Within(0, 1));
  app.add_option("--sharpen", o.sharpen, "sharpening, 0 to 1")->check(Within(0, 1));
  app.add_option("--red", o.red, "reddens the skin, 0 to 1, with --white or --lut")
      ->check(Within(0, 1));
  CLI::Option* lut = app.add_option(
      "--lut", o.lut,
      "a 512 x 512 lookup picture (PNG or JPEG), such as bellis_res/lookups/identity.png; the "
      "engine's own zorv_white.png and skin_prob.png beside it are tables of another kind");
  app.add_option("--lut-alpha", o.lut_alpha, "strength of the lookup, 0 to 1")
      ->check(Within(0, 1))
      ->needs(lut);
  app.add_option("--package", o.package, "an effect package folder");
  CLI::Option* green = app.add_option("--green-screen", o.green_screen, "background picture");
  app.add_flag("--blue", o.blue, "key blue instead of green")->needs(green);
  CLI::Option* cutout = app.add_option("--cutout", o.cutout, "background picture");
  app.add_option("--hue", o.hue, "hue cut out, in degrees: 0, 60, 120, 180, 240 or 300")
      ->needs(cutout);
  app.add_option("--range", o.range, "width of the cut-out range, -1 to 1")
      ->check(Within(-1, 1))
      ->needs(cutout);
  app.add_option("--background", o.background, "blur, or a picture behind the person");
  app.add_option("--hair", o.hair, "hair colour R,G,B from 0 to 1");
  // One argument each: the parser would otherwise take a value in brackets for a list and split
  // it, one level of its own calls for each bracket.
  app.add_option("--action", o.actions, "a settings action as a JSON object: see below")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--resources", o.resources, "the folder that holds bellis_res");
  app.footer(kActionsHelp);
}

}  // namespace
}  // namespace effects_app

namespace {

int ParseAndRun(CLI::App& app, effects_app::Options& options, int argc, char** argv) {
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  try {
    return effects_app::Run(options);
  } catch (const effects_app::BadFlag& error) {
    // A flag's value or a combination of flags that the option parser let through.
    return command_line::ReportUsageError(app, error.what());
  } catch (const effects_app::BadInput& error) {
    std::cerr << "nexo-effects: " << command_line::ShownText(error.what()) << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  effects_app::Options options;
  CLI::App app("Runs the effects engine over a picture or a clip.", "nexo-effects");
  effects_app::Declare(app, options);
  return command_line::ExitCodeOnceOutputIsWritten(app, ParseAndRun(app, options, argc, argv));
}
