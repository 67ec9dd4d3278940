// The skin of the faces found, as a soft mask that the smoothing and the skin redness are
// weighted by: each face's outline with its forehead, without its eyes, brows and mouth, softened
// at its edges. Beside it, the part of each face where a beard grows (below the foot of the nose,
// within the contour: the upper lip, the chin and the jaw), softened alike, where smoothing tells
// hair from bare skin by its finest texture. Drawn on the CPU at a quarter of the picture's size
// from the 106 landmarks of the latest frame (taken from the face detector on its thread, handed
// over under a lock) and sent as the texture "u_faceMask", the skin in its first channel and the
// beard's part in its second, its first row at the picture's first row. GL thread, but for the
// hand-over.

#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "effects/base/types.h"
#include "effects/components/face_rects.h"
#include "effects/rhi/rhi_texture.h"
#include "vision/framework/face_infos.h"

namespace bellis {

class GLDevice;
class RenderComponent;

// One face's 106 landmarks as fractions of the picture.
using FaceLandmarks = std::vector<Vec2>;

// The faces' skin drawn into `width` x `height` bytes (255 skin, 0 elsewhere, soft edges
// between), rows from the picture's first.
std::vector<uint8_t> DrawFaceSkinMask(const std::vector<FaceLandmarks>& faces, int width,
                                      int height);
// The part of the faces where a beard grows, drawn as DrawFaceSkinMask draws the skin.
std::vector<uint8_t> DrawBeardZone(const std::vector<FaceLandmarks>& faces, int width, int height);

class FaceSkinMask {
 public:
  static constexpr int kScale = 4;  // picture pixels a mask pixel, each way
  static constexpr size_t kMaxFaces = 8;

  // The faces of a frame of the detector; none without infos.
  void OnFaceInfos(const algorithm::TFaceInfos* infos);
  // Whether the latest frame held a face.
  bool HasFaces() const;
  // Draws the mask of the latest faces for a picture of `picture` size into a texture of `step`'s
  // device and sends it as "u_faceMask"; false (and no texture) without faces or a texture. With
  // `reach`, also the box of the picture's pixels outside which the mask, read with linear
  // filtering, is 0 (empty when it is 0 everywhere).
  bool Send(RenderComponent& step, GLDevice* device, SSize picture, PixelBox* reach = nullptr);
  // Sends a mask of no face as "u_faceMask", of the size and format that Send gives for a picture
  // of `picture` size, for a pass that reads the mask only where a face was found. A software
  // renderer compiles a program for each size class and format of texture that its samplers meet,
  // at the draw and in up to hundreds of milliseconds: so the pass meets the same texture with and
  // without faces, and the program made before the first face serves the faces too. The texture
  // that Send fills is made beside it. False without a texture.
  bool SendEmpty(RenderComponent& step, GLDevice* device, SSize picture);
  // Unbinds the texture after a draw.
  static void Clear(RenderComponent& step);

 private:
  mutable std::mutex mutex_;
  std::vector<FaceLandmarks> faces_;
  SharedRef<RHITexture2D> texture_;
  SharedRef<RHITexture2D> empty_;  // SendEmpty's, all 0
  // What the texture holds: the faces it was drawn from, for a picture of this size, and its
  // reach there.
  std::vector<FaceLandmarks> drawn_faces_;
  SSize drawn_picture_;
  PixelBox drawn_reach_;
};

}  // namespace bellis
