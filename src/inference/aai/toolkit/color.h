// Colour conversion between the 8-bit image formats: gray, channel-order swaps, planar YUV 4:2:0
// and 4:4:4 both ways, and CIE L*a*b* both ways. Integer fixed-point except L*a*b* to B, G, R.
// A zero result means the destination is completely written and keeps its size, format and
// stride (a swap in place retags it). Any thread; the L*a*b* tables are built once under a guard.
#pragma once

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Conversion codes of aai_image_convert_color.
enum {
  AAI_COLOR_BGR2GRAY = 0,     // format 0 to 2 (or to all three channels of a format-0 image)
  AAI_COLOR_BGR2RGB = 2,      // first and third channel exchanged
  AAI_COLOR_RGB2BGR = 3,      // the same, tagging an in-place result as format 0
  AAI_COLOR_BGR2I420 = 8,     // format 0 to 5
  AAI_COLOR_I420TOBGR = 9,    // format 5 to 0
  AAI_COLOR_BGR2LAB = 13,     // format 0 to 8
  AAI_COLOR_LAB2BGR = 14,     // format 8 to 0
  AAI_COLOR_BGR2YUV444 = 21,  // format 0 to 6
  AAI_COLOR_YUV4442BGR = 22,  // format 6 to 0
};

// 0; 1 on bad images (reported); 4 for an unsupported code (not reported).
int aai_image_convert_color(aai_matrix* destination, const aai_matrix* source, int code);

// Builds the L*a*b* tables; the first conversion with code 13 or 14 calls it.
void aai_init_lab_tables(void);

#ifdef __cplusplus
}  // extern "C"
#endif
