#include "render/views/view_group.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";

}  // namespace

void ViewGroup::setShaderTable(ShaderTable* table) {
  View::setShaderTable(table);
  background_.setShaderTable(table);
}

RenderResult ViewGroup::onOperation(RenderOperation& operation) {
  const RenderResult result = background_.handleOperation(operation);
  if (result != RenderResult::kDone) {
    NEXO_LOGF(LS_DEBUG, kTag, "on config failure, ret=%d", static_cast<int>(result));
  }
  return result;
}

void ViewGroup::addChild(std::shared_ptr<View> child) { children_.push_back(std::move(child)); }

void ViewGroup::removeChild(int id) {
  const auto child = std::ranges::find(children_, id, &View::id);
  if (child != children_.end()) children_.erase(child);
}

RenderResult ViewGroup::render(int64_t pts) {
  if (draw_mode_ == DrawMode::kOverTexture) {
    background_.setTexture(texture_);
    background_.draw(pixel_width_, pixel_height_, pts);
  }
  for (const std::shared_ptr<View>& child : children_) {
    if (draw_mode_ == DrawMode::kTextureToEach) child->setTexture(texture_);
    child->draw(pixel_width_, pixel_height_, pts);
  }
  return RenderResult::kDone;
}

}  // namespace avcore
