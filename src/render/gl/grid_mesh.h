#pragma once

#include <cstdint>
#include <vector>

namespace avcore {

// The square [-1, 1] at one depth, cut into cells of two triangles, with texture coordinates over
// [0, 1] from the bottom left. A view builds only the arrays that its program reads.
class GridMesh {
 public:
  struct Layout {
    float depth = -10;
    int divisions = 1;     // Cells along each side.
    bool indexed = false;  // Shared grid points and an index array, not six vertices a cell.
    int layers = 1;        // How many times the square is drawn.
  };

  // Takes a new layout and rebuilds the arrays that exist.
  void Build(const Layout& layout);

  void BuildVertices();
  void BuildTexCoords();
  void BuildColours();

  // Issues the draw call; the caller has set the program and its attributes.
  void Draw() const;

  const Layout& layout() const { return layout_; }
  int draw_count() const;
  const std::vector<float>& vertices() const { return vertices_; }      // x, y, z
  const std::vector<float>& tex_coords() const { return tex_coords_; }  // u, v
  const std::vector<float>& colours() const { return colours_; }        // r, g, b, a
  const std::vector<uint16_t>& indices() const { return indices_; }

 private:
  void BuildIndices();

  Layout layout_;
  std::vector<float> vertices_;
  std::vector<float> tex_coords_;
  std::vector<float> colours_;
  std::vector<uint16_t> indices_;
};

}  // namespace avcore
