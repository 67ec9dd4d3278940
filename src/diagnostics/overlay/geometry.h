// Positions on the screen, in pixels from its top left corner, and values that move.

#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

#include "os/clock.h"

namespace diagnostics {

struct Point {
  Point operator+(Point other) const { return {x + other.x, y + other.y}; }
  Point operator-(Point other) const { return {x - other.x, y - other.y}; }
  bool operator==(const Point&) const = default;

  double x = 0;
  double y = 0;
};

struct Rect {
  Point origin() const { return {x, y}; }
  Point centre() const { return {x + width / 2, y + height / 2}; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  // The right and bottom edges are outside, so two rectangles that share an edge have no point in
  // common, and an empty one contains nothing.
  bool Contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
  Rect MovedBy(Point step) const { return {x + step.x, y + step.y, width, height}; }
  // A negative `d` shrinks: {0, 0, 200, 240} grown by -1 is {1, 1, 198, 238}.
  Rect GrownBy(double d) const { return {x - d, y - d, width + 2 * d, height + 2 * d}; }
  bool operator==(const Rect&) const = default;

  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A number that takes time, on the process clock, to show a change.
class Animated {
 public:
  enum class Curve { kLinear, kSpring };

  explicit Animated(double value = 0) : from_(value), target_(value) {}

  void MoveTo(double target, os::Duration duration, Curve curve = Curve::kLinear) {
    // Must come first, as `shown()` still needs the old target, start and duration. A move that
    // interrupts another thus continues from the value on display, without a jump.
    from_ = shown();
    target_ = target;
    start_ = os::Now();
    duration_ = duration;
    curve_ = curve;
  }

  // With the default duration of zero nothing moves, so `shown()` returns the target before it
  // would divide by the duration.
  bool moving() const { return os::Now() - start_ < duration_; }

  double shown() const {
    if (!moving()) return target_;
    const double time = std::chrono::duration<double>(os::Now() - start_) / duration_;
    return std::lerp(from_, target_, curve_ == Curve::kSpring ? Spring(time) : time);
  }

 private:
  // A damped oscillator that has all but come to rest at time 1.
  static double Spring(double time) {
    // Must stay below 1: at 1 the swing would be zero, and the formula divides by it. The curve
    // starts at 0 and overshoots slightly, reaching about 1.0015 at time 1, after which `shown()`
    // returns the exact target.
    constexpr double kDamping = 0.9;
    constexpr double kInitialVelocity = 0.5;
    constexpr double kFrequency = 7;
    const double decay = kDamping * kFrequency;
    const double swing = kFrequency * std::sqrt(1 - kDamping * kDamping);
    return 1 -
           std::exp(-decay * time) * (std::cos(swing * time) +
                                      (decay - kInitialVelocity) / swing * std::sin(swing * time));
  }

  double from_;
  double target_;
  os::TimePoint start_;
  os::Duration duration_ = {};
  Curve curve_ = Curve::kLinear;
};

}  // namespace diagnostics
