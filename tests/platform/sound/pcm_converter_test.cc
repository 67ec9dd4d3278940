/*
 * Feeds synthetic tones and short sample lists through PcmConverter and compares the result with
 * what the target format should hold. Convert drives one converter over the whole input and then
 * flushes it, so state carried between blocks is tested too.
 */
#include "platform/sound/pcm_converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tones.h"

namespace platform {
namespace {

using nexo::test::Tone;
using testing::ElementsAre;

// In blocks of ever-changing length.
std::vector<int16_t> Convert(PcmFormat from, PcmFormat to, std::span<const int16_t> input) {
  PcmConverter converter(from, to);
  std::vector<int16_t> output;
  // Block lengths run 1, 7, 49, 343, 397 and so on. They never reach 0, which would loop forever,
  // because 7 and 501 share no factor.
  for (size_t frames = 1; !input.empty(); frames = frames * 7 % 501) {
    const size_t count = std::min(frames * from.channels, input.size());
    converter.Convert(input.first(count), output);
    input = input.subspan(count);
  }
  converter.Flush(output);
  return output;
}

TEST(PcmConverter, KeepsAToneItsTimeAndItsLength) {
  const std::pair<int, int> cases[] = {
      {16000, 48000}, {44100, 48000}, {48000, 44100}, {96000, 8000}, {11025, 32000}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    const auto output = Convert({from, 1}, {to, 1}, Tone(3000, from, from));
    const auto ideal = Tone(3000, to, to);
    ASSERT_EQ(output.size(), ideal.size());
    // Leaves out 10 ms at either end, where the tone starts and stops abruptly. Comparing index by
    // index also reveals a delay.
    for (int i = to / 100; i < to - to / 100; ++i) ASSERT_NEAR(output[i], ideal[i], 5) << i;
  }
}

TEST(PcmConverter, RemovesWhatTheLowerRateCannotHold) {
  // At 16000 Hz nothing above 8000 Hz can be held; unfiltered, 8500 Hz would fold back to 7500 Hz.
  const auto output = Convert({48000, 1}, {16000, 1}, Tone(8500, 48000, 4800, 30000));
  for (size_t i = 100; i < 1500; ++i) ASSERT_NEAR(output[i], 0, 10) << i;
}

TEST(PcmConverter, MapsChannelsExactlyBetweenEqualRates) {
  const std::vector<int16_t> input = {32767, 32767, -10, 4, 5, 7};
  // Pairs are averaged: -10 and 4 give -3. The sum 65534 does not fit in 16 bits, yet its half
  // must come out as 32767.
  EXPECT_THAT(Convert({8000, 2}, {8000, 1}, input), ElementsAre(32767, -3, 6));
  // From three channels to two, the third is dropped: -10 and 7 vanish.
  EXPECT_THAT(Convert({8000, 3}, {8000, 2}, input), ElementsAre(32767, 32767, 4, 5));
  EXPECT_THAT(Convert({8000, 1}, {8000, 2}, std::span(input).last(2)), ElementsAre(5, 5, 7, 7));
}

}  // namespace
}  // namespace platform
