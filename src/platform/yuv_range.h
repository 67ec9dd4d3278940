// Converts pictures between video range (luma 16 to 235, chroma 16 to 240) and full range.

#pragma once

#include <cstdint>
#include <span>

namespace platform {

void ExpandToFullRange(std::span<uint8_t> luma, std::span<uint8_t> chroma);
void CompressToVideoRange(std::span<uint8_t> luma, std::span<uint8_t> chroma);

}  // namespace platform
