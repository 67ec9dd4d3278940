// Face shaping: the identity mesh at zero strength, the head frame under a roll, single
// adjustments, and the warp against a double-precision radial-basis solve.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "inference/aai/face/aai_face_shape_beauty.h"

namespace {

// The two sides differ, so swapping width and height in a conversion would change the results.
constexpr int kW = 640;
constexpr int kH = 480;
// Twenty vertices per side make 19 intervals, hence the divisions by 19 in the tests.
constexpr int kGrid = 20;

// 106 distinct landmarks as image fractions: a contour, then scattered points inside it.
std::vector<float> FaceLandmarks(double roll = 0.0) {
  std::vector<float> l(212);
  // The fixed seed gives the same face on every call, so two calls with different rolls differ by
  // the rotation alone.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> inside(-0.6f, 0.6f);
  const double cx = 320, cy = 240;
  for (int i = 0; i < 106; ++i) {
    double x, y;
    if (i <= 32) {
      // The contour runs along the lower half of an ellipse: i = 0 gives (220, 260), i = 16 gives
      // (320, 368) and i = 32 gives (420, 260).
      const double a = M_PI * (i / 32.0);
      x = cx - 100 * std::cos(a);
      y = cy + 20 + 120 * std::sin(a) * 0.9;
    } else {
      x = cx + 90 * inside(rng);
      y = cy + 110 * inside(rng);
    }
    l[2 * i] = static_cast<float>(x);
    l[2 * i + 1] = static_cast<float>(y);
  }
  // Landmark 43 sits in the middle, landmark 49 below it.
  l[86] = 320, l[87] = 230, l[98] = 320, l[99] = 260;
  const double c = std::cos(roll), s = std::sin(roll);
  // Rotates in pixels and divides afterwards; turning the fractions would distort the face, as x
  // and y have different scales. With a roll of 30 degrees, landmark 49 at (320, 260) moves to
  // about (305, 256).
  for (int i = 0; i < 106; ++i) {
    const double dx = l[2 * i] - 320.0, dy = l[2 * i + 1] - 230.0;
    l[2 * i] = static_cast<float>((320.0 + c * dx - s * dy) / kW);
    l[2 * i + 1] = static_cast<float>((230.0 + s * dx + c * dy) / kH);
  }
  return l;
}

// Receives the output pointers and counts of one process call. The tests read through these
// pointers and do not free them.
struct Mesh {
  float* vertices = nullptr;
  float* tex = nullptr;
  int16_t* indices = nullptr;
  int32_t vertex_count = 0;
  int32_t triangle_count = 0;
};

class FaceShape : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = aai_create_face_shape_beauty_context(kGrid, kGrid); }
  void TearDown() override { aai_destroy_face_shape_beauty_context(&ctx_); }

  Mesh Process(const std::vector<float>& landmarks, float roll = 0.0f) {
    Mesh m;
    // The first two angles start nonzero so that the checks below can see the call clear them.
    float pose[3] = {0.3f, -0.2f, roll};
    EXPECT_EQ(
        aai_face_shape_beauty_process(&m.vertices, &m.tex, &m.indices, &m.vertex_count,
                                      &m.triangle_count, landmarks.data(), pose, kW, kH, ctx_),
        0);
    EXPECT_EQ(pose[0], 0.0f);
    EXPECT_EQ(pose[1], 0.0f);
    return m;
  }

  aai_face_shape_beauty_context* ctx_ = nullptr;
};

TEST_F(FaceShape, ZeroStrengthGivesTheIdentityMesh) {
  ASSERT_NE(ctx_, nullptr);
  // Switched on with strength 0, so the identity has to come from the strength and not from a
  // skipped adjustment.
  aai_face_shape_beauty_set_enabled(AAI_SHAPE_CUT_FACE, 1, ctx_);  // enabled, strength 0
  const Mesh m = Process(FaceLandmarks());
  EXPECT_EQ(m.vertex_count, kGrid * kGrid + 4);
  // Each of the 19 * 19 cells gives two triangles, 722 in all, and the outer ring adds 8.
  EXPECT_EQ(m.triangle_count, 2 * 19 * 19 + 8);
  // Holds left, top, width and height in pixels, as the formulas below use it.
  const float* r = ctx_->face_rect;
  for (int row = 0; row < kGrid; ++row) {
    for (int col = 0; col < kGrid; ++col) {
      const int i = row * kGrid + col;
      const float u = (col / 19.0f * r[2] + r[0]) / kW;
      const float v = (row / 19.0f * r[3] + r[1]) / kH;
      EXPECT_NEAR(m.tex[2 * i], u, 1e-5f);
      EXPECT_NEAR(m.tex[2 * i + 1], v, 1e-5f);
      // Positions run from -1 to 1 where texture coordinates run from 0 to 1, so u = 0.25 lies at
      // -0.5.
      EXPECT_NEAR(m.vertices[2 * i], u * 2 - 1, 1e-5f);
      EXPECT_NEAR(m.vertices[2 * i + 1], v * 2 - 1, 1e-5f);
    }
  }
  // The outer vertices and the triangles that join them.
  const int d = kGrid * kGrid;
  EXPECT_EQ(m.vertices[2 * d], -2.0f);
  EXPECT_EQ(m.tex[2 * (d + 3)], 1.5f);
  const int16_t* last = m.indices + 3 * (m.triangle_count - 1);
  EXPECT_EQ(last[0], 0);
  EXPECT_EQ(last[1], d + 2);
  EXPECT_EQ(last[2], d);
}

TEST_F(FaceShape, ARolledFaceGivesRolledShapePoints) {
  const float roll = static_cast<float>(M_PI / 6);
  float pose_a[3] = {0, 0, 0};
  float pose_b[3] = {0.1f, 0.2f, roll};
  float* points = nullptr;
  ASSERT_EQ(
      aai_face_shape_beauty_compute_points(&points, FaceLandmarks().data(), pose_a, kW, kH, ctx_),
      0);
  // Both results are copied because the next call uses the same context and may overwrite them.
  const std::vector<float> upright(points, points + 2 * AAI_FACE_SHAPE_POINTS);
  const std::vector<float> upright_source(ctx_->source_points,
                                          ctx_->source_points + 2 * AAI_FACE_SHAPE_POINTS);
  ASSERT_EQ(aai_face_shape_beauty_compute_points(&points, FaceLandmarks(roll).data(), pose_b, kW,
                                                 kH, ctx_),
            0);
  EXPECT_EQ(pose_b[0], 0.0f);
  EXPECT_EQ(pose_b[1], 0.0f);
  const double c = std::cos(roll), s = std::sin(roll);
  for (int k = 0; k < AAI_FACE_SHAPE_POINTS; ++k) {
    SCOPED_TRACE(k);
    // In the head frame the two faces agree; in the image the rolled one is turned about 43.
    EXPECT_NEAR(points[2 * k], upright[2 * k], 2e-3);
    EXPECT_NEAR(points[2 * k + 1], upright[2 * k + 1], 2e-3);
    // The expected position turns the upright one about (320, 230): an upright point at (420, 260)
    // would land near (391.6, 306).
    const double dx = upright_source[2 * k] - 320.0, dy = upright_source[2 * k + 1] - 230.0;
    EXPECT_NEAR(ctx_->source_points[2 * k], 320.0 + c * dx - s * dy, 2e-3);
    EXPECT_NEAR(ctx_->source_points[2 * k + 1], 230.0 + s * dx + c * dy, 2e-3);
  }
  // CutFace narrows along the head's own horizontal axis: y in the head frame stays.
  std::vector<float> shaped(points, points + 2 * AAI_FACE_SHAPE_POINTS);
  aai_face_shape_beauty_set_strength(AAI_SHAPE_CUT_FACE, ctx_, 100.0f);
  aai_face_shape_beauty_set_enabled(AAI_SHAPE_CUT_FACE, 1, ctx_);
  ASSERT_EQ(aai_face_shape_beauty_apply_adjustments(shaped.data(), pose_b, ctx_), 0);
  // Full strength scales x by 0.97, so a point 100 pixels left of the origin ends 97 pixels left.
  // The y check is exact because this adjustment must not touch it.
  EXPECT_NEAR(shaped[0], points[0] * 0.97f, 1e-3);  // landmark 0, head frame about 43
  EXPECT_EQ(shaped[1], points[1]);
}

TEST_F(FaceShape, BigEyeMovesEyePointsAwayFromTheirCentre) {
  float pose[3] = {0, 0, 0};
  float* points = nullptr;
  ASSERT_EQ(
      aai_face_shape_beauty_compute_points(&points, FaceLandmarks().data(), pose, kW, kH, ctx_), 0);
  std::vector<float> p(points, points + 2 * AAI_FACE_SHAPE_POINTS);
  // Landmarks 52..57 are shape points 29..34.
  auto at = [&](const std::vector<float>& v, int k, int axis) { return v[2 * k + axis]; };
  float cx = 0, cy = 0;
  // The centre is the mean of four eye points and leaves out 29 and 32, which are landmarks 52 and
  // 55.
  for (int k : {30, 31, 33, 34}) {
    cx += at(p, k, 0) / 4;
    cy += at(p, k, 1) / 4;
  }
  // Adjustments work in place, so p keeps the positions from before as the reference.
  std::vector<float> moved = p;
  aai_face_shape_beauty_set_strength(AAI_SHAPE_BIG_EYE, ctx_, 50.0f);
  aai_face_shape_beauty_set_enabled(AAI_SHAPE_BIG_EYE, 1, ctx_);
  ASSERT_EQ(aai_face_shape_beauty_apply_adjustments(moved.data(), pose, ctx_), 0);
  // At strength 50 the two points move by different amounts: 10 pixels from the centre becomes
  // 10.6 in x for landmark 53, but 10.3 in y for landmark 52.
  EXPECT_NEAR(at(moved, 30, 0) - cx, (at(p, 30, 0) - cx) * 1.06f, 1e-3);  // landmark 53
  EXPECT_NEAR(at(moved, 29, 1) - cy, (at(p, 29, 1) - cy) * 1.03f, 1e-3);  // landmark 52
}

TEST_F(FaceShape, WarpMatchesADoublePrecisionSolve) {
  aai_face_shape_beauty_set_strength(AAI_SHAPE_THIN_FACE, ctx_, 80.0f);
  aai_face_shape_beauty_set_enabled(AAI_SHAPE_THIN_FACE, 1, ctx_);
  aai_face_shape_beauty_set_strength(AAI_SHAPE_BIG_EYE, ctx_, 60.0f);
  aai_face_shape_beauty_set_enabled(AAI_SHAPE_BIG_EYE, 1, ctx_);
  const Mesh m = Process(FaceLandmarks());
  const int n = AAI_FACE_SHAPE_POINTS;
  const float* r = ctx_->face_rect;
  // The solve maps shaped points back to source points. Grid vertices keep their place and only
  // their texture coordinates move, so each vertex must learn where in the source image to sample.
  // Both sets are taken relative to the face rectangle, which makes its sides run from 0 to 1.
  std::vector<double> cx(n), cy(n), tx(n), ty(n);
  for (int k = 0; k < n; ++k) {
    cx[k] = (ctx_->shaped_points[2 * k] - r[0]) / r[2];
    cy[k] = (ctx_->shaped_points[2 * k + 1] - r[1]) / r[3];
    tx[k] = (ctx_->source_points[2 * k] - r[0]) / r[2];
    ty[k] = (ctx_->source_points[2 * k + 1] - r[1]) / r[3];
  }
  // The influence of a point fades quickly: at distance 0.1 it is exp(-1), about 0.37, and at 0.3
  // about 0.0001.
  auto kernel = [](double dx, double dy) { return std::exp(-(dx * dx + dy * dy) / 0.01); };
  // Gaussian elimination with partial pivoting on K + 0.1 I, two right-hand sides.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 2));
  for (int i = 0; i < n; ++i) {
    // The 0.1 on the diagonal makes the fit approximate: shaped points land near their sources,
    // not exactly on them. The library must use the same term for the results to agree.
    for (int j = 0; j < n; ++j) a[i][j] = kernel(cx[i] - cx[j], cy[i] - cy[j]) + (i == j ? 0.1 : 0);
    // The right-hand sides are displacements, so far from every point the warp fades to no
    // movement.
    a[i][n] = tx[i] - cx[i];
    a[i][n + 1] = ty[i] - cy[i];
  }
  for (int c = 0; c < n; ++c) {
    int best = c;
    for (int i = c + 1; i < n; ++i) {
      if (std::fabs(a[i][c]) > std::fabs(a[best][c])) best = i;
    }
    std::swap(a[c], a[best]);
    // Clears the column in the rows above as well as below the pivot. The matrix ends up diagonal,
    // so each weight is its right-hand side over its diagonal entry, with no back substitution.
    for (int i = 0; i < n; ++i) {
      if (i == c) continue;
      const double f = a[i][c] / a[c][c];
      for (int j = c; j < n + 2; ++j) a[i][j] -= f * a[c][j];
    }
  }
  double moved = 0.0;
  // Only inner vertices are compared; the outermost rows and columns of the grid are left out.
  for (int row = 1; row + 1 < kGrid; ++row) {
    for (int col = 1; col + 1 < kGrid; ++col) {
      const double vx = col / 19.0, vy = row / 19.0;
      double dx = 0, dy = 0;
      for (int k = 0; k < n; ++k) {
        const double g = kernel(vx - cx[k], vy - cy[k]);
        dx += a[k][n] / a[k][k] * g;
        dy += a[k][n + 1] / a[k][k] * g;
      }
      // Clamping keeps the sampled position inside the face rectangle.
      const double ux = std::clamp(vx + dx, 0.0, 1.0), uy = std::clamp(vy + dy, 0.0, 1.0);
      const int i = row * kGrid + col;
      // Goes from rectangle units to pixels and then to image fractions, the unit of the texture
      // coordinates.
      EXPECT_NEAR(m.tex[2 * i], (ux * r[2] + r[0]) / kW, 1e-4);
      EXPECT_NEAR(m.tex[2 * i + 1], (uy * r[3] + r[1]) / kH, 1e-4);
      moved = std::max(moved, std::hypot(dx, dy));
    }
  }
  EXPECT_GT(moved, 1e-3);  // the adjustments really moved the mesh
}

TEST_F(FaceShape, RefusesBadArguments) {
  EXPECT_EQ(aai_face_shape_beauty_set_strength(21, ctx_, 5.0f), 1);
  EXPECT_EQ(aai_face_shape_beauty_set_strength(-1, ctx_, 5.0f), 1);
  EXPECT_EQ(aai_face_shape_beauty_set_enabled(21, 1, ctx_), 1);
  // None of the refused calls may have written a strength.
  for (float s : ctx_->strengths) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(aai_face_shape_beauty_set_strength(3, nullptr, 5.0f), 1);
  Mesh m;
  const std::vector<float> l = FaceLandmarks();
  EXPECT_EQ(aai_face_shape_beauty_process(&m.vertices, &m.tex, &m.indices, &m.vertex_count,
                                          &m.triangle_count, l.data(), nullptr, kW, kH, ctx_),
            1);
  float pose[3] = {0, 0, 0};
  EXPECT_EQ(aai_face_shape_beauty_process(&m.vertices, &m.tex, &m.indices, &m.vertex_count,
                                          &m.triangle_count, l.data(), pose, kW, kH, nullptr),
            1);
  EXPECT_EQ(aai_create_face_shape_beauty_context(1, 20), nullptr);
  // A grid of 200 x 200 has 40000 vertices, more than the int16_t indices can address, whose
  // largest value is 32767.
  EXPECT_EQ(aai_create_face_shape_beauty_context(200, 200), nullptr);
  EXPECT_EQ(aai_face_shape_anchor_point_index(), 20);
  EXPECT_EQ(aai_face_shape_point_count(), 59);
}

// Landmarks come from a model file: a face whose landmarks or pose are not numbers, or whose
// landmarks lie so far out that their differences pass the float range, is refused rather than
// given a mesh of NaNs, and the context shapes the next face as before.
TEST_F(FaceShape, RefusesFacesWhoseShapePointsAreNotNumbers) {
  // With every adjustment on, the bad values below meet all of them, and so does the good face at
  // the end.
  for (int i = 0; i < AAI_FACE_SHAPE_ADJUSTMENTS; ++i) {
    aai_face_shape_beauty_set_strength(i, ctx_, 50.0f);
    aai_face_shape_beauty_set_enabled(i, 1, ctx_);
  }
  // The value 3e38 is itself finite, under the float limit of about 3.4e38, so testing the
  // landmarks alone would not catch that case. In the last case the landmark gets an ordinary 0.5,
  // which leaves the roll as the only cause for refusal.
  const struct {
    const char* name;
    int landmark;  // every one for -1
    float value;
    float roll;
  } cases[] = {
      {"anchor landmark NaN", 43, NAN, 0.0f},
      {"contour landmark infinite", 0, INFINITY, 0.0f},
      {"every landmark far out", -1, 3e38f, 0.0f},
      {"roll NaN", 5, 0.5f, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> l = FaceLandmarks();
    for (int i = 0; i < 106; ++i) {
      // Sets both coordinates, either of one landmark or, for -1, of all 106.
      if (c.landmark < 0 || i == c.landmark) l[2 * i] = l[2 * i + 1] = c.value;
    }
    Mesh m;
    float pose[3] = {0.1f, -0.2f, c.roll};
    EXPECT_EQ(aai_face_shape_beauty_process(&m.vertices, &m.tex, &m.indices, &m.vertex_count,
                                            &m.triangle_count, l.data(), pose, kW, kH, ctx_),
              1);
  }
  const Mesh m = Process(FaceLandmarks());
  // Without vertices the loop below would check nothing and the test would pass.
  ASSERT_GT(m.vertex_count, 0);
  for (int i = 0; i < 2 * m.vertex_count; ++i) {
    ASSERT_TRUE(std::isfinite(m.vertices[i]) && std::isfinite(m.tex[i])) << i;
  }
}

}  // namespace
