/*
 * Turns engine events and setting changes into named events with key=value arguments, which the
 * string form of stat here writes to the log. Setting changes pass through HasChanged and
 * SendChange, which share last_values_, so repeating a value sends nothing. OnEngineRender takes
 * one frame per call and keeps a one-second and a one-minute window, and through CountStutter a
 * ten-minute one, whose means and counts go into periodic reports. OnEngineInit has to come before
 * the reports, since they measure time from init_time_.
 */
#include "effects/stats/biz_stat_helper.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <random>
#include <string_view>

#include "effects/base/biz_src.h"
#include "effects/base/log.h"
#include "effects/base/time_cost.h"
#include "effects/rhi/rhi_device.h"
#include "os/clock.h"

namespace bellis {
namespace {

constexpr int64_t kMillisecondUs = 1'000;
constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kMinuteUs = 60'000'000;
// When the current second began this long ago or longer, OnEngineRender starts its windows afresh
// instead of extending them.
constexpr int64_t kMinuteSlackUs = 60'001'000;
constexpr int64_t kJankWindowUs = 600'000'000;
// Twice the ten-minute window plus a millisecond: counts from a window this old are dropped, not
// reported.
constexpr int64_t kJankSlackUs = 1'200'001'000;
// A floor on the interval, besides the comparison with earlier frames: without it a 50 ms frame
// after several of 16 ms would count.
constexpr int64_t kJankMinUs = 85'000;
constexpr int64_t kBigJankMinUs = 126'000;
// A minute's report goes out on kMinuteReportsSent draws of kMinuteReportDraws.
constexpr int kMinuteReportDraws = 10;
constexpr int kMinuteReportsSent = 2;

struct Names {
  const char* name;
  const char* type;
};

// Empty strings rather than null, because the names are turned into std::string, which must not be
// built from a null pointer.
constexpr Names kNoName = {"", ""};
constexpr int kUnsupportedBeautyType = 999;

Names BeautyTypeNames(int type) {
  switch (type) {
    case 0:
      return {"kBTSkinBuffing", "beauty"};
    case 1:
      return {"kBTFaceBuffing", "beauty"};
    case 2:
      return {"kBTMakeup", "makeup"};
    case 3:
      return {"kBTFaceShape", "faceShape"};
    case 4:
      return {"kBTSkinWhiting", "beauty"};
    case 5:
      return {"kBTHSV", "hsv"};
    case 6:
      return {"kBTLUT", "lut"};
    case 7:
      return {"kBTBackgroundProcess", "backgroundProgress"};
    case 8:
      return {"kBTBodyShape", "bodyShape"};
    case 9:
      return {"kBTHairRecolor", "hairRecolor"};
    case 20:
      return {"kBTRoiBilateral", "roiBilateral"};
    case 21:
      return {"kBTAutoFiltering", "auto"};
    case 22:
      return {"kBTBodySegment", "bodySegment"};
    case 23:
      return {"kBTAutoFaceShape", "autoFaceShape"};
    case 24:
      return {"kBTEffectMosaicing", "effect_mosaicing"};
    default:
      return kNoName;
  }
}

// Indexed by the parameter number, so the order must not change. Numbers 22 and 23 report the same
// name, but last_values_ still tracks them apart, since its keys hold the number.
constexpr Names kBeautyParamNames[] = {
    {"", ""},
    {"kBTSkinBuffing", "beauty"},
    {"kBTSkinSharpen", "beauty"},
    {"kBTSkinWhiting", "beauty"},
    {"kBPPouch", "beauty"},
    {"kBPNasolabialFolds", "beauty"},
    {"kBTLUT", "lut"},
    {"kBPWhiteTeeth", "beauty"},
    {"kBPLipstick", "beauty"},
    {"kBPBlush", "beauty"},
    {"kBPLipstickColorParam", "beauty"},
    {"kBPLipstickGlossParam", "beauty"},
    {"kBPLipstickBrightnessParam", "beauty"},
    {"kBPBrighenEye", "beauty"},
    {"kBTSkinRed", "beauty"},
    {"kBPWrinkles", "beauty"},
    {"kBPBrightenFace", "beauty"},
    {"kBTAutoLRate", "auto"},
    {"kBTAutoARate", "auto"},
    {"kBTAutoBRate", "auto"},
    {"kBPNeck", "beauty"},
    {"kBPForehead", "beauty"},
    {"kBTHSV", "hsv"},
    {"kBTHSV", "hsv"},
    {"kBTEffectMosaicing", "effect_mosaicing"},
};

// The position is the number callers pass: 8 is BigEye. An entry inserted in the middle would
// rename all those after it in the reports.
constexpr const char* kFaceShapeNames[] = {
    "CutCheek",   "CutFace",      "ThinFace",  "LongFace",  "LowerJaw",    "HigherJaw",
    "ThinJaw",    "ThinMandible", "BigEye",    "EyeAngle1", "Canthus",     "Canthus1",
    "EyeAngle2",  "EyeTDAngle",   "ThinNose",  "Nosewing",  "NasalHeight", "NoseTipHeight",
    "MouthWidth", "MouthSize",    "MouthHigh", "Philtrum",  "HairLine",    "Smile",
};

constexpr const char* kBodyShapeNames[] = {"FullBody", "LongLag",   "SmallHead",     "ThinLag",
                                           "LongNeck", "ThinWaist", "EnhanceBreast", "ThinArm"};

constexpr const char* kMakeupImageNames[] = {"whold",    "highlight", "eyeBall",       "mouth",
                                             "wocan",    "brow",      "blush",         "eyeShadow",
                                             "eyeLiner", "eyeLash",   "wholeHighlight"};
constexpr const char* kMakeupAlphaNames[] = {"whole",    "highlight", "eyeBall",       "mouth",
                                             "wocan",    "brow",      "blush",         "eyeShadow",
                                             "eyeLiner", "eyeLash",   "wholeHighlight"};

// Indexed by algorithm type. Slots 1, 4 and 18 hold Unknown so that the names after them keep
// their numbers, EyeBrowDeform being 19.
constexpr const char* kAlgBizTypeNames[] = {
    "FaceDetection",
    "Unknown",
    "FaceShape",
    "FaceMakeup",
    "Unknown",
    "PictorHand",
    "PictorSegment",
    "PictorRoi",
    "ImageRecognition",
    "GreenScreen",
    "AiSegment",
    "ColorRangeCutout",
    "AutoFilter",
    "BodyDetect",
    "GestureDetect",
    "FaceAttribDetection",
    "BodyShape",
    "BodySegment",
    "Unknown",
    "EyeBrowDeform",
    "FaceExpression",
    "AAiArWritingDetect",
    "HairRecolor",
    "AutoFaceShape",
    "BellisAIImageAngle",
    "BellisAIBodySportDetect",
    "Error",
};

// Taking the array by reference lets N be its real length. An index outside the table gives an
// empty string, which the callers test to leave the type empty as well.
template <size_t N>
const char* Lookup(const char* const (&table)[N], int index) {
  return index >= 0 && static_cast<size_t>(index) < N ? table[index] : "";
}

std::string Fixed6(double value) {
  // Room for the largest float: a sign, 39 digits, the point and six decimals make 47 characters.
  // A longer double would be cut, not overrun the buffer.
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace

// Decides by chance whether a closing minute is reported. Nothing is remembered between calls, so
// a skipped minute does not make the next more likely to go out.
bool BizStatHelper::SampleMinuteReport() {
  std::random_device source;
  // A seed of the generator's own range; 0 would stall it.
  uint32_t seed = source() % std::minstd_rand::modulus;
  if (seed == 0) seed = 1;
  std::minstd_rand generator(seed);
  const int draw = std::uniform_int_distribution<int>(1, kMinuteReportDraws)(generator);
  // Draws 1 and 2 out of 1 to 10 pass, so about one minute in five is reported.
  return draw <= kMinuteReportsSent;
}

void BizStatHelper::stat(const std::string& event,
                         const std::map<std::string, std::string>& fields) {
  if (!enable_) {
    BELLIS_LOGI("BizStatHelper::stat is DISABLE");
    return;
  }
  std::string args;
  // A std::map is walked in key order, so re=succ and dur=5 come out as dur=5&re=succ, whatever
  // order the caller wrote them in.
  for (const auto& [key, value] : fields) {
    if (!args.empty()) args += '&';
    args += key;
    args += '=';
    args += value;
  }
  args += "&bizsrc=";
  args += GetBizSrc();
  // The arguments are a string by now, so this reaches the other overload and does not recurse.
  stat(std::string(event), args);
}

// Does not look at enable_: the switch is tested in the map form, which the events sent in this
// file go through.
void BizStatHelper::stat(const std::string& event, const std::string& args) {
  BELLIS_LOGI("BizStatHelper::stat event: %s, argsStr: %s", event.c_str(), args.c_str());
}

void BizStatHelper::OnEngineInit(int64_t start_time, bool is_success) {
  const int64_t now = os::WallMicros();
  init_time_ = now;
  // The start must be wall-clock microseconds, like the current time, and not later than it, as
  // the difference is made unsigned. 1,234,567 microseconds are sent as 1234.
  const uint64_t duration = static_cast<uint64_t>(now - start_time) / kMillisecondUs;
  // Without a device, both versions are sent as 0.
  const int api = device_ != nullptr ? device_->GetApiVersion() : 0;
  const int shading = device_ != nullptr ? device_->GetShadingLanguageVersion() : 0;
  stat(kEventEngineInit, {{"dur", std::to_string(duration)},
                          {"re", is_success ? "succ" : "fail"},
                          {"glv", std::to_string(api)},
                          {"slv", std::to_string(shading)}});
  BELLIS_LOGI("BizStatHelper::OnEngineInit isSuccess: %d, duration: %lld", is_success,
              static_cast<long long>(duration));
}

void BizStatHelper::OnEngineDestroy() {
  const uint64_t duration = static_cast<uint64_t>(os::WallMicros() - init_time_) / kMillisecondUs;
  stat(kEventEngineDestroy, {{"dur", std::to_string(duration)}});
  BELLIS_LOGI("BizStatHelper::OnEngineDestroy duration: %lld", static_cast<long long>(duration));
}

bool BizStatHelper::HasChanged(const std::string& key, const std::string& value) const {
  const auto it = last_values_.find(key);
  // A key not seen before counts as changed, so the first value of a setting is sent whatever it
  // is.
  return it == last_values_.end() || it->second != value;
}

void BizStatHelper::SendChange(const std::string& key, const std::string& value,
                               const std::string& name, const std::string& type,
                               const std::string& para) {
  stat(kEventChange, {{"fu_name", name}, {"type", type}, {"re", "succ"}, {"para", para}});
  // Stored whether or not stat is enabled, so a value set while it was disabled is not sent on
  // enabling; the next different one is.
  last_values_[key] = value;
}

void BizStatHelper::OnBeautyTypeSwitch(int beauty_type, bool is_enabled) {
  // The prefix keeps the setters apart in the shared map: type 3 and parameter 3 become
  // beautyType_3 and beautyParam_3.
  const std::string key = "beautyType_" + std::to_string(beauty_type);
  const std::string value = is_enabled ? "1" : "0";
  if (!HasChanged(key, value)) return;
  if (beauty_type == kUnsupportedBeautyType) {
    BELLIS_LOGW("Assert failed: %s", "Unsupported beauty type!");
  }
  const Names names = BeautyTypeNames(beauty_type);
  SendChange(key, value, names.name, names.type,
             is_enabled ? R"({"enable":1})" : R"({"enable":0})");
  // Kept by name for the minute reports, which list what is on. ResetMinuteWindow leaves this map
  // alone, so a feature stays listed until it is switched off.
  feature_states_[names.name] = is_enabled;
  BELLIS_LOGI("BizStatHelper::OnBeautyTypeSwitch, beautyType: %d, isEnabled: %d", beauty_type,
              is_enabled);
}

void BizStatHelper::OnBeautyParamChanged(int beauty_param, float value) {
  const std::string key = "beautyParam_" + std::to_string(beauty_param);
  const std::string text = Fixed6(value);
  if (!HasChanged(key, text)) return;
  const Names names =
      beauty_param >= 0 && beauty_param < static_cast<int>(std::size(kBeautyParamNames))
          ? kBeautyParamNames[beauty_param]
          : kNoName;
  SendChange(key, text, names.name, names.type, R"({"value":)" + text + "}");
  BELLIS_LOGI("BizStatHelper::OnBeautyParamChanged, beautyParams: %d, value: %.2f", beauty_param,
              value);
}

void BizStatHelper::OnFaceShapeParamChanged(int face_shape_type, float value) {
  const std::string key = "faceShapeType_" + std::to_string(face_shape_type);
  const std::string text = Fixed6(value);
  if (!HasChanged(key, text)) return;
  const std::string name = Lookup(kFaceShapeNames, face_shape_type);
  SendChange(key, text, name, name.empty() ? "" : "faceShape", R"({"value":)" + text + "}");
  BELLIS_LOGI("BizStatHelper::OnFaceShapeParamChanged, faceShapeType: %d, value: %.2f",
              face_shape_type, value);
}

void BizStatHelper::OnBodyShapeParamChanged(int body_shape_type, float value) {
  const std::string key = "bodyShapeType_" + std::to_string(body_shape_type);
  const std::string text = Fixed6(value);
  if (!HasChanged(key, text)) return;
  const std::string name = Lookup(kBodyShapeNames, body_shape_type);
  SendChange(key, text, name, name.empty() ? "" : "bodyShape", R"({"value":)" + text + "}");
  BELLIS_LOGI("BizStatHelper::OnBodyShapeParamChanged, bodyShapeType: %d, value: %.2f",
              body_shape_type, value);
}

void BizStatHelper::OnMakeupImageChanged(int makeup_type, const std::vector<std::string>& paths,
                                         int blend_type) {
  const std::string key = "makeupTypeImage_" + std::to_string(makeup_type);
  const std::string first = paths.empty() ? std::string() : paths.front();
  // Blend type and first path form one value, so a change of either is sent: type 2 with a.png
  // gives 2a.png. A change in the later paths alone sends nothing.
  const std::string value = std::to_string(blend_type) + first;
  if (!HasChanged(key, value)) return;
  const std::string name = Lookup(kMakeupImageNames, makeup_type);
  SendChange(key, value, name, name.empty() ? "" : "makeup",
             std::string(R"({"useNewMaterial":)") + (paths.empty() ? "0" : "1") +
                 R"(,"blendType":)" + std::to_string(blend_type) + "}");
  BELLIS_LOGI("BizStatHelper::OnMakeupImageChanged, makeupType: %d, path: %s, blendType: %d",
              makeup_type, first.c_str(), blend_type);
}

void BizStatHelper::OnMakeupAlphaChanged(int makeup_type, bool male, float alpha) {
  // The male flag is part of the key, so the two alphas of one makeup type are compared
  // separately, as makeupTypeAlpha_3_1 and makeupTypeAlpha_3_0.
  const std::string key =
      "makeupTypeAlpha_" + std::to_string(makeup_type) + "_" + (male ? "1" : "0");
  const std::string text = Fixed6(alpha);
  if (!HasChanged(key, text)) return;
  const std::string name = Lookup(kMakeupAlphaNames, makeup_type);
  SendChange(key, text, name, name.empty() ? "" : "makeup",
             std::string(male ? R"({"maleAlpha":)" : R"({"alpha":)") + text + "}");
  BELLIS_LOGI("BizStatHelper::OnMakeupAlphaChanged, makeupType: %d, alpha: %.2f", makeup_type,
              alpha);
}

void BizStatHelper::OnLutPathChanged(const std::string& lut_path) {
  // Only the last path is remembered: setting A, A, B, A sends three events. The path itself goes
  // to the log and not into the event.
  if (!HasChanged("lut", lut_path)) return;
  SendChange("lut", lut_path, "kBTLUT", "lut", R"({"useNewMaterial":1})");
  BELLIS_LOGI("BizStatHelper::OnLutPathChanged, lutPath: %s", lut_path.c_str());
}

void BizStatHelper::OnStickerAdd(const std::string& sticker_path) {
  if (!HasChanged("sticker", sticker_path)) return;
  SendChange("sticker", sticker_path, "sticker", "sticker", R"({"useNewMaterial":1})");
  BELLIS_LOGI("BizStatHelper::OnStickerAdd, stickerPath: %s", sticker_path.c_str());
}

void BizStatHelper::OnAlgRunEnd(int biz_type) {
  // The number indexes alg_ran_, so one out of range is ignored. A single run is enough to list
  // the type in the report of the current minute.
  if (biz_type >= 0 && biz_type < kAlgBizTypeCount) alg_ran_[biz_type] = true;
}

void BizStatHelper::OnAlgProcessEnd(int64_t start_time) {
  // Integer division drops the part below a millisecond before averaging: 2,900 microseconds add
  // 2.
  alg_times_.Add(static_cast<double>((os::WallMicros() - start_time) / kMillisecondUs));
}

const char* BizStatHelper::GetAlgBizTypeName(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kAlgBizTypeNames))) return "Unknown";
  return kAlgBizTypeNames[index];
}

// Clears what the minute report averages and lists by algorithm. The frame counters are not
// touched; OnEngineRender sets those itself.
void BizStatHelper::ResetMinuteWindow() {
  alg_times_ = {};
  render_times_ = {};
  alg_ran_.fill(false);
}

void BizStatHelper::SendMinuteReport(SSize frame_size, int64_t now) {
  // Divides by a fixed minute, not by the time measured: 1,800 frames give 30.
  const double fps = frames_in_window_ / 60.0;
  const double alg = alg_times_.Mean();
  const double render = render_times_.Mean();
  std::string para = "{";
  for (const auto& [name, on] : feature_states_) {
    if (on) para += "\"" + name + "\":\"on\",";
  }
  for (int type = 0; type < kAlgBizTypeCount; ++type) {
    if (alg_ran_[type]) para += std::string("\"") + GetAlgBizTypeName(type) + "\":\"on\",";
  }
  // Each entry ends in a comma, so the last one is cut off. With no entries only the brace is
  // there and it must stay, giving {}.
  if (para.size() > 1) para.pop_back();
  para += "}";
  // adur and rdur are mean milliseconds, while dur is the whole seconds since OnEngineInit, not
  // the length of the window.
  stat(kEventMinute,
       {{"adur", Fixed6(alg)},
        {"dur", std::to_string((now - init_time_) / kSecondUs)},
        {"fps", Fixed6(fps)},
        {"para", para},
        {"rdur", Fixed6(render)},
        {"rs", std::to_string(frame_size.width) + "x" + std::to_string(frame_size.height)}});
  BELLIS_LOGI(
      "BizStatHelper::OnEngineRender average fps %.2f, average alg time %.2f ms, average render "
      "time %.2f ms",
      fps, alg, render);
}

void BizStatHelper::OnEngineRender(int64_t start_time, SSize frame_size) {
  const int64_t now = os::WallMicros();
  const int64_t elapsed = now - start_time;
  render_times_.Add(static_cast<double>(elapsed / kMillisecondUs));
  {
    // One tracker for the process, while every engine renders on a thread of its own.
    static std::mutex render_cost_mutex;
    // Allocated once and never deleted, so no destructor runs at exit while an engine's thread may
    // still be using it.
    static TimeCost* render_cost = new TimeCost("EngineRender_Time", false);
    std::lock_guard lock(render_cost_mutex);
    render_cost->AddDuration(elapsed);
    render_cost->Print(false, kTimeCostWindow);
  }

  const int64_t since_second = now - second_start_;
  // A second_start_ of 0 means that no frame has been counted yet.
  if (second_start_ != 0 && since_second < kMinuteSlackUs) {
    if (now - window_start_ >= kMinuteUs) {
      if (SampleMinuteReport()) SendMinuteReport(frame_size, now);
      // The unfinished second is not cleared with the window: its frames are added further down,
      // once it closes, and count towards the next minute.
      frames_in_window_ = 0;
      // Moves by exactly a minute and not to the current time, so lateness does not add up: a
      // window from 0 s closed at 60.02 s is followed by one due at 120 s.
      window_start_ += kMinuteUs;
      ResetMinuteWindow();
    }
    if (since_second < kSecondUs) {
      ++frames_in_second_;
    } else {
      // The finished second joins the minute and this frame opens the next second. The start moves
      // one second at a time: after a pause of 3 s it trails by 2 s, and the next two frames each
      // close a second holding one frame, so no frame is lost.
      frames_in_window_ += frames_in_second_;
      frames_in_second_ = 1;
      second_start_ += kSecondUs;
    }
  } else {
    // On the first frame or after a long pause, whatever was gathered is dropped unreported, this
    // frame's render time included, and the frame counts as the first of both windows.
    window_start_ = second_start_ = now;
    frames_in_second_ = 1;
    frames_in_window_ = 0;
    ResetMinuteWindow();
  }
  CountStutter(now);
}

// Judges each frame's interval against the mean of the three before it, held as running sums
// instead of a list, and reports the counts every ten minutes.
void BizStatHelper::CountStutter(int64_t now) {
  const int64_t since_window = now - jank_window_start_;
  // Tested before the report, so a long pause restarts the count and is not itself taken for a
  // stutter.
  if (jank_window_start_ == 0 || since_window >= kJankSlackUs) {
    last_frame_time_ = jank_window_start_ = now;
    last_interval_ = sum_last_two_ = sum_last_three_ = 0;
    jank_count_ = big_jank_count_ = 0;
    return;
  }
  if (since_window >= kJankWindowUs) {
    stat(kEventJank, {{"bj", std::to_string(big_jank_count_)},
                      {"dur", std::to_string((now - init_time_) / kSecondUs)},
                      {"jan", std::to_string(jank_count_)}});
    BELLIS_LOGI("BizStatHelper::OnEngineRender last 10 minutes jank count %d, big jank count %d",
                jank_count_, big_jank_count_);
    jank_count_ = big_jank_count_ = 0;
    // The interval of the present frame is judged after this, so it belongs to the new window.
    jank_window_start_ += kJankWindowUs;
  }
  const int64_t interval = now - last_frame_time_;
  const int64_t interval_ms = interval / kMillisecondUs;
  // After 33, 33 and 34 ms the mean is 33.3, so 90 ms passes both twice that, 66.7, and the floor
  // of 85 ms. The sum is 0 just after a restart, when there is no earlier interval to compare
  // with.
  if (sum_last_three_ > 0 && static_cast<double>(interval_ms) > 2 * (sum_last_three_ / 3.0) &&
      interval >= kJankMinUs) {
    ++jank_count_;
    // A big jank is counted in both numbers; the 90 ms frame above is only in the first.
    if (interval >= kBigJankMinUs) ++big_jank_count_;
  }
  last_frame_time_ = now;
  // The order matters, as each sum builds on the shorter one from before this frame: after 10, 20
  // and 30, a new 40 makes the three-sum 50 + 40 = 90, then the two-sum 30 + 40 = 70.
  sum_last_three_ = sum_last_two_ + interval_ms;
  sum_last_two_ = last_interval_ + interval_ms;
  last_interval_ = interval_ms;
}

}  // namespace bellis
