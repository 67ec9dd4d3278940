// Fills the border of a reference picture with its nearest samples, so that motion compensation
// never has to clip coordinates.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"

namespace h264 {

// Installs the portable members of the three padding slots.
void InitExpandKernels(SZuziFuncPtrList& table);

// Pads the Y, Cb and Cr planes of a 4:2:0 picture whose luma is `width` x `height`.
void ExpandReferencePicture(uint8_t* const planes[3], int width, int height, const int strides[3],
                            const SZuziFuncPtrList& kernels);

}  // namespace h264
