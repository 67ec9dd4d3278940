// The GPU backend of the aai compute graph over GLES 3.1 compute: the functions of the graph's
// GPU table (see inference/aai/graph/aai_metal_functions.h for what each does), installed with
// aai_gpu_install_backend(). A process that never installs it runs every graph on the CPU.
//
// Contexts come from the path of a kernel bundle ("aai.metallib"). The device and the bundle are
// loaded once per process: a bundle that fails to load at the first attempt leaves every later
// context null, so a test of that needs a process of its own. Installation is safe from any
// thread; every other call runs on the detector's processing thread.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_metal_functions.h"

#ifdef __cplusplus
extern "C" {
#endif

// The backend's table; it lives for the process.
const aai_metal_functions* aai_gpu_backend_functions(void);
// Installs the table for the graph and registers the tensor-buffer release. 0, or 1.
int32_t aai_gpu_install_backend(void);

#ifdef __cplusplus
}  // extern "C"
#endif
