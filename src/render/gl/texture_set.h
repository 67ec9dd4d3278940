#pragma once

#include <array>

#include "render/gl/matrix4.h"
#include "render/gl/shader_program.h"

namespace avcore {

// Textures that somebody else made and owns, with what is needed to sample them.
class TextureSet {
 public:
  void SetSingle(GLuint rgba) { samplers_ = {{{"uSrc", rgba}}}; }
  void SetYUV(GLuint y, GLuint uv) { samplers_ = {{{"uTxtY", y}, {"uTxtUV", uv}}}; }
  void SetMatrix(const Matrix4& matrix) { matrix_ = matrix; }
  void SetAspect(float aspect, float alignment);

  void Bind(const ShaderProgram& program) const;

  // Gives the texture transform that fills a view of `view_aspect`. False, and `view_matrix` is
  // left alone, while the source's aspect is unknown.
  bool Fit(Matrix4& view_matrix, float view_aspect) const;

 private:
  struct Sampler {
    const char* name = nullptr;  // Null when unused.
    GLuint texture = 0;
  };

  // Until it is given a texture the set binds none, which samples as black.
  std::array<Sampler, 2> samplers_ = {{{"uSrc", 0}}};
  float aspect_ = 0;
  float alignment_ = 0;
  Matrix4 matrix_;
};

}  // namespace avcore
