// The face-mesh fitter: turns the landmarks of every face of a frame into one textured triangle
// mesh, each vertex with a position in the frame and a texture coordinate in the standard face,
// so that a picture painted on the standard face can be drawn onto the real one. One fitter is
// made per mesh kind in use; it knows no pixels.
//
// What a kind looks like comes from three text files of the makeup resource folder (the standard
// face, the kind's triangle list and its element definitions; their layout is described with the
// script that writes them). The files are checked as they load: a kind whose files are missing or
// do not hold together is not loaded, and a fitter set up for a kind that did not load, or for a
// kind beyond the five, fits empty meshes.
//
// Setup and Fit are called from one thread at a time.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effects/base/types.h"

namespace bellis::algorithm {

// The mesh kinds of the fitter.
enum MeshKind : int32_t {
  kMeshKindWhole = 0,
  kMeshKindHighlight = 1,
  kMeshKindEyeball = 2,
  kMeshKindMouth = 3,
  kMeshKindEyebrow = 4,
};
inline constexpr int kMeshKindCount = 5;

// Landmarks a face may come with.
inline constexpr int kFacePoints240 = 240;
inline constexpr int kFacePoints280 = 280;

// Opens a resource file for reading (open mode 8); null when it cannot be opened.
using ResourceOpener =
    std::function<std::unique_ptr<std::istream>(const std::string& path, int mode)>;

// What the three files of one kind gave.
struct MakeupElementSet {
  int32_t scale_count = 0;                      // NS: items of line 0.
  int32_t patch_count = 0;                      // NP.
  int32_t contour_count = 0;                    // NC.
  std::vector<Vec2> texture_scales;             // Divisors of contour element e.
  std::vector<Vec2> texture_origins;            // Origin of contour element e.
  std::vector<std::vector<int32_t>> contours;   // Landmark ranges [a, b), pairwise.
  std::vector<std::vector<int32_t>> patches;    // Landmark ranges [a, b), pairwise.
  std::vector<std::vector<float>> patch_rects;  // x, y, w, h in texture space.
  std::vector<float> standard_face;             // x, y of the 280 standard landmarks.
  std::vector<uint16_t> triangles;              // Vertex numbers of one face, three a triangle.
};

class FaceMeshFitter {
 public:
  // The folder used when Setup is given an empty one.
  static constexpr const char* kDefaultFolder = "bellis_res/makeup";
  // The shared standard-face file and the two files of each kind, below the folder.
  static constexpr const char* kStandardFaceFile = "/mask/stdface_normalized_280.txt";
  static const char* TriangleFile(int kind);
  static const char* ElementFile(int kind);

  FaceMeshFitter() = default;

  // Stores the opener, loads the kinds 0 to 4 from `folder` and selects `kind`. Always true: a
  // kind that failed to load leaves the fitter fitting empty meshes.
  bool Setup(int32_t kind, const std::string& folder, ResourceOpener opener);
  // Fills the working set from the three files (a step whose path is empty is skipped); false
  // when a file cannot be opened or breaks the file rules.
  bool LoadElementSet(const std::string& standard_face_path, const std::string& triangle_path,
                      const std::string& element_path);

  // Fits one mesh a face; the three lists are cleared first. `landmarks` holds 240 or 280 points
  // a face, face after face; `angles` one (yaw, pitch, roll) list a face, of which the roll is
  // used. Positions and texture coordinates take three floats a vertex. `flipped` is the engine's
  // render-flip flag.
  void Fit(const std::vector<Vec3>& landmarks, const std::vector<std::vector<float>>& angles,
           std::vector<float>& positions, std::vector<float>& texcoords,
           std::vector<uint16_t>& indices, int32_t face_count, bool flipped) const;

  int32_t GetKind() const { return kind_; }
  // Whether the selected kind loaded and holds together.
  bool HasMesh() const { return selected_.has_value(); }
  // The selected set; empty when there is none.
  const MakeupElementSet* GetSelectedSet() const { return selected_ ? &*selected_ : nullptr; }
  // The vertices of one face's mesh of the selected kind; 0 without one.
  int32_t GetFaceVertexCount() const { return face_vertices_; }

  // Whether a loaded set can serve `kind`: counts, ranges and triangle numbers within bounds.
  // Gives the vertex count of one face and the landmarks a face needs.
  static bool CheckElementSet(const MakeupElementSet& set, int32_t kind, int32_t* vertex_count,
                              int32_t* landmarks_needed);

 private:
  bool LoadStandardFace(const std::string& path);
  bool LoadTriangles(const std::string& path);
  bool LoadElements(const std::string& path);
  std::unique_ptr<std::istream> Open(const std::string& path) const;

  // The steps of Fit for one face, over the selected set and the face's points in the scratch
  // lists. `turn` is the face's roll: its cosine, sine and the cosine's magnitude.
  struct FaceTurn {
    float c = 1;
    float s = 0;
    float a = 1;
  };
  // The contour vertices, and the scaled rings around the eyes where the kind has them.
  void AppendContours(const Vec3* p, FaceTurn turn, bool flipped, std::vector<float>& positions,
                      std::vector<float>& texcoords) const;
  // The patch rectangles, turned with the face, into the scratch patches; false at an element of
  // fewer than three points.
  bool PlacePatches(FaceTurn turn, bool flipped) const;
  void AppendPatches(FaceTurn turn, bool flipped, std::vector<float>& positions,
                     std::vector<float>& texcoords) const;
  // Lowers the depth of the mouth's inner vertices to that of their deepest landmarks.
  static void LowerMouthVertices(const Vec3* p, size_t face_start, std::vector<float>& positions);

  ResourceOpener opener_;
  MakeupElementSet working_;
  // One slot a kind; empty for a kind that did not load.
  std::vector<std::optional<MakeupElementSet>> sets_;
  std::optional<MakeupElementSet> selected_;
  int32_t kind_ = 0;
  int32_t face_vertices_ = 0;
  int32_t landmarks_needed_ = 0;
  // Working lists of Fit, kept so that a frame does not allocate once they have grown.
  struct Scratch {
    std::vector<Vec2> xy, face_box, gathered, box, ring, texture_ring, scaled, scaled_texture;
    std::vector<std::array<Vec2, 8>> patches;
  };
  mutable Scratch scratch_;
};

// Polygon helpers over closed polygons of 2-D points.
// The signed shoelace area; 0 for an empty list.
float PolygonArea(const std::vector<Vec2>& points);
// The area-weighted centroid; (-1, -1) when the area is exactly 0.
Vec2 PolygonCentroid(const std::vector<Vec2>& points);
// Appends every point scaled by (sx, sy) about the centroid; nothing for an empty list.
void ScalePolygon(const std::vector<Vec2>& points, std::vector<Vec2>& out, float sx, float sy);
// For more than two of the first `count` points appends (min x, min y) and (max x, max y).
void PointsBoundingBox(const std::vector<Vec2>& points, size_t count, std::vector<Vec2>& out);

}  // namespace bellis::algorithm
