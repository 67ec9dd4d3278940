// Chooses each picture's reference, and keeps the encoder's lists in step with what the marking
// syntax makes a decoder keep. Caller's thread only.
#pragma once

#include <memory>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// The operations act on the layer picture being coded, and are called in this order.
class IZuziReferenceStrategy {
 public:
  virtual ~IZuziReferenceStrategy() = default;

  // Decides on long-term marking and puts its operations into the layer's header template.
  virtual void MarkPicture() = 0;
  // Sets `pActiveRefPic`. False when a P picture finds no reference.
  virtual bool BuildRefList() = 0;
  // For P pictures: makes the static map of screen content describe the chosen reference.
  virtual void PrepareRefStaticIdc() {}
  // For reference pictures, once coded: files the reconstruction and picks the next one's buffer.
  virtual void UpdateRefList() = 0;
};

std::unique_ptr<IZuziReferenceStrategy> CreateReferenceStrategy(SZuziEncoderContext& ctx);

// Allocates the reconstructions of spatial layer `layer`.
bool AllocReferenceList(SZuziEncoderContext& ctx, int layer);

// Puts the list modification and the marking flags into the layer's header template.
void ZuziUpdateRefSyntax(SZuziEncoderContext& ctx);

}  // namespace h264
