// What the engine hands to the render plugin by direct call. Positions and sizes given as floats
// are fractions of the output picture, with the origin at the top left.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/plugin_msg.h"
#include "media/image_format.h"

namespace avcore {

struct NormalizedRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A picture with the bytes R, G, B, A in each pixel. No pixels means no picture.
struct RgbaPixels {
  std::vector<uint8_t> data = {};
  int width = 0;
  int height = 0;
  int stride = 0;  // Pixels.
};

struct RenderInitReq : PluginMsg {
  int output_width = 0;
  int output_height = 0;
  ImageFormat output_format = ImageFormat::kI420;
  int api_level = 0;
  bool has_preview = false;
};

struct RenderAddWatermarkReq : PluginMsg {
  std::string path;
  NormalizedRect rect;
};

// `path` stays empty.
struct RenderAddWatermarkByBufferReq : RenderAddWatermarkReq {
  RgbaPixels pixels;
};

// An animation played from a directory of pictures.
struct RenderAddDynamicAdonsReq : PluginMsg {
  std::string path;
  int64_t duration_ms = 1000;
  int64_t start_time_us = 0;  // Wall clock.
  NormalizedRect rect;
  int rotation = 0;
  bool flip = false;
};

// The pictures that are pushed in place of the camera's.
struct RenderSetImageReq : PluginMsg {
  struct Image {
    std::string path = {};
    RgbaPixels pixels = {};
  };

  Image pause_image;
  Image network_poor_image;
  NormalizedRect rect = {0.5f, 0.5f, 1, 1};  // Of both; x and y give the centre.
};

// Asks for a view that shows a mixed-in video stream.
struct MixViewReq {
  int texture_id = -1;
  ImageFormat format = ImageFormat::kI420;
  int source_width = 0;
  int source_height = 0;
  NormalizedRect rect = {};
  int extra = 0;
  bool keep_width = false;  // Derive the height from the width, not the width from the height.
  bool master = false;      // The stream's frames drive rendering.
  float aspect = 0;         // Of the source; 0 draws without fitting.
};

struct MixViewVisibleReq {
  bool visible = false;
  int view_id = 0;
  NormalizedRect rect = {};
};

}  // namespace avcore
