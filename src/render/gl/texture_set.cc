/*
 * Hands borrowed textures to a shader program and works out the crop that fits them to a view.
 */
#include "render/gl/texture_set.h"

#include "render/gl/aspect_crop.h"

namespace avcore {

void TextureSet::SetAspect(float aspect, float alignment) {
  aspect_ = aspect;
  alignment_ = alignment;
}

void TextureSet::Bind(const ShaderProgram& program) const {
  int unit = 0;
  for (const Sampler& sampler : samplers_) {
    // Units are counted over named samplers only, so they start at 0 without gaps.
    if (sampler.name != nullptr) program.SetTexture(sampler.name, unit++, sampler.texture);
  }
}

bool TextureSet::Fit(Matrix4& view_matrix, float view_aspect) const {
  // Written as a negation so that NaN counts as unknown too.
  if (!(aspect_ > 0)) return false;
  view_matrix = CropToAspect(matrix_, aspect_, view_aspect, alignment_);
  return true;
}

}  // namespace avcore
