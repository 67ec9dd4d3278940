// Shared pieces of the face model tests: a temporary folder for weight files, seeded weights for
// a detection table (kernels scaled by their fan-in, positive variances), an independent
// double-precision evaluation of such a table, and random test images.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/model/aai_model_file.h"
#include "inference/aai/toolkit/matrix.h"

namespace aai_face_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "aai_face_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Appends one layer's slice: kernels uniform in +-sqrt(3 / fan-in), the bias, and for a
// batch-normalised layer gamma, beta, mean and a positive variance.
inline void AppendLayer(std::vector<float>& out, int64_t kernel_values, int32_t fan_in,
                        int32_t out_channels, bool bias, bool bn, std::mt19937& rng) {
  const float limit = std::sqrt(3.0f / static_cast<float>(fan_in));
  std::uniform_real_distribution<float> k(-limit, limit);
  std::uniform_real_distribution<float> small(-0.2f, 0.2f);
  std::uniform_real_distribution<float> positive(0.5f, 1.5f);
  for (int64_t i = 0; i < kernel_values; ++i) out.push_back(k(rng));
  if (bias) {
    for (int32_t i = 0; i < out_channels; ++i) out.push_back(small(rng));
  }
  if (bn) {
    for (int32_t i = 0; i < out_channels; ++i) out.push_back(positive(rng));  // gamma
    for (int32_t i = 0; i < out_channels; ++i) out.push_back(small(rng));     // beta
    for (int32_t i = 0; i < out_channels; ++i) out.push_back(small(rng));     // mean
    for (int32_t i = 0; i < out_channels; ++i) out.push_back(positive(rng));  // variance
  }
}

// Seeded weights for every slice of a detection table, in slice order.
inline std::vector<float> DetectionWeights(const aai_detection_net_desc& d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> out;
  for (int32_t w = 1; w <= d.weight_count; ++w) {
    for (int32_t i = 0; i < d.layer_count; ++i) {
      const aai_detection_layer& l = d.layers[i];
      if (l.weights != w) continue;
      const int32_t per_group = l.in_channels / l.groups;
      AppendLayer(out, int64_t{l.out_channels} * per_group * l.kernel * l.kernel,
                  per_group * l.kernel * l.kernel, l.out_channels, l.has_bias != 0, l.type == 13,
                  rng);
    }
  }
  return out;
}

// A planar double-precision feature map.
struct Map {
  int w = 0, h = 0, c = 0;
  std::vector<double> v;
  double& at(int ch, int y, int x) { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
  double at(int ch, int y, int x) const { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
};

// Convolution with groups, then bias, batch normalisation (not folded) and the activation,
// straight from the definitions. `w` points at the layer's slice.
inline Map Conv(const Map& in, const float* w, int out_c, int k, int s, int p, int groups,
                bool bias, bool bn, int act) {
  Map out;
  out.w = (2 * p + in.w - k) / s + 1;
  out.h = (2 * p + in.h - k) / s + 1;
  out.c = out_c;
  out.v.assign(static_cast<size_t>(out.w) * out.h * out.c, 0.0);
  const int per_in = in.c / groups;
  const int per_out = out_c / groups;
  const size_t kernel_values = static_cast<size_t>(out_c) * per_in * k * k;
  for (int o = 0; o < out_c; ++o) {
    const int g = o / per_out;
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        double sum = 0.0;
        for (int ic = 0; ic < per_in; ++ic) {
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              const int sy = y * s - p + ky;
              const int sx = x * s - p + kx;
              if (sy < 0 || sx < 0 || sy >= in.h || sx >= in.w) continue;
              sum += static_cast<double>(
                         w[((static_cast<size_t>(o) * per_in + ic) * k + ky) * k + kx]) *
                     in.at(g * per_in + ic, sy, sx);
            }
          }
        }
        size_t next = kernel_values;
        if (bias) sum += w[next + o];
        if (bias) next += out_c;
        if (bn) {
          const double gamma = w[next + o], beta = w[next + out_c + o];
          const double mean = w[next + 2 * out_c + o], var = w[next + 3 * out_c + o];
          sum = (sum - mean) * gamma / std::sqrt(var + 1e-5) + beta;
        }
        switch (act) {
          case 1:
            sum = std::max(0.0, sum);
            break;
          case 2:
            sum = sum * std::min(std::max(sum + 3.0, 0.0), 6.0) / 6.0;
            break;
          case 3:
            sum = std::min(std::max(sum, 0.0), 6.0);
            break;
          default:
            break;
        }
        out.at(o, y, x) = sum;
      }
    }
  }
  return out;
}

// The input of a detection network from an image of format 1: (x - 127.5) / 128, R, G, B.
inline Map SignedInput(const aai_matrix* rgb) {
  Map m{rgb->cols, rgb->rows, 3, {}};
  m.v.resize(static_cast<size_t>(m.w) * m.h * 3);
  for (int y = 0; y < m.h; ++y) {
    for (int x = 0; x < m.w; ++x) {
      for (int c = 0; c < 3; ++c) {
        m.at(c, y, x) = (rgb->data[y * rgb->stride + 3 * x + c] - 127.5) / 128.0;
      }
    }
  }
  return m;
}

// Every layer of a detection table evaluated in double precision; the map of each node.
inline std::map<int, Map> EvaluateDetection(const aai_detection_net_desc& d,
                                            const std::vector<float>& weights, const Map& input) {
  std::vector<size_t> offsets(d.weight_count + 1, 0);
  for (int32_t i = 0; i < d.weight_count; ++i) offsets[i + 1] = offsets[i] + d.weight_lengths[i];
  std::map<int, Map> maps{{0, input}};
  bool progress = true;
  while (progress) {
    progress = false;
    for (int32_t i = 0; i < d.layer_count; ++i) {
      const aai_detection_layer& l = d.layers[i];
      if (maps.count(l.node) != 0 || maps.count(l.input) == 0) continue;
      const bool has_act = l.type == 12 || l.type == 13;
      maps[l.node] = Conv(maps[l.input], weights.data() + offsets[l.weights - 1], l.out_channels,
                          l.kernel, l.stride, l.pad, l.groups, l.has_bias != 0, l.type == 13,
                          has_act ? l.active_type : 0);
      progress = true;
    }
  }
  return maps;
}

// A random 8-bit three-channel image of the given format.
inline aai_matrix* RandomImage(int w, int h, int format, uint32_t seed) {
  aai_matrix* image = aai_image_create(w, h, format);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 3 * w; ++x)
      image->data[y * image->stride + x] = static_cast<uint8_t>(byte(rng));
  }
  return image;
}

// The values of a planar map in channel-last order.
inline std::vector<double> Interleaved(const Map& m) {
  std::vector<double> out;
  out.reserve(m.v.size());
  for (int y = 0; y < m.h; ++y) {
    for (int x = 0; x < m.w; ++x) {
      for (int c = 0; c < m.c; ++c) out.push_back(m.at(c, y, x));
    }
  }
  return out;
}

// Largest difference over the largest magnitude of the reference (at least 1e-6).
inline double RangeError(const std::vector<float>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return INFINITY;
  double range = 1e-6, worst = 0.0;
  for (double v : want) range = std::max(range, std::fabs(v));
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(got[i] - want[i]);
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  }
  return worst / range;
}

// The landmark slices in file order: kind 0 convolution, 1 linear.
struct Slice {
  int kind, in, out, k, groups, bias;
};

inline std::vector<Slice> LandmarkSlices() {
  std::vector<Slice> s;
  auto block = [&s](int in, int out, int factor, int times) {
    for (int t = 0; t < times; ++t) {
      s.push_back({0, in, in * factor, 1, 1, 0});
      s.push_back({0, in * factor, in * factor, 3, in * factor, 0});
      s.push_back({0, in * factor, out, 1, 1, 0});
    }
  };
  s.push_back({0, 3, 16, 3, 1, 0});
  s.push_back({0, 16, 16, 3, 16, 1});
  block(16, 16, 2, 5);
  block(16, 32, 2, 1);
  block(32, 32, 4, 5);
  block(32, 16, 2, 1);
  s.push_back({0, 16, 32, 3, 1, 0});
  s.push_back({0, 32, 128, 6, 1, 1});
  for (int out : {106, 212, 3, 1}) s.push_back({1, 176, out, 0, 1, 1});
  block(32, 4, 2, 1);
  s.push_back({0, 4, 8, 3, 1, 0});
  s.push_back({0, 8, 32, 6, 1, 1});
  for (int out : {80, 40}) s.push_back({1, 44, out, 0, 1, 1});
  block(32, 32, 2, 1);
  s.push_back({0, 32, 16, 3, 1, 0});
  s.push_back({0, 16, 8, 6, 1, 1});
  s.push_back({1, 40, 20, 0, 1, 1});
  for (int out : {268, 134}) s.push_back({1, 76, out, 0, 1, 1});
  return s;
}

// Seeded weights for every landmark slice, in file order.
inline std::vector<float> RandomLandmarkWeights(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> out;
  for (const Slice& s : LandmarkSlices()) {
    if (s.kind == 1) {
      AppendLayer(out, int64_t{s.in} * s.out, s.in, s.out, true, false, rng);
    } else {
      const int per_in = s.in / s.groups;
      AppendLayer(out, int64_t{s.out} * per_in * s.k * s.k, per_in * s.k * s.k, s.out, s.bias != 0,
                  true, rng);
    }
  }
  return out;
}

}  // namespace aai_face_test
