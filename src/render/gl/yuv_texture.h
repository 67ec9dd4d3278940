// Video frames as textures, one for each plane.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/pipeline_video_frame.h"
#include "render/gl/glxx_utils.h"
#include "render/gl/matrix4.h"
#include "render/gl/shader_program.h"

namespace avcore {

// Whether the frame brings a picture in memory or in a pixel buffer.
inline bool HasPlanes(const wend::VideoFrame& frame) {
  return frame.length() > 0 || frame.plane_sizes()[0] > 0 || frame.pixel_buffer();
}

// What the two kinds of frame have in common once their planes have been found. The textures hold
// the picture alone: the padding of its rows is left behind by the upload.
class PlaneTextures {
 public:
  // An index from 1 to 3 is appended to the sampler names ("uTxtY1"), for programs that read
  // several pictures.
  explicit PlaneTextures(int name_index = 0) : name_index_(name_index) {}
  virtual ~PlaneTextures() = default;

  // False, with nothing changed, if the frame's format is not supported or its planes are short.
  virtual bool Update(const wend::VideoFrame& frame) = 0;

  // Binds the planes to the texture units from `first_unit` on. Returns the next free unit, or -1
  // before the first update.
  int Bind(const ShaderProgram& program, int first_unit = 0) const;

  // Nothing before the first update.
  std::optional<ImageFormat> GetFormat() const { return format_; }

  // The texture transform that shows the picture upright, turned by its frame's rotation and
  // cropped to fill a view of `target_aspect`. Needs a picture.
  Matrix4 CutMode(float target_aspect, float alignment) const;

 protected:
  struct PlaneMemory {
    const uint8_t* data = nullptr;
    int row_length = 0;  // Texels.
  };
  struct Picture {
    ImageFormat format;
    int width;
    int height;
    int rotation;
    std::array<PlaneMemory, 3> planes = {};
  };

  void Upload(const Picture& picture);

 private:
  struct Plane {
    GlTexture texture;
    std::string sampler;
  };

  void SetRotation(int degrees);

  const int name_index_;
  std::vector<Plane> planes_;
  std::optional<ImageFormat> format_;
  int width_ = 0;
  int height_ = 0;
  int rotation_ = 0;
  Matrix4 rotation_matrix_;
};

// For frames in memory. Their planes follow each other; the stride of a packed format is in pixels.
class YUVText final : public PlaneTextures {
 public:
  using PlaneTextures::PlaneTextures;
  bool Update(const wend::VideoFrame& frame) override;
  // Whether Update would take the frame: its format is supported and its planes are whole.
  static bool Takes(const wend::VideoFrame& frame) {
    return FindPlanes(frame, /*says_why=*/false).has_value();
  }

 private:
  // Logs why it finds none where `says_why`.
  static std::optional<Picture> FindPlanes(const wend::VideoFrame& frame, bool says_why);
};

// For frames that wrap a pixel buffer, whose own size and format count.
class YUVTextIOS final : public PlaneTextures {
 public:
  using PlaneTextures::PlaneTextures;
  bool Update(const wend::VideoFrame& frame) override;
};

}  // namespace avcore
