/*
 * Lays a square out as a grid of triangles in client memory and draws it from there. A view first
 * calls the builders for the arrays it needs; Build then stores a new layout and refills only
 * those that already hold values. One walk over the grid serves positions, texture coordinates and
 * colours, so their elements stay in step.
 */
#include "render/gl/grid_mesh.h"

#include <GLES3/gl3.h>

#include <iterator>

namespace avcore {
namespace {

struct Corner {
  int column;
  int row;
};
// Both triangles share the diagonal from (0, 1) to (1, 0) and wind clockwise with rows going up.
constexpr Corner kCellCorners[] = {{0, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}, {1, 0}};

// Calls visit(column, row) for the corners of every triangle, in drawing order.
void ForEachCorner(const GridMesh::Layout& layout, auto visit) {
  for (int layer = 0; layer < layout.layers; ++layer) {
    for (int row = 0; row < layout.divisions; ++row) {
      for (int column = 0; column < layout.divisions; ++column) {
        for (const Corner& corner : kCellCorners) visit(column + corner.column, row + corner.row);
      }
    }
  }
}

// Calls visit(u, v) for every element of the vertex arrays.
void ForEachVertex(const GridMesh::Layout& layout, auto visit) {
  const auto visit_point = [&, cells = static_cast<float>(layout.divisions)](int column, int row) {
    visit(static_cast<float>(column) / cells, static_cast<float>(row) / cells);
  };
  if (!layout.indexed) return ForEachCorner(layout, visit_point);
  // The points are stored once whatever the number of layers, as only the indices repeat. Two
  // divisions give 3 x 3 points.
  for (int row = 0; row <= layout.divisions; ++row) {
    for (int column = 0; column <= layout.divisions; ++column) visit_point(column, row);
  }
}

}  // namespace

void GridMesh::Build(const Layout& layout) {
  layout_ = layout;
  if (!vertices_.empty()) BuildVertices();
  if (!tex_coords_.empty()) BuildTexCoords();
  if (!colours_.empty()) BuildColours();
  BuildIndices();
}

void GridMesh::BuildVertices() {
  vertices_.clear();
  ForEachVertex(layout_, [this](float u, float v) {
    for (float value : {2 * u - 1, 2 * v - 1, layout_.depth}) vertices_.push_back(value);
  });
}

void GridMesh::BuildTexCoords() {
  tex_coords_.clear();
  ForEachVertex(layout_, [this](float u, float v) {
    for (float value : {u, v}) tex_coords_.push_back(value);
  });
}

void GridMesh::BuildColours() {
  size_t count = 0;
  ForEachVertex(layout_, [&count](float, float) { ++count; });
  colours_.assign(4 * count, 1.0f);
}

void GridMesh::BuildIndices() {
  indices_.clear();
  if (!layout_.indexed) return;
  ForEachCorner(layout_, [this](int column, int row) {
    // Must number points as ForEachVertex stores them, row by row: with 2 divisions, column 1 of
    // row 2 is 2 * 3 + 1 = 7. Sixteen bits reach 255 divisions, whose last index is 65535.
    indices_.push_back(static_cast<uint16_t>(row * (layout_.divisions + 1) + column));
  });
}

int GridMesh::draw_count() const {
  return static_cast<int>(std::size(kCellCorners)) * layout_.divisions * layout_.divisions *
         layout_.layers;
}

void GridMesh::Draw() const {
  if (layout_.indexed) {
    // The indices are passed as a client pointer, so no element array buffer may be bound, or GL
    // would take the address as an offset into it.
    glDrawElements(GL_TRIANGLES, draw_count(), GL_UNSIGNED_SHORT, indices_.data());
  } else {
    glDrawArrays(GL_TRIANGLES, 0, draw_count());
  }
}

}  // namespace avcore
