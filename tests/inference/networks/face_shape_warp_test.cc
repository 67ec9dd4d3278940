// The face-shape warp on faces that the public networks find in photographs, turned in the
// picture's plane and under noise: every adjustment alone at the ends of its declared range, and
// all of them at once either way, gives a mesh that folds no triangle, holds only numbers, leaves
// the grid's border (where the warped grid meets the unwarped frame) all but still, moves nothing
// at strength 0 and moves more as the strength grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face_shape_beauty.h"
#include "inference/networks/face_finder.h"
#include "inference/networks/face_layout.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace {

using nexo::networks::FaceFinder;
using nexo::networks::FaceFinderOptions;
using nexo::networks::FoundFace;
using nexo::networks::FrameView;
using nexo::networks::PixelOrder;
using nexo::test::Photograph;

// The grid of the face-shape algorithm.
constexpr int kGrid = 20;
// The border of the grid meets the frame's unwarped triangles: a move there of a fiftieth of the
// face's height (two pixels on a face of a hundred) would show as a seam.
constexpr float kBorderMove = 0.02f;

struct Judged {
  float move = 0;    // the largest move of a vertex from where it samples, in face heights
  float border = 0;  // the same on the grid's border
  int folds = 0;     // triangles turned over, or of no area, against the ones drawn
  bool numbers = true;
};

float Cross(const float* a, const float* b, const float* c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

Judged Warp(aai_face_shape_beauty_context* context, const FoundFace& face, int width, int height) {
  const auto points = nexo::networks::landmarks106(face.mesh);
  std::vector<float> landmarks(points.size());
  float top = 1e30f, bottom = -1e30f;
  for (size_t i = 0; i < points.size(); i += 2) {
    landmarks[i] = points[i] / static_cast<float>(width);
    landmarks[i + 1] = points[i + 1] / static_cast<float>(height);
    top = std::min(top, points[i + 1]);
    bottom = std::max(bottom, points[i + 1]);
  }
  float pose[3] = {face.pitch, face.yaw, face.roll};
  float* vertices = nullptr;
  float* tex = nullptr;
  int16_t* indices = nullptr;
  int32_t vertex_count = 0, triangle_count = 0;
  Judged judged;
  EXPECT_EQ(aai_face_shape_beauty_process(&vertices, &tex, &indices, &vertex_count, &triangle_count,
                                          landmarks.data(), pose, width, height, context),
            0);
  if (vertices == nullptr) return judged;
  std::vector<float> drawn(2 * vertex_count), sampled(2 * vertex_count);
  for (int i = 0; i < vertex_count; ++i) {
    drawn[2 * i] = (vertices[2 * i] + 1) / 2 * static_cast<float>(width);
    drawn[2 * i + 1] = (vertices[2 * i + 1] + 1) / 2 * static_cast<float>(height);
    sampled[2 * i] = tex[2 * i] * static_cast<float>(width);
    sampled[2 * i + 1] = tex[2 * i + 1] * static_cast<float>(height);
    judged.numbers = judged.numbers && std::isfinite(drawn[2 * i]) &&
                     std::isfinite(drawn[2 * i + 1]) && std::isfinite(sampled[2 * i]) &&
                     std::isfinite(sampled[2 * i + 1]);
    const float move =
        std::hypot(drawn[2 * i] - sampled[2 * i], drawn[2 * i + 1] - sampled[2 * i + 1]) /
        (bottom - top);
    judged.move = std::max(judged.move, move);
    const int row = i / kGrid, column = i % kGrid;
    if (i < kGrid * kGrid && (row == 0 || column == 0 || row == kGrid - 1 || column == kGrid - 1)) {
      judged.border = std::max(judged.border, move);
    }
  }
  for (int t = 0; t < triangle_count; ++t) {
    const int a = 2 * indices[3 * t], b = 2 * indices[3 * t + 1], c = 2 * indices[3 * t + 2];
    const float drawn_area = Cross(&drawn[a], &drawn[b], &drawn[c]);
    const float sampled_area = Cross(&sampled[a], &sampled[b], &sampled[c]);
    if (!(drawn_area * sampled_area > 0)) ++judged.folds;
  }
  return judged;
}

// Adjustment `only` (or all, for -1) at `share` of its declared range's end on the side of the
// share's sign; an adjustment that goes one way only goes that way for either sign.
void Strengths(aai_face_shape_beauty_context* context, int only, float share) {
  for (int i = 0; i < AAI_FACE_SHAPE_ADJUSTMENTS; ++i) {
    float lowest = 0, highest = 0;
    ASSERT_EQ(aai_face_shape_beauty_declared_range(i, &lowest, &highest), 0);
    const bool on = only < 0 || i == only;
    aai_face_shape_beauty_set_enabled(i, on ? 1 : 0, context);
    const float value = std::fabs(share) * (share < 0 && lowest < 0 ? lowest : highest);
    aai_face_shape_beauty_set_strength(i, context, on ? value : 0.0f);
  }
}

TEST(FaceShapeWarp, FoldsNothingAndLeavesItsBorderStillOnTurnedFacesOfPhotographs) {
  FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  if (options.detector_path.empty() || options.far_detector_path.empty() ||
      options.landmark_path.empty()) {
    return;
  }
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(options, &error)) << error;
  std::unique_ptr<aai_face_shape_beauty_context, void (*)(aai_face_shape_beauty_context*)> context(
      aai_create_face_shape_beauty_context(kGrid, kGrid),
      [](aai_face_shape_beauty_context* c) { aai_destroy_face_shape_beauty_context(&c); });
  ASSERT_NE(context, nullptr);
  // A face looking at the camera and one laughing with his head turned far aside.
  const nexo::test::PhotographedFace faces[] = {nexo::test::kPortraitFace,
                                                nexo::test::kMariachiFace};
  uint32_t seed = 1;
  int judged_faces = 0;
  for (const auto& photographed : faces) {
    const Photograph photo = nexo::test::ReadPhotograph(photographed.photograph);
    ASSERT_GT(photo.width, 0) << photographed.photograph;
    for (const float turn : {0.0f, 60.0f, -90.0f, 180.0f}) {
      for (const int noise : {1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << photographed.photograph << " turned " << turn << ", noise " << noise);
        const Photograph frame = nexo::test::Noisy(
            nexo::test::Turned(photo, photographed.nose_x, photographed.nose_y, turn), noise,
            seed++);
        // A still clip: the finder's looks over the frame until the face is taken.
        finder.reset();
        const FrameView view = FrameView::packed(PixelOrder::kRgb, frame.rgb.data(), frame.width,
                                                 frame.height, frame.width * 3);
        std::vector<FoundFace> found;
        const FoundFace* face = nullptr;
        for (int f = 0; f < 60 && face == nullptr; ++f) {
          ASSERT_TRUE(finder.process(view, &found));
          for (const FoundFace& candidate : found) {
            if (std::hypot(candidate.mesh[1].x - static_cast<float>(frame.width) / 2,
                           candidate.mesh[1].y - static_cast<float>(frame.height) / 2) <
                0.25f * photographed.height) {
              face = &candidate;
            }
          }
        }
        // Whether the face road finds a face turned far is its own tests' matter.
        if (face == nullptr) continue;
        ++judged_faces;
        for (int only = -1; only < AAI_FACE_SHAPE_ADJUSTMENTS; ++only) {
          for (const float sign : {1.0f, -1.0f}) {
            SCOPED_TRACE(testing::Message() << "adjustment " << only << ", sign " << sign);
            float last = 0;
            for (const float share : {0.0f, 0.5f, 1.0f}) {
              Strengths(context.get(), only, sign * share);
              const Judged j = Warp(context.get(), *face, frame.width, frame.height);
              EXPECT_TRUE(j.numbers);
              EXPECT_EQ(j.folds, 0) << "at " << share;
              EXPECT_LT(j.border, kBorderMove) << "at " << share;
              // At 0 nothing moves but by the rounding of a turn into the head's frame and back.
              if (share == 0) {
                EXPECT_LT(j.move, 1e-5f);
              }
              // Rounding may take a thousandth of a face height off a move that holds.
              EXPECT_GE(j.move + 1e-3f, last) << "at " << share;
              last = std::max(last, j.move);
            }
          }
        }
      }
    }
  }
  // Of the 16 frames, the face road finds the face turned on most.
  EXPECT_GE(judged_faces, 12);
}

}  // namespace
