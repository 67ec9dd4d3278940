#pragma once

// The marker colours of the body pose stand-in, one per body part in part order (0 nose, 1 neck,
// 2-4 right shoulder, elbow, wrist, 5-7 left, 8-10 right hip, knee, ankle, 11-13 left, 14-15 eyes,
// 16-17 ears), as packed bytes 0, 1, 2. Any two differ by at least one full step (127 or 128)
// in some byte, and none is black, the background the tests draw on. Tests paint figures with
// them.

#include <array>
#include <cstdint>

namespace nexo::standins {

using MarkerColour = std::array<uint8_t, 3>;

inline constexpr std::array<MarkerColour, 18> kMarkerColours = {{
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
    {255, 255, 0},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
    {128, 0, 0},
    {0, 128, 0},
    {0, 0, 128},
    {128, 128, 0},
    {128, 0, 128},
    {0, 128, 128},
    {128, 128, 128},
    {255, 128, 0},
    {255, 0, 128},
    {0, 255, 128},
    {128, 255, 0},
}};

}  // namespace nexo::standins
