#include "audio/processing/analysis/envelope.h"

#include <array>
#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr float kLowestPeakDb = -140;

// The level of every sample magnitude; that of 0 is minus infinity.
struct DbTable {
  DbTable() {
    for (size_t i = 0; i < db.size(); ++i)
      db[i] = 20 * std::log10(static_cast<float>(i) / kFullScale);
  }
  std::array<float, 32769> db;
};

const DbTable& SharedDbTable() {
  static const DbTable table;
  return table;
}

}  // namespace

EnvelopeMeter::EnvelopeMeter(size_t channels, int rate, float release_ms)
    : channels_(channels), decay_db_(80000 / (static_cast<float>(rate) * release_ms)) {
  NEXO_CHECK(channels == 1 || channels == 2);
  SharedDbTable();  // Built now rather than during the first frame.
}

FrameLevels EnvelopeMeter::Process(std::span<const int16_t> samples) {
  const size_t frames = samples.size() / channels_;
  NEXO_CHECK(frames > 0);
  const DbTable& table = SharedDbTable();
  // Without a floor, the level would sink for as long as digital silence lasts.
  float level = std::max(level_db_, kResetLevelDb);
  float peak = kLowestPeakDb;
  const auto sum_levels = [&](size_t begin, size_t end) {
    float sum = 0;
    for (size_t i = begin * channels_; i < end * channels_; i += channels_) {
      const int magnitude = std::max(std::abs(samples[i]), std::abs(samples[i + channels_ - 1]));
      level = std::max(table.db[static_cast<size_t>(magnitude)], level - decay_db_);
      peak = std::max(peak, level);
      sum += level;
    }
    return sum / static_cast<float>(frames);
  };
  const float first = sum_levels(0, frames / 2);
  const float second = sum_levels(frames / 2, frames);
  level_db_ = level;
  return {.mean = first + second, .first_half = 2 * first, .second_half = 2 * second, .peak = peak};
}

}  // namespace corvyn_apm
