#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "render/views/view.h"

namespace avcore {

// Covers the viewport with its texture, drawn through shaders that a message can replace and that
// may sample up to four more pictures. Position, size and rotation have no effect on it.
class EffectView : public View {
 public:
  EffectView(int id, int layer);

  RenderResult onOperation(RenderOperation& operation) override;

 protected:
  RenderResult render(int64_t pts) override;
  // Whether it draws its texture through the default shaders, as it stands.
  bool drawsPlainCopy() const { return plain_; }

  // How the default vertex shader mirrors the texture.
  virtual bool needFlipY() const { return false; }
  virtual bool needFlipX() const { return false; }
  virtual bool needFlipXY() const { return false; }

 private:
  void applyEffect(const EffectParams& params);
  const char* defaultCoordinate() const;

  std::optional<EffectParams> params_ = EffectParams{};  // Applied at the next draw.
  bool plain_ = true;                                    // Of the last params given.
  std::unique_ptr<ShaderProgram> effect_;
  std::vector<GlTexture> extra_textures_;
};

}  // namespace avcore
