#pragma once

#include <vector>

// Decoding of the body-pose network's output: 18 part heatmaps followed by 38 part-affinity
// channels, each channel width x height floats, row-major, one after another. The result is a
// flat list of persons, each 18 (x, y, score) triples in part order; a part not found has score
// 0. None of these functions keeps state; calls on different buffers may run at once.
namespace pose {

// Parts: 0 nose, 1 neck, 2-4 right shoulder, elbow, wrist, 5-7 left shoulder, elbow, wrist,
// 8-10 right hip, knee, ankle, 11-13 left hip, knee, ankle, 14 right eye, 15 left eye,
// 16 right ear, 17 left ear.
inline constexpr int kPartCount = 18;
inline constexpr int kChannelCount = 56;  // the heatmaps and the affinity fields
// Each part of a person is an (x, y, score) triple.
inline constexpr int kValuesPerPart = 3;

// The stride of one part's block in a peak table: its count, two unused slots, then `max_peaks`
// (x, y, value) triples.
inline constexpr int PeakBlockStride(int max_peaks) { return 3 * max_peaks + 3; }

// Finds the local maxima above `threshold` of the first `part_count` heatmaps, away from the
// border, the first `max_peaks` of each in raster order, refined to sub-pixel positions over
// their 5 x 5 neighbourhood. Writes the count of each block and the peaks found into `peaks`
// (`part_count` blocks).
void findHeatmapPeaks(const float* heatmaps, float* peaks, int width, int height, int part_count,
                      float threshold, int max_peaks);

// Joins peaks into persons along 19 limbs scored on the affinity fields; keeps the persons with
// at least `min_part_count` parts and a mean score above `min_mean_score`, at most `max_peaks`
// of them, in creation order. `output` becomes persons x 18 triples in heatmap pixels.
void connectBodyParts(std::vector<float>& output, const float* tensor, const float* peaks,
                      int width, int height, int min_good_samples, float sample_threshold,
                      int min_part_count, float min_mean_score, int max_peaks);

// Peaks and affinity fields to persons, in pixel-centre coordinates normalised to the grid.
std::vector<float> decodePafHeat(const float* tensor, int width, int height, int max_peaks,
                                 int part_count, float threshold);

// The maximum of each heatmap: (column / width, row / height, maximum), first in raster order.
std::vector<float> decodeArgmax(const float* tensor, int part_count, int width, int height,
                                float threshold);

// decodePafHeat, and a lone person's missing parts completed from the heatmaps' maxima.
void mergeDecode(const float* tensor, std::vector<float>& output, int width, int height,
                 int max_peaks, int part_count, float threshold);

}  // namespace pose
