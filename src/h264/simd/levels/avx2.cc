#include "h264/simd/families/deblock.h"
#include "h264/simd/families/hadamard.h"
#include "h264/simd/families/interpolation.h"
#include "h264/simd/families/intra.h"
#include "h264/simd/families/preprocess.h"
#include "h264/simd/families/quant.h"
#include "h264/simd/families/sad.h"
#include "h264/simd/families/scan.h"
#include "h264/simd/families/screen.h"
#include "h264/simd/families/transform.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallAvx2(SZuziFuncPtrList& table, bool screen_content) {
  InstallSad(table);
  InstallHadamard(table);
  InstallIntra(table);
  InstallInterpolation(table);
  InstallTransforms(table);
  InstallQuant(table);
  InstallScans(table);
  InstallDeblocking(table);
  if (screen_content) InstallScreenContent(table);
}

void InstallAvx2(SVpKernels& table) { InstallPreprocessing(table); }

}  // namespace h264::simd
