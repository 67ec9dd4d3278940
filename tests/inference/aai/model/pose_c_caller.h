#ifndef NEXO_TESTS_INFERENCE_AAI_MODEL_POSE_C_CALLER_H_
#define NEXO_TESTS_INFERENCE_AAI_MODEL_POSE_C_CALLER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the effects library's pose solver, called from C, returns the true pose. */
int nexo_pose_c_caller_finds_the_pose(void);

#ifdef __cplusplus
}
#endif

#endif
