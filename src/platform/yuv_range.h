// Converts pictures between video range (luma 16 to 235, chroma 16 to 240) and full range.

#pragma once

#include <cstdint>
#include <span>

namespace platform {

void ExpandToFullRange(std::span<uint8_t> luma, std::span<uint8_t> chroma);
// The same into other samples, as many as there are to read: `to_luma` and `to_chroma` must be
// at least as long as `luma` and `chroma`. For a copy that is converted on the way.
void ExpandToFullRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                       std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma);
void CompressToVideoRange(std::span<uint8_t> luma, std::span<uint8_t> chroma);
// The same into other samples, as many as there are to read: `to_luma` and `to_chroma` must be
// at least as long as `luma` and `chroma`. For a copy that is converted on the way.
void CompressToVideoRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                          std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma);
// Chroma that lies in pairs of U and V, as NV12 has it, into U and V apart, compressed on the way:
// `to_u` and `to_v` must each hold a sample for every whole pair.
void SplitToVideoRange(std::span<const uint8_t> chroma_pairs, std::span<uint8_t> to_u,
                       std::span<uint8_t> to_v);

}  // namespace platform
