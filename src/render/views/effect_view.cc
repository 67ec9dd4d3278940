/*
 * Keeps the parameters of the latest message and turns them into a shader program and extra
 * textures at the next render, not when the message arrives. Render then draws the mesh with the
 * view's own texture on unit 0 and the extra pictures on the units after it. The parameters start
 * out present but empty, so the first render builds the default shaders and effect_ exists before
 * it is used.
 */
#include "render/views/effect_view.h"

#include <iterator>
#include <string>
#include <utility>

#include "base/logging.h"
#include "render/gl/png_reader.h"

namespace avcore {
namespace {

constexpr char kTag[] = "EffectView";

constexpr const char* kExtraSamplers[] = {"inputImageTexture2", "inputImageTexture3",
                                          "inputImageTexture4", "inputImageTexture5"};

// Places each vertex by its texture coordinate and ignores `position`: a coordinate of 0.25 lands
// at -0.5, and 0 to 1 spans the viewport. Only textureCoordinate is mirrored.
std::string DefaultVertexSource(const char* coordinate) {
  return std::string(R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
  vec2 p = inputTextureCoordinate.xy;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
  textureCoordinate2 = p;
  textureCoordinate = )") +
         coordinate + ";\n}";
}

constexpr char kDefaultFragmentSource[] = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); })";

}  // namespace

EffectView::EffectView(int id, int layer) : View(id, layer) { buildMesh(); }

RenderResult EffectView::onOperation(RenderOperation& operation) {
  if (operation.type_ != OperationType::kViewMsgSetEffect &&
      operation.type_ != OperationType::kViewMsgSetEffectIfTargeted) {
    return RenderResult::kNotHandled;
  }
  params_ = std::move(operation.payload<EffectParams>());
  // Set before the shaders are built, so that it already describes the next draw. Extra pictures
  // do not count, as the default fragment shader does not sample them.
  plain_ = params_->vertex_source.empty() && params_->fragment_source.empty();
  NEXO_LOGF(LS_DEBUG, kTag, "mv set param fs %s", params_->fragment_source.c_str());
  return RenderResult::kDone;
}

// The first that holds wins: needFlipX and needFlipY together mirror x alone, so both axes need
// needFlipXY.
const char* EffectView::defaultCoordinate() const {
  if (needFlipXY()) return "1.0 - p";
  if (needFlipX()) return "vec2(1.0 - p.x, p.y)";
  if (needFlipY()) return "vec2(p.x, 1.0 - p.y)";
  return "p";
}

// Mirroring is written into the default vertex source only; a source from a message has to do its
// own.
void EffectView::applyEffect(const EffectParams& params) {
  effect_ = std::make_unique<ShaderProgram>(
      params.vertex_source.empty() ? DefaultVertexSource(defaultCoordinate())
                                   : params.vertex_source,
      params.fragment_source.empty() ? kDefaultFragmentSource : params.fragment_source);

  extra_textures_.clear();
  for (const std::string& path : params.image_paths) {
    if (extra_textures_.size() == std::size(kExtraSamplers)) break;
    // An unreadable picture keeps its sampler, which then reads black.
    const auto bitmap = PngReader(path);
    extra_textures_.push_back(bitmap ? CreateTexture(bitmap->image()) : GlTexture());
  }
}

RenderResult EffectView::render(int64_t) {
  // Taking the parameters out leaves params_ empty, so each set is built once and later draws
  // reuse the result.
  if (params_) applyEffect(*std::exchange(params_, std::nullopt));

  effect_->Use();
  effect_->SetAttribArray("inputTextureCoordinate", mesh_.tex_coords().data(), 2);
  effect_->SetAttribArray("position", mesh_.vertices().data(), 3);
  effect_->SetTexture("inputImageTexture", 0, texture_);
  CheckGlError("after glBindTexture");
  for (size_t i = 0; i < extra_textures_.size(); ++i) {
    effect_->SetTexture(kExtraSamplers[i], static_cast<int>(i) + 1, extra_textures_[i].name());
  }
  CheckGlError("after uniform");
  mesh_.Draw();
  CheckGlError("after drawmesh");
  effect_->DisableAttrib("inputTextureCoordinate");
  effect_->DisableAttrib("position");
  effect_->Unuse();
  return RenderResult::kDone;
}

}  // namespace avcore
