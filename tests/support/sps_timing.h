// The frame rate written into H.264 sequence parameter sets, so that a player of a raw stream,
// which has no time stamps, reads the pictures' times from it.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nexo::test {

// The RTP clock of video, whose ticks the timing counts.
inline constexpr uint32_t kVideoClockHz = 90'000;

// `nal` is one sequence parameter set with its header byte and without a start code. Returns it
// with VUI timing of `ticks` clock ticks a picture, or nothing when it cannot be read or already
// carries timing.
std::optional<std::vector<uint8_t>> WithFrameTiming(std::span<const uint8_t> nal, uint32_t ticks);

// An Annex B access unit with every sequence parameter set in it given that timing.
std::vector<uint8_t> StampFrameTiming(std::span<const uint8_t> annex_b, uint32_t ticks);

// The usual step between the RTP time stamps of consecutive pictures: the median of those that move
// forward. 0 when none does.
uint32_t TypicalFrameTicks(std::span<const uint32_t> timestamps);

}  // namespace nexo::test
