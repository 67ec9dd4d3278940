/* Callers of the segmentation and body-pose runtimes written in C, as an outside host is. */
#include "runtime_callers.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nexo/effects/air_segmentation.h"
#include "nexo/effects/body_pose.h"

enum { kWidth = 96, kHeight = 160 };

static int fail(char* message, size_t size, const char* what) {
  snprintf(message, size, "%s", what);
  return 1;
}

/* A red disc on green, centred, of radius 30. */
static void paint_disc(unsigned char* pixels) {
  int x, y;
  for (y = 0; y < kHeight; ++y) {
    for (x = 0; x < kWidth; ++x) {
      const int dx = x - kWidth / 2, dy = y - kHeight / 2;
      unsigned char* p = pixels + (y * kWidth + x) * 3;
      const bool inside = dx * dx + dy * dy <= 30 * 30;
      p[0] = inside ? 230 : 40;
      p[1] = inside ? 30 : 160;
      p[2] = inside ? 40 : 60;
    }
  }
}

int nexo_call_segmentation(const char* model_dir, char* message, size_t size) {
  unsigned char* pixels = malloc(kWidth * kHeight * 3);
  unsigned char* mask = calloc(kWidth * kHeight, 1);
  void* context;
  int width = 0, height = 0, result = 0;
  if (pixels == NULL || mask == NULL) {
    result = fail(message, size, "no memory");
    goto done;
  }
  paint_disc(pixels);
  if (air_create_context(5, model_dir, true) != NULL) {
    result = fail(message, size, "air_create_context accepted model 5");
    goto done;
  }
  context = air_create_context(1, model_dir, true);
  if (context == NULL) {
    result = fail(message, size, "air_create_context refused the model");
    goto done;
  }
  if (air_feed_frame(context, NULL, kWidth, kHeight, 0, true, &width, &height, mask, 0) != 1 ||
      air_feed_frame(context, pixels, kWidth, kHeight, 0, true, &width, &height, mask, 1) != 0) {
    result = fail(message, size, "air_feed_frame");
  } else if (width != kWidth || height != kHeight || mask[0] != 0 ||
             mask[(kHeight / 2) * kWidth + kWidth / 2] != 255) {
    result = fail(message, size, "air_feed_frame gave a wrong mask");
  } else if (air_get_current_system_time0() <= 0.0) {
    result = fail(message, size, "air_get_current_system_time0");
  }
  if (air_destroy_context(context) != 0 || air_destroy_context(NULL) != 1) {
    result = fail(message, size, "air_destroy_context");
  }
done:
  free(pixels);
  free(mask);
  return result;
}

int nexo_call_body_pose(const char* portrait_path, const char* landscape_path, char* message,
                        size_t size) {
  unsigned char* pixels = calloc(kWidth * kHeight * 3, 1);
  int results[NEXO_POSE_RESULT_INTS];
  void* context;
  int result = 0;
  if (pixels == NULL) return fail(message, size, "no memory");
  if (pose_create_context(NULL, landscape_path, "", 1, 0, 1) != NULL) {
    free(pixels);
    return fail(message, size, "pose_create_context accepted no portrait model");
  }
  context = pose_create_context(portrait_path, landscape_path, "", 1, 0, 1);
  if (context == NULL) {
    free(pixels);
    return fail(message, size, "pose_create_context refused the models");
  }
  memset(results, 0x7f, sizeof results);
  if (pose_feed_frame(context, pixels, kWidth, kHeight, 45, results, 0, 0, false) != 1 ||
      pose_feed_frame(context, pixels, kWidth, kHeight, 90, results, 0, 0, false) != 0) {
    result = fail(message, size, "pose_feed_frame");
  } else if (results[0] != 0 || results[1] != -1 || results[2] != 0) {
    result = fail(message, size, "pose_feed_frame found a person in a black frame");
  }
  if (pose_destroy_context(context) != 0 || pose_destroy_context(NULL) != 1) {
    result = fail(message, size, "pose_destroy_context");
  }
  free(pixels);
  return result;
}
