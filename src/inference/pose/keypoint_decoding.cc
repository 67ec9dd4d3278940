/*
 * Turns heatmaps and affinity fields into lists of persons in two stages that share a flat peak
 * table. The first stage writes each part's local maxima into its block; the second scores pairs
 * of peaks limb by limb, picks connections greedily and grows persons that refer to peaks by their
 * index in the table. Coordinates are copied out of the table only at the end, so it must stay
 * unchanged until then. The merging entry point runs both stages and, for exactly one person,
 * fills gaps from each heatmap's plain maximum.
 */
#include "inference/pose/keypoint_decoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace pose {
namespace {

// A peak contributes its 5 x 5 neighbours above this value to its refined position.
constexpr double kRefineFloor = 0.1;
// Two pixels to each side of the peak give the 5 x 5 window.
constexpr int kRefineReach = 2;
constexpr int kSamples = 5;
constexpr int kPersonSize = kPartCount * kValuesPerPart;

// The channels count from the start of the whole tensor, heatmaps included, which is why the
// lowest one in the table is 18.
struct Limb {
  int part_a;
  int part_b;
  int channel_x;
  int channel_y;
};

// In processing order. Limbs 17 and 18 (shoulder to ear) only complete persons.
constexpr std::array<Limb, 19> kLimbs = {{{1, 2, 30, 31},
                                          {1, 5, 38, 39},
                                          {2, 3, 32, 33},
                                          {3, 4, 34, 35},
                                          {5, 6, 40, 41},
                                          {6, 7, 42, 43},
                                          {1, 8, 18, 19},
                                          {8, 9, 20, 21},
                                          {9, 10, 22, 23},
                                          {1, 11, 24, 25},
                                          {11, 12, 26, 27},
                                          {12, 13, 28, 29},
                                          {1, 0, 46, 47},
                                          {0, 14, 48, 49},
                                          {14, 16, 52, 53},
                                          {0, 15, 50, 51},
                                          {15, 17, 54, 55},
                                          {2, 16, 36, 37},
                                          {5, 17, 44, 45}}};
constexpr int kFirstLimb = 0;
// These are indexes into kLimbs, from 0, and must follow any reordering of that table. The other
// limbs are ordered so that part A has already been reached by an earlier limb, which lets
// MergeConnections look persons up by part A alone.
constexpr int kEarLimbs[] = {17, 18};

struct LimbCandidate {
  double score;
  int i;  // peak number of part A, from 1
  int j;  // peak number of part B, from 1
};

// Slots index the whole peak table and point at a peak's score; x and y sit two and one places
// before it. With max_peaks 20 the stride is 63, so peak 1 of part 2 has its score at 2 * 63 + 3 +
// 2 = 131.
struct LimbConnection {
  int slot_a;  // score slot of the chosen peak of part A in the peak table
  int slot_b;
  double score;
};

// Slot 0 can mean none because it holds the count of part 0; the lowest real score slot is 5.
// part_count can be lower than the number of filled slots, since the ear limbs fill slots without
// counting them.
struct PersonAssembly {
  std::array<int, kPartCount> slots{};  // score slots, 0 for none
  int part_count = 0;
  double total_score = 0;
};

// Reads all eight neighbours, so the pixel must not lie on the border. The comparison is strict
// only to the right and below: of two equal neighbours, say 0.8 and 0.8 side by side, the left one
// fails and the right one passes, so the pair gives one peak rather than two or none.
bool IsPeak(const float* map, int width, int x, int y, float threshold) {
  const float v = map[y * width + x];
  if (!(v > threshold)) return false;
  const float* above = map + (y - 1) * width + x;
  const float* here = map + y * width + x;
  const float* below = map + (y + 1) * width + x;
  return v >= above[-1] && v >= above[0] && v >= above[1] && v >= here[-1] && v > here[1] &&
         v > below[-1] && v > below[0] && v > below[1];
}

// The weighted centre of the neighbours above the floor, summed column by column. A model file is
// outside input: where its heat map holds an infinity, or values whose sums pass the float range,
// there is no centre to take and the peak stays on its own pixel.
std::pair<float, float> Refine(const float* map, int width, int height, int x, int y) {
  float sum = 0, sum_x = 0, sum_y = 0;
  // The window is cut at the map's edges: a peak at column 1 uses columns 0 to 3.
  for (int cx = std::max(x - kRefineReach, 0); cx <= std::min(x + kRefineReach, width - 1); ++cx) {
    for (int cy = std::max(y - kRefineReach, 0); cy <= std::min(y + kRefineReach, height - 1);
         ++cy) {
      const float w = map[cy * width + cx];
      // Compared in double on purpose of the exact limit: a weight of 0.1f is slightly above the
      // double 0.1 and is kept, which a float constant would change.
      if (!(static_cast<double>(w) > kRefineFloor)) continue;
      sum += w;
      sum_x += w * static_cast<float>(cx);
      sum_y += w * static_cast<float>(cy);
    }
  }
  // Weights of 0.9 at column 10 and 0.3 at column 11 give 12.3 / 1.2 = 10.25. If no neighbour
  // passes the floor, which a low peak threshold allows, 0 / 0 is NaN and the check below keeps
  // the pixel itself.
  const float cx = sum_x / sum, cy = sum_y / sum;
  if (!std::isfinite(cx) || !std::isfinite(cy))
    return {static_cast<float>(x), static_cast<float>(y)};
  return {cx, cy};
}

int PeakCount(const float* peaks, int part, int stride) {
  return static_cast<int>(peaks[part * stride]);
}

// The score slot of peak k (from 1) of a part.
int ScoreSlot(int part, int k, int stride) { return part * stride + 3 * k + 2; }

// Rates every pairing of a part A peak with a part B peak by how well the affinity field along the
// line between them agrees with the line's direction. Returns the pairs that pass, best first, as
// ChooseConnections needs them.
std::vector<LimbCandidate> ScoreCandidates(const Limb& limb, const float* tensor,
                                           const float* peaks, int width, int height,
                                           int min_good_samples, float sample_threshold, int stride,
                                           int count_a, int count_b) {
  const size_t plane = static_cast<size_t>(width) * height;
  const float* field_x = tensor + limb.channel_x * plane;
  const float* field_y = tensor + limb.channel_y * plane;
  std::vector<LimbCandidate> candidates;
  for (int i = 1; i <= count_a; ++i) {
    const int slot_a = ScoreSlot(limb.part_a, i, stride);
    const float xa = peaks[slot_a - 2], ya = peaks[slot_a - 1];
    for (int j = 1; j <= count_b; ++j) {
      const int slot_b = ScoreSlot(limb.part_b, j, stride);
      const float dx = peaks[slot_b - 2] - xa, dy = peaks[slot_b - 1] - ya;
      const float length = std::sqrt(dx * dx + dy * dy);
      // Two peaks on the same spot have no direction, and dividing by their distance would give
      // NaN.
      if (!(static_cast<double>(length) > 1e-6)) continue;
      const float ux = dx / length, uy = dy / length;
      int good = 0;
      float sum = 0;
      for (int k = 0; k < kSamples; ++k) {
        // Adding 0.5 and truncating rounds to the nearest pixel. From column 10 with dx 8 the
        // samples fall on 10, 12, 13, 15 and 16; the far end at 18 is not sampled itself. The
        // minimum keeps the index inside the map.
        const int column = std::min(
            static_cast<int>(xa + dx * static_cast<float>(k) / kSamples + 0.5f), width - 1);
        const int row = std::min(
            static_cast<int>(ya + dy * static_cast<float>(k) / kSamples + 0.5f), height - 1);
        const size_t at = static_cast<size_t>(row) * width + column;
        // Absolute values make the score blind to the sign of each field component, so a field
        // pointing the opposite way along the limb scores the same.
        const float score = std::fabs(field_x[at] * ux) + std::fabs(field_y[at] * uy);
        if (score > sample_threshold) {
          ++good;
          sum += score;
        }
      }
      // Weak samples add nothing to the sum but still count in the divisor. With a sample
      // threshold of 0.4, scores of 0.9, 0.8, 0.7, 0.3 and 0.2 give three good samples, which
      // passes a minimum of 2, and a score of 2.4 / 5 = 0.48.
      if (good > min_good_samples) {
        candidates.push_back({static_cast<double>(sum) / kSamples, i, j});
      }
    }
  }
  // The peak numbers break ties, higher first, so the order is fully determined although std::sort
  // is not stable. NaN cannot reach this comparison, because a NaN sample fails the threshold
  // test.
  std::sort(candidates.begin(), candidates.end(), [](const auto& l, const auto& r) {
    return std::tie(l.score, l.i, l.j) > std::tie(r.score, r.i, r.j);
  });
  return candidates;
}

// Greedy choice in which each peak serves one connection at most. From 1-1 at 0.9, 1-2 at 0.8 and
// 2-2 at 0.5 it takes 1-1, skips 1-2 because peak 1 of part A is used, and takes 2-2.
std::vector<LimbConnection> ChooseConnections(const std::vector<LimbCandidate>& candidates,
                                              const Limb& limb, int stride, int count_a,
                                              int count_b) {
  // One element more than the count, as peak numbers start at 1.
  std::vector<bool> used_a(count_a + 1), used_b(count_b + 1);
  const size_t limit = std::min(count_a, count_b);
  std::vector<LimbConnection> connections;
  for (const LimbCandidate& candidate : candidates) {
    if (connections.size() == limit) break;
    if (used_a[candidate.i] || used_b[candidate.j]) continue;
    connections.push_back({ScoreSlot(limb.part_a, candidate.i, stride),
                           ScoreSlot(limb.part_b, candidate.j, stride),
                           static_cast<float>(candidate.score)});
    used_a[candidate.i] = used_b[candidate.j] = true;
  }
  return connections;
}

void MergeConnections(int limb_index, const Limb& limb,
                      const std::vector<LimbConnection>& connections, const float* peaks,
                      std::vector<PersonAssembly>& persons) {
  const bool ear_limb = limb_index == kEarLimbs[0] || limb_index == kEarLimbs[1];
  for (const LimbConnection& connection : connections) {
    const float value_a = peaks[connection.slot_a], value_b = peaks[connection.slot_b];
    if (limb_index == kFirstLimb) {
      PersonAssembly person;
      person.slots[limb.part_a] = connection.slot_a;
      person.slots[limb.part_b] = connection.slot_b;
      person.part_count = 2;
      person.total_score = static_cast<double>(value_a + value_b) + connection.score;
      persons.push_back(person);
    } else if (ear_limb) {
      // Persons are not joined here: one holding the shoulder gains the ear and one holding the
      // ear gains the shoulder, while filled slots stay as they are. Count and score are left
      // alone, so ears found this way do not help a person pass the final selection.
      for (PersonAssembly& person : persons) {
        if (person.slots[limb.part_a] == connection.slot_a && person.slots[limb.part_b] == 0) {
          person.slots[limb.part_b] = connection.slot_b;
        } else if (person.slots[limb.part_a] == 0 &&
                   person.slots[limb.part_b] == connection.slot_b) {
          person.slots[limb.part_a] = connection.slot_a;
        }
      }
    } else {
      bool matched = false;
      for (PersonAssembly& person : persons) {
        if (person.slots[limb.part_a] != connection.slot_a) continue;
        person.slots[limb.part_b] = connection.slot_b;
        person.part_count += 1;
        // Part A's value was added when that part joined the person, so only part B and the limb
        // are new.
        person.total_score += value_b + connection.score;
        matched = true;
      }
      // Part A belongs to nobody yet, for instance a neck that got no right-shoulder connection,
      // so the pair starts a person of its own.
      if (!matched) {
        PersonAssembly person;
        person.slots[limb.part_a] = connection.slot_a;
        person.slots[limb.part_b] = connection.slot_b;
        person.part_count = 2;
        person.total_score = static_cast<float>(value_a + value_b + connection.score);
        persons.push_back(person);
      }
    }
  }
}

// A part whose partner part has no peak at all: every peak not yet in a person starts one.
void AddLonePeaks(int part, int count, int stride, const float* peaks,
                  std::vector<PersonAssembly>& persons) {
  for (int k = 1; k <= count; ++k) {
    const int slot = ScoreSlot(part, k, stride);
    // Without this test a peak that an earlier limb already placed would start a second person.
    const bool held = std::any_of(persons.begin(), persons.end(),
                                  [&](const PersonAssembly& p) { return p.slots[part] == slot; });
    if (held) continue;
    PersonAssembly person;
    person.slots[part] = slot;
    person.part_count = 1;
    person.total_score = peaks[slot];
    persons.push_back(person);
  }
}

}  // namespace

void findHeatmapPeaks(const float* heatmaps, float* peaks, int width, int height, int part_count,
                      float threshold, int max_peaks) {
  const int stride = PeakBlockStride(max_peaks);
  const size_t plane = static_cast<size_t>(width) * height;
  for (int part = 0; part < part_count; ++part) {
    const float* map = heatmaps + part * plane;
    float* block = peaks + part * stride;
    int n = 0;
    // Maps under 3 pixels in either direction have no inner pixel and yield a count of 0.
    if (height > 2 && width > 2 && max_peaks != 0) {
      for (int y = 1; y < height - 1 && n < max_peaks; ++y) {
        for (int x = 1; x < width - 1 && n < max_peaks; ++x) {
          if (!IsPeak(map, width, x, y, threshold)) continue;
          const auto [rx, ry] = Refine(map, width, height, x, y);
          // Raised before writing, so the first peak lands at offset 3, behind the count and the
          // two unused slots.
          ++n;
          block[3 * n] = rx;
          block[3 * n + 1] = ry;
          // The score is the heat at the original pixel, not at the refined position.
          block[3 * n + 2] = map[y * width + x];
        }
      }
    }
    // Written even when nothing was found, since readers rely on the count alone; triples beyond
    // it keep their old content.
    block[0] = static_cast<float>(n);
  }
}

// The limb table refers to parts 0 to 17, so the peak table must hold all 18 blocks, laid out with
// the same max_peaks that findHeatmapPeaks was given.
void connectBodyParts(std::vector<float>& output, const float* tensor, const float* peaks,
                      int width, int height, int min_good_samples, float sample_threshold,
                      int min_part_count, float min_mean_score, int max_peaks) {
  const int stride = PeakBlockStride(max_peaks);
  std::vector<PersonAssembly> persons;
  for (size_t l = 0; l < kLimbs.size(); ++l) {
    const Limb& limb = kLimbs[l];
    const int count_a = PeakCount(peaks, limb.part_a, stride);
    const int count_b = PeakCount(peaks, limb.part_b, stride);
    if (count_a != 0 && count_b != 0) {
      const std::vector<LimbCandidate> candidates =
          ScoreCandidates(limb, tensor, peaks, width, height, min_good_samples, sample_threshold,
                          stride, count_a, count_b);
      MergeConnections(static_cast<int>(l), limb,
                       ChooseConnections(candidates, limb, stride, count_a, count_b), peaks,
                       persons);
    } else if (count_a != 0) {
      // A missing partner part must not lose the peaks: with no neck in the picture, right
      // shoulders start persons here and later limbs attach the elbows and wrists to them.
      AddLonePeaks(limb.part_a, count_a, stride, peaks, persons);
    } else if (count_b != 0) {
      AddLonePeaks(limb.part_b, count_b, stride, peaks, persons);
    }
  }

  // Pointers into persons stay valid because the list no longer grows from here on.
  std::vector<const PersonAssembly*> selected;
  for (const PersonAssembly& person : persons) {
    if (static_cast<int>(selected.size()) >= max_peaks) break;
    // The total holds part values and limb scores but is divided by parts only. Four parts of 0.6
    // joined by three limbs of 0.5 give 3.9 / 4 = 0.975, so the result can exceed every single
    // score.
    if (person.part_count >= min_part_count &&
        person.total_score / person.part_count > static_cast<double>(min_mean_score)) {
      selected.push_back(&person);
    }
  }
  // Drops earlier content and zeroes every triple, so the parts skipped below read as not found.
  output.assign(selected.size() * kPersonSize, 0.0f);
  for (size_t p = 0; p < selected.size(); ++p) {
    for (int k = 0; k < kPartCount; ++k) {
      const int slot = selected[p]->slots[k];
      if (slot <= 0) continue;
      float* triple = &output[p * kPersonSize + k * kValuesPerPart];
      triple[0] = peaks[slot - 2];
      triple[1] = peaks[slot - 1];
      triple[2] = peaks[slot];
    }
  }
}

std::vector<float> decodePafHeat(const float* tensor, int width, int height, int max_peaks,
                                 int part_count, float threshold) {
  std::vector<float> peaks(static_cast<size_t>(part_count) * PeakBlockStride(max_peaks));
  findHeatmapPeaks(tensor, peaks.data(), width, height, part_count, threshold, max_peaks);
  std::vector<float> persons;
  constexpr int kMinGoodSamples = 2;
  constexpr float kSampleThreshold = 0.4f;
  constexpr int kMinPartCount = 4;
  constexpr float kMinMeanScore = 0.4f;
  connectBodyParts(persons, tensor, peaks.data(), width, height, kMinGoodSamples, kSampleThreshold,
                   kMinPartCount, kMinMeanScore, max_peaks);
  // Shifts to the pixel centre before scaling: column 22.5 of 46 becomes 23 / 46 = 0.5. Missing
  // parts are shifted too and end up at half a pixel instead of 0, so callers must go by the
  // score.
  for (size_t i = 0; i + 2 < persons.size(); i += kValuesPerPart) {
    persons[i] = (persons[i] + 0.5f) / static_cast<float>(width);
    persons[i + 1] = (persons[i + 1] + 0.5f) / static_cast<float>(height);
  }
  return persons;
}

std::vector<float> decodeArgmax(const float* tensor, int part_count, int width, int height,
                                float threshold) {
  std::vector<float> maxima(static_cast<size_t>(part_count) * kValuesPerPart, 0.0f);
  const size_t plane = static_cast<size_t>(width) * height;
  for (int part = 0; part < part_count; ++part) {
    const float* map = tensor + part * plane;
    // A map without any value above -1 reports -1 as its score.
    float best = -1;
    int best_x = 0, best_y = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (map[y * width + x] > best) {
          best = map[y * width + x];
          best_x = x;
          best_y = y;
        }
      }
    }
    float* triple = &maxima[part * kValuesPerPart];
    if (best > threshold) {
      triple[0] = static_cast<float>(best_x) / static_cast<float>(width);
      triple[1] = static_cast<float>(best_y) / static_cast<float>(height);
    }
    // The maximum is stored even when it fails the threshold and the position stays 0, so
    // mergeDecode tests the score again.
    triple[2] = best;
  }
  return maxima;
}

void mergeDecode(const float* tensor, std::vector<float>& output, int width, int height,
                 int max_peaks, int part_count, float threshold) {
  output.clear();
  const std::vector<float> persons =
      decodePafHeat(tensor, width, height, max_peaks, part_count, threshold);
  const size_t one_person = static_cast<size_t>(part_count) * kValuesPerPart;
  // With no person there is nothing to complete, and with several a heatmap's maximum could belong
  // to any of them, so those lists go out unchanged.
  if (persons.size() != one_person) {
    output = persons;
    return;
  }
  const std::vector<float> maxima = decodeArgmax(tensor, part_count, width, height, threshold);
  for (int part = 0; part < part_count; ++part) {
    const float* own = &persons[part * kValuesPerPart];
    const float* best = &maxima[part * kValuesPerPart];
    if (own[2] > 0) {
      output.insert(output.end(), own, own + kValuesPerPart);
    } else if (best[2] > threshold) {
      // This position comes from the whole pixel, without the refinement and half-pixel shift that
      // the person's own parts have.
      output.insert(output.end(), best, best + kValuesPerPart);
    } else {
      output.insert(output.end(), {0.0f, 0.0f, 0.0f});
    }
  }
}

}  // namespace pose
