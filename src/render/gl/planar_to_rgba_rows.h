// The rows' kernel of PlanarToRgba, for the files that compile it at each vector level and for
// nothing else: every name here has internal linkage, so that each level keeps its own copies.
// The arithmetic is the same at every level and has no fused multiply-add, so that every level
// writes the same bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "render/gl/planar_to_rgba.h"
#include "render/gl/planar_to_rgba_levels.h"

namespace avcore {
namespace {

// A program's matrix on chroma centred at 127.5 of 255, as a texture read gives it, by the
// coefficients on weighed chroma.
struct ChromaMatrix {
  float red_v, green_u, green_v, blue_u;
};

// Weighed chroma is 16 times a sample, and the centre then 16 * 127.5.
constexpr int kWeighedCentre = 2040;
constexpr float kWeightSum = 16;

constexpr ChromaMatrix Weighed(double red_v, double green_u, double green_v, double blue_u) {
  return {static_cast<float>(red_v / kWeightSum), static_cast<float>(green_u / kWeightSum),
          static_cast<float>(green_v / kWeightSum), static_cast<float>(blue_u / kWeightSum)};
}

// Those of "pI420" and of "pNV21Full", which draws NV12.
constexpr ChromaMatrix kPlanarMatrix = Weighed(1.4022, 0.343, 0.7145, 1.771);
constexpr ChromaMatrix kPairedMatrix = Weighed(1.4, 0.343, 0.711, 1.765);

// One channel, rounded to the nearest level and clamped.
uint32_t Channel(float value) {
  return static_cast<uint32_t>(std::clamp(static_cast<int>(value + 0.5f), 0, 255));
}

// An RGBA pixel as one word in memory order, opaque, from luma and centred weighed chroma.
template <const ChromaMatrix& kMatrix>
uint32_t Pixel(int luma, int weighed_u, int weighed_v) {
  constexpr uint32_t kOpaque = 0xffu << 24;
  const auto l = static_cast<float>(luma);
  const auto u = static_cast<float>(weighed_u);
  const auto v = static_cast<float>(weighed_v);
  const uint32_t red = Channel(l + kMatrix.red_v * v);
  const uint32_t green = Channel(l - kMatrix.green_u * u - kMatrix.green_v * v);
  const uint32_t blue = Channel(l + kMatrix.blue_u * u);
  if constexpr (std::endian::native == std::endian::little) {
    return red | green << 8 | blue << 16 | kOpaque;
  } else {
    return red << 24 | green << 16 | blue << 8 | 0xffu;
  }
}

// A chroma row at 3:1 between the nearer and the farther row of samples, `kStep` bytes apart, one
// more sample held at each end, so that the horizontal weights need no test at the edges.
template <int kStep>
void WeighRows(const uint8_t* nearer, const uint8_t* farther, int samples, int32_t* out) {
  for (int i = 0; i < samples; ++i) {
    out[i + 1] = 3 * nearer[i * kStep] + farther[i * kStep];
  }
  out[0] = out[1];
  out[samples + 1] = out[samples];
}

// Each pixel's weighed chroma, centred, from a weighed row: sample i stands at index i + 1, and its
// even pixel lies towards the sample before it, its odd pixel towards the one after.
void SpreadRow(const int32_t* __restrict row, int samples, int32_t* __restrict pixels) {
  for (int i = 0; i < samples; ++i) {
    pixels[2 * i] = 3 * row[i + 1] + row[i] - kWeighedCentre;
    pixels[2 * i + 1] = 3 * row[i + 1] + row[i + 2] - kWeighedCentre;
  }
}

// Nothing that these loops read is written, so that the compiler may take several pixels at once.
template <const ChromaMatrix& kMatrix>
void ConvertRow(const uint8_t* __restrict luma, const int32_t* __restrict u,
                const int32_t* __restrict v, int width, uint32_t* __restrict out) {
  for (int x = 0; x < width; ++x) out[x] = Pixel<kMatrix>(luma[x], u[x], v[x]);
}

template <int kChromaStep, const ChromaMatrix& kMatrix>
void Convert(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
             std::vector<int32_t>& scratch) {
  const int width = picture.width;
  const int height = picture.height;
  const int samples = width / 2;
  const int chroma_rows = height / 2;
  const size_t weighed = static_cast<size_t>(samples) + 2;
  int32_t* const u_row =
      planar_levels::SizedScratch(scratch, 2 * weighed + 2 * static_cast<size_t>(width));
  int32_t* const v_row = u_row + weighed;
  int32_t* const u_pixels = v_row + weighed;
  int32_t* const v_pixels = u_pixels + width;
  for (int y = 0; y < height; ++y) {
    // The pixel's centre lies a quarter of a sample from its own row of samples, towards the
    // neighbour above for an even row and below for an odd one.
    const int own = y / 2;
    const int other = std::clamp(y % 2 == 0 ? own - 1 : own + 1, 0, chroma_rows - 1);
    WeighRows<kChromaStep>(picture.planes[1] + own * picture.strides[1],
                           picture.planes[1] + other * picture.strides[1], samples, u_row);
    WeighRows<kChromaStep>(picture.planes[2] + own * picture.strides[2],
                           picture.planes[2] + other * picture.strides[2], samples, v_row);
    const uint8_t* luma = picture.planes[0] + y * picture.strides[0];
    auto* out = reinterpret_cast<uint32_t*>(
        rgba.data() + static_cast<size_t>(bottom_row_first ? height - 1 - y : y) * width * 4);
    SpreadRow(u_row, samples, u_pixels);
    SpreadRow(v_row, samples, v_pixels);
    ConvertRow<kMatrix>(luma, u_pixels, v_pixels, width, out);
  }
}

// The whole conversion, as PlanarToRgba describes it.
void ConvertPicture(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                    std::vector<int32_t>& scratch) {
  constexpr int kPaired = 2;
  if (picture.chroma_step == kPaired) {
    Convert<kPaired, kPairedMatrix>(picture, bottom_row_first, rgba, scratch);
  } else {
    Convert<1, kPlanarMatrix>(picture, bottom_row_first, rgba, scratch);
  }
}

}  // namespace
}  // namespace avcore
