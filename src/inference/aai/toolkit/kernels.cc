/*
 * Lists the kernel tables this processor can run in a function-local static, which C++ initialises
 * once even when threads race. The list rises from the portable table, so callers get either its
 * last entry or the whole span. The 64-entry exponential table is computed the same way, on its
 * first use.
 */
#include "inference/aai/toolkit/kernels.h"

#include <array>
#include <cmath>

#include "inference/aai/toolkit/kernel_bodies.h"
#include "inference/aai/toolkit/levels/levels.h"

namespace aai {

namespace {

AAI_DEFINE_TOOLKIT_KERNELS(kPortable, "portable");

struct Selection {
  std::array<const ToolkitKernels*, 2> tables{};
  size_t count = 0;
};

const Selection& Select() {
  static const Selection selection = [] {
    Selection s;
    s.tables[s.count++] = &kPortable;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) s.tables[s.count++] = &levels::kAvx2Kernels;
#endif
    return s;
  }();
  return selection;
}

}  // namespace

const double* ExpTable() {
  static const std::array<double, 64> table = [] {
    std::array<double, 64> t{};
    for (int i = 0; i < 64; ++i) {
      // Extended precision, then one rounding to double.
      t[i] =
          static_cast<double>(std::exp2(static_cast<long double>(i) / 64.0L) / 103.4086474621308L);
    }
    return t;
  }();
  return table.data();
}

const ToolkitKernels& Kernels() {
  const Selection& s = Select();
  // The portable table is stored unconditionally, so count is at least 1 and the index cannot
  // wrap.
  return *s.tables[s.count - 1];
}

std::span<const ToolkitKernels* const> AvailableKernels() {
  const Selection& s = Select();
  return {s.tables.data(), s.count};
}

}  // namespace aai
