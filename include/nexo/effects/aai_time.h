/* The wall clock of the aai face models, in milliseconds: seconds x 1000 + microseconds / 1000
 * from the system time of day. Any thread. */
#pragma once

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

NEXO_EXPORT double get_current_time(void);

#ifdef __cplusplus
} /* extern "C" */
#endif
