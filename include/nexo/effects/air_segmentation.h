/* The person-segmentation runtime's exported C functions. Callable from any thread; each call
 * touches only the buffers it is given. */
#ifndef NEXO_EFFECTS_AIR_SEGMENTATION_H_
#define NEXO_EFFECTS_AIR_SEGMENTATION_H_

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Erosion of a width x height byte mask: a pixel becomes 0 when a 0 lies within window - 1
 * pixels of it in both directions, inside the image; every other pixel keeps its value. With
 * window 5 this is a 9 x 9 minimum filter on a mask of 0 and 255. A window larger than either
 * side only copies the mask. Both buffers hold width x height bytes and must not overlap. */
NEXO_EXPORT void myenrode(const unsigned char* source, unsigned char* destination, int width,
                          int height, int window);

/* Dilation: the same with 255 in place of 0. */
NEXO_EXPORT void mydilate(const unsigned char* source, unsigned char* destination, int width,
                          int height, int window);

#ifdef __cplusplus
}
#endif

#endif /* NEXO_EFFECTS_AIR_SEGMENTATION_H_ */
