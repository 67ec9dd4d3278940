// Every family, for the levels that bring a vector width of their own.
#pragma once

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

namespace h264::simd {
namespace {

inline void InstallAllFamilies(SZuziFuncPtrList& table, bool screen_content) {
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

}  // namespace
}  // namespace h264::simd
