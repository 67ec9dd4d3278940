#include "vision/analysis/alg_autofilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "effects/base/file_util.h"
#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "effects/scene/engine.h"
#include "vision/analysis/rgb_frame.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr double kAnalysedSide = 240.0;
// Darker than this EXIF brightness, the whole frame counts as skin.
constexpr float kDarkBrightness = -1.0f;
constexpr float kMaskGain = 4.0f;
constexpr float kMaskFloor = 0.2f;
constexpr double kEpsilon = 0.000001;
// The side of the box filter over the Lab image, and the aperture of the gradient filter.
constexpr int kSmoothingSide = 3;
constexpr int kSobelAperture = 3;
// 8-bit Lab: L from 0 to 255 becomes 0 to 100; a and b are centred on this offset.
constexpr double kLightnessScale = 100.0 / 255.0;
constexpr int kChromaOffset = 128;
// The squared gradient is divided by this (gradients in hundredths of lightness levels).
constexpr int kGradientScale = 10000;

// The lookup is indexed by the top six bits of R and G, with B in 64 steps spread over the top
// three bits of both: column R/4 + 64 (B step mod 8), row G/4 + 64 (B step div 8).
void SkinMask(const cv::Mat& rgb, const cv::Mat& lookup, cv::Mat& mask) {
  mask.create(rgb.size(), CV_32F);
  for (int y = 0; y < rgb.rows; ++y) {
    const auto* pixel = rgb.ptr<cv::Vec3b>(y);
    auto* out = mask.ptr<float>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      const int q = static_cast<int>(std::floor(pixel[x][2] * 63.0f / 255.0f));
      const int column = (pixel[x][0] >> 2) | ((q % 8) << 6);
      const int row = (pixel[x][1] >> 2) | ((q / 8) << 6);
      out[x] = lookup.at<uint8_t>(row, column) / 255.0f;
    }
  }
}

cv::Size AnalysedSize(int width, int height) {
  if (width > height) {
    return {static_cast<int>(width * kAnalysedSide / height + 0.5),
            static_cast<int>(kAnalysedSide)};
  }
  return {static_cast<int>(kAnalysedSide), static_cast<int>(height * kAnalysedSide / width + 0.5)};
}

// The weight of each pixel in the measurements: every pixel in a dark frame, else the skin
// likelihood, amplified and cut below a floor.
void SkinWeights(const cv::Mat& rgb, const cv::Mat& lookup, bool dark_frame, cv::Mat& mask) {
  if (dark_frame) {
    mask.create(rgb.size(), CV_32F);
    mask.setTo(1.0);
    return;
  }
  if (!lookup.empty()) {
    SkinMask(rgb, lookup, mask);
  } else {
    mask.create(rgb.size(), CV_32F);
    mask.setTo(0.0);
    BELLIS_LOGW("rgbLut512x512 is empty\n");
  }
  // On this thread, not in OpenCV's pool: the pool hands rows over in code the thread sanitizer
  // cannot see, so it would take our own writes there for races with the next use of `mask`.
  for (int y = 0; y < mask.rows; ++y) {
    float* row = mask.ptr<float>(y);
    for (int x = 0; x < mask.cols; ++x) {
      row[x] = std::min(row[x] * kMaskGain, 1.0f);
      if (row[x] < kMaskFloor) row[x] = 0;
    }
  }
}

// The lightness (0 to 100) and the two centred chroma planes of the box-filtered Lab image, made
// in `lab` (8-bit) and `lab_float` on the way.
void SmoothedLabPlanes(const cv::Mat& rgb, cv::Mat& lab, cv::Mat& lab_float, cv::Mat planes[3]) {
  cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
  lab.convertTo(lab_float, CV_32F, 1.0);
  cv::boxFilter(lab_float, lab_float, CV_32F, cv::Size(kSmoothingSide, kSmoothingSide),
                cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::split(lab_float, planes);
  planes[0] *= kLightnessScale;
  planes[1] -= kChromaOffset;
  planes[2] -= kChromaOffset;
}

}  // namespace

double AlgAutofilterTask::WeightedSum(const cv::Mat& values) {
  cv::multiply(values, work_.mask, work_.product);
  return cv::sum(work_.product)[0];
}

double AlgAutofilterTask::Contrast(double weight) {
  cv::Sobel(work_.planes[0], work_.gx, CV_32F, 1, 0, kSobelAperture, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(work_.planes[0], work_.gy, CV_32F, 0, 1, kSobelAperture, 1, 0, cv::BORDER_REFLECT_101);
  cv::multiply(work_.gx, work_.gx, work_.gx);
  cv::multiply(work_.gy, work_.gy, work_.gy);
  work_.gradient = (work_.gx + work_.gy) / kGradientScale;
  cv::sqrt(work_.gradient, work_.gradient);
  return WeightedSum(work_.gradient) / weight;
}

void AlgAutofilterTask::Analyze() {
  ScopedTimeCost timer("AutoFilterAlg", false);
  cv::Mat& small = work_.small;
  cv::resize(frame, small, AnalysedSize(frame.cols, frame.rows), 0, 0, cv::INTER_LINEAR);

  const cv::Mat& mask = work_.mask;
  SkinWeights(small, skin_lookup, exif_present != 0 && brightness_value < kDarkBrightness,
              work_.mask);
  SmoothedLabPlanes(small, work_.lab, work_.lab_float, work_.planes);
  const cv::Mat& l = work_.planes[0];
  const cv::Mat& a = work_.planes[1];
  const cv::Mat& b = work_.planes[2];

  const double weight = cv::sum(mask)[0] + kEpsilon;
  const double mean_l = WeightedSum(l) / weight;
  const double mean_a = WeightedSum(a) / weight;
  const double mean_b = WeightedSum(b) / weight;
  const double da = mean_a - features.reference_a;
  const double db = mean_b - features.reference_b;
  cv::Mat& centred = work_.centred;
  centred = l - mean_l;
  cv::multiply(centred, centred, centred);
  const double deviation = std::sqrt(WeightedSum(centred) / weight);
  centred = cv::abs(a - mean_a);
  const double spread_a = WeightedSum(centred);
  centred = cv::abs(b - mean_b);
  const double spread_b = WeightedSum(centred);
  const double cast =
      std::sqrt(da * da + db * db) / (std::sqrt((spread_b / weight) * (spread_b / weight) +
                                                (spread_a / weight) * (spread_a / weight)) +
                                      kEpsilon);

  const double contrast = Contrast(weight);

  features = AutoImageFeatures{};
  features.color_cast = static_cast<float>(cast);
  features.mean_a = static_cast<float>(mean_a);
  features.mean_b = static_cast<float>(mean_b);
  features.mean_l = static_cast<float>(mean_l);
  features.lightness_deviation = static_cast<float>(deviation);
  features.contrast = static_cast<float>(contrast);
  features.exif_present = exif_present;
  features.iso = iso;
  features.brightness_value = brightness_value;
}

AlgAutofilter::AlgAutofilter(AlgEngine* engine) : AlgBizBase(engine) {
  engine->SetKeepAlive(kAlgBizAutoFilter, true);
  engine->SetAsync(kAlgBizAutoFilter, true);
  busy_.store(false);
}

AlgAutofilter::~AlgAutofilter() { StopTaskThread(); }

bool AlgAutofilter::Init() {
  skin_lookup_.release();
  Engine* engine = engine_->GetEngine();
  SharedRef<Image> image;
  if (engine != nullptr && engine->GetFileUtil()) {
    image = engine->GetFileUtil()->LoadImage(kSkinLookupPath);
  }
  if (image && image->Load() && image->GetData() != nullptr && image->GetWidth() == kLookupSide &&
      image->GetHeight() == kLookupSide) {
    // The first byte of every pixel is its probability.
    skin_lookup_.create(kLookupSide, kLookupSide, CV_8UC1);
    const uint8_t* data = image->GetData();
    const int step = image->GetBytesPerPixel();
    for (int i = 0; i < kLookupSide * kLookupSide; ++i) skin_lookup_.data[i] = data[i * step];
  } else {
    BELLIS_LOGE("Load rgbLut512x512(%s) failed\n", kSkinLookupPath);
  }
  task_.skin_lookup = skin_lookup_;
  return AlgBizBase::Init();
}

bool AlgAutofilter::IsNeedRun() { return IsEnabled() && AlgBizBase::IsNeedRun(); }

uint8_t AlgAutofilter::GetInputFormat() { return static_cast<uint8_t>(PixelFormat::kRgb8); }

void AlgAutofilter::SetEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  if (auto_enabled_ != enabled) frame_counter_ = -1;
  auto_enabled_ = enabled;
}

bool AlgAutofilter::IsEnabled() {
  std::lock_guard lock(mutex_);
  return auto_enabled_;
}

void AlgAutofilter::SaveBeautySettings(const AutoFilterBeautySettings& settings) {
  std::lock_guard lock(mutex_);
  backup_ = settings;
  backup_.valid = true;
}

AutoFilterBeautySettings AlgAutofilter::TakeBeautySettings() {
  std::lock_guard lock(mutex_);
  const AutoFilterBeautySettings taken = backup_;
  backup_.valid = false;
  return taken;
}

void AlgAutofilter::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  {
    std::lock_guard lock(mutex_);
    frame_counter_ = (frame_counter_ + 1) % kFramePeriod;
    if (frame_counter_ != 0) return;
  }
  if (!input) return;
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) return;
  try {
    const cv::Mat rgb = WrapRgbFrame(*input, 1);
    if (rgb.empty()) {
      busy_.store(false);
      return;
    }
    rgb.copyTo(task_.frame);
  } catch (const std::exception& e) {
    BELLIS_LOGE("AlgAutofilter::DoRun: %s", e.what());
    busy_.store(false);
    return;
  }
  task_.exif_present = input->GetExifPresent();
  task_.iso = input->GetIsoSpeed();
  task_.brightness_value = input->GetBrightness();
  if (!RunTask([this] { Analyze(); })) busy_.store(false);
}

void AlgAutofilter::Analyze() {
  bool analysed = false;
  try {
    task_.Analyze();
    analysed = true;
  } catch (const std::exception& e) {
    BELLIS_LOGE("AlgAutofilter::Analyze: %s", e.what());
  }
  if (analysed && IsEnabled()) Deliver<AlgAutoFilterFunc>(kFuncAutoFilter, task_.features);
  busy_.store(false);
}

}  // namespace bellis::algorithm
