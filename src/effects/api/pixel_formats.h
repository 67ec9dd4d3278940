// The public pixel-format codes onto the platform's. For the interface's own sources; any thread.

#pragma once

#include <cstdint>
#include <optional>

#include "platform/pixel_buffer.h"

namespace bellis {

// None for a code the engine does not know.
std::optional<platform::PixelFormat> PlatformFormat(uint32_t format);

}  // namespace bellis
