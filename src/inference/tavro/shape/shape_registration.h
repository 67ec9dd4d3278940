#pragma once

// The registration functions of the shape-rule families, one per file, run once by
// registerShapeOps. Each creates its rule objects and inserts them into the registry.

#include <initializer_list>

#include "inference/tavro/shape/size_computer.h"

namespace Tavro::shape {

void registerReshapeShapes();
void registerIndexShapes();
void registerConvolutionShapes();
void registerDetectionShapes();
void registerReductionShapes();
void registerPoolingShapes();
void registerTensorArrayShapes();

// The single rules of the pooling family, each inserting its own rule object.
void registerSliceTfShape();
void registerUniqueShape();
void registerPoolingShape();
void registerPoolInt8Shape();
void registerSpaceToDepthShape();
void registerPaddingShape();
void registerScatterNdShape();
void registerBinaryOpShape();
void registerConvolution3DShape();
void registerDequantizeShape();

// Creates one rule object of type Rule for the op type, with its content inputs, and inserts it.
template <typename Rule>
void registerRule(int opType, std::initializer_list<int> contentInputs = {}) {
  auto* rule = new Rule();
  rule->contentInputIndexes = contentInputs;
  SizeComputerRegistry::get()->insert(rule, opType);
}

}  // namespace Tavro::shape
