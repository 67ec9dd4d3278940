// The steps of InitKernelTable that install the encoder's own portable members.
#pragma once

#include "h264/common/kernel_table.h"

namespace h264 {

void InitIntraKernels(SZuziFuncPtrList& table);
void InitCostKernels(SZuziFuncPtrList& table);
void InitScreenContentKernels(SZuziFuncPtrList& table);
void InitTransformKernels(SZuziFuncPtrList& table);
void InitQuantKernels(SZuziFuncPtrList& table);
void InitScanKernels(SZuziFuncPtrList& table);

}  // namespace h264
