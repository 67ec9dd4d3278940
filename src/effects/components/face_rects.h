// The face rectangles that the face-tied steps (mosaic, retouching) draw over: taken from the face
// detector's results on its thread, handed to the GL thread under a lock, and sent to a step's
// shader as the array "u_faceRects" with "u_faceCount".

#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "effects/base/types.h"
#include "effects/components/render_component.h"
#include "vision/framework/face_infos.h"

namespace bellis {

// The most rectangles a shader's "u_faceRects" array holds.
inline constexpr size_t kMaxShaderFaceRects = 8;

// The faces' rectangles as fractions of the frame the infos describe; none without infos or frame.
std::vector<Rect> NormalizedFaceRects(const algorithm::TFaceInfos* infos);

// Where face retouching's masks fall: per face the rectangle whose units put the eye centres at
// (0.3, 0.4) and (0.7, 0.4) and the middle of the lips at height 0.78, as fractions of the frame,
// from the landmarks (the face's rectangle when a face has none). The rectangle is the face's own:
// upright about its centre, it turns with the face by the angle that `turns` (when given)
// receives, in radians, that of the eye line against the frame's rows, clockwise positive (0 for a
// face without landmarks).
inline constexpr float kFeatureEyeX = 0.3f;
inline constexpr float kFeatureEyeY = 0.4f;
inline constexpr float kFeatureMouthY = 0.78f;
std::vector<Rect> NormalizedFeatureRects(const algorithm::TFaceInfos* infos,
                                         std::vector<float>* turns = nullptr);

// The lips of each face as fractions of the frame: landmarks 84 to 95, the outer edge from one
// corner round, then 96 to 103, the inner edge, where an open mouth shows its teeth. Empty for a
// face without landmarks.
inline constexpr int kOuterLipPoints = 12;
inline constexpr int kInnerLipPoints = 8;
using LipOutline = std::vector<Vec2>;
std::vector<LipOutline> NormalizedLips(const algorithm::TFaceInfos* infos);

// The openings of each face's eyes as fractions of the frame: per eye 8 points round the lids'
// edges, a corner, three points along the upper lid (the second its middle), the other corner
// and three back along the lower lid (again the second its middle): landmarks 52, 53, 72, 54,
// 55, 56, 73, 57 for the picture's left eye, then 58, 59, 75, 60, 61, 62, 76, 63. Empty for a
// face without landmarks.
inline constexpr int kEyeOutlinePoints = 8;
using EyeOutlines = std::vector<Vec2>;
std::vector<EyeOutlines> NormalizedEyes(const algorithm::TFaceInfos* infos);

// The rectangles of the latest frame, at most `max_faces` of them, with their turns, lips and
// eyes. Any thread.
class LatestFaceRects {
 public:
  explicit LatestFaceRects(size_t max_faces) : max_faces_(max_faces) {}

  // Keeps the first `max_faces` rectangles, and their turns (0 for those that `turns` lacks), lips
  // and eyes (none for those that `lips` or `eyes` lacks).
  void Set(const std::vector<Rect>& rects, const std::vector<float>& turns = {},
           const std::vector<LipOutline>& lips = {}, const std::vector<EyeOutlines>& eyes = {});
  std::vector<Rect> Get(std::vector<float>* turns = nullptr,
                        std::vector<LipOutline>* lips = nullptr,
                        std::vector<EyeOutlines>* eyes = nullptr) const;

 private:
  const size_t max_faces_;
  mutable std::mutex mutex_;
  std::vector<Rect> faces_;
  std::vector<float> turns_;
  std::vector<LipOutline> lips_;
  std::vector<EyeOutlines> eyes_;
};

// The box of whole pixels that holds every point (in pixels, continuous: pixel i spans i to
// i + 1) grown by `margin` pixels, clipped to `size`; empty without points.
PixelBox BoundingPixels(std::span<const Vec2> points, float margin, SSize size);
// The box grown by `margin` on each side, clipped to `size`.
PixelBox Grown(const PixelBox& box, int margin, SSize size);

// The boxes that are not empty, those that overlap or touch put together into the box that holds
// them both, until none does: disjoint boxes that cover every pixel of `boxes`.
std::vector<PixelBox> MergedBoxes(std::span<const PixelBox> boxes);

// A picture cut into disjoint boxes along the edges of some boxes: those that the boxes cover,
// and the rest.
struct PictureCut {
  std::vector<PixelBox> inside;
  std::vector<PixelBox> outside;
};
PictureCut CutPicture(std::span<const PixelBox> boxes, SSize size);

// Runs `draw` once per box with the scissor test on that box, then turns the test off again: a
// whole-target pass so cut draws those pixels alone, as a pass over the whole target would.
// GL thread.
void DrawInBoxes(std::span<const PixelBox> boxes, const std::function<void()>& draw);

// Sets "u_faceRects[i]" to (x, y, width, height) of each face, up to kMaxShaderFaceRects, and
// "u_faceCount" to the number of faces. GL thread.
void SendFaceRects(RenderComponent& step, std::span<const Rect> faces);
// Sets "u_faceTurns[i]" to the cosine and sine of each face's turn, up to kMaxShaderFaceRects.
void SendFaceTurns(RenderComponent& step, std::span<const float> turns);

}  // namespace bellis
