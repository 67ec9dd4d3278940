// Landmark conditioning for makeup, run before a face mesh is fitted: a nearly closed mouth is
// closed completely, lip points that barely moved since the last frame are held still, the
// eyebrow outlines are widened, and for eyeball makeup the irises are measured again in the
// picture and an eye mask is drawn.
//
// Landmark lists hold 280 points a face, face after face, in frame pixels: 0-105 the basic
// landmarks (z their score), eyes 106-127 and 128-149 (upper lid first), eyebrows 150-162 and
// 163-175, lips 176-239, irises 240-258 with centre 259 and 260-278 with centre 279. Images are
// packed 3-byte pixels, rows back to back, of which only the first byte is read. Free functions;
// any thread.

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"

namespace bellis::algorithm {

inline constexpr int kMakeupFacePoints = 280;
// The iris brightness limits when nothing better is measured.
inline constexpr int kIrisLowerDefault = 30;
inline constexpr int kIrisUpperDefault = 90;

// An integer pixel position.
struct PixelPoint {
  int x = 0;
  int y = 0;
};

std::vector<Vec3> CloseMouthContour(std::vector<Vec3> points, bool flipped);
// Holds the lip points 70-86 of a face that overlaps one of the previous frame still, in
// proportion to how little they moved. An empty previous list changes nothing.
std::vector<Vec3> StabilizeFacePoints(std::vector<Vec3> current, const std::vector<Vec3>& previous);
// Stretches the first face's eyebrows by 1.2 in height about their middles.
std::vector<Vec3> WidenEyebrowContours(std::vector<Vec3> points);

// Draws 255 into `mask` (width x height) inside the eyes of every face, 0 elsewhere, and measures
// the iris brightness limits around the irises. `scale` maps image pixels to frame pixels.
void BuildEyeRegionMask(const std::vector<Vec3>& points, Vec2 scale, int height, int width,
                        const uint8_t* image, uint8_t* mask, int* lower, int* upper,
                        int face_count);
// The brightness limits of one iris from samples along the eye's axis; the defaults when the
// iris lies too near an edge, the corners coincide or there are fewer than five samples.
void EstimateIrisThresholds(PixelPoint corner_a, PixelPoint corner_b, PixelPoint centre, int height,
                            int width, const uint8_t* image, float radius, int* lower, int* upper);
// Moves and scales every iris to the dark run along its eye's axis.
void RefineIris(std::vector<Vec3>& points, Vec2 scale, int height, int width, const uint8_t* image,
                int threshold, int face_count);
// Fits one iris: the 19 outline points from `first` and the centre at first + 19. An iris whose
// samples would leave the picture, whose corners coincide or whose radius is not above 0 is left
// as it is.
void FitIrisAlongAxis(std::vector<Vec3>& points, PixelPoint corner_a, PixelPoint corner_b,
                      PixelPoint centre, int height, int width, float radius, int threshold,
                      const uint8_t* image, int first);

}  // namespace bellis::algorithm
