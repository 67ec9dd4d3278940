#ifndef NEXO_TESTS_EFFECTS_LIBRARY_C_CALLERS_H_
#define NEXO_TESTS_EFFECTS_LIBRARY_C_CALLERS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every entry point answered as expected; otherwise 1, and `message` names the one that
 * did not. */
int nexo_call_c_entry_points(char* message, size_t size);

#ifdef __cplusplus
}
#endif

#endif
