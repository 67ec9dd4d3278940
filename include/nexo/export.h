#pragma once

// Marks what the shared library exports.
#define NEXO_EXPORT __attribute__((visibility("default")))
