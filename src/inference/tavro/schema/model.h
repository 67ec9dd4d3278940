#pragma once

// The Tavro model file: the generated tables of model.fbs, read in place from a verified buffer,
// and their object form (the records ending in T) for operators built at run time.
//
// A model buffer comes from outside. Nothing may read it before verifyModel() has accepted it;
// the accessors trust what the verifier checked (offsets, lengths, nesting) and nothing more, so
// indexes, ranks and element counts stay for their readers to check.

#include <cstddef>
#include <cstdint>

#include "inference/tavro/schema/model_generated.h"

namespace Tavro {

// The highest parameter tag of the format. The generated verifier accepts any tag above it
// without looking, so verifyModel() refuses those itself.
inline constexpr int kMaxOpParameterTag = OpParameter_MAX;

// The verifier's limits for a model buffer.
inline constexpr int kModelMaxDepth = 64;
inline constexpr int kModelMaxTables = 1000000;
inline constexpr size_t kModelMaxBytes = 0x7fffffff;  // a buffer must be smaller than this

// Net.usage of a static model, whose tensors are described in the file and whose sessions resize
// in static form.
inline constexpr int8_t kStaticNetUsage = 2;

// Verifies a whole model buffer with root table Net: sizes, offsets, alignment, nesting and table
// count, every field whether the engine reads it or not, and every operator's parameter tag,
// including the operators of sub-graphs and loop commands. Any thread; no state.
bool verifyModel(const void* data, size_t size);

// The name of an operator kind for messages; empty for unassigned values and values out of range.
const char* opTypeName(int type);

// The name of a data format ("NCHW" ... "UNKNOWN"); empty for values out of range.
const char* dataFormatName(int format);

}  // namespace Tavro
