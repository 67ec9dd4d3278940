#pragma once

#include <memory>
#include <string>

#include "render/gl/draw_bitmap.h"

namespace avcore {

// Decodes a PNG file of any colour type. Null if it is missing, not a regular file (a FIFO is not
// waited on), corrupt or too large. Any thread.
std::shared_ptr<const DrawBitmap> PngReader(const std::string& path);

}  // namespace avcore
