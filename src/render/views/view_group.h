#pragma once

#include <memory>
#include <vector>

#include "render/views/basic_view.h"
#include "render/views/view.h"

namespace avcore {

// The views of one layer. Later children are drawn over earlier ones.
class ViewGroup final : public View {
 public:
  enum class DrawMode {
    kChildren = 1,       // Over whatever the target holds.
    kOverTexture = 2,    // The group's texture first, as a background.
    kTextureToEach = 3,  // Every child is given the group's texture.
  };

  ViewGroup(int id, int layer) : View(id, layer) {}

  void setShaderTable(ShaderTable* table) override;
  RenderResult onOperation(RenderOperation& operation) override;

  void setDrawMode(DrawMode mode) { draw_mode_ = mode; }
  void addChild(std::shared_ptr<View> child);
  // Removes the first child with that id.
  void removeChild(int id);
  size_t childCount() const { return children_.size(); }
  // Null unless it has exactly one child.
  const View* soleChild() const { return children_.size() == 1 ? children_[0].get() : nullptr; }
  View* soleChild() { return children_.size() == 1 ? children_[0].get() : nullptr; }

  // Only a mark for the canvas, which decides whether to draw the group.
  bool isVisible() const { return visible_; }
  void setVisible(bool visible) { visible_ = visible; }

 private:
  RenderResult render(int64_t pts) override;

  std::vector<std::shared_ptr<View>> children_;
  DrawMode draw_mode_ = DrawMode::kTextureToEach;
  BasicView background_{0, 0};
  bool visible_ = true;
};

}  // namespace avcore
