#pragma once

// The converters through which image preprocessing fills float tensors from 8-bit pixels:
// value = (byte - mean[c]) * normal[c] per channel, channels in their order. Stateless and
// reentrant; concurrent calls must write disjoint destinations.

#include <cstddef>
#include <cstdint>

namespace Tavro::CV {

// count pixels of the converter's input channels in, count pixels of its output channels out.
using PixelToFloatConverter = void (*)(const uint8_t* source, float* destination, const float* mean,
                                       const float* normal, size_t count);

void convertC4ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count);
// The fourth float of each pixel is 0.
void convertC3ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count);
// Floats 1 to 3 of each pixel are 0.
void convertC1ToFloatC4(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count);
void convertC3ToFloatC3(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count);
void convertC1ToFloatC1(const uint8_t* source, float* destination, const float* mean,
                        const float* normal, size_t count);

// The converter of a destination pixel format (0 to 4: 4, 3, 3, 1 and 4 bytes) for `channels`
// floats per pixel, or null for another format. Formats of four bytes always give four floats.
PixelToFloatConverter selectPixelToFloatConverter(int format, int channels);

}  // namespace Tavro::CV
