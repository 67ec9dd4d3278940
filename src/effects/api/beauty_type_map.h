// The public beauty types onto the media engine's, and the media-engine calls whose form the
// interface fixes. For BellisEngine's own sources: the mapping on any thread, the calls on the
// frame thread that drives the media engine.

#pragma once

#include <cstdint>

#include "effects/media/beauty_media_engine.h"
#include "nexo/effects/bellis_engine.h"

namespace bellis {

// What the media engine answers as off.
inline constexpr int kNoMediaBeautyType = 999;

// The media-engine type of a public type; kNoMediaBeautyType for the delegate subscriptions but
// the automatic face shape (which is type 23 as well), for 15 and for unknown types.
constexpr int MediaBeautyType(int64_t type) {
  switch (type) {
    case BellisBeautyTypeSkinBuffing:
      return kBeautySkinBuffing;
    case BellisBeautyTypeFaceBuffing:
      return kBeautyFaceBuffing;
    case BellisBeautyTypeMakeup:
      return kBeautyMakeup;
    case BellisBeautyTypeFaceShape:
      return kBeautyFaceShape;
    case BellisBeautyTypeWhitening:
      return kBeautyWhitening;
    case BellisBeautyTypeLut:
      return kBeautyLut;
    case BellisBeautyTypeBackground:
      return kBeautyBackground;
    case BellisBeautyTypeAutoFilter:
      return kBeautyAutoFilter;
    case BellisBeautyTypeBodyShape:
      return kBeautyBodyShape;
    case BellisBeautyTypeHairRecolor:
      return kBeautyHairRecolor;
    case BellisBeautyTypeAutoFaceShape:
      return kBeautyAutoFaceShape;
    case BellisBeautyTypeMosaic:
      return kBeautyMosaic;
    default:
      return kNoMediaBeautyType;
  }
}

// Whether a public type names an effect or a delegate subscription: any other switches nothing.
constexpr bool IsBeautyType(int64_t type) {
  switch (type) {
    case BellisBeautyTypeGesture:
    case BellisBeautyTypeFaceExpression:
    case BellisBeautyTypeFaceDetect:
    case BellisBeautyTypeBodyDetect:
      return true;
    default:
      return MediaBeautyType(type) != kNoMediaBeautyType;
  }
}

}  // namespace bellis
