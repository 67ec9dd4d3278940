/* The person-segmentation runtime's exported C functions. A context is used by one thread at a
 * time; different contexts may be used on different threads at once. The mask filters touch
 * only the buffers they are given and may be called from any thread. No call lets an exception
 * out. */
#ifndef NEXO_EFFECTS_AIR_SEGMENTATION_H_
#define NEXO_EFFECTS_AIR_SEGMENTATION_H_

#include <stdbool.h>

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads model_dir + "/bokeh_b.tavro" (model 0) or model_dir + "/bokeh_l.tavro" (model 1) and
 * returns the context, or NULL for another model number or a model that cannot be loaded, does
 * not run, or does not take a 3-channel image and give at least 2 channels of at least its
 * input's size. With skip_enabled, a still picture reuses the last mask on every other frame. */
NEXO_EXPORT void* air_create_context(int model, const char* model_dir, bool skip_enabled);

/* One frame of width x height pixels of 3 bytes, rows packed, turned clockwise by rotation (0,
 * 90, 180 or 270) first. Mode 1 writes a hard mask of 0 and 255 at the turned frame's size; any
 * other mode a soft mask, at the turned frame's size when full_resolution is set and at the
 * model's otherwise. mask holds room for it; *out_width and *out_height receive its size.
 * Returns 1, touching nothing, for a null context, pixels, out pointer or mask, a side below 2,
 * or another rotation; 0 otherwise. */
NEXO_EXPORT int air_feed_frame(void* context, const unsigned char* pixels, int width, int height,
                               int rotation, bool full_resolution, int* out_width, int* out_height,
                               unsigned char* mask, int mode);

/* Releases the context and everything it holds. 1 for NULL, else 0. */
NEXO_EXPORT int air_destroy_context(void* context);

/* The wall clock in milliseconds: seconds x 1000 + microseconds x 0.001. */
NEXO_EXPORT double air_get_current_system_time0(void);

/* Erosion of a width x height byte mask: a pixel becomes 0 when a 0 lies within window - 1
 * pixels of it in both directions, inside the image; every other pixel keeps its value. With
 * window 5 this is a 9 x 9 minimum filter on a mask of 0 and 255. A window larger than either
 * side only copies the mask. Both buffers hold width x height bytes and must not overlap; a null
 * buffer or a side below 1 does nothing. */
NEXO_EXPORT void myenrode(const unsigned char* source, unsigned char* destination, int width,
                          int height, int window);

/* Dilation: the same with 255 in place of 0. */
NEXO_EXPORT void mydilate(const unsigned char* source, unsigned char* destination, int width,
                          int height, int window);

#ifdef __cplusplus
}
#endif

#endif /* NEXO_EFFECTS_AIR_SEGMENTATION_H_ */
