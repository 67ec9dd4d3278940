// Scripted network stages for the hand detector. The test's frame encodes every pixel's position
// in its bytes, so the keypoint stage can tell where its crop lies in the frame: it draws the
// scripted hand nearest the crop's centre (an upright open hand filling the hand's box) in crop
// pixels, or reports no hand when none is near. The detection stage returns the scripted boxes.
// As a hand backend it finds the scripted hands themselves, in frame pixels, and keeps the flags
// of each call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "inference/aai/hand/aai_hand.h"

namespace aai_hand_test {

struct ImageDeleter {
  void operator()(aai_matrix* m) const { aai_matrix_destroy(&m); }
};
using Image = std::unique_ptr<aai_matrix, ImageDeleter>;

// A frame whose first three bytes at (x, y) are x & 255, y & 255 and the high bits of both.
inline Image PositionFrame(int32_t width, int32_t height, int32_t format) {
  Image image(aai_image_create(width, height, format));
  const int32_t step = format == AAI_FORMAT_4CH_B ? 4 : 3;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image->data + y * image->stride + x * step;
      p[0] = static_cast<uint8_t>(x & 255);
      p[1] = static_cast<uint8_t>(y & 255);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
      if (step == 4) p[3] = 255;
    }
  }
  return image;
}

struct Script {
  std::vector<aai_hand_box> hands;  // where the hands are, frame pixels
  std::vector<aai_hand_box> extra;  // further detections of this frame
  bool detections = true;           // whether the detection stage sees the hands
  int32_t detect_calls = 0;
  float handedness[3] = {0.05f, 0.9f, 0.05f};
  int32_t gesture_class = 5;
  float writing_score = 0.9f;
  float pinch = 0.0f;     // thumb tip left of the index tip, in hand widths
  bool mirrored = false;  // little finger on the left
  double now = 1000.0;
  struct FindCall {
    int32_t follow, search;
  };
  std::vector<FindCall> find_calls;
  int32_t find_status = 0;  // what the backend returns

  aai_hand_networks Networks() { return {Detect, Keypoints, this}; }
  aai_hand_backend Backend() { return {Find, this}; }

  static double Clock(void* user) { return static_cast<Script*>(user)->now; }

  static int32_t Detect(void* user, aai_hand_box* out, int32_t* count, int32_t max_boxes,
                        const aai_matrix*) {
    auto* s = static_cast<Script*>(user);
    ++s->detect_calls;
    *count = 0;
    if (s->detections) {
      for (const aai_hand_box& b : s->hands) {
        if (*count < max_boxes) out[(*count)++] = b;
      }
    }
    for (const aai_hand_box& b : s->extra) {
      if (*count < max_boxes) out[(*count)++] = b;
    }
    return 0;
  }

  // Unit-square hand: wrist at the bottom centre, fingers upwards, tips at the top.
  static void UnitHand(aai_hand_point* k, float pinch, bool mirrored) {
    k[0] = {0.5f, 1.0f, 0.0f};
    for (int f = 0; f < 5; ++f) {
      float x = 0.1f + 0.2f * static_cast<float>(f);
      if (mirrored) x = 1.0f - x;
      for (int j = 1; j <= 4; ++j) {
        k[f * 4 + j] = {x, 0.5f - 0.5f * static_cast<float>(j - 1) / 3.0f, 0.0f};
      }
    }
    k[4] = {k[8].x - (mirrored ? -pinch : pinch), k[8].y, 0.0f};
  }

  static int32_t Keypoints(void* user, aai_hand_keypoint_result* r, const aai_matrix* crop) {
    auto* s = static_cast<Script*>(user);
    std::memset(r, 0, sizeof *r);
    const int32_t step = crop->format == AAI_FORMAT_4CH_B ? 4 : 3;
    const int32_t cx = crop->cols / 2, cy = crop->rows / 2;
    const uint8_t* p = crop->data + cy * crop->stride + cx * step;
    const float origin_x = static_cast<float>((p[0] | ((p[2] & 15) << 8)) - cx);
    const float origin_y = static_cast<float>((p[1] | ((p[2] >> 4) << 8)) - cy);
    const aai_hand_box* nearest = nullptr;
    for (const aai_hand_box& b : s->hands) {
      const float hx = (b.x1 + b.x2) / 2 - origin_x - static_cast<float>(cx);
      const float hy = (b.y1 + b.y2) / 2 - origin_y - static_cast<float>(cy);
      if (std::fabs(hx) < (b.x2 - b.x1) && std::fabs(hy) < (b.y2 - b.y1)) nearest = &b;
    }
    if (nearest == nullptr) {
      r->handedness[0] = 1.0f;  // no hand here
      return 0;
    }
    UnitHand(r->keypoints, s->pinch, s->mirrored);
    for (aai_hand_point& k : r->keypoints) {
      k.x = nearest->x1 + k.x * (nearest->x2 - nearest->x1) - origin_x;
      k.y = nearest->y1 + k.y * (nearest->y2 - nearest->y1) - origin_y;
    }
    std::memcpy(r->handedness, s->handedness, sizeof r->handedness);
    r->gesture_scores[s->gesture_class] = 1.0f;
    r->writing_score = s->writing_score;
    return 0;
  }

  static int32_t Find(void* user, const aai_matrix*, int32_t follow, int32_t search,
                      aai_hand_found* hands, int32_t* count, int32_t max_hands) {
    auto* s = static_cast<Script*>(user);
    s->find_calls.push_back({follow, search});
    *count = 0;
    if (s->find_status != 0) return s->find_status;
    for (const aai_hand_box& b : s->hands) {
      if (*count >= max_hands) break;
      aai_hand_found& h = hands[(*count)++];
      std::memset(&h, 0, sizeof h);
      UnitHand(h.keypoints, s->pinch, s->mirrored);
      for (aai_hand_point& k : h.keypoints) {
        k.x = b.x1 + k.x * (b.x2 - b.x1);
        k.y = b.y1 + k.y * (b.y2 - b.y1);
      }
      std::memcpy(h.handedness, s->handedness, sizeof h.handedness);
      h.gesture_scores[s->gesture_class] = 1.0f;
      h.writing_score = s->writing_score;
    }
    return 0;
  }
};

inline aai_hand_detector_config TrackingConfig() {
  aai_hand_detector_config c{};
  c.mode = AAI_HAND_MODE_TRACKING;
  c.detection_preset = 1;
  c.detection_threshold = 0.5f;
  c.detection_interval = 5;
  c.reserved = 8;
  c.min_hand_size = 20;
  c.keypoint_threshold = 0.5f;
  c.smoothing_speed = 0.3f;
  c.gesture_smoothing_weight = 0.5f;
  c.tracker_min_hits = 1.0f;
  c.tracker_max_age = 5.0f;
  c.pose_analysis = 1;
  c.field_of_view = 60.0f;
  c.keypoint_variant = 0;
  return c;
}

}  // namespace aai_hand_test
