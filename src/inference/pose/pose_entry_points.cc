// The exported C functions of the body-pose runtime over PoseContext.

#include <exception>

#include "base/logging.h"
#include "inference/pose/pose_context.h"
#include "nexo/effects/body_pose.h"

// Ties the count in the public C header to the runtime's own, so that changing only one of them
// stops the build.
static_assert(NEXO_POSE_RESULT_INTS == pose::kResultInts);

extern "C" void* pose_create_context(const char* portrait_model_path,
                                     const char* landscape_model_path, const char* extra_path,
                                     int actions_on, int multi_person, int skipping) {
  try {
    // release() hands ownership to the caller, who holds a bare pointer until it goes back through
    // pose_destroy_context.
    return pose::PoseContext::Create(portrait_model_path, landscape_model_path, extra_path,
                                     actions_on != 0, multi_person, skipping != 0)
        .release();
  } catch (const std::exception& error) {
    NEXO_LOGF(LS_ERROR, "BodyPose", "pose_create_context: %s", error.what());
  } catch (...) {
  }
  // Reached only after an exception, which must not cross into a C caller; null is its sole sign
  // there.
  return nullptr;
}

extern "C" int pose_feed_frame(void* context, const unsigned char* pixels, int width, int height,
                               int rotation, int* result, int counting_mode, int sport_type,
                               bool reset_count) {
  if (context == nullptr) return pose::kFeedBadArgument;
  try {
    return static_cast<pose::PoseContext*>(context)->FeedFrame(
        pixels, width, height, rotation, result, counting_mode, sport_type, reset_count);
  } catch (const std::exception& error) {
    NEXO_LOGF(LS_ERROR, "BodyPose", "pose_feed_frame: %s", error.what());
  } catch (...) {
  }
  // An exception in the step gives the same code as a null context; only the log tells a
  // std::exception apart.
  return pose::kFeedBadArgument;
}

extern "C" int pose_destroy_context(void* context) {
  // A null context gives 1 with nothing destroyed.
  if (context == nullptr) return 1;
  pose::PoseContext::Destroy(static_cast<pose::PoseContext*>(context));
  return 0;
}
