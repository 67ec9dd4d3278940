#pragma once

// Registration of the CPU creators of the 8-bit convolutions: int8 convolution (also used for a
// float convolution in an int8 run), int8 depthwise convolution, and the unsigned 8-bit
// quantised convolution and depthwise convolution. Called once, from the CPU registration.

namespace Tavro {

bool registerConvInt8Creator();
bool registerDepthwiseConvInt8Creator();
bool registerQuantizedConvolutionCreator();
bool registerQuantizedDepthwiseCreator();

}  // namespace Tavro
