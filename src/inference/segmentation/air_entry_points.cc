// The exported C functions of the segmentation runtime over AirContext.

#include <exception>

#include "base/logging.h"
#include "inference/segmentation/air_context.h"
#include "nexo/effects/air_segmentation.h"

// The caller owns the returned context and gives it back through air_destroy_context. Exceptions
// stop here, since they must not pass into C callers, and end in null.
extern "C" void* air_create_context(int model, const char* model_dir, bool skip_enabled) {
  try {
    return air::AirContext::Create(model, model_dir, skip_enabled).release();
  } catch (const std::exception& error) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "air_create_context: %s", error.what());
  } catch (...) {
  }
  return nullptr;
}

extern "C" int air_feed_frame(void* context, const unsigned char* pixels, int width, int height,
                              int rotation, bool full_resolution, int* out_width, int* out_height,
                              unsigned char* mask, int mode) {
  // The sizes are dereferenced to form references below, so null has to be caught first; null
  // pixels are left to FeedFrame.
  if (context == nullptr || out_width == nullptr || out_height == nullptr || mask == nullptr) {
    return air::kFeedBadArgument;
  }
  try {
    return static_cast<air::AirContext*>(context)->FeedFrame(
        pixels, width, height, rotation, full_resolution, *out_width, *out_height, mask, mode);
  } catch (const std::exception& error) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "air_feed_frame: %s", error.what());
  } catch (...) {
  }
  // An exception yields the same code as a bad argument; for a std::exception the log tells them
  // apart.
  return air::kFeedBadArgument;
}

// Null is reported with 1 and nothing is deleted.
extern "C" int air_destroy_context(void* context) {
  if (context == nullptr) return 1;
  delete static_cast<air::AirContext*>(context);
  return 0;
}

extern "C" double air_get_current_system_time0(void) { return air::CurrentSystemTimeMs(); }
