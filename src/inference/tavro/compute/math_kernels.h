// Element-wise and reduction maths of the CPU operators and convolutions: activations, the
// exponential and softmax, per-channel scale, bias and PReLU on C4 planes, layer normalisation,
// arg-max and small folds. Float unless stated; (destination, source, count) unless stated; any
// kernel may run in place. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tavro {

// The constants of the exponential's block path: ln 2, 1 / ln 2, 1, 1, then the polynomial.
extern const float kExpConstants[8];

// dst[i] = exp(src[i] * offset[0]) + offset[1], the argument clamped to [-87, 87] (NaN to -87).
void expWithOffset(float* dst, const float* src, const float offset[2], size_t count);
// The same for 8 x blockCount elements with the constant table above.
void expWithOffsetBlocks8(float* dst, const float* src, const float offset[2],
                          const float constants[8], size_t blockCount);
// The tail path of the exponential for one value: k = a / ln 2 (a division).
float expTail(float a);

void softmaxRow(float* dst, const float* src, size_t count);
void tanhFloat(float* dst, const float* src, size_t count);
void sigmoidFloat(float* dst, const float* src, size_t count);
void hardSwishFloat(float* dst, const float* src, size_t count);
void geluErfFloat(float* dst, const float* src, size_t count);
void geluTanhFloat(float* dst, const float* src, size_t count);
void sinFloat(float* dst, const float* src, size_t count);

// x < 0 ? x * slope : x.
void leakyReluFloat(float* dst, const float* src, size_t count, float slope);
// x * scale + bias.
void scaleAndBiasFloat(float* dst, const float* src, size_t count, float bias, float scale);

// (x - mean) / sqrt(variance + epsilon), times gamma plus beta when both are given.
void layerNormRow(float* dst, const float* src, const float* gamma, const float* beta, size_t count,
                  float epsilon);

// The first position of the maximum of 4 x blockCount values (blockCount >= 1); NaN never wins.
void findMaxIndexFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t blockCount);
void findMaxIndexInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t blockCount);

// Fold 8 x unitCount values into 4 running maxima (minima): lane j takes src[8 i + 2 j] and
// src[8 i + 2 j + 1]. The caller seeds `partial` and folds its lanes afterwards.
void reduceMaxUnits(const float* src, float partial[4], int32_t unitCount);
void reduceMinUnits(const float* src, float partial[4], int32_t unitCount);

void reluInt8(int8_t* dst, const int8_t* src, size_t count);

// dst = src - zeroPoint on `width` C4 pixels of `height` rows; row steps in bytes, the
// destination's rounded down to whole elements.
void uint8ToInt16WithOffset(int16_t* dst, const uint8_t* src, int32_t zeroPoint, size_t width,
                            size_t height, size_t dstRowBytes, size_t srcRowBytes);

}  // namespace Tavro
