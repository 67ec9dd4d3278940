/*
 * Checks a three-point pose solver and a mesh deformation against answers worked out here. The
 * pose tests place a known template in front of a camera, pass the resulting view directions or
 * pixels to the solver, and look for the known pose among the solutions. The mesh tests deform a
 * regular grid and compare it with the unchanged grid, with a double-precision solve written out
 * below, or with a value found by hand. Meshes hold two floats per vertex, x then y, in rows that
 * are a byte stride apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "inference/aai/model/aai_geometry.h"
#include "inference/aai/toolkit/matrix.h"
#include "nexo/effects/aai_pose.h"

namespace {

// The planar three-point hand template of the hand model.
constexpr double kTemplate[3][3] = {
    {-35.538895, -29.188995, 0.0}, {28.461111, -25.033514, 0.0}, {7.0777826, 54.222511, 0.0}};

using Mat3 = std::array<double, 9>;

// Four normal draws scaled to unit length give a uniformly distributed unit quaternion, so no
// orientation is favoured. The matrix is row-major.
Mat3 RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  double q[4] = {n(rng), n(rng), n(rng), n(rng)};
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= norm;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

// |R^T R - I| and det R - 1.
double RotationDefect(const double* r) {
  // Keeps the largest deviation of any entry. The determinant is needed as well, because a
  // reflection also has orthonormal columns; its determinant of -1 gives a defect of 2.
  double worst = 0.0;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k) dot += r[3 * k + a] * r[3 * k + b];
      worst = std::max(worst, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  }
  const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  return std::max(worst, std::fabs(det - 1.0));
}

TEST(AaiPose, RandomPosesOfTheHandTemplateAreFoundAndEveryAnswerIsARotation) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> depth(200.0, 800.0);
  std::uniform_real_distribution<double> lateral(-0.3, 0.3);
  int solutions = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const Mat3 r = RandomRotation(rng);
    const double z = depth(rng);
    // The sideways offset scales with depth, so the template stays within the same viewing cone at
    // 200 as at 800.
    const double t[3] = {lateral(rng) * z, lateral(rng) * z, z};
    double bearings[9];
    double world[9];
    bool in_front = true;
    for (int k = 0; k < 3; ++k) {
      double camera[3];
      for (int row = 0; row < 3; ++row) {
        camera[row] = t[row];
        for (int c = 0; c < 3; ++c) camera[row] += r[3 * row + c] * kTemplate[k][c];
      }
      in_front = in_front && camera[2] > 1.0;
      const double norm =
          std::sqrt(camera[0] * camera[0] + camera[1] * camera[1] + camera[2] * camera[2]);
      for (int row = 0; row < 3; ++row) {
        // Both inputs hold one point per column: the y of point 1 lands at index 3 * 1 + 1 = 4.
        bearings[3 * row + k] = camera[row] / norm;
        world[3 * row + k] = kTemplate[k][row];
      }
    }
    if (!in_front) continue;
    // Room for four solutions of nine rotation and three translation entries. The upper bound on
    // count is asserted before the loop below indexes these arrays.
    double rotations[36];
    double translations[12];
    const int count = compute_poses(bearings, world, rotations, translations);
    ASSERT_GE(count, 1) << trial;
    ASSERT_LE(count, 4);
    solutions += count;
    bool found = false;
    for (int s = 0; s < count; ++s) {
      ASSERT_LT(RotationDefect(rotations + 9 * s), 1e-6) << trial << " solution " << s;
      double error = 0.0;
      // Entries are compared in place, so a transposed rotation would not match. The translation
      // error is relative to depth: at z = 500, 1e-6 allows 5e-4 units.
      for (int i = 0; i < 9; ++i) error = std::max(error, std::fabs(rotations[9 * s + i] - r[i]));
      for (int i = 0; i < 3; ++i) {
        error = std::max(error, std::fabs(translations[3 * s + i] - t[i]) / z);
      }
      // Three points can fit several poses, so one match is enough, while each returned solution
      // must still be a proper rotation.
      found = found || error < 1e-6;
    }
    EXPECT_TRUE(found) << trial;
  }
  EXPECT_GT(solutions, 0);
}

TEST(AaiPose, PixelsGoThroughTheCameraMatrix) {
  // A fronto-parallel template 500 in front of a camera with f 600 and centre (320, 240).
  const float camera[9] = {600, 0, 320, 0, 600, 240, 0, 0, 1};
  float world[9];
  float pixels[6];
  for (int k = 0; k < 3; ++k) {
    // Here the world points are stored one per row, unlike the one-per-column layout that
    // compute_poses takes.
    for (int c = 0; c < 3; ++c) world[3 * k + c] = static_cast<float>(kTemplate[k][c]);
    // Centre plus focal length times x over depth: the first point gives 320 + 600 * -35.538895 /
    // 500, about 277.35.
    pixels[2 * k] = static_cast<float>(320 + 600 * kTemplate[k][0] / 500);
    pixels[2 * k + 1] = static_cast<float>(240 + 600 * kTemplate[k][1] / 500);
  }
  double rotations[36];
  double translations[12];
  // Starting at -1 means the check on count passes only if the call has written it.
  int32_t count = -1;
  ASSERT_EQ(aai_p3p_from_pixels(rotations, translations, world, pixels, camera, nullptr, &count),
            0);
  ASSERT_GE(count, 1);
  bool found = false;
  // Looser than in the double-precision test, because world points and pixels have been rounded to
  // float.
  for (int s = 0; s < count; ++s) found = found || std::fabs(translations[3 * s + 2] - 500) < 1e-2;
  EXPECT_TRUE(found);
  EXPECT_EQ(aai_p3p_from_pixels(rotations, translations, nullptr, pixels, camera, nullptr, &count),
            1);
  // Collinear world points give no pose rather than non-finite ones.
  const double bearings[9] = {0, 0.1, -0.1, 0, 0.1, 0.2, 1, 1, 1};
  // Read by columns, these are the points (0,0,0), (1,0,0) and (2,0,0) on the x axis.
  const double line[9] = {0, 1, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(compute_poses(bearings, line, rotations, translations), 0);
}

// The destroy function takes the address of a pointer, so it gets that of the parameter, a local
// copy.
struct MeshDeleter {
  void operator()(aai_matrix* m) const { aai_matrix_destroy(&m); }
};
using MeshPtr = std::unique_ptr<aai_matrix, MeshDeleter>;

// Spreads vertices evenly over the unit square. Both dimensions must be at least 2, since the
// divisors are cols - 1 and rows - 1. In a 3 x 3 mesh, row 1, column 2 is (1, 0.5).
MeshPtr RegularMesh(int rows, int cols) {
  MeshPtr mesh(aai_matrix_create_with_data(rows, cols, 1, AAI_TYPE_CODE(AAI_TYPE_F32, 2)));
  for (int r = 0; r < rows; ++r) {
    auto* v = reinterpret_cast<float*>(mesh->data + r * mesh->stride);
    for (int c = 0; c < cols; ++c) {
      v[2 * c] = static_cast<float>(c) / (cols - 1);
      v[2 * c + 1] = static_cast<float>(r) / (rows - 1);
    }
  }
  return mesh;
}

const float* Vertex(const aai_matrix* m, int r, int c) {
  return reinterpret_cast<const float*>(m->data + r * m->stride) + 2 * c;
}

TEST(AaiMesh, ZeroStrengthsGiveTheIdentityMesh) {
  MeshPtr in = RegularMesh(20, 20);
  MeshPtr out = RegularMesh(20, 20);
  // Fills the output with NaN patterns, so the bitwise comparison fails if a vertex is left
  // unwritten.
  std::memset(out->data, 0xff, out->stride * 20);
  const float points[] = {0.3f, 0.4f, 0.7f, 0.4f, 0.5f, 0.6f, 0.5f, 0.8f};
  // The same array serves as targets and sources, so every displacement is zero.
  ASSERT_EQ(aai_rbf_deform_mesh(out.get(), in.get(), points, points, 4, 0.1f, 0.1f), 0);
  EXPECT_EQ(std::memcmp(out->data, in->data, in->stride * 20), 0);
  EXPECT_EQ(aai_rbf_deform_mesh(out.get(), in.get(), points, points, 0, 0.1f, 0.1f), 2);
  EXPECT_EQ(aai_rbf_deform_mesh(out.get(), nullptr, points, points, 4, 0.1f, 0.1f), 1);
}

// The same deformation in double precision with the exact exponential.
TEST(AaiMesh, MatchesADoublePrecisionSolveAndKeepsBordersOnTheirLines) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> where(0.2f, 0.8f);
  std::uniform_real_distribution<float> push(-0.03f, 0.03f);
  const int n = 12;
  std::vector<float> sources(2 * n);
  std::vector<float> targets(2 * n);
  for (int i = 0; i < 2 * n; ++i) {
    sources[i] = where(rng);
    targets[i] = sources[i] + push(rng);
  }
  // These must equal the 0.1f and 0.2f passed to the deformation below, or the two solves answer
  // different problems.
  const double lambda = 0.1;
  const double sigma = 0.2;
  MeshPtr in = RegularMesh(20, 20);
  MeshPtr out = RegularMesh(20, 20);
  ASSERT_EQ(aai_rbf_deform_mesh(out.get(), in.get(), targets.data(), sources.data(), n, 0.1f, 0.2f),
            0);

  auto kernel = [&](double dx, double dy) {
    // The exponent is floored at -40, the same floor the kernel test below expects.
    return std::exp(std::max(-40.0, -(dx * dx + dy * dy) / (sigma * sigma)));
  };
  std::vector<double> a(n * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      a[i * n + j] =
          kernel(sources[2 * j] - sources[2 * i], sources[2 * j + 1] - sources[2 * i + 1]) +
          (i == j ? lambda : 0.0);
    }
  }
  // Gaussian elimination on both right-hand sides.
  std::vector<double> wx(n), wy(n);
  for (int i = 0; i < n; ++i) {
    wx[i] = targets[2 * i] - sources[2 * i];
    wy[i] = targets[2 * i + 1] - sources[2 * i + 1];
  }
  // No row exchange is needed: a Gaussian kernel matrix with lambda added to its diagonal is
  // positive definite, so no pivot reaches zero.
  for (int c = 0; c < n; ++c) {
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      wx[r] -= f * wx[c];
      wy[r] -= f * wy[c];
    }
  }
  // Runs from the last row up, because row r needs the weights of all later rows already solved.
  for (int r = n - 1; r >= 0; --r) {
    for (int k = r + 1; k < n; ++k) {
      wx[r] -= a[r * n + k] * wx[k];
      wy[r] -= a[r * n + k] * wy[k];
    }
    wx[r] /= a[r * n + r];
    wy[r] /= a[r * n + r];
  }
  for (int row = 0; row < 20; ++row) {
    for (int col = 0; col < 20; ++col) {
      const float* v = Vertex(in.get(), row, col);
      double sx = 0, sy = 0;
      for (int i = 0; i < n; ++i) {
        const double g = kernel(v[0] - sources[2 * i], v[1] - sources[2 * i + 1]);
        sx += g * wx[i];
        sy += g * wy[i];
      }
      const float* got = Vertex(out.get(), row, col);
      // Vertices on the left and right columns keep x but may slide in y; those on the top and
      // bottom rows do the reverse. Corners therefore stay put.
      const bool x_border = col == 0 || col == 19;
      const bool y_border = row == 0 || row == 19;
      if (x_border) {
        EXPECT_EQ(got[0], v[0]);
      } else {
        EXPECT_NEAR(got[0], std::clamp(v[0] + sx, 0.0, 1.0), 1e-4) << row << "," << col;
      }
      if (y_border) {
        EXPECT_EQ(got[1], v[1]);
      } else {
        EXPECT_NEAR(got[1], std::clamp(v[1] + sy, 0.0, 1.0), 1e-4) << row << "," << col;
      }
    }
  }
}

TEST(AaiMesh, KernelAndSingularFallback) {
  EXPECT_EQ(aai_rbf_kernel(0.0f, 0.0f, 0.1f), 1.0f);
  // The raw exponents are -10000 and -40000; both stop at the floor, so the results are equal.
  EXPECT_EQ(aai_rbf_kernel(10.0f, 0.0f, 0.1f), aai_rbf_kernel(0.0f, 20.0f, 0.1f));
  EXPECT_NEAR(aai_rbf_kernel(10.0f, 0.0f, 0.1f), std::exp(-40.0), 1e-22);
  EXPECT_NEAR(aai_rbf_kernel(0.05f, 0.0f, 0.1f), std::exp(-0.25), 1e-6);
  // Two identical sources without regularisation: the displacements serve as weights.
  MeshPtr in = RegularMesh(3, 3);
  MeshPtr out = RegularMesh(3, 3);
  // With no lambda, the two equal sources make a 2 x 2 matrix of ones, whose determinant is 0.
  const float sources[] = {0.5f, 0.5f, 0.5f, 0.5f};
  const float targets[] = {0.6f, 0.5f, 0.6f, 0.5f};
  ASSERT_EQ(aai_rbf_deform_mesh(out.get(), in.get(), targets, sources, 2, 0.0f, 0.5f), 0);
  // The centre vertex sits on both sources, where the kernel is 1, so x moves by 0.1 twice, from
  // 0.5 to 0.7.
  EXPECT_NEAR(Vertex(out.get(), 1, 1)[0], 0.5f + 2 * 0.1f, 1e-6);
}

}  // namespace
