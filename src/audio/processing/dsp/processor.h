// What the signal-processing code needs to know of, or set in, the processor.

#pragma once

namespace corvyn_apm {

enum class CpuFeature { kSse2 = 0, kSse3 = 1 };

bool CpuSupports(CpuFeature feature);

enum class KernelSet { kPlain, kSse2 };

inline KernelSet BestKernelSet() {
  return CpuSupports(CpuFeature::kSse2) ? KernelSet::kSse2 : KernelSet::kPlain;
}

// Treats denormal numbers as zero on this thread while it lives. Recursive smoothers decay into
// that range whenever the microphone is muted, and x86 computes there many times slower.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals();
  ~ScopedFlushDenormals();
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  [[maybe_unused]] unsigned saved_control_ = 0;
};

}  // namespace corvyn_apm
