/*
 * Warps a face by building a textured triangle mesh from 106 landmarks and a pose angle.
 * ShapePoints turns the landmarks into a subset of shape points, kept once in frame pixels and
 * once in a frame centred on landmark 43 and levelled by the pose. The enabled adjustments then
 * move the levelled copy in place, in table order, and the result goes back to pixels. The
 * vertices form a regular grid over the face rectangle, and the warp lives in the texture
 * coordinates, which a radial basis function deformation derives from the old and new positions.
 * The context owns the buffers and carries state between the steps, so calls on one context must
 * not overlap.
 */
#include "inference/aai/face/aai_face_shape_beauty.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "base/logging.h"
#include "inference/aai/model/aai_geometry.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kPath = "src/inference/aai/face/aai_face_shape_beauty";
constexpr float kPi = 3.14159265358979f;
constexpr float kLambda = 0.1f;
constexpr float kSigma = 0.1f;
constexpr uint32_t kPairType = 14;  // two float32 values per element

// Landmark of each shape point.
constexpr int32_t kShapeLandmark[AAI_FACE_SHAPE_POINTS] = {
    0,  32, 2,  30, 5,  27, 7,  25, 9,  23, 14, 18, 11, 21, 33,  37, 38,  42,  65,  70,
    43, 46, 47, 49, 51, 80, 81, 82, 83, 52, 53, 54, 55, 56, 57,  58, 59,  60,  61,  62,
    63, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 98, 102, 16, 106, 107, 108,
};

// Inverse of kShapeLandmark, built at compile time: landmark 43 is entry 20 there, so v[43] is 20
// and its pair sits at floats 40 and 41. Landmarks without a shape point hold -1, which P would
// turn into an address before the array, so a landmark must be in kShapeLandmark before an
// adjustment may name it.
constexpr auto kShapeIndex = [] {
  struct Table {
    int32_t v[AAI_FACE_SHAPE_LANDMARKS];
  } t{};
  for (int32_t& v : t.v) v = -1;
  for (int32_t k = 0; k < AAI_FACE_SHAPE_POINTS; ++k) t.v[kShapeLandmark[k]] = k;
  return t;
}();

// The (x, y) of landmark l among the shape points.
float* P(float* points, int32_t l) { return points + 2 * kShapeIndex.v[l]; }

// kx and ky are the fractions of the point's offset from the anchor that are added at strength
// 100. A negative factor pulls the point towards the anchor, a positive one pushes it away, and a
// negative strength swaps the two.
struct Move {
  int32_t landmark;
  float kx;
  float ky;
};

// The table-driven adjustments: every listed point scaled about the anchor landmark.
int32_t ScaleAbout(float* points, const float* strength, const float* pose, int32_t anchor,
                   std::initializer_list<Move> moves) {
  // With k = -0.03 and strength 100, a point 200 pixels left of the anchor moves by -200 * -0.03 =
  // 6 pixels to the right; strength 50 gives 3.
  const float s = *strength / 100.0f;
  // Horizontal moves fade as pose[1] grows and reach zero at 45 degrees to either side; the clamp
  // keeps the cosine from going negative and reversing them beyond that. Vertical moves do not
  // fade.
  const float turn = std::cos(std::min(2.0f * std::fabs(pose[1]), kPi / 2.0f));
  // The anchor is copied before the loop, so the moves are measured from one fixed place.
  const float ax = P(points, anchor)[0];
  const float ay = P(points, anchor)[1];
  for (const Move& m : moves) {
    float* p = P(points, m.landmark);
    p[0] += (p[0] - ax) * m.kx * s * turn;
    p[1] += (p[1] - ay) * m.ky * s;
  }
  return 0;
}

// Gives the adjustments one signature so that they fit the function pointer in kAdjustments. The
// strength comes by pointer, and several bodies ignore the pose.
#define ADJUST(name)                                                    \
  int32_t name(float* points, int32_t /*count*/, const float* strength, \
               [[maybe_unused]] const float* pose)

// Contour landmarks i and 32 - i mirror each other (2 and 30, 5 and 27), so both get the same
// factor to keep the face symmetric. The contour tables below keep this rule too.
ADJUST(CutCheek) {
  return ScaleAbout(points, strength, pose, 43,
                    {{0, -0.01f, 0},
                     {32, -0.01f, 0},
                     {5, -0.01f, 0},
                     {27, -0.01f, 0},
                     {2, -0.025f, 0},
                     {30, -0.025f, 0}});
}
ADJUST(CutFace) {
  constexpr float k = -0.03f;
  return ScaleAbout(points, strength, pose, 43,
                    {{0, k, 0},
                     {32, k, 0},
                     {2, k, 0},
                     {30, k, 0},
                     {5, k, 0},
                     {27, k, 0},
                     {7, k, 0},
                     {25, k, 0},
                     {9, k, 0},
                     {23, k, 0},
                     {11, k, 0},
                     {21, k, 0},
                     {14, k, 0},
                     {18, k, 0}});
}
// The pull grows from 0.0125 at landmarks 2 and 30 to 0.075 at 14 and 18. Landmark 16 is its own
// mirror point (32 - 16), so it moves only vertically. The mouth points come along, which keeps
// them in proportion to the narrowed jaw.
ADJUST(ThinFace) {
  constexpr float y = -0.025f;
  constexpr float m = -0.05f;
  return ScaleAbout(
      points, strength, pose, 43,
      {{2, -0.0125f, y}, {30, -0.0125f, y}, {5, -0.025f, y},   {27, -0.025f, y}, {7, -0.025f, y},
       {25, -0.025f, y}, {9, -0.0375f, y},  {23, -0.0375f, y}, {11, -0.05f, y},  {21, -0.05f, y},
       {14, -0.075f, y}, {18, -0.075f, y},  {84, m, y},        {85, m, y},       {86, m, y},
       {87, m, y},       {88, m, y},        {89, m, y},        {90, m, y},       {91, m, y},
       {92, m, y},       {93, m, y},        {94, m, y},        {95, m, y},       {98, m, y},
       {102, m, y},      {16, 0.0f, y}});
}
// The two factors have opposite signs: a positive strength shortens the part below landmark 43 and
// widens it slightly, a negative one lengthens and narrows it.
ADJUST(LongFace) {
  constexpr float x = 0.02f;
  constexpr float y = -0.03f;
  return ScaleAbout(points, strength, pose, 43,
                    {{7, x, y},  {25, x, y}, {9, x, y},  {23, x, y}, {14, x, y}, {18, x, y},
                     {11, x, y}, {21, x, y}, {49, x, y}, {16, x, y}, {80, x, y}, {81, x, y},
                     {82, x, y}, {83, x, y}, {47, x, y}, {51, x, y}, {84, x, y}, {85, x, y},
                     {86, x, y}, {87, x, y}, {88, x, y}, {89, x, y}, {90, x, y}, {91, x, y},
                     {92, x, y}, {93, x, y}, {94, x, y}, {95, x, y}, {98, x, y}, {102, x, y}});
}
// Anchored at 49 instead of 43, so only the stretch between landmark 49 and the jaw changes length
// and the points above it stay put.
ADJUST(LowerJaw) {
  constexpr float k = -0.05f;
  return ScaleAbout(points, strength, pose, 49,
                    {{14, 0, k}, {18, 0, k}, {11, 0, k}, {21, 0, k}, {16, 0, k}});
}
ADJUST(ThinJaw) {
  constexpr float k = -0.03f;
  return ScaleAbout(points, strength, pose, 49, {{14, k, k}, {18, k, k}, {11, k, k}, {21, k, k}});
}
ADJUST(ThinMandible) {
  return ScaleAbout(points, strength, pose, 43,
                    {{5, -0.015f, 0},
                     {27, -0.015f, 0},
                     {7, -0.024f, 0},
                     {25, -0.024f, 0},
                     {9, -0.03f, 0},
                     {23, -0.03f, 0},
                     {11, -0.03f, 0},
                     {21, -0.03f, 0}});
}
ADJUST(ThinNose) {
  return ScaleAbout(points, strength, pose, 43,
                    {{80, -0.2f, 0},
                     {81, -0.2f, 0},
                     {82, -0.1f, 0},
                     {83, -0.1f, 0},
                     {47, -0.05f, 0},
                     {51, -0.05f, 0}});
}
ADJUST(Nosewing) {
  constexpr float k = -0.15f;
  return ScaleAbout(points, strength, pose, 43,
                    {{80, k, 0}, {81, k, 0}, {82, k, 0}, {83, k, 0}, {47, k, 0}, {51, k, 0}});
}
ADJUST(NasalHeight) {
  constexpr float k = 0.05f;
  return ScaleAbout(points, strength, pose, 43,
                    {{46, 0, k},
                     {47, 0, k},
                     {51, 0, k},
                     {49, 0, k},
                     {80, 0, k},
                     {81, 0, k},
                     {82, 0, k},
                     {83, 0, k}});
}
// Works on the three points that ShapePoints computes, not on network landmarks. They lie at
// negative y in the head frame, so a positive strength lowers them: y = -90 at strength 100
// becomes -90 + 6.75 = -83.25.
ADJUST(HairLine) {
  constexpr float k = -0.075f;
  return ScaleAbout(points, strength, pose, 43, {{106, 0, k}, {107, 0, k}, {108, 0, k}});
}

struct Centre {
  float x, y;
};

// Mean of the listed points. Both callers leave out the eye corners, so the centre depends on the
// lid points alone. The list must not be empty, because its size is the divisor.
Centre EyeCentre(float* points, std::initializer_list<int32_t> landmarks) {
  Centre c{0, 0};
  for (int32_t l : landmarks) {
    c.x += P(points, l)[0];
    c.y += P(points, l)[1];
  }
  c.x /= static_cast<float>(landmarks.size());
  c.y /= static_cast<float>(landmarks.size());
  return c;
}
Centre LeftEye(float* p) { return EyeCentre(p, {53, 54, 56, 57}); }
Centre RightEye(float* p) { return EyeCentre(p, {59, 60, 62, 63}); }

bool IsCorner(int32_t l) { return l == 52 || l == 55 || l == 58 || l == 61; }

// Scales each eye's points about its centre: corners by 0.06, the rest by 0.12; `axes` picks the
// coordinates (bit 0 x, bit 1 y).
int32_t ScaleEyes(float* points, const float* strength, int axes) {
  const float s = *strength / 100.0f;
  // Both centres are taken before any point moves; computed inside the loop, they would drift with
  // the points already scaled.
  const Centre centres[2] = {LeftEye(points), RightEye(points)};
  for (int eye = 0; eye < 2; ++eye) {
    // Landmarks 52 to 57 are the first eye and 58 to 63 the second. At strength 50 a lid point 10
    // pixels from the centre moves 10 * 0.12 * 0.5 = 0.6 pixels outwards.
    for (int32_t l = 52 + 6 * eye; l < 58 + 6 * eye; ++l) {
      const float k = IsCorner(l) ? 0.06f : 0.12f;
      float* p = P(points, l);
      if (axes & 1) p[0] += (p[0] - centres[eye].x) * k * s;
      if (axes & 2) p[1] += (p[1] - centres[eye].y) * k * s;
    }
  }
  return 0;
}

ADJUST(BigEye) { return ScaleEyes(points, strength, 3); }
ADJUST(Canthus1) { return ScaleEyes(points, strength, 1); }
ADJUST(EyeTDAngle) { return ScaleEyes(points, strength, 2); }

// Rotates three points of each eye about its centre, by opposite angles so that the eyes stay
// mirrored; the other three points hold still. At strength 100 the angle is 0.075 radians, so
// landmark 55 at 20 pixels right of the centre ends about 1.5 pixels higher.
ADJUST(EyeAngle1) {
  const float s = *strength / 100.0f;
  const Centre left = LeftEye(points);
  const Centre right = RightEye(points);
  auto turn = [&](int32_t l, Centre c, float a) {
    float* p = P(points, l);
    // Both offsets are read before either coordinate is written, since each rotated coordinate
    // needs both old ones.
    const float dx = p[0] - c.x;
    const float dy = p[1] - c.y;
    p[0] = c.x + (std::cos(a) * dx - std::sin(a) * dy);
    p[1] = c.y + (std::sin(a) * dx + std::cos(a) * dy);
  };
  for (int32_t l : {54, 55, 56}) turn(l, left, -0.075f * s);
  for (int32_t l : {58, 59, 63}) turn(l, right, 0.075f * s);
  return 0;
}

// Stretches only the half of each eye around landmarks 55 and 58: the lid points next to them
// vertically, those two corners horizontally, each by a tenth of its offset from the centre at
// strength 100.
ADJUST(EyeAngle2) {
  const float s = *strength / 100.0f;
  const Centre left = LeftEye(points);
  const Centre right = RightEye(points);
  constexpr float k = 0.1f;
  for (int32_t l : {54, 56}) P(points, l)[1] += (P(points, l)[1] - left.y) * k * s;
  for (int32_t l : {59, 63}) P(points, l)[1] += (P(points, l)[1] - right.y) * k * s;
  P(points, 55)[0] += (P(points, 55)[0] - left.x) * k * s;
  P(points, 58)[0] += (P(points, 58)[0] - right.x) * k * s;
  return 0;
}

ADJUST(Canthus) {
  const float s = *strength / 100.0f;
  const Centre c[2] = {LeftEye(points), RightEye(points)};
  const float mid = (c[0].x + c[1].x) / 2.0f;
  for (int eye = 0; eye < 2; ++eye) {
    // One shift for the whole eye, so its shape is kept. With centres at x = -50 and 50 and
    // strength 100, the shifts are 1.5 and -1.5: a positive strength brings the eyes together.
    const float shift = -0.03f * s * (c[eye].x - mid);
    for (int32_t l = 52 + 6 * eye; l < 58 + 6 * eye; ++l) P(points, l)[0] += shift;
  }
  return 0;
}

ADJUST(MouthWidth) {
  const float s = *strength / 100.0f;
  // The middle is fixed before the loop because 84 and 90, which define it, are among the points
  // it moves. A positive strength narrows the mouth.
  const float mid = (P(points, 84)[0] + P(points, 90)[0]) / 2.0f;
  for (int32_t l = 84; l <= 95; ++l) P(points, l)[0] += (P(points, l)[0] - mid) * -0.14f * s;
  return 0;
}

// Moves the mouth as a rigid block by a fortieth of the vertical distance from landmark 43 to 49,
// so the effect scales with the face. Landmarks 98 and 102 lie outside the 84 to 95 run and are
// shifted separately to keep the lips' proportions.
ADJUST(Philtrum) {
  const float s = *strength / 100.0f;
  const float shift = -0.025f * s * (P(points, 49)[1] - P(points, 43)[1]);
  for (int32_t l = 84; l <= 95; ++l) P(points, l)[1] += shift;
  P(points, 98)[1] += shift;
  P(points, 102)[1] += shift;
  return 0;
}

float Distance(float* points, int32_t a, int32_t b) {
  return std::hypot(P(points, a)[0] - P(points, b)[0], P(points, a)[1] - P(points, b)[1]);
}

ADJUST(MouthHigh) {
  const float s = *strength / 100.0f;
  // Both distances are measured first, because the loops move 87 and 93 but not 98 and 102. The
  // corners 84 and 90 are in neither loop, so the mouth opens in height without changing width.
  const float d1 = Distance(points, 87, 98);
  const float d2 = Distance(points, 93, 102);
  for (int32_t l = 85; l <= 89; ++l) P(points, l)[1] += -0.15f * s * d1;
  for (int32_t l = 91; l <= 95; ++l) P(points, l)[1] += 0.15f * s * d2;
  return 0;
}

ADJUST(Smile) {
  const float s = *strength / 100.0f;
  // The sign makes the mouth corners move towards landmark 43's side of 49 whichever way y runs
  // between them.
  const float sigma = P(points, 49)[1] > P(points, 43)[1] ? s : -s;
  // Taken before the corners move, so both rise by the same amount. With corners 30 pixels either
  // side of landmark 49 and strength 100, each goes 3 pixels outwards and 6 pixels up.
  const float half_width = std::fabs(P(points, 84)[0] - P(points, 90)[0]) / 2.0f;
  const float x49 = P(points, 49)[0];
  for (int32_t l : {84, 90}) {
    float* p = P(points, l);
    p[0] += (p[0] - x49) * 0.1f * s;
    p[1] += -0.2f * sigma * half_width;
  }
  return 0;
}

#undef ADJUST

// The position in this table is the index used for strengths, enabled flags and declared ranges,
// and also the order of execution. Reordering it changes what callers' indices mean and how the
// effects combine.
constexpr aai_face_shape_adjustment kAdjustments[AAI_FACE_SHAPE_ADJUSTMENTS] = {
    {0, 100, CutCheek},     {0, 100, CutFace},        {0, 100, ThinFace},
    {-100, 100, LongFace},  {-100, 100, LowerJaw},    {0, 100, ThinJaw},
    {0, 100, ThinMandible}, {0, 100, BigEye},         {-100, 100, EyeAngle1},
    {-100, 100, EyeAngle2}, {-100, 100, Canthus},     {-100, 100, ThinNose},
    {-100, 100, Nosewing},  {-100, 100, NasalHeight}, {-100, 100, MouthWidth},
    {-100, 100, Philtrum},  {-100, 100, MouthHigh},   {-100, 100, HairLine},
    {0, 100, Smile},        {0, 100, Canthus1},       {0, 100, EyeTDAngle},
};

bool IsFiniteFloat(float value) { return std::isfinite(value); }

// Logs the message if there is one, reports the parameter error and returns it, so that a caller
// can refuse in a single return statement.
int32_t Refuse(const char* path_message = nullptr) {
  if (path_message != nullptr) NEXO_LOGF(LS_ERROR, "aai", "%s", path_message);
  AAI_REPORT_CODE(AAI_CODE_PARA, kPath);
  return AAI_RET_ERR_PARA;
}

// Head frame about landmark 43.
void ToLocal(const aai_face_shape_beauty_context& c, float x, float y, float* out) {
  const float dx = x - c.centre[0];
  const float dy = y - c.centre[1];
  out[0] = c.rotation[0] * dx + c.rotation[1] * dy;
  out[1] = c.rotation[2] * dx + c.rotation[3] * dy;
}

// Exact reverse of ToLocal. x and y arrive by value, so out may be the very pair they were read
// from, as in the processing step.
void ToPixels(const aai_face_shape_beauty_context& c, float x, float y, float* out) {
  out[0] = c.inverse[0] * x + c.inverse[1] * y + c.centre[0];
  out[1] = c.inverse[2] * x + c.inverse[3] * y + c.centre[1];
}

// pose[2] is an in-plane angle in radians; a direction tilted by it comes out of ToLocal
// horizontal. The inverse is the transpose, which undoes a pure rotation, so the two must be
// changed together.
void SetRotation(aai_face_shape_beauty_context& c, const float* pose) {
  const float ct = std::cos(pose[2]);
  const float st = std::sin(pose[2]);
  const float r3[9] = {ct, st, 0, -st, ct, 0, 0, 0, 1};
  std::memcpy(c.rotation3, r3, sizeof(r3));
  c.rotation[0] = ct;
  c.rotation[1] = st;
  c.rotation[2] = -st;
  c.rotation[3] = ct;
  c.inverse[0] = ct;
  c.inverse[1] = -st;
  c.inverse[2] = st;
  c.inverse[3] = ct;
}

// Steps 1 to 5 of the flow: landmarks in pixels, the head frame, the forehead points, the face
// rectangle and the shape points.
void ShapePoints(aai_face_shape_beauty_context& c, const float* landmarks, float* pose,
                 int32_t width, int32_t height) {
  const float W = static_cast<float>(width);
  const float H = static_cast<float>(height);
  // The input landmarks are fractions of the frame size; everything from here to the mesh
  // normalisation is in pixels.
  for (int32_t i = 0; i < 106; ++i) {
    c.landmarks[2 * i] = landmarks[2 * i] * W;
    c.landmarks[2 * i + 1] = landmarks[2 * i + 1] * H;
  }
  // Writes to the caller's array. For finite input pitch and yaw become zero, so adjustments given
  // this pose afterwards run with no fading by yaw; only the angle in pose[2] still counts.
  pose[0] *= 0.0f;
  pose[1] *= 0.0f;
  // The centre and the rotation must both be set before the first ToLocal or ToPixels call, which
  // read them from the context.
  c.centre[0] = c.landmarks[2 * 43];
  c.centre[1] = c.landmarks[2 * 43 + 1];
  SetRotation(c, pose);
  const float* L = c.landmarks;
  float p0[2], p1[2], p49[2];
  // Landmark 43 is the origin of the head frame, so this blend is 0.6 times landmark 0's local
  // position, and the next one 0.6 times landmark 32's.
  ToLocal(c, 0.6f * L[0] + 0.4f * L[86], 0.6f * L[1] + 0.4f * L[87], p0);
  ToLocal(c, 0.6f * L[64] + 0.4f * L[86], 0.6f * L[65] + 0.4f * L[87], p1);
  ToLocal(c, L[98], L[99], p49);
  const float a = p0[0];
  const float b = p1[0];
  const float h = p49[1];
  const float w = (b - a) / 2.0f;
  // Places three forehead points above landmark 43, scaled by the height h down to landmark 49.
  // With a = -60, b = 60 and h = 60 they land at (-60, -78), (0, -90) and (60, -78) in the head
  // frame.
  ToPixels(c, a, -1.3f * h, c.landmarks + 2 * 106);
  ToPixels(c, a + w, -1.5f * h, c.landmarks + 2 * 107);
  ToPixels(c, b, -1.3f * h, c.landmarks + 2 * 108);
  c.extra_count = 3;
  float x1 = W - 1.0f, y1 = H - 1.0f, x2 = 0.0f, y2 = 0.0f;
  // Covers the three forehead points as well, so they must be written before this loop.
  for (int32_t i = 0; i < AAI_FACE_SHAPE_LANDMARKS; ++i) {
    x1 = std::min(x1, c.landmarks[2 * i]);
    y1 = std::min(y1, c.landmarks[2 * i + 1]);
    x2 = std::max(x2, c.landmarks[2 * i]);
    y2 = std::max(y2, c.landmarks[2 * i + 1]);
  }
  float rw = x2 - x1;
  float rh = y2 - y1;
  // The origin moves before the size grows, as both use the bare size. With x1 = 100, rw = 200 and
  // a margin of 0.3, x1 becomes 40 and rw 320, which is 60 pixels added on each side. The result
  // may reach outside the frame.
  if (rw > 0.0f && rh > 0.0f) {
    x1 -= c.margin_x * rw;
    y1 -= c.margin_y * rh;
    rw += 2.0f * c.margin_x * rw;
    rh += 2.0f * c.margin_y * rh;
  }
  c.face_rect[0] = x1;
  c.face_rect[1] = y1;
  c.face_rect[2] = rw;
  c.face_rect[3] = rh;
  // The same points are stored twice: source_points stay in pixels as the untouched reference,
  // shaped_points go to the head frame for the adjustments.
  for (int32_t k = 0; k < AAI_FACE_SHAPE_POINTS; ++k) {
    const float* l = c.landmarks + 2 * kShapeLandmark[k];
    c.source_points[2 * k] = l[0];
    c.source_points[2 * k + 1] = l[1];
    ToLocal(c, l[0], l[1], c.shaped_points + 2 * k);
  }
}

// Each adjustment sees the points as the earlier ones left them, so effects compound: the first
// two, both at strength 100, take landmark 0 from 100 pixels off the centre line to 100 * 0.99 *
// 0.97 = 96.03.
void Adjust(float* points, const float* pose, const aai_face_shape_beauty_context& c) {
  for (int32_t i = 0; i < AAI_FACE_SHAPE_ADJUSTMENTS; ++i) {
    if (c.enabled[i] == 0 || c.adjustments[i].function == nullptr) continue;
    c.adjustments[i].function(points, AAI_FACE_SHAPE_POINTS, &c.strengths[i], pose);
  }
}

void RegularGrid(float* grid, int32_t columns, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t col = 0; col < columns; ++col) {
      float* v = grid + 2 * (int64_t{r} * columns + col);
      v[0] = static_cast<float>(col) / static_cast<float>(columns - 1);
      v[1] = static_cast<float>(r) / static_cast<float>(rows - 1);
    }
  }
}

bool Usable(const aai_face_shape_beauty_context* context) {
  if (context == nullptr) {
    Refuse("context is null");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t aai_face_shape_anchor_point_index(void) { return AAI_FACE_SHAPE_ANCHOR; }
int32_t aai_face_shape_point_count(void) { return AAI_FACE_SHAPE_POINTS; }

aai_face_shape_beauty_context* aai_create_face_shape_beauty_context(int32_t columns, int32_t rows) {
  // Indices are int16, so the grid plus four outer vertices is limited to 32767: 181 x 181 passes
  // with 32765, 182 x 181 does not. The product is formed in 64 bits so that it cannot overflow
  // first.
  if (columns < 2 || rows < 2 || int64_t{columns} * rows + 4 > INT16_MAX) return nullptr;
  auto* c = static_cast<aai_face_shape_beauty_context*>(
      aai_calloc(1, sizeof(aai_face_shape_beauty_context)));
  if (c == nullptr) return nullptr;
  const int32_t C = columns;
  const int32_t R = rows;
  c->columns = C;
  c->rows = R;
  // The grid comes first, row by row, then four outer corners. A 3 x 3 grid has 9 + 4 = 13
  // vertices and 8 + 8 = 16 triangles, the last eight joining the grid to the outer corners.
  c->vertex_count = C * R + 4;
  c->triangle_count = 2 * (C - 1) * (R - 1) + 8;
  c->vertices = static_cast<float*>(aai_calloc(int64_t{c->vertex_count} * 2, 4));
  c->tex_coords = static_cast<float*>(aai_calloc(int64_t{c->vertex_count} * 2, 4));
  c->indices = static_cast<int16_t*>(aai_calloc(int64_t{c->triangle_count} * 3, 2));
  // The two matrices are headers over the first C * R pairs of the arrays, 8 bytes each, so the
  // deformation sees the grid without the outer vertices.
  if (c->vertices == nullptr || c->tex_coords == nullptr || c->indices == nullptr ||
      aai_matrix_init(&c->tex_grid, R, C, 1, kPairType) != 0 ||
      aai_matrix_init(&c->vertex_grid, R, C, 1, kPairType) != 0 ||
      aai_matrix_attach_data(&c->tex_grid, c->tex_coords, int64_t{C} * R * 8) != 0 ||
      aai_matrix_attach_data(&c->vertex_grid, c->vertices, int64_t{C} * R * 8) != 0) {
    aai_destroy_face_shape_beauty_context(&c);
    return nullptr;
  }
  // The arrays belong to the context and are freed directly by the destroy function, so the
  // headers must not claim them.
  c->tex_grid.owns_data = 0;
  c->vertex_grid.owns_data = 0;
  int16_t* t = c->indices;
  auto triangle = [&t](int32_t a, int32_t b, int32_t d) {
    *t++ = static_cast<int16_t>(a);
    *t++ = static_cast<int16_t>(b);
    *t++ = static_cast<int16_t>(d);
  };
  // Each cell is split along the diagonal from e + 1 to e + C; with three columns, cell 0 gives
  // (0, 1, 3) and (1, 3, 4). These two wind in opposite directions, so the mesh has to be drawn
  // without back-face culling.
  for (int32_t r = 0; r + 1 < R; ++r) {
    for (int32_t col = 0; col + 1 < C; ++col) {
      const int32_t e = r * C + col;
      triangle(e, e + 1, e + C);
      triangle(e + 1, e + C, e + C + 1);
    }
  }
  // D to D + 3 are the outer top left, top right, bottom left and bottom right. The eight
  // triangles form a closed ring between them and the grid's corners, covering the picture around
  // the face.
  const int32_t D = C * R;
  const int32_t tl = 0, tr = C - 1, br = C * R - 1, bl = C * (R - 1);
  triangle(D, tl, tr);
  triangle(D, tr, D + 1);
  triangle(D + 1, tr, br);
  triangle(D + 1, br, D + 3);
  triangle(D + 3, br, bl);
  triangle(bl, D + 3, D + 2);
  triangle(D + 2, bl, tl);
  triangle(tl, D + 2, D);
  // Position x, position y, then texture x, y. The pairs satisfy t = (v + 1) / 2, the same
  // relation as an unwarped grid vertex (-2 gives -0.5, 2 gives 1.5), so these corners add no
  // shift of their own. Processing never rewrites them.
  const float outer[4][4] = {
      {-2, -2, -0.5f, -0.5f}, {2, -2, 1.5f, -0.5f}, {-2, 2, -0.5f, 1.5f}, {2, 2, 1.5f, 1.5f}};
  for (int i = 0; i < 4; ++i) {
    c->vertices[2 * (D + i)] = outer[i][0];
    c->vertices[2 * (D + i) + 1] = outer[i][1];
    c->tex_coords[2 * (D + i)] = outer[i][2];
    c->tex_coords[2 * (D + i) + 1] = outer[i][3];
  }
  c->margin_x = 0.3f;
  c->margin_y = 0.2f;
  c->landmark_count = 106;
  c->shape_point_count = AAI_FACE_SHAPE_POINTS;
  std::copy(std::begin(kShapeIndex.v), std::end(kShapeIndex.v), c->shape_index);
  std::copy(std::begin(kAdjustments), std::end(kAdjustments), c->adjustments);
  return c;
}

// Clears the caller's pointer, so a second call through it returns the parameter error instead of
// freeing twice.
int32_t aai_destroy_face_shape_beauty_context(aai_face_shape_beauty_context** context) {
  if (context == nullptr || *context == nullptr) return AAI_RET_ERR_PARA;
  aai_free((*context)->vertices);
  aai_free((*context)->tex_coords);
  aai_free((*context)->indices);
  aai_free(*context);
  *context = nullptr;
  return AAI_RET_OK;
}

// Stores the value as given; the declared range is only reported by the function below, not
// applied here.
int32_t aai_face_shape_beauty_set_strength(int32_t index, aai_face_shape_beauty_context* context,
                                           float value) {
  if (context == nullptr || index < 0 || index >= AAI_FACE_SHAPE_ADJUSTMENTS) {
    return AAI_RET_ERR_PARA;
  }
  context->strengths[index] = value;
  return AAI_RET_OK;
}

int32_t aai_face_shape_beauty_declared_range(int32_t index, float* lowest, float* highest) {
  if (index < 0 || index >= AAI_FACE_SHAPE_ADJUSTMENTS) return AAI_RET_ERR_PARA;
  if (lowest != nullptr) *lowest = kAdjustments[index].lowest;
  if (highest != nullptr) *highest = kAdjustments[index].highest;
  return AAI_RET_OK;
}

int32_t aai_face_shape_beauty_set_enabled(int32_t index, uint8_t flag,
                                          aai_face_shape_beauty_context* context) {
  if (context == nullptr || index < 0 || index >= AAI_FACE_SHAPE_ADJUSTMENTS) {
    return AAI_RET_ERR_PARA;
  }
  context->enabled[index] = flag;
  return AAI_RET_OK;
}

// Replaces both whole arrays, so each input needs one element per adjustment, in table order.
int32_t aai_face_shape_beauty_set_params(aai_face_shape_beauty_context* context,
                                         const float* strengths, const uint8_t* enabled) {
  if (context == nullptr || strengths == nullptr || enabled == nullptr) return AAI_RET_ERR_PARA;
  std::memcpy(context->strengths, strengths, sizeof(context->strengths));
  std::memcpy(context->enabled, enabled, sizeof(context->enabled));
  return AAI_RET_OK;
}

// Hands out the context's own buffer, in head-frame pixels and before any adjustment. The next
// call that computes points overwrites it, and pose is modified as in full processing.
int32_t aai_face_shape_beauty_compute_points(float** out, const float* landmarks, float* pose,
                                             int32_t width, int32_t height,
                                             aai_face_shape_beauty_context* context) {
  if (!Usable(context)) return AAI_RET_ERR_PARA;
  if (out == nullptr || landmarks == nullptr || pose == nullptr || width < 1 || height < 1 ||
      context->landmark_count != 106) {
    return Refuse();
  }
  ShapePoints(*context, landmarks, pose, width, height);
  *out = context->shaped_points;
  return AAI_RET_OK;
}

// Changes the given points in place; they must be in shape-point order. The pose is used as
// passed, so a non-zero pose[1] weakens the horizontal moves of the table-driven adjustments.
int32_t aai_face_shape_beauty_apply_adjustments(float* points, const float* pose,
                                                aai_face_shape_beauty_context* context) {
  if (!Usable(context)) return AAI_RET_ERR_PARA;
  if (points == nullptr || pose == nullptr || context->landmark_count != 106) return Refuse();
  Adjust(points, pose, *context);
  return AAI_RET_OK;
}

// The returned pointers refer to the context's buffers and hold until the next call or its
// destruction. The outputs are set only on success, but pose is already modified when a later step
// fails.
int32_t aai_face_shape_beauty_process(float** vertices, float** tex_coords, int16_t** indices,
                                      int32_t* vertex_count, int32_t* triangle_count,
                                      const float* landmarks, float* pose, int32_t width,
                                      int32_t height, aai_face_shape_beauty_context* context) {
  if (!Usable(context)) return AAI_RET_ERR_PARA;
  if (vertices == nullptr || tex_coords == nullptr || indices == nullptr ||
      vertex_count == nullptr || triangle_count == nullptr || landmarks == nullptr ||
      pose == nullptr || width < 1 || height < 1 || context->landmark_count != 106) {
    return Refuse();
  }
  aai_face_shape_beauty_context& c = *context;
  ShapePoints(c, landmarks, pose, width, height);
  Adjust(c.shaped_points, pose, c);
  const float rx = c.face_rect[0], ry = c.face_rect[1];
  // Guards the divisions below when the landmarks span no width or height.
  const float rw = c.face_rect[2] > 0.0f ? c.face_rect[2] : 1.0f;
  const float rh = c.face_rect[3] > 0.0f ? c.face_rect[3] : 1.0f;
  float targets[2 * AAI_FACE_SHAPE_POINTS];
  float centres[2 * AAI_FACE_SHAPE_POINTS];
  for (int32_t k = 0; k < AAI_FACE_SHAPE_POINTS; ++k) {
    float* shaped = c.shaped_points + 2 * k;
    ToPixels(c, shaped[0], shaped[1], shaped);
    // Centres are the new positions and targets the old ones, so a vertex looks up where its
    // content came from. In a rectangle at 40 of width 320, a point shaped from x = 100 to 106 has
    // centre 0.20625 and target 0.1875.
    centres[2 * k] = (shaped[0] - rx) / rw;
    centres[2 * k + 1] = (shaped[1] - ry) / rh;
    targets[2 * k] = (c.source_points[2 * k] - rx) / rw;
    targets[2 * k + 1] = (c.source_points[2 * k + 1] - ry) / rh;
  }
  // Landmarks come from a model file, outside input: a face whose shape points are not all
  // numbers in range has no warp to make, and is not shaped.
  if (!std::all_of(targets, targets + 2 * AAI_FACE_SHAPE_POINTS, IsFiniteFloat) ||
      !std::all_of(centres, centres + 2 * AAI_FACE_SHAPE_POINTS, IsFiniteFloat)) {
    return Refuse();
  }
  // Rebuilt for every face, because the loop at the end overwrites the vertices with output
  // coordinates.
  RegularGrid(c.vertices, c.columns, c.rows);
  if (int32_t s = aai_rbf_deform_mesh(&c.tex_grid, &c.vertex_grid, targets, centres,
                                      AAI_FACE_SHAPE_POINTS, kLambda, kSigma)) {
    AAI_REPORT_CODE(aai_error_code_of_result(s), kPath);
    return s;
  }
  const float W = static_cast<float>(width);
  const float H = static_cast<float>(height);
  const int64_t grid = int64_t{c.columns} * c.rows;
  // From rectangle units through pixels to texture coordinates (0 to 1 over the frame) and
  // positions (-1 to 1). With a rectangle at 40 of width 320 in a 640-wide frame, 0.5 is pixel
  // 200, which gives 0.3125 as texture and -0.375 as position.
  for (int64_t i = 0; i < grid; ++i) {
    float* t = c.tex_coords + 2 * i;
    float* v = c.vertices + 2 * i;
    t[0] = (t[0] * rw + rx) / W;
    t[1] = (t[1] * rh + ry) / H;
    v[0] = (v[0] * rw + rx) / W * 2.0f - 1.0f;
    v[1] = (v[1] * rh + ry) / H * 2.0f - 1.0f;
  }
  *vertices = c.vertices;
  *tex_coords = c.tex_coords;
  *indices = c.indices;
  *vertex_count = c.vertex_count;
  *triangle_count = c.triangle_count;
  return AAI_RET_OK;
}

}  // extern "C"
