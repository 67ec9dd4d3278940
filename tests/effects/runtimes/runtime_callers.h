#ifndef NEXO_TESTS_EFFECTS_RUNTIMES_RUNTIME_CALLERS_H_
#define NEXO_TESTS_EFFECTS_RUNTIMES_RUNTIME_CALLERS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 0 when the runtime's entry points answered as expected through the shared
 * library; otherwise 1, and `message` names what did not. */
int nexo_call_segmentation(const char* model_dir, char* message, size_t size);
int nexo_call_body_pose(const char* portrait_path, const char* landscape_path, char* message,
                        size_t size);

#ifdef __cplusplus
}
#endif

#endif
