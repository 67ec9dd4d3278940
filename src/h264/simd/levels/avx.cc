/*
 * Puts the SAD, Hadamard and transform kernels, built for AVX, into the table's entries for them.
 */
#include "h264/simd/families/hadamard.h"
#include "h264/simd/families/sad.h"
#include "h264/simd/families/transform.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallAvx(SZuziFuncPtrList& table) {
  InstallSad(table);
  InstallHadamard(table);
  InstallTransforms(table);
}

}  // namespace h264::simd
