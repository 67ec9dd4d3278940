/*
 * Sets the QP range, temporal layer count and picture size that an encoder is advised to use.
 * InitQpLimits picks the starting range from the switches, UpdateQpLimits moves it with the
 * network and the picture's size, and Advise copies the result into a status without changing the
 * policy. An update therefore has to come before the advice that is to reflect it. The two free
 * functions keep no state.
 */
#include "realtime/qos/control/encoder_policy.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "realtime/common/gray_switches.h"

namespace rtqos {
namespace {

constexpr uint8_t kGoodNetworkMaxQp = 34;
constexpr uint8_t kPoorNetworkMaxQp = 45;
constexpr uint8_t kFineMinQp = 15;
constexpr std::array<uint8_t, 4> kFixedCameraMaxQps{42, 36, 33, 30};
constexpr int32_t kSmallPicturePixels = 320 * 240;

constexpr uint8_t kMaxGoodRemoteLoss = 9;  // Out of 255.
constexpr uint16_t kMaxGoodRemoteRttMs = 600;
constexpr double kGoodBitrateShare = 0.7;

uint8_t CameraMinQp() {
  if (Gray().enable_video_parlo_sccopt) return 8;
  return Gray().enable_video_softenc_tlweights == 1 ? kFineMinQp : 22;
}

struct Scale {
  // Alternately three quarters and two thirds of the last.
  Scale Next() const { return num == 3 ? Scale{1, den / 2} : Scale{3, den * 4}; }
  int64_t OfArea(int64_t pixels) const { return pixels * num * num / (den * den); }
  uint16_t OfSide(uint16_t side) const {
    // The side is first made even, and dividing before multiplying leaves a multiple of num: 1366
    // at 3/4 gives 341 * 3 = 1023.
    return static_cast<uint16_t>((side + side % 2) / den * num);
  }

  int64_t num = 1;
  int64_t den = 1;
};

}  // namespace

PictureSize ScaleToPixels(PictureSize full, int32_t target_pixels) {
  const int64_t full_pixels = int64_t{full.width} * full.height;
  const auto distance = [&](Scale s) { return std::abs(s.OfArea(full_pixels) - target_pixels); };
  Scale best;
  // Stops at the first scale that fits, so the choice is between that one and the one before. For
  // 1280x720 and a target of 400000, 3/4 misses by 118400 and 1/2 by 169600, so the result is
  // 960x540.
  for (Scale scale; scale.OfArea(full_pixels) > target_pixels;) {
    scale = scale.Next();
    if (distance(scale) < distance(best)) best = scale;
  }
  return {best.OfSide(full.width), best.OfSide(full.height)};
}

uint8_t GetSvcLayerNum(const EncoderConfig& config, uint16_t fps) {
  const uint8_t layers =
      config.is_screen() && Gray().enable_adaptive_num_temp_layer && fps < 10 ? 2 : 3;
  VDC_LOG(LS_VERBOSE) << " GetSvcLayerNum::svc_layers=" << int{layers};
  return layers;
}

QpPolicy::QpPolicy(const EncoderConfig& config, const EngineSharedState& state)
    : config_(config), state_(state), max_qp_(kGoodNetworkMaxQp) {
  InitQpLimits();
}

void QpPolicy::InitQpLimits() {
  const GraySwitches& gray = Gray();
  fixed_camera_max_qp_ = gray.enable_video_parlo_camera_maxqp;
  same_min_max_qp_svc_ = true;
  if (config_.is_screen()) {
    min_qp_ = gray.enable_video_softenc_scc ? kFineMinQp : 26;
    max_qp_ = gray.parlo_screen_maxqp ? kPoorNetworkMaxQp : kGoodNetworkMaxQp;
    return;
  }
  min_qp_ = CameraMinQp();
  if (!fixed_camera_max_qp_) {
    max_qp_ = kGoodNetworkMaxQp;
  } else if (const auto index = static_cast<size_t>(gray.video_camera_maxqp_idx);
             index < kFixedCameraMaxQps.size()) {
    // An index outside the table, which a negative one becomes as size_t, leaves the maximum as it
    // was; hence the constructor gives it a value first.
    max_qp_ = kFixedCameraMaxQps[index];
  }
}

void QpPolicy::UpdateQpLimits(int32_t pixels, uint32_t current_bitrate_bps) {
  if (fixed_camera_max_qp_ != (Gray().enable_video_parlo_camera_maxqp != 0)) InitQpLimits();
  network_good_ = state_.remote_loss <= kMaxGoodRemoteLoss &&
                  state_.remote_rtt_ms <= kMaxGoodRemoteRttMs &&
                  current_bitrate_bps > kGoodBitrateShare * config_.max_br;
  const bool uplink_ok = state_.is_network_ok;

  const bool fixed = config_.is_screen() ? Gray().parlo_screen_maxqp != 0 : fixed_camera_max_qp_;
  if (!fixed) max_qp_ = uplink_ok && network_good_ ? kGoodNetworkMaxQp : kPoorNetworkMaxQp;
  if (!config_.is_screen()) {
    // CameraMinQp() can be 8 already, and std::min keeps a small picture from raising that to 15.
    min_qp_ = pixels > kSmallPicturePixels ? CameraMinQp() : std::min(min_qp_, kFineMinQp);
  }
  same_min_max_qp_svc_ = uplink_ok;
}

void QpPolicy::Advise(UpdateStatusResult& status) const {
  status.min_qp = min_qp_;
  status.max_qp = max_qp_;
  status.same_min_max_qp_svc = same_min_max_qp_svc_;
  status.fast_qp = !config_.is_screen() && Gray().enable_video_parlo_camera_maxqp
                       ? Gray().enable_video_fast_qp != 0
                       : !(state_.is_network_ok && network_good_);
}

}  // namespace rtqos
