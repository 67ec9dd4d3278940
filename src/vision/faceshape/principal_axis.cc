#include "vision/faceshape/principal_axis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace bellis::algorithm {
namespace {

constexpr int64_t kRandomModulus = 2147483647;  // 2^31 - 1
constexpr int64_t kRandomFactor = 16807;
constexpr int64_t kRandomSeed = 123456789;
constexpr int kMaxSweeps = 30;
// Passes in a row whose step scale must fall below the tolerance before the search ends, less 1.
constexpr int kQuietPasses = 1;
// Line searches along a direction allow this many halvings of the step; along a new direction
// (made of a pass's displacement) this many.
constexpr int kLineSearchHalvings = 2;
constexpr int kNewDirectionHalvings = 4;
// The largest trial step of a line search, as a share of the greatest step.
constexpr float kMaxTrialStepShare = 0.01f;
// The greatest step is at least this many tolerances.
constexpr float kMinStepOverTolerance = 100;
// A first second derivative that changes by more than this ratio makes the others unknown.
constexpr float kCurvatureKeptRatio = 0.9f;
// The random step out of a valley: its base share of the step scale.
constexpr float kRandomStepShare = 0.1f;
// A pass that gains less than this many machine epsilons of the value is ill-conditioned.
constexpr float kIllConditionedGain = 100;
// The step scale shrinks by this much each pass, more when ill-conditioned.
constexpr float kStepScaleShrink = 0.01f;
constexpr float kIllStepScaleShrink = 0.1f;
// A pass counts as quiet when its step scale falls below this share of the tolerance.
constexpr float kQuietStepShare = 0.5f;

class Minimiser {
 public:
  Minimiser(float tolerance, float max_step, int n, float* x, PrincipalAxisObjective f,
            void* context)
      : n_(n),
        x_(x),
        f_(f),
        context_(context),
        t0_(tolerance),
        h0_(max_step),
        v_(static_cast<size_t>(n) * n, 0.0f),
        d_(n, 0.0f),
        y_(n, 0.0f),
        z_(n, 0.0f),
        q0_(n, 0.0f),
        q1_(n, 0.0f),
        trial_(n, 0.0f) {}

  PrincipalAxisResult Run();

 private:
  // The machine-derived limits, the first value and the unit directions.
  void Start();
  // Searches directions k to n - 1 from the current point (with random steps while
  // ill-conditioned) and returns the one that gained most.
  int SearchFrom(int k);
  // Puts the displacement since `start_value` was taken (held in y) in as direction k, dropping
  // direction `best`, and searches along it; returns the length of the step taken.
  float ReplaceDirection(int k, int best, float start_value);
  // The trial step of a line search with curvature estimate d2 (`unknown` when it is not).
  float TrialStep(bool unknown, float d2) const;
  // Component `row` of direction `column`.
  float& V(int row, int column) { return v_[static_cast<size_t>(row) * n_ + column]; }
  float Evaluate(const float* point) {
    ++evaluations_;
    return f_(point, n_, context_);
  }
  float NormOfX() const;
  float Random();
  // The objective at step l along direction j, or along the curve through q0, x and q1 for -1.
  float AlongLine(float l, int j);
  // The line search along direction j (or the curve for -1): x1 is the first trial step and, with
  // `known`, f1 the value there. On return x1 is the step taken, d2 the second-derivative
  // estimate, and x (for a direction) and fx moved to the best point.
  void LineSearch(int j, int iterations, float& d2, float& x1, float& f1, bool known);
  // The search along the parabola through the end points of the last three cycles.
  void CurveSearch();
  void NegateDirection(int j);
  // New directions and second derivatives from the decomposition of the scaled directions.
  bool RenewDirections();
  bool Decompose(std::vector<float>& columns, std::vector<float>& rotation) const;
  void SortDirections();

  const int n_;
  float* const x_;
  const PrincipalAxisObjective f_;
  void* const context_;
  const float t0_;
  const float h0_;

  std::vector<float> v_;  // the directions, one a column
  std::vector<float> d_;  // their second-derivative estimates
  std::vector<float> y_;
  std::vector<float> z_;
  std::vector<float> q0_;
  std::vector<float> q1_;
  std::vector<float> trial_;

  float machep_ = FLT_EPSILON;
  float small_ = 0;
  float vsmall_ = 0;
  float large_ = 0;
  float vlarge_ = 0;
  float m2_ = 0;
  float m4_ = 0;
  float t_ = 0;
  float t2_ = 0;
  float h_ = 0;
  float ldt_ = 0;
  float dmin_ = 0;
  float fx_ = 0;
  float qf1_ = 0;
  float qd0_ = 0;
  float qd1_ = 0;
  float qa_ = 0;
  float qb_ = 0;
  float qc_ = 0;
  bool illc_ = false;
  int kt_ = 0;
  int nl_ = 0;
  int64_t seed_ = kRandomSeed;
  int evaluations_ = 0;
};

float Minimiser::NormOfX() const {
  float s = 0;
  for (int i = 0; i < n_; ++i) s += x_[i] * x_[i];
  return std::sqrt(s);
}

float Minimiser::Random() {
  seed_ = (kRandomFactor * seed_) % kRandomModulus;
  return static_cast<float>(static_cast<double>(seed_) / static_cast<double>(kRandomModulus));
}

float Minimiser::AlongLine(float l, int j) {
  if (j >= 0) {
    for (int i = 0; i < n_; ++i) trial_[i] = x_[i] + l * V(i, j);
  } else {
    qa_ = l * (l - qd1_) / (qd0_ * (qd0_ + qd1_));
    qb_ = (l + qd0_) * (qd1_ - l) / (qd0_ * qd1_);
    qc_ = l * (l + qd0_) / (qd1_ * (qd0_ + qd1_));
    for (int i = 0; i < n_; ++i) trial_[i] = (qa_ * q0_[i] + qb_ * x_[i]) + qc_ * q1_[i];
  }
  return Evaluate(trial_.data());
}

float Minimiser::TrialStep(bool unknown, float d2) const {
  // From the curvature when it is known, else from the step scale.
  const float norm = NormOfX();
  const float curvature = unknown ? dmin_ : d2;
  float step = m4_ * std::sqrt(std::fabs(fx_) / curvature + norm * ldt_) + m2_ * ldt_;
  const float bound = m4_ * norm + t_;
  if (unknown && step > bound) step = bound;
  return std::min(std::max(step, small_), kMaxTrialStepShare * h_);
}

void Minimiser::LineSearch(int j, int iterations, float& d2, float& x1, float& f1, bool known) {
  const float sf1 = f1;
  const float sx1 = x1;
  int k = 0;
  float xm = 0;
  float fm = fx_;
  const float f0 = fx_;
  bool dz = d2 < machep_;
  const float step = TrialStep(dz, d2);
  if (known && f1 <= fm) {
    xm = x1;
    fm = f1;
  }
  if (!known || std::fabs(x1) < step) {
    x1 = x1 >= 0 ? step : -step;
    f1 = AlongLine(x1, j);
  }
  if (f1 <= fm) {
    xm = x1;
    fm = f1;
  }
  float x2 = 0;
  float f2 = 0;
  for (;;) {
    if (dz) {
      // A third point for the parabola.
      x2 = f0 < f1 ? -x1 : 2 * x1;
      f2 = AlongLine(x2, j);
      if (f2 <= fm) {
        xm = x2;
        fm = f2;
      }
      d2 = (x2 * (f1 - f0) - x1 * (f2 - f0)) / ((x1 * x2) * (x1 - x2));
    }
    const float d1 = (f1 - f0) / x1 - x1 * d2;
    dz = true;
    if (d2 <= small_) {
      x2 = d1 < 0 ? h_ : -h_;
    } else {
      x2 = -0.5f * d1 / d2;
    }
    if (std::fabs(x2) > h_) x2 = x2 > 0 ? h_ : -h_;
    bool refit = false;
    for (;;) {
      f2 = AlongLine(x2, j);
      if (k >= iterations || f2 <= f0) break;
      ++k;
      if (f0 < f1 && x1 * x2 > 0) {
        refit = true;
        break;
      }
      x2 *= 0.5f;
    }
    if (!refit) break;
  }
  ++nl_;
  if (f2 > fm) {
    x2 = xm;
  } else {
    fm = f2;
  }
  if (std::fabs(x2 * (x2 - x1)) > small_) {
    d2 = (x2 * (f1 - f0) - x1 * (fm - f0)) / ((x1 * x2) * (x1 - x2));
  } else if (k > 0) {
    d2 = 0;
  }
  if (d2 <= small_) d2 = small_;
  x1 = x2;
  fx_ = fm;
  if (sf1 < fx_) {
    fx_ = sf1;
    x1 = sx1;
  }
  if (j >= 0) {
    for (int i = 0; i < n_; ++i) x_[i] += x1 * V(i, j);
  }
}

void Minimiser::CurveSearch() {
  std::swap(fx_, qf1_);
  qd1_ = 0;
  for (int i = 0; i < n_; ++i) {
    const float s = x_[i];
    const float l = q1_[i];
    x_[i] = l;
    q1_[i] = s;
    qd1_ += (s - l) * (s - l);
  }
  qd1_ = std::sqrt(qd1_);
  float l = qd1_;
  float s = 0;
  if (qd0_ > 0 && qd1_ > 0 && nl_ >= 3 * n_ * n_) {
    LineSearch(-1, kLineSearchHalvings, s, l, qf1_, true);
    qa_ = l * (l - qd1_) / (qd0_ * (qd0_ + qd1_));
    qb_ = (l + qd0_) * (qd1_ - l) / (qd0_ * qd1_);
    qc_ = l * (l + qd0_) / (qd1_ * (qd0_ + qd1_));
  } else {
    fx_ = qf1_;
    qa_ = 0;
    qb_ = 0;
    qc_ = 1;
  }
  qd0_ = qd1_;
  for (int i = 0; i < n_; ++i) {
    const float previous = q0_[i];
    q0_[i] = x_[i];
    x_[i] = (qa_ * previous + qb_ * x_[i]) + qc_ * q1_[i];
  }
}

void Minimiser::NegateDirection(int j) {
  for (int i = 0; i < n_; ++i) V(i, j) = -V(i, j);
}

// One-sided Jacobi rotations on the columns of `columns` (n x n, row-major) until they are
// orthogonal; `rotation` accumulates the rotations. False when that takes more sweeps than allowed.
bool Minimiser::Decompose(std::vector<float>& columns, std::vector<float>& rotation) const {
  const float tolerance = static_cast<float>(n_) * machep_;
  const auto at = [this](std::vector<float>& m, int r, int c) -> float& {
    return m[static_cast<size_t>(r) * n_ + c];
  };
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p + 1 < n_; ++p) {
      for (int q = p + 1; q < n_; ++q) {
        float alpha = 0;
        float beta = 0;
        float gamma = 0;
        for (int r = 0; r < n_; ++r) {
          const float a = at(columns, r, p);
          const float b = at(columns, r, q);
          alpha += a * a;
          beta += b * b;
          gamma += a * b;
        }
        if (alpha <= 0 || beta <= 0 || std::fabs(gamma) <= tolerance * std::sqrt(alpha * beta)) {
          continue;
        }
        rotated = true;
        const float zeta = (beta - alpha) / (2 * gamma);
        const float tangent =
            (zeta >= 0 ? 1.0f : -1.0f) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const float c = 1 / std::sqrt(1 + tangent * tangent);
        const float s = c * tangent;
        for (std::vector<float>* m : {&columns, &rotation}) {
          for (int r = 0; r < n_; ++r) {
            const float a = at(*m, r, p);
            const float b = at(*m, r, q);
            at(*m, r, p) = c * a - s * b;
            at(*m, r, q) = s * a + c * b;
          }
        }
      }
    }
    if (!rotated) return true;
  }
  return false;
}

bool Minimiser::RenewDirections() {
  float dn = 0;
  for (int i = 0; i < n_; ++i) {
    d_[i] = 1 / std::sqrt(std::max(d_[i], small_));
    dn = std::max(dn, d_[i]);
  }
  // The scaled directions W approximate the inverse Hessian as W W^T; its principal axes are the
  // left singular vectors of W, that is the right ones of W^T.
  std::vector<float> columns(static_cast<size_t>(n_) * n_);
  std::vector<float> rotation(static_cast<size_t>(n_) * n_, 0.0f);
  for (int j = 0; j < n_; ++j) {
    const float scale = d_[j] / dn;
    for (int i = 0; i < n_; ++i) columns[static_cast<size_t>(j) * n_ + i] = V(i, j) * scale;
    rotation[static_cast<size_t>(j) * n_ + j] = 1;
  }
  if (!Decompose(columns, rotation)) return false;
  for (int j = 0; j < n_; ++j) {
    float norm = 0;
    for (int r = 0; r < n_; ++r) {
      const float c = columns[static_cast<size_t>(r) * n_ + j];
      norm += c * c;
    }
    const float s = dn * std::sqrt(norm);
    if (s > large_) {
      d_[j] = vsmall_;
    } else if (s < small_) {
      d_[j] = vlarge_;
    } else {
      d_[j] = 1 / (s * s);
    }
    for (int i = 0; i < n_; ++i) V(i, j) = rotation[static_cast<size_t>(i) * n_ + j];
  }
  SortDirections();
  dmin_ = std::max(d_[n_ - 1], small_);
  illc_ = m2_ * d_[0] > dmin_;
  return true;
}

void Minimiser::SortDirections() {
  for (int i = 0; i + 1 < n_; ++i) {
    int best = i;
    for (int j = i + 1; j < n_; ++j) {
      if (d_[j] > d_[best]) best = j;
    }
    if (best == i) continue;
    std::swap(d_[i], d_[best]);
    for (int r = 0; r < n_; ++r) std::swap(V(r, i), V(r, best));
  }
}

void Minimiser::Start() {
  small_ = machep_ * machep_;
  vsmall_ = small_ * small_;
  large_ = 1 / small_;
  vlarge_ = 1 / vsmall_;
  m2_ = std::sqrt(machep_);
  m4_ = std::sqrt(m2_);
  fx_ = Evaluate(x_);
  qf1_ = fx_;
  t_ = small_ + std::fabs(t0_);
  t2_ = t_;
  dmin_ = small_;
  h_ = std::max(h0_, kMinStepOverTolerance * t_);
  ldt_ = h_;
  for (int i = 0; i < n_; ++i) {
    V(i, i) = 1;
    q0_[i] = q1_[i] = x_[i];
  }
}

int Minimiser::SearchFrom(int k) {
  for (;;) {
    int best = k;
    float df = 0;
    if (illc_) {
      // A small random step out of a valley the directions cannot follow.
      for (int i = 0; i < n_; ++i) {
        z_[i] = (kRandomStepShare * ldt_ + t2_ * std::pow(10.0f, static_cast<float>(kt_))) *
                (Random() - 0.5f);
        for (int r = 0; r < n_; ++r) x_[r] += z_[i] * V(r, i);
      }
      fx_ = Evaluate(x_);
    }
    for (int k2 = k; k2 < n_; ++k2) {
      const float sl = fx_;
      float s = 0;
      LineSearch(k2, kLineSearchHalvings, d_[k2], s, fx_, false);
      const float gain = illc_ ? d_[k2] * (s + z_[k2]) * (s + z_[k2]) : sl - fx_;
      if (df < gain) {
        df = gain;
        best = k2;
      }
    }
    if (!illc_ && df < std::fabs(kIllConditionedGain * machep_ * fx_)) {
      illc_ = true;
      continue;
    }
    return best;
  }
}

float Minimiser::ReplaceDirection(int k, int best, float start_value) {
  float f1 = fx_;
  fx_ = start_value;
  float lds = 0;
  for (int i = 0; i < n_; ++i) {
    const float end = x_[i];
    x_[i] = y_[i];
    y_[i] = end - y_[i];
    lds += y_[i] * y_[i];
  }
  lds = std::sqrt(lds);
  if (lds > small_) {
    for (int i = best - 1; i >= k; --i) {
      for (int r = 0; r < n_; ++r) V(r, i + 1) = V(r, i);
      d_[i + 1] = d_[i];
    }
    d_[k] = 0;
    for (int r = 0; r < n_; ++r) V(r, k) = y_[r] / lds;
    LineSearch(k, kNewDirectionHalvings, d_[k], lds, f1, true);
    if (lds <= 0) {
      lds = -lds;
      NegateDirection(k);
    }
  }
  return lds;
}

PrincipalAxisResult Minimiser::Run() {
  Start();
  PrincipalAxisResult result;
  const auto finish = [&] {
    result.minimum = fx_;
    result.evaluations = evaluations_;
    return result;
  };
  if (n_ == 1) {
    float s = 0;
    LineSearch(0, kLineSearchHalvings, d_[0], s, fx_, false);
    return finish();
  }
  for (;;) {
    float sf = d_[0];
    d_[0] = 0;
    float s = 0;
    LineSearch(0, kLineSearchHalvings, d_[0], s, fx_, false);
    if (s <= 0) NegateDirection(0);
    if (sf <= kCurvatureKeptRatio * d_[0] || kCurvatureKeptRatio * sf >= d_[0]) {
      std::fill(d_.begin() + 1, d_.end(), 0.0f);
    }
    for (int k = 1; k < n_; ++k) {
      std::copy(x_, x_ + n_, y_.begin());
      sf = fx_;
      if (kt_ > 0) illc_ = true;
      const int best = SearchFrom(k);
      for (int k2 = 0; k2 < k; ++k2) {
        s = 0;
        LineSearch(k2, kLineSearchHalvings, d_[k2], s, fx_, false);
      }
      // The displacement of the pass becomes direction k, replacing the one that gained most.
      const float lds = ReplaceDirection(k, best, sf);
      ldt_ = (illc_ ? kIllStepScaleShrink : kStepScaleShrink) * ldt_;
      ldt_ = std::max(ldt_, lds);
      t2_ = m2_ * NormOfX() + t_;
      kt_ = ldt_ > kQuietStepShare * t2_ ? 0 : kt_ + 1;
      if (kt_ > kQuietPasses) return finish();
    }
    CurveSearch();
    if (!RenewDirections()) {
      result.svd_failed = true;
      return finish();
    }
  }
}

}  // namespace

PrincipalAxisResult MinimisePrincipalAxis(float tolerance, float max_step, int n, float* x,
                                          PrincipalAxisObjective f, void* context) {
  if (n < 1 || x == nullptr || f == nullptr) return {};
  Minimiser minimiser(tolerance, max_step, n, x, f, context);
  return minimiser.Run();
}

}  // namespace bellis::algorithm
