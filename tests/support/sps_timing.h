// The frame rate written into H.264 sequence parameter sets, so that a player of a raw stream,
// which has no time stamps, reads the pictures' times from it.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nexo::test {

// The RTP clock of video.
inline constexpr uint32_t kVideoClockHz = 90'000;

// `pictures` pictures every `seconds` seconds.
struct FrameRate {
  bool operator==(const FrameRate&) const = default;

  uint32_t pictures = 0;
  uint32_t seconds = 1;
};

// `nal` is one sequence parameter set with its header byte and without a start code. Returns it
// with VUI timing of that rate, or nothing when it cannot be read or already carries timing.
std::optional<std::vector<uint8_t>> WithFrameTiming(std::span<const uint8_t> nal, FrameRate rate);

// An Annex B access unit with every sequence parameter set before its first slice given that
// timing.
std::vector<uint8_t> StampFrameTiming(std::span<const uint8_t> annex_b, FrameRate rate);

// The rate of pictures with these RTP time stamps, in order: the mean of the steps near their
// median, which leaves out gaps and repeats. Within 0.2 % of a whole number a second, or of 1000
// in 1001 of one (29.97), it is the nearest of those, since senders that count in milliseconds
// cannot say it closer. No pictures when no step moves forward.
FrameRate ReceivedFrameRate(std::span<const uint32_t> timestamps);

}  // namespace nexo::test
