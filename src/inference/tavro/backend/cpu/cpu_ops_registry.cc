// Every CPU creator registration: one call per operator family, each defined in its family's own
// file. Families that live in other folders add their call here.

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/convolution_float_factory.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_factory.h"
#include "inference/tavro/backend/cpu/conv/deconvolution.h"
#include "inference/tavro/backend/cpu/conv/deconvolution_depthwise.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/backend/cpu/cpu_int8_ops.h"
#include "inference/tavro/backend/cpu/cpu_matmul.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/backend/cpu/cpu_region_copy.h"
#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"

namespace Tavro {

// Fills the CPU backend's creator table by calling the operator families one after another. A
// family passes CPUBackend::addCreator an op type together with the address of a creator, as the
// pooling and plug-in families do with function-local statics, so those addresses stay good after
// the calls return.
void registerCPUOps() {
  registerBinaryCreator();
  registerUnaryCreator();
  registerCastCreator();
  registerRasterCreator();
  registerMatMulCreator();
  registerReluCreators();
  registerSoftmaxCreator();
  // One creator serves both int8 and float pooling: it picks the kernel from the first input's
  // element type when an execution is created, so int8 pooling has no call of its own below.
  registerPoolCreator();
  registerEltwiseCreators();
  registerNormalizationCreators();
  registerReductionCreators();
  registerArgMaxCreators();
  registerInterpCreator();
  registerGRUCreator();
  registerSamplingCreators();
  registerConvolutionCreator();
  registerConvolutionDepthwiseCreator();
  registerDeconvolutionCreator();
  registerDeconvolutionDepthwiseCreator();
  registerConvInt8Creator();
  registerDepthwiseConvInt8Creator();
  registerQuantizedConvolutionCreator();
  registerQuantizedDepthwiseCreator();
  registerInt8Creators();
  registerRandomUniformCreator();
  // Covers OneHot as well as plug-in ops, so dropping this call would also leave OneHot without
  // the creator defined there.
  registerPluginCreators();
  registerDetectionOutputCreator();
  registerProposalCreators();
  registerBoxSuppressionCreators();
  registerIndexOpCreators();
  registerSequenceOpCreators();
}

}  // namespace Tavro
