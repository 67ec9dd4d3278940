/*
 * Warps a normalised mesh by Gaussian radial-basis interpolation and solves the camera pose of
 * three known points, two jobs that share no data. For the warp, aai_rbf_deform_mesh builds a
 * kernel matrix between the control points, Factorise and Solve turn their displacements into
 * weights, and inner vertices move by the kernel-weighted sum of those weights. For the pose,
 * aai_p3p_from_pixels turns pixels into unit viewing directions, and compute_poses reduces the
 * geometry to a quartic, polishes its roots and writes a rotation and translation for those that
 * pass its tests. Degenerate poses surface as infinite or NaN values and are dropped, not reported
 * as errors.
 */
#include "inference/aai/model/aai_geometry.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "inference/aai/toolkit/math_functions.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/scoped.h"
#include "inference/aai/toolkit/status.h"

namespace {

// ---- radial-basis deformation ----

// Below this pivot the kernel system counts as singular (the float32 machine epsilon).
constexpr float kMinPivot = 1.1920929e-7f;
// Keeps k in PolynomialExp at -57 or above (-40 x 1.442695 = -57.7, truncated), so lowering the
// exponent field of p, which is about 126, cannot take it below zero and spoil the sign bit.
constexpr float kMinExponent = -40.0f;

// e^q for q in [-40, 0]: 2^k times a polynomial in the remainder, assembled in the exponent bits.
float PolynomialExp(float q) {
  // The cast truncates toward zero, so r lands between about -0.693 and 0, the range the
  // polynomial has to cover. For q = -1, k is -1, r is -0.307, p is 0.736, and one halving gives
  // 0.368.
  const int32_t k = static_cast<int32_t>(q * 1.442695f);
  const float r = static_cast<float>(k) * -0.6931472f + q;
  const float r2 = r * r;
  const float r4 = r2 * r2;
  const float p =
      ((0.1666657f * r + 0.5000006f) * r2 + (1.0000001f * r + 1.0f)) +
      r4 * ((0.00019578093f * r + 0.0014122663f) * r2 + (0.008336937f * r + 0.04165989f));
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  // k is zero or negative; the unsigned sum wraps modulo 2^32, which subtracts |k| from the
  // exponent field and so divides p by 2^|k|.
  bits += static_cast<uint32_t>(k) << 23;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Gate for Vertex, which checks nothing itself: two float32 values per element and a stride that
// holds a full row, computed in 64 bits so that a large column count cannot overflow. The type is
// range-checked before it indexes aai_type_pixel_size.
bool IsMesh(const aai_matrix* mesh) {
  return mesh != nullptr && mesh->data != nullptr && mesh->rows >= 1 && mesh->cols >= 1 &&
         mesh->type < AAI_TYPE_CODE_COUNT && (mesh->type & 7) == AAI_TYPE_F32 &&
         aai_type_pixel_size[mesh->type] == 2 * sizeof(float) &&
         mesh->stride >= static_cast<uint64_t>(mesh->cols) * 2 * sizeof(float);
}

const float* Vertex(const aai_matrix* mesh, int32_t row, int32_t column) {
  return reinterpret_cast<const float*>(mesh->data + row * mesh->stride) + 2 * column;
}

// The n x n system of the control points, factorised in place as L L^T with the reciprocals of
// the diagonal on the diagonal. False when a pivot falls below kMinPivot.
bool Factorise(float* a, int32_t n) {
  // Works in the lower triangle alone, top row first, because row r needs the finished rows above
  // it. After a false return the array is partly overwritten and must not go to Solve.
  for (int32_t r = 0; r < n; ++r) {
    float* row = a + int64_t{r} * n;
    for (int32_t c = 0; c < r; ++c) {
      const float* other = a + int64_t{c} * n;
      float value = row[c];
      for (int32_t m = 0; m < c; ++m) value -= row[m] * other[m];
      // other[c] already holds the reciprocal of its diagonal, so this multiplication is the
      // division by the pivot's root.
      row[c] = value * other[c];
    }
    float pivot = row[r];
    for (int32_t m = 0; m < r; ++m) pivot -= row[m] * row[m];
    // Two control points at the same place with lambda 0 give a matrix of ones: the second pivot
    // is 1 - 1 x 1 = 0 and the system is refused. With lambda 1 that pivot would be 2 - 0.5 = 1.5.
    if (pivot < kMinPivot) return false;
    row[r] = 1.0f / std::sqrt(pivot);
  }
  return true;
}

// Solves L L^T w = d for one component; d and w are strided by 2.
void Solve(const float* l, int32_t n, const float* d, float* w) {
  // Forward substitution with L, then backward with its transpose, read as column i of the same
  // lower triangle. The backward pass runs from the end because each step needs the final values
  // of the later entries.
  for (int32_t i = 0; i < n; ++i) {
    float value = d[2 * i];
    for (int32_t j = 0; j < i; ++j) value -= l[int64_t{i} * n + j] * w[2 * j];
    w[2 * i] = value * l[int64_t{i} * n + i];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    float value = w[2 * i];
    for (int32_t j = n - 1; j > i; --j) value -= l[int64_t{j} * n + i] * w[2 * j];
    w[2 * i] = value * l[int64_t{i} * n + i];
  }
}

// ---- three-point pose ----

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

Vec3 Sub(const Vec3& p, const Vec3& q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }
Vec3 Scale(const Vec3& p, double s) { return {p[0] * s, p[1] * s, p[2] * s}; }
double Dot(const Vec3& p, const Vec3& q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; }
double Norm(const Vec3& p) { return std::sqrt(Dot(p, p)); }
Vec3 Cross(const Vec3& p, const Vec3& q) {
  return {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
}

Vec3 Column(const double* m, int c) { return {m[c], m[3 + c], m[6 + c]}; }

Mat3 Multiply(const Mat3& x, const Mat3& y) {
  Mat3 z{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      z[3 * r + c] = x[3 * r] * y[c] + x[3 * r + 1] * y[3 + c] + x[3 * r + 2] * y[6 + c];
    }
  }
  return z;
}

// Coefficients run from the fourth power down to the constant, the order in which compute_poses
// fills them; the derivative relies on it too.
double Horner(const double* c, double z) {
  return (((c[0] * z + c[1]) * z + c[2]) * z + c[3]) * z + c[4];
}

double HornerDerivative(const double* c, double z) {
  return ((4.0 * c[0] * z + 3.0 * c[1]) * z + 2.0 * c[2]) * z + c[3];
}

// How far ct3^2 + st3^2 may stray from 1 before a root counts as the real part of a complex one.
constexpr double kRotationTolerance = 1e-6;

bool AllFinite(const double* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" {

float aai_rbf_kernel(float dx, float dy, float sigma) {
  float q = -(dy * dy + dx * dx) * (1.0f / (sigma * sigma));
  if (q < kMinExponent) q = kMinExponent;
  return PolynomialExp(q);
}

int32_t aai_rbf_deform_mesh(aai_matrix* output, const aai_matrix* input, const float* targets,
                            const float* sources, int32_t n, float lambda, float sigma) {
  if (!IsMesh(output) || !IsMesh(input) || input->rows < output->rows ||
      input->cols < output->cols || n < 0 ||
      (n > 0 && (targets == nullptr || sources == nullptr))) {
    return AAI_RET_ERR_PARA;
  }
  // One block: sources, targets, the kernel matrix, its factorised copy, one kernel vector,
  // the displacements and the weights.
  const int64_t count = n;
  // With fewer than 2^30 points, 9n + 2n^2 stays below 2^62, so the element count cannot overflow
  // int64.
  if (count >= (int64_t{1} << 30)) return AAI_RET_ERR_MEMORY;
  aai::ScopedArray<float> work(9 * count + 2 * count * count);
  if (!work) return AAI_RET_ERR_MEMORY;
  float* source = work.get();
  float* target = source + 2 * count;
  float* kernel = target + 2 * count;
  float* factor = kernel + count * count;
  float* vector = factor + count * count;
  float* displacement = vector + count;
  float* weight = displacement + 2 * count;

  for (int64_t i = 0; i < 2 * count; ++i) {
    source[i] = sources[i];
    target[i] = targets[i];
    displacement[i] = target[i] - source[i];
  }
  for (int64_t i = 0; i < count; ++i) {
    for (int64_t j = 0; j < count; ++j) {
      kernel[i * count + j] = aai_rbf_kernel(source[2 * j] - source[2 * i],
                                             source[2 * j + 1] - source[2 * i + 1], sigma);
    }
  }
  std::memcpy(factor, kernel, sizeof(float) * static_cast<size_t>(count * count));
  for (int64_t i = 0; i < count; ++i) factor[i * count + i] += lambda;
  // With one control point and lambda 1 the matrix is [2], so the weight is half the displacement
  // and an inner vertex on that point moves halfway to the target; with lambda 0 it goes all the
  // way.
  if (Factorise(factor, n)) {
    Solve(factor, n, displacement, weight);
    Solve(factor, n, displacement + 1, weight + 1);
  } else {
    // A singular system is not an error: each displacement serves as its own weight, so nearby
    // vertices still follow the points, though the targets need not be met exactly.
    std::memcpy(weight, displacement, sizeof(float) * static_cast<size_t>(2 * count));
  }

  const int32_t last_row = output->rows - 1;
  const int32_t last_column = output->cols - 1;
  for (int32_t row = 0; row < output->rows; ++row) {
    float* out = reinterpret_cast<float*>(output->data + row * output->stride);
    for (int32_t column = 0; column < output->cols; ++column) {
      const float* in = Vertex(input, row, column);
      const float x = in[0] < 1.0f ? in[0] : 1.0f;
      const float y = in[1];
      float sx = 0.0f;
      float sy = 0.0f;
      for (int64_t i = 0; i < count; ++i) {
        vector[i] = aai_rbf_kernel(x - source[2 * i], y - source[2 * i + 1], sigma);
        sx += vector[i] * weight[2 * i];
        sy += vector[i] * weight[2 * i + 1];
      }
      // Both coordinates are read before either is written, and a vertex depends on no other
      // vertex, so input and output may be the same mesh.
      const float in_x = in[0];
      const float in_y = in[1];
      // The first and last columns keep their x, the first and last rows their y, so the four
      // corners stay put and the mesh outline does not pull away from the frame.
      out[2 * column] = (column == 0 || column == last_column) ? in_x : Clamp01(x + sx);
      out[2 * column + 1] = (row == 0 || row == last_row) ? in_y : Clamp01(y + sy);
    }
  }
  return AAI_RET_OK;
}

int compute_poses(const double* bearings, const double* world, double* rotations,
                  double* translations) {
  if (bearings == nullptr || world == nullptr || rotations == nullptr || translations == nullptr) {
    return 0;
  }
  // Both inputs are row-major with one point per column, and the bearings must have unit length.
  // The outputs need room for four poses: 36 and 12 doubles.
  const Vec3 b1 = Column(bearings, 0);
  const Vec3 b2 = Column(bearings, 1);
  const Vec3 b3 = Column(bearings, 2);
  const Vec3 w1 = Column(world, 0);
  const Vec3 w2 = Column(world, 1);
  const Vec3 w3 = Column(world, 2);

  const double d12 = Norm(Sub(w1, w2));
  const Vec3 k1 = Scale(Sub(w1, w2), 1.0 / d12);
  const Vec3 b12 = Cross(b1, b2);
  const double m3 = Norm(b12);
  const Vec3 k3 = Scale(b12, 1.0 / m3);
  const Vec3 tz = Cross(b1, k3);
  const Vec3 e1 = Cross(b1, b3);
  const Vec3 e2 = Cross(b2, b3);
  const Vec3 u1 = Sub(w1, w3);
  const double a = Dot(u1, k1);
  const double c = Dot(k3, b3);
  Vec3 nl = Cross(u1, k1);
  const double delta = Norm(nl);
  // World points on one line give a delta of 0 and a NaN normal, which reaches every rotation and
  // leaves no pose.
  nl = Scale(nl, 1.0 / delta);

  const double s11 = c * delta;
  const double s13 = Dot(k3, e1) * delta;
  const double s15 = -a * c;
  const double a2 = a - d12;
  const double s21 = Dot(tz, e2) * delta;
  const double s22 = m3 * c * delta;
  const double s23 = Dot(k3, e2) * delta;
  const double s24 = a2 * m3 * c;
  const double s25 = -a2 * Dot(tz, e2);

  const double p1 = s13 * s22;
  const double p2 = s13 * s25 - s15 * s23;
  const double p3 = s11 * s23 - s13 * s21;
  const double p4 = -s13 * s24;
  const double p5 = s11 * s22;
  const double p6 = s11 * s25 - s15 * s21;
  const double p7 = -s15 * s24;

  // With D = p5 z^2 + p6 z + p7, the loop below sets ct3 = (p1 z + p2) st / D and st3 = (p3 z +
  // p4) st / D. Requiring ct3^2 + st3^2 = 1 with st^2 = 1 - z^2 gives D^2 - (1 - z^2)((p1 z +
  // p2)^2 + (p3 z + p4)^2) = 0, expanded here.
  const double coefficients[5] = {
      p5 * p5 + p1 * p1 + p3 * p3,
      2.0 * (p5 * p6 + p1 * p2 + p3 * p4),
      p6 * p6 + 2.0 * p5 * p7 + p2 * p2 + p4 * p4 - p1 * p1 - p3 * p3,
      2.0 * (p6 * p7 - p1 * p2 - p3 * p4),
      p7 * p7 - p2 * p2 - p4 * p4,
  };
  double roots[4];
  aai_solve_quartic(coefficients, roots);

  const Vec3 k1xnl = Cross(k1, nl);
  // frame_a has an orthonormal world basis in its columns, frame_b a camera basis in its rows; c13
  // is the rotation that links them.
  const Mat3 frame_a = {k1[0], nl[0], k1xnl[0], k1[1], nl[1], k1xnl[1], k1[2], nl[2], k1xnl[2]};
  const Mat3 frame_b = {b1[0], b1[1], b1[2], k3[0], k3[1], k3[2], tz[0], tz[1], tz[2]};

  int written = 0;
  for (double z : roots) {
    // Two Newton steps sharpen the solver's root. A zero derivative makes z infinite or NaN, which
    // the tests below drop.
    for (int step = 0; step < 2; ++step) {
      z -= Horner(coefficients, z) / HornerDerivative(coefficients, z);
    }
    // z is a cosine. NaN passes this comparison but fails the negated tolerance test further down.
    if (std::fabs(z) > 1.0) continue;
    double st = std::sqrt(1.0 - z * z);
    // Giving st the sign of c keeps reach, st x delta / c, from being negative, so the third point
    // lies in front of the camera.
    if (c <= 0.0) st = -st;
    const double factor = st / ((p5 * z + p6) * z + p7);
    const double ct3 = (p1 * z + p2) * factor;
    const double st3 = (p3 * z + p4) * factor;
    // The real part of a complex root gives no rotation: (ct3, st3) is then off the unit circle.
    if (!(std::fabs(ct3 * ct3 + st3 * st3 - 1.0) <= kRotationTolerance)) continue;

    const Mat3 c13 = {ct3, 0.0, -st3, st * st3, z, st * ct3, z * st3, -st, z * ct3};
    const Mat3 product = Multiply(Multiply(frame_a, c13), frame_b);
    double* r = rotations + 9 * written;
    for (int row = 0; row < 3; ++row) {
      // The product turns camera directions into world ones; its transpose is the world-to-camera
      // rotation to return.
      for (int column = 0; column < 3; ++column) r[3 * row + column] = product[3 * column + row];
    }
    const double reach = st * delta / c;
    double* t = translations + 3 * written;
    for (int row = 0; row < 3; ++row) {
      // Chosen so that R w3 + t = reach x b3, which puts the third point on its own viewing ray.
      t[row] =
          reach * b3[row] - (r[3 * row] * w3[0] + r[3 * row + 1] * w3[1] + r[3 * row + 2] * w3[2]);
    }
    // Coplanar bearings (c = 0) end here through the division by c. A rejected pose stays in its
    // slot until the next one overwrites it, so entries past the returned count mean nothing.
    if (!AllFinite(r, 9) || !AllFinite(t, 3)) continue;
    ++written;
  }
  return written;
}

int32_t aai_p3p_from_pixels(double* rotations, double* translations, const float* world_points,
                            const float* image_points, const float* camera_matrix,
                            const void* /*unused*/, int32_t* count) {
  if (rotations == nullptr || translations == nullptr || world_points == nullptr ||
      image_points == nullptr || camera_matrix == nullptr || count == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  const double fx = camera_matrix[0];
  const double cx = camera_matrix[2];
  const double fy = camera_matrix[4];
  const double cy = camera_matrix[5];
  double bearings[9];
  double world[9];
  for (int k = 0; k < 3; ++k) {
    // A pixel at (cx + fx, cy) gives x = 1, y = 0 and s = 0.707, hence the bearing (0.707, 0,
    // 0.707).
    const double x = (image_points[2 * k] - cx) * (1.0 / fx);
    const double y = (image_points[2 * k + 1] - cy) * (1.0 / fy);
    const double s = 1.0 / std::sqrt(y * y + x * x + 1.0);
    bearings[k] = x * s;
    bearings[3 + k] = y * s;
    bearings[6 + k] = s;
    // Points arrive one after another and are transposed into columns for compute_poses. A success
    // status with *count at 0 means that no pose was found.
    for (int r = 0; r < 3; ++r) world[3 * r + k] = world_points[3 * k + r];
  }
  *count = compute_poses(bearings, world, rotations, translations);
  return AAI_RET_OK;
}

}  // extern "C"
