#pragma once

// Results of the image functions of the segmentation and body-pose runtimes.
namespace air {

enum ImageResult : int {
  kImageOk = 0,
  kImageBadArguments = 256,  // bad sizes, channel counts or parameters
  kImageNoImage = 257,       // a null image, or no memory for the work buffer
  kImageKernelTooLarge = 258,
};

}  // namespace air
