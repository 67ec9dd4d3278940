#include "inference/networks/face_backend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "inference/aai/toolkit/status.h"
#include "inference/networks/face_layout.h"

namespace nexo::networks {
namespace {

constexpr float kIrisShare = 0.22f;  // iris radius over the eye's width
constexpr int kIrisOutline = 19;
// The 106 values are each landmark's visibility, as the detector's readers take them (a face
// counts as fully visible when they add up to nearly 106): the mesh's presence, but for the three
// that carry the face's actions. 84 is 0 while the mouth is open (the inner lips' gap above this
// share of the nose's width, as the expressions measure it), 104 and 105, the pupils, are 0 while
// that eye is closed (its lids' gap below this share of its width). So a face with its mouth shut
// and both eyes open is fully visible, and the action bits that the detector reads from those
// values (bit 0 from 84, bit 1 from 104 or 105) say the mouth is shut and an eye is open.
constexpr int kMouthValue = 84, kRightEyeValue = 104, kLeftEyeValue = 105;
constexpr float kMouthOpen = 0.4f;
constexpr float kEyeClosed = 0.12f;

float Distance(const float* p, int a, int b) {
  return std::hypot(p[2 * a] - p[2 * b], p[2 * a + 1] - p[2 * b + 1]);
}

// The lids' mean gap over the corners' distance, for the eye of corners a, b and lid points
// (upper, lower) pairs c, d.
float Openness(const float* p, int a, int b, int c1, int d1, int c2, int d2) {
  const float width = Distance(p, a, b);
  return width > 0.0f ? (Distance(p, c1, d1) + Distance(p, c2, d2)) / (2 * width) : 1.0f;
}

void Bounds(const float* xy, int n, aai_face_record* r) {
  r->x1 = r->y1 = INFINITY;
  r->x2 = r->y2 = -INFINITY;
  for (int i = 0; i < n; ++i) {
    r->x1 = std::min(r->x1, xy[2 * i]);
    r->x2 = std::max(r->x2, xy[2 * i]);
    r->y1 = std::min(r->y1, xy[2 * i + 1]);
    r->y2 = std::max(r->y2, xy[2 * i + 1]);
  }
}

// An iris of the 40-point extension: 19 points round the eye's centre, then the centre.
void Iris(const float* points_106, int corner_a, int corner_b, int centre, float* out) {
  const float cx = points_106[2 * centre], cy = points_106[2 * centre + 1];
  const float r =
      kIrisShare * std::hypot(points_106[2 * corner_b] - points_106[2 * corner_a],
                              points_106[2 * corner_b + 1] - points_106[2 * corner_a + 1]);
  for (int i = 0; i < kIrisOutline; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / kIrisOutline;
    out[2 * i] = cx + r * std::cos(a);
    out[2 * i + 1] = cy + r * std::sin(a);
  }
  out[2 * kIrisOutline] = cx;
  out[2 * kIrisOutline + 1] = cy;
}

}  // namespace

void FaceBackend::fill(const FoundFace& face, bool want_40, bool want_134, aai_face_record* r) {
  const std::array<float, 2 * kLandmarks106> points = landmarks106(face.mesh);
  std::copy(points.begin(), points.end(), r->points_106);
  std::fill(std::begin(r->scores_106), std::end(r->scores_106), face.presence);
  const float* p = r->points_106;
  const float nose = Distance(p, 47, 51);
  if (nose > 0.0f && Distance(p, 98, 102) / nose > kMouthOpen) r->scores_106[kMouthValue] = 0.0f;
  if (Openness(p, 52, 55, 53, 57, 54, 56) < kEyeClosed) r->scores_106[kRightEyeValue] = 0.0f;
  if (Openness(p, 58, 61, 59, 63, 60, 62) < kEyeClosed) r->scores_106[kLeftEyeValue] = 0.0f;
  Bounds(r->points_106, kLandmarks106, r);
  if (want_134) {
    const std::array<float, 2 * kLandmarks134> more = landmarks134(face.mesh);
    std::copy(more.begin(), more.end(), r->points_134);
    std::fill(std::begin(r->scores_134), std::end(r->scores_134), face.presence);
  }
  if (want_40) {
    Iris(r->points_106, 52, 55, 104, r->points_40);
    Iris(r->points_106, 58, 61, 105, r->points_40 + 2 * (kIrisOutline + 1));
    std::fill(std::begin(r->scores_40), std::end(r->scores_40), 0.0f);
  }
  r->pitch = face.pitch;
  r->yaw = face.yaw;
  r->roll = face.roll;
}

int32_t FaceBackend::Process(void* self, const aai_matrix* image, int32_t want_40, int32_t want_134,
                             aai_face_record* faces, int32_t capacity, int32_t* count) {
  auto* backend = static_cast<FaceBackend*>(self);
  *count = 0;
  if (backend == nullptr || image == nullptr || image->data == nullptr || faces == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  FrameView frame;
  if (image->format == AAI_FORMAT_RGB) {
    frame = FrameView::packed(PixelOrder::kRgb, image->data, image->cols, image->rows,
                              static_cast<int>(image->stride));
  } else if (image->format == AAI_FORMAT_I420) {
    // Read in place, plane by plane, as the detector's own networks take it.
    frame.order = PixelOrder::kI420;
    frame.width = image->cols;
    frame.height = image->rows;
    frame.planes[0] = image->data;
    frame.planes[1] = image->u_data;
    frame.planes[2] = image->v_data;
    frame.strides[0] = static_cast<int>(image->stride);
    frame.strides[1] = static_cast<int>(image->u_stride);
    frame.strides[2] = static_cast<int>(image->v_stride);
  } else {
    return AAI_RET_ERR_PARA;
  }
  if (!frame.valid() || !backend->finder_.process(frame, &backend->found_)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(backend->found_.size()));
  for (int32_t i = 0; i < n; ++i) fill(backend->found_[i], want_40 != 0, want_134 != 0, &faces[i]);
  *count = n;
  return AAI_RET_OK;
}

}  // namespace nexo::networks
