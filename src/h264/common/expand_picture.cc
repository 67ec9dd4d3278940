/*
 * Pads planes by repeating their outermost samples. ExpandReferencePicture calls the kernels
 * through the table, with luma dimensions halved for chroma.
 */
#include "h264/common/expand_picture.h"

#include <cstring>

namespace h264 {
namespace {

// The fills have a fixed size and the copies are whole rows: both already run as vector moves.
template <int kBorder>
void ExpandPicture(uint8_t* plane, int stride, int width, int height) {
  uint8_t* row = plane;
  for (int y = 0; y < height; ++y, row += stride) {
    // The sides come first: the row copies below include them, which fills the corners too. Both
    // dimensions must be at least 1.
    std::memset(row - kBorder, row[0], kBorder);
    std::memset(row + width, row[width - 1], kBorder);
  }
  uint8_t* top = plane - kBorder;
  // After the loop `row` is one past the last row, so this steps back to the last row's left
  // border.
  uint8_t* bottom = row - stride - kBorder;
  for (int k = 1; k <= kBorder; ++k) {
    std::memcpy(top - k * stride, top, width + 2 * kBorder);
    std::memcpy(bottom + k * stride, bottom, width + 2 * kBorder);
  }
}

}  // namespace

void InitExpandKernels(SZuziFuncPtrList& table) {
  table.pfPadLumaPlane = ExpandPicture<kLumaBorder>;
  table.pfPadChromaPlaneUnaligned = table.pfPadChromaPlaneAligned = ExpandPicture<kChromaBorder>;
}

void ExpandReferencePicture(uint8_t* const planes[3], int width, int height, const int strides[3],
                            const SZuziFuncPtrList& kernels) {
  kernels.pfPadLumaPlane(planes[0], strides[0], width, height);
  const int chroma_width = width >> 1;
  // A luma width of 1280 gives 640 and the aligned slot; 1288 gives 644 and the other one.
  const PadPlaneFunc pad_chroma =
      chroma_width % 16 == 0 ? kernels.pfPadChromaPlaneAligned : kernels.pfPadChromaPlaneUnaligned;
  pad_chroma(planes[1], strides[1], chroma_width, height >> 1);
  pad_chroma(planes[2], strides[2], chroma_width, height >> 1);
}

}  // namespace h264
