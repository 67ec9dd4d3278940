// Turns what happens inside the effects engine into usage-statistics events: a five-digit code
// and key=value fields joined by "&". This base class only logs a finished event; the subclass in
// biz_stat_helper_apple.h hands it to the uploader. One per engine; not locked, so its callers
// (initialisation, settings, rendering, the algorithm pass) reach it from the frame thread.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"

namespace bellis {

class RHIDevice;

class BizStatHelper : public Ref {
 public:
  static constexpr int kAlgBizTypeCount = 26;
  static constexpr int kImageAngleBizType = 24;
  static constexpr const char* kEventEngineInit = "20001";
  static constexpr const char* kEventEngineDestroy = "20002";
  static constexpr const char* kEventChange = "20004";
  static constexpr const char* kEventMinute = "40003";
  static constexpr const char* kEventJank = "40004";

  // Builds the argument string and calls the virtual stat; nothing but a log line when disabled.
  void stat(const std::string& event, const std::map<std::string, std::string>& fields);
  // Logs the event; the subclass sends it.
  virtual void stat(const std::string& event, const std::string& args);

  void SetEnable(bool enable) { enable_ = enable; }
  bool IsEnabled() const { return enable_; }
  // The device whose graphics versions OnEngineInit reports; the engine sets it in InitRHI.
  void SetDevice(RHIDevice* device) { device_ = device; }

  // `start_time` in system-clock microseconds, taken before the media engine was made.
  void OnEngineInit(int64_t start_time, bool is_success);
  void OnEngineDestroy();
  void OnBeautyTypeSwitch(int beauty_type, bool is_enabled);
  void OnBeautyParamChanged(int beauty_param, float value);
  void OnFaceShapeParamChanged(int face_shape_type, float value);
  void OnBodyShapeParamChanged(int body_shape_type, float value);
  void OnMakeupImageChanged(int makeup_type, const std::vector<std::string>& paths, int blend_type);
  void OnMakeupAlphaChanged(int makeup_type, bool male, float alpha);
  void OnLutPathChanged(const std::string& lut_path);
  void OnStickerAdd(const std::string& sticker_path);
  // Once a rendered frame: `start_time` taken just before the frame was drawn.
  void OnEngineRender(int64_t start_time, SSize frame_size);

  void OnAlgInitBegin(int /*biz_type*/) {}
  void OnAlgInitEnd(int /*biz_type*/, bool /*is_success*/) {}
  void OnAlgRunBegin(int /*biz_type*/) {}
  void OnAlgRunEnd(int biz_type);
  void OnAlgProcessEnd(int64_t start_time);

  // "Unknown" for any index outside 0..26.
  static const char* GetAlgBizTypeName(int index);

 protected:
  // Whether this minute's report goes out: one time in five, from a generator seeded afresh.
  virtual bool SampleMinuteReport();

 private:
  bool HasChanged(const std::string& key, const std::string& value) const;
  void SendChange(const std::string& key, const std::string& value, const std::string& name,
                  const std::string& type, const std::string& para);
  void ResetMinuteWindow();
  void SendMinuteReport(SSize frame_size, int64_t now);
  void CountStutter(int64_t now);

  bool enable_ = true;
  RHIDevice* device_ = nullptr;
  int64_t init_time_ = 0;
  std::map<std::string, std::string> last_values_;
  // Milliseconds of the minute window, kept as sums so that a frame allocates nothing.
  struct Durations {
    double sum = 0;
    int64_t count = 0;
    void Add(double value) {
      sum += value;
      ++count;
    }
    double Mean() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
  };
  Durations alg_times_;
  Durations render_times_;
  std::map<std::string, bool> feature_states_;
  std::array<bool, kAlgBizTypeCount> alg_ran_{};
  int64_t second_start_ = 0;
  int64_t window_start_ = 0;
  int frames_in_second_ = 0;
  int frames_in_window_ = 0;
  int64_t jank_window_start_ = 0;
  int64_t last_frame_time_ = 0;
  int64_t last_interval_ = 0;
  int64_t sum_last_two_ = 0;
  int64_t sum_last_three_ = 0;
  int jank_count_ = 0;
  int big_jank_count_ = 0;
};

}  // namespace bellis
