#pragma once

namespace avcore {

// An easing curve: maps the elapsed fraction of a cycle, 0 to 1, to the animation's progress.
class Equation {
 public:
  virtual ~Equation() = default;
  virtual float Evaluate(float t) const = 0;
};

enum class CurveType {
  kConst = 0,  // 1 throughout.
  kLinear = 1,
  kBackIn = 2,      // Backs off before it sets out.
  kElasticOut = 3,  // Overshoots and swings about 1.
  kDecelerate = 4,
  kBounceOut = 5,      // Bounces up to 1, holds, and falls back to 0: a third of the time each.
  kPullThenLoose = 6,  // Is pulled to 1, then let go to swing about 0.
  kReturn = 7,         // Up to 1 and back down.
};

namespace EquaBox {

// The curve of a type, shared by the whole process; the constant curve for an unknown type.
const Equation& Get(CurveType type);

}  // namespace EquaBox
}  // namespace avcore
