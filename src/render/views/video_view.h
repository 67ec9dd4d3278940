#pragma once

#include <cstdint>
#include <vector>

#include "render/gl/yuv_texture.h"
#include "render/views/view.h"

namespace avcore {

// Draws the video frame that it was given last, from memory or from a pixel buffer: turned by the
// frame's rotation and cropped about its middle to fill the view. A frame that cannot be uploaded
// is answered with kNothingToDraw, and the picture stays as it was.
//
// 32-bit frames in memory are taken to begin with their bottom row, as GL reads pictures back; all
// other frames with their top row.
//
// Where it is drawn whole into a texture of its frame's size, neither moved nor mirrored but for
// its rows, an I420 or NV12 frame in memory is turned into RGBA in memory as it comes, which costs
// a fraction of drawing it on a software renderer, and that texture stands for the drawing. Where
// such a frame is drawn so, but into more pixels than its own, it is turned into RGBA at its own
// size all the same, and that texture is drawn in place of its planes, cut and turned over as they
// would be: each pixel drawn then reads one texture in place of two or three planes. Where such a
// picture also has the shape of the pixels it is drawn into, so that nothing of it is cut, it is
// scaled in memory (bilinearly, where the texture would be sampled) and copied into them,
// unblended: a software renderer does the copy as a copy of memory, where sampling every pixel
// drawn costs it several times the scaling. A frame turned into RGBA so, and like the last in
// format and size, keeps its planes out of GL until a draw reads them: the view holds the frame
// till then, or till its next frame, and a draw from the RGBA picture never uploads them.
class VideoView final : public View {
 public:
  VideoView(int id, int layer);

  RenderResult onOperation(RenderOperation& operation) override;

  // Whether its last frame came in memory, in I420 or NV12 and unturned, and it is drawn neither
  // moved nor mirrored, and upside down exactly when `turned_over`.
  bool drawsPlanarFrameUnmoved(bool turned_over) const;

 private:
  RenderResult render(int64_t pts) override;
  bool updateTextureMatrix() override;
  GLuint heldPicture(int width, int height) override;
  bool upload(SharedFrame frame);
  // Whether the frame may keep its planes out of GL until a draw reads them: it is turned into
  // RGBA as it comes, and the planes' textures hold a frame of its format and size, so that only
  // their texels would change.
  bool uploadsPlanesLate(const wend::VideoFrame& frame) const;
  // Puts the held frame's planes into their textures, if one waits; false where they cannot go.
  bool uploadWaitingPlanes();
  // Turns the frame into `picture_`, its top row first if `turned`, else its bottom row.
  void convert(const wend::VideoFrame& frame, bool turned);
  // Whether the last frame, drawn now into the pixel size of this draw, may be drawn from its RGBA
  // picture in place of its planes: unmoved as drawsPlanarFrameUnmoved has it, even in both sizes,
  // and into more pixels than its own, where converting it costs less than it saves.
  bool drawsScaledPicture() const;
  // Draws `picture_`, which holds the frame as its planes do, through the planes' texture matrix;
  // false, with nothing drawn, where GL cannot hold the picture.
  bool renderPicture();
  // `picture_` holding the last frame's RGBA picture, put there on the first call after it was
  // converted; 0 without a current picture, or where GL cannot hold it.
  GLuint pictureTexture();
  // Puts `picture_`'s frame, scaled to the viewport, into the framebuffer bound for drawing, as
  // renderPicture would draw it; false, with nothing drawn, where a copy cannot stand for that
  // draw: the picture would be cut, or the viewport is not the view's, or the draw would blend,
  // test or mask what it writes. Into a texture that is all of the viewport the texels go in place;
  // into anything else, by a blit.
  bool copyScaledPicture();
  // Scales the picture in `rgba_` into `scaled_rgba_` at the view's pixel size, its last row first
  // if `bottom_first`, unless it holds that already.
  void scaleInMemory(bool bottom_first);
  // Puts `image`, the picture in `scaled_rgba_`, into `scaled_`, unless it holds it already, for a
  // blit from `scaled_reader_`; false where GL cannot hold or read it.
  bool holdScaledPicture(const TextureImage& image);

  YUVText yuv_texture_;
  YUVTextIOS buffer_texture_;
  const PlaneTextures* active_ = nullptr;  // Whichever of the two took the last frame.
  // The last frame while its planes are not yet in `yuv_texture_`, which holds an earlier
  // frame's of the same format and size.
  SharedFrame waiting_planes_;
  int last_width_ = 0;
  int last_height_ = 0;
  int last_rotation_ = 0;
  bool flipped_ = false;  // For a frame that begins with its bottom row.

  // The last frame in RGBA, its top row at v = 0 if `picture_turned_`, while `picture_current_`:
  // in `rgba_`, and in `picture_` too once `picture_uploaded_`.
  GlTexture picture_;
  std::vector<uint8_t> rgba_;
  std::vector<int32_t> chroma_rows_;
  bool picture_current_ = false;
  bool picture_uploaded_ = false;
  bool picture_turned_ = false;
  // How the last draw into a texture wanted the picture: in RGBA, and which way up.
  bool converts_ = false;
  bool converts_turned_ = false;
  // Whether the last draw wanted the picture in RGBA, top row first, to draw it scaled.
  bool scales_ = false;
  const ShaderProgram* copy_program_ = nullptr;
  // The last frame scaled to the last viewport it was copied into, kept from frame to frame, in
  // memory while `scaled_current_` and in `scaled_` for the blits, read through `scaled_reader_`,
  // while `scaled_held_`.
  GlTexture scaled_;
  GlFramebuffer scaled_reader_;
  std::vector<uint8_t> scaled_rgba_;
  std::vector<uint16_t> scaled_rows_;
  int scaled_width_ = 0;
  int scaled_height_ = 0;
  bool scaled_bottom_first_ = false;
  bool scaled_current_ = false;
  bool scaled_held_ = false;
};

}  // namespace avcore
