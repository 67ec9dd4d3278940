// A PNG or JPEG picture read as the effects engine reads the pictures it is given (backgrounds,
// lookups, the pictures of effect packages), for an application that wants to show or pass on
// the same pixels: told apart by its first bytes, a JPEG turned upright as its Exif orientation
// says and turned from print colours (CMYK) into light ones, a 16-bit PNG without a chunk that
// says how it is coded scaled down without a gamma. The file is outside input: one that is cut
// short, not a regular file (a FIFO waits for ever) or larger than BellisEngine::kMaxFrameSide
// on a side is refused with the reason. Any thread.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nexo/export.h"

namespace bellis {

struct NEXO_EXPORT BellisPicture {
  // False when the file cannot be read as a picture; `why` (when given) then says why ("there is
  // no such file", "not a regular file", "the file is cut short: ...", the decoder's message).
  // The sides are those of the file's header whenever it was read, also when they are refused.
  static bool read(const std::string& path, BellisPicture* picture, std::string* why = nullptr);

  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // R, G, B, A rows without padding
};

}  // namespace bellis
