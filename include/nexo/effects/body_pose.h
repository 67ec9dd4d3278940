/* The body-pose runtime's exported C functions. One process-wide lock serialises every call, so
 * contexts may be used from any thread; the models are loaded by the first context and shared by
 * all. No call lets an exception out. */
#ifndef NEXO_EFFECTS_BODY_POSE_H_
#define NEXO_EFFECTS_BODY_POSE_H_

#include <stdbool.h>

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the result of pose_feed_frame: the person count, 55 ints for each of up to 8 persons
 * (identity, then x, y and score x 100 of the 18 body parts: nose, neck, right shoulder, elbow,
 * wrist, left shoulder, elbow, wrist, right hip, knee, ankle, left hip, knee, ankle, right eye,
 * left eye, right ear, left ear), then, for a context with actions on, the static pose and the
 * exercise count, right after the last person reported (at 1 + 55 x the person count); with
 * actions off nothing follows the persons. */
#define NEXO_POSE_RESULT_INTS 443

/* Loads the portrait and landscape models, unless an earlier context did, and returns the
 * context; NULL when either path is NULL or a model cannot be loaded, does not run, does not take
 * a 3-channel image and give 56 channels, or when the landscape model is not the portrait one
 * with its sides exchanged. When either model file does not exist, the public body networks
 * (pose_detection.tavro and pose_landmark_full.tavro in the folder "public" beside the models'
 * folder: "models/pose/x.tavro" looks in "models/public", "x.tavro" in "../public") find the people
 * instead, and NULL means they could not be loaded. extra_path is kept and not used. multi_person
 * non-zero reports every person without tracking; in single-person mode skipping lets a still
 * person, and a view without anyone, reuse the last keypoints on every other frame, so a person
 * coming into view may be reported a frame late. */
NEXO_EXPORT void* pose_create_context(const char* portrait_model_path,
                                      const char* landscape_model_path, const char* extra_path,
                                      int actions_on, int multi_person, int skipping);

/* One frame of width x height pixels of 3 bytes, rows packed, turned clockwise by rotation (0,
 * 90, 180 or 270) first; coordinates in the result are those of the turned frame. With actions
 * on, counting_mode 1 counts repetitions of sport_type (1 rope skipping, 2 jumping jack, 3 deep
 * squat, 4 arm circle, 5 up-down stretching, 6 chest expanding, 7 sit-up, 8 push-up, 9 kneel
 * push-up; a count of -1 for 0 or below, while a person is in view) with the static pose -1,
 * reset_count starting again from 0; 0 recognises a static pose (1 to 13, or -1) with the count
 * 0; another mode gives -1 and 0. Returns 1, touching nothing, for a NULL context, pixels or
 * result, a side below 2 or another rotation; 0 otherwise. */
NEXO_EXPORT int pose_feed_frame(void* context, const unsigned char* pixels, int width, int height,
                                int rotation, int* result, int counting_mode, int sport_type,
                                bool reset_count);

/* Releases the context; the models stay for later contexts. 1 for NULL, else 0. */
NEXO_EXPORT int pose_destroy_context(void* context);

#ifdef __cplusplus
}
#endif

#endif /* NEXO_EFFECTS_BODY_POSE_H_ */
