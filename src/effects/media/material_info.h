// One loaded effect package as the media engine keeps it: its kind, its colour lookup, the
// sticker tree to hang under the material node and its makeup parts. Filled by
// MediaAISticker::Parse; frame thread.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/components/makeup_components.h"
#include "effects/components/package_pictures.h"
#include "effects/scene/node.h"

namespace bellis {

// The package kinds of the top-level "type".
enum MaterialType : int32_t {
  kMaterialFilter = 0,
  kMaterialSticker = 1,
  kMaterialEffect = 2,
};

// One "BeautyMakeup" module of a package.
struct MaterialMakeupInfo {
  int32_t part = 0;  // The makeup part, 0..10.
  // The part's frame sequence; null when the module names no usable images.
  SharedRef<MakeupGifComponent> component;
  // Why there is no component although pictures were named; empty otherwise.
  std::string problem;
  int32_t blendType = 0;
  float womanMakeupAlpha = 0;
  float manMakeupAlpha = 0;
};

struct MaterialInfo {
  int32_t type = kMaterialFilter;
  std::string lutPath;
  // Why the lookup named was refused (lutPath is then empty); empty otherwise.
  std::string lutProblem;
  float lutIntensity = 0;
  SharedRef<Node> root;
  std::vector<MaterialMakeupInfo> makeups;
  // The package's pictures, which its stickers and makeup parts share.
  SharedRef<PackagePictures> pictures;
  // The first part of its description that was not taken, and why; empty when none.
  std::string descriptionProblem;
};

}  // namespace bellis
