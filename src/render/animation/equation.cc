/*
 * Computes easing curves in closed form. The curve objects hold no state, so Get can hand the same
 * one to several animations; Shared makes it on first use. Inputs are not clamped, and some curves
 * leave the range 0 to 1 between their ends.
 */
#include "render/animation/equation.h"

#include <cmath>
#include <numbers>

namespace avcore::EquaBox {
namespace {

constexpr float Square(float x) { return x * x; }

// The shift of 0.03 is a quarter of the period, so at t = 0 the sine is -1 and the result 0. The
// swing halves with every 0.1 of t.
float ElasticOut(float t) {
  constexpr float kPeriod = 0.12f;
  const auto phase = static_cast<float>((t - 0.03f) * 2 * std::numbers::pi / kPeriod);
  return std::exp2(-10 * t) * std::sin(phase) + 1;
}

struct EquaConst final : Equation {
  float Evaluate(float) const override { return 1; }
};

struct EquaLinear final : Equation {
  float Evaluate(float t) const override { return t; }
};

// Negative until t = 3.4 / 4.4, about 0.77, with its lowest point near -0.3.
struct EquaBackIn final : Equation {
  static constexpr float kOvershoot = 3.4f;
  float Evaluate(float t) const override { return t * t * ((1 + kOvershoot) * t - kOvershoot); }
};

struct EquaElasticOut final : Equation {
  float Evaluate(float t) const override { return ElasticOut(t); }
};

struct EquaDecelerate final : Equation {
  float Evaluate(float t) const override { return 1 - Square(1 - t); }
};

// The pieces meet at 1, as 7.5625 * (4/11)^2 = 1; the bounces between dip to 0.75, 0.9375 and
// 0.984375.
struct EquaBounceOut final : Equation {
  float Evaluate(float t) const override {
    constexpr float kGravity = 7.5625f;
    const float x = 3 * t;
    if (x < 4.0 / 11) return kGravity * Square(x);
    if (x < 8.0 / 11) return kGravity * Square(x - 0.54545456f) + 0.75f;
    if (x < 10.0 / 11) return kGravity * Square(x - 0.8181818f) + 0.9375f;
    if (x < 1) return kGravity * Square(x - 0.95454544f) + 0.984375f;
    return x < 2 ? 1 : 3 - x;
  }
};

// Both branches give 1 at u = 32, about t = 0.16, so letting go causes no jump.
struct EquaPullThenLoose final : Equation {
  float Evaluate(float t) const override {
    constexpr float kPull = 32;
    constexpr float kLoose = 170;
    const float u = (kPull + kLoose) * t;
    return 1 - (u < kPull ? Square(1 - u / kPull) : ElasticOut((u - kPull) / kLoose));
  }
};

struct EquaReturn final : Equation {
  float Evaluate(float t) const override { return 2 * t < 1 ? 2 * t : 2 - 2 * t; }
};

// Never destroyed: a render thread may still be drawing while the process exits.
template <typename Curve>
const Equation& Shared() {
  static const Curve* const curve = new Curve;
  return *curve;
}

}  // namespace

const Equation& Get(CurveType type) {
  switch (type) {
    case CurveType::kLinear:
      return Shared<EquaLinear>();
    case CurveType::kBackIn:
      return Shared<EquaBackIn>();
    case CurveType::kElasticOut:
      return Shared<EquaElasticOut>();
    case CurveType::kDecelerate:
      return Shared<EquaDecelerate>();
    case CurveType::kBounceOut:
      return Shared<EquaBounceOut>();
    case CurveType::kPullThenLoose:
      return Shared<EquaPullThenLoose>();
    case CurveType::kReturn:
      return Shared<EquaReturn>();
    // Covers kConst too.
    default:
      return Shared<EquaConst>();
  }
}

}  // namespace avcore::EquaBox
