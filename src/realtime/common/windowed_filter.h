#pragma once

#include <cstdint>
#include <functional>

namespace rtqos {

// The best sample of a sliding window, in constant space. It also keeps a second and a third best
// from later parts of the window, to fall back on when the best grows too old. Time is whatever the
// owner counts: milliseconds, rounds or updates. Not thread-safe.
template <typename T, typename Beats>
class WindowedFilter {
 public:
  // While the best sample equals `empty_value`, the next one starts the filter afresh.
  WindowedFilter(int64_t window, T empty_value, int64_t now = 0)
      : window_(window), empty_value_(empty_value) {
    Reset(empty_value, now);
  }

  void Reset(T sample, int64_t now) { best_ = second_ = third_ = {sample, now}; }

  void Update(T sample, int64_t now) {
    constexpr Beats beats;
    if (best_.sample == empty_value_ || beats(sample, best_.sample) ||
        now - third_.time > window_) {
      Reset(sample, now);
      return;
    }

    const Estimate fresh{sample, now};
    if (beats(sample, second_.sample)) {
      second_ = third_ = fresh;
    } else if (beats(sample, third_.sample)) {
      third_ = fresh;
    }

    if (now - best_.time > window_) {
      Promote(fresh);
      if (now - best_.time > window_) Promote(fresh);
    } else if (second_.sample == best_.sample && now - second_.time > window_ / 4) {
      second_ = third_ = fresh;
    } else if (third_.sample == second_.sample && now - third_.time > window_ / 2) {
      third_ = fresh;
    }
  }

  T GetBest() const { return best_.sample; }
  T GetSecondBest() const { return second_.sample; }
  T GetThirdBest() const { return third_.sample; }

 private:
  struct Estimate {
    T sample;
    int64_t time;
  };

  void Promote(const Estimate& fresh) {
    best_ = second_;
    second_ = third_;
    third_ = fresh;
  }

  int64_t window_;
  T empty_value_;
  Estimate best_, second_, third_;
};

template <typename T>
using WindowedMaxFilter = WindowedFilter<T, std::greater_equal<T>>;
template <typename T>
using WindowedMinFilter = WindowedFilter<T, std::less_equal<T>>;

}  // namespace rtqos
