// Temporal smoothing of the segmentation mask, element by element. The segmentation context owns
// one and calls it on its own thread.
#pragma once

#include "os/page_memory.h"

namespace air {

// One exponential low-pass per element, over coefficients that its owner keeps and may change
// between calls.
class MaskLowPass {
 public:
  MaskLowPass(int count, const float* coefficients);

  // Filters `input` (count values) and returns the filtered values. The first call after
  // construction or Reset passes the input through.
  const float* operator()(const float* input);
  void Reset();

  bool initialised() const { return initialised_; }
  const float* previousInput() const { return previous_input_.data(); }

 private:
  int count_;
  os::PageVector<float> previous_input_;
  const float* coefficients_;
  os::PageVector<float> previous_output_;
  os::PageVector<float> output_;
  bool initialised_ = false;
};

// Smooths the segmentation mask over time, each element on its own with the one-euro filter:
// a low-pass whose cutoff rises with the speed of change, so a still mask is steady and a
// moving edge follows without lag. One per segmentation context, on its calling thread.
class MaskSmoother {
 public:
  // Prints a warning for each parameter that is not positive, and is made all the same. A
  // negative count cannot be allocated: std::bad_alloc.
  MaskSmoother(int count, float frequency, float min_cutoff, float beta, float derivative_cutoff);
  MaskSmoother(const MaskSmoother&) = delete;  // its filters point into its own arrays
  MaskSmoother& operator=(const MaskSmoother&) = delete;

  // Filters `values` (count of them) in place.
  void Step(float* values);
  // Forgets the values seen; the speed filter keeps its state.
  void Reset();

  // The smoothing factor of cutoff fc at this smoother's frequency.
  float SmoothingFactor(float cutoff) const;

 private:
  int count_;
  float frequency_;
  float beta_;
  float min_cutoff_;
  float derivative_cutoff_;
  os::PageVector<float> cutoffs_;
  os::PageVector<float> speeds_;
  os::PageVector<float> speed_coefficients_;
  os::PageVector<float> value_coefficients_;
  MaskLowPass value_filter_;
  MaskLowPass speed_filter_;
};

}  // namespace air
