// The fillers of the instruction-set levels. Each lies in a file of its own that is compiled with
// its level's flag, and may be called only on a processor that has that level. A level installs the
// families that gain from it and leaves the others as it finds them.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/common/preprocess_kernels.h"

namespace h264::simd {

void InstallSse2(SZuziFuncPtrList& table, bool screen_content);
void InstallSsse3(SZuziFuncPtrList& table);
void InstallSse41ScreenContent(SZuziFuncPtrList& table);
void InstallSse42(SZuziFuncPtrList& table);
void InstallAvx(SZuziFuncPtrList& table);
void InstallAvx2(SZuziFuncPtrList& table, bool screen_content);
void InstallAvx512(SZuziFuncPtrList& table);

void InstallSse2(SVpKernels& table);
void InstallSsse3(SVpKernels& table);
void InstallAvx2(SVpKernels& table);

}  // namespace h264::simd
