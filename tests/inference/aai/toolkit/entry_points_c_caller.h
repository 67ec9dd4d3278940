#ifndef NEXO_TESTS_INFERENCE_AAI_TOOLKIT_ENTRY_POINTS_C_CALLER_H_
#define NEXO_TESTS_INFERENCE_AAI_TOOLKIT_ENTRY_POINTS_C_CALLER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Calls every exported toolkit and multiply entry point from C on inputs that describe no image
 * or matrix, and once on a small valid one. Null when every answer is right, else the name of
 * the first case that went wrong. */
const char* nexo_aai_c_caller_first_failure(void);

#ifdef __cplusplus
}
#endif

#endif
