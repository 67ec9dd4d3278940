// A picture's NV12 and I420 planes as the networks' frame views, read in place.

#pragma once

#include "inference/networks/regions.h"
#include "support/photographs.h"

namespace nexo::test {

struct YuvViews {
  networks::FrameView nv12, i420;
};

// Valid while `yuv` lives.
inline YuvViews ViewsOf(const YuvPicture& yuv) {
  YuvViews views;
  networks::FrameView& nv12 = views.nv12;
  networks::FrameView& i420 = views.i420;
  nv12.order = networks::PixelOrder::kNv12;
  i420.order = networks::PixelOrder::kI420;
  nv12.width = i420.width = yuv.width;
  nv12.height = i420.height = yuv.height;
  nv12.planes[0] = i420.planes[0] = yuv.y.data();
  nv12.strides[0] = i420.strides[0] = yuv.width;
  nv12.planes[1] = yuv.uv.data();
  nv12.strides[1] = 2 * yuv.chroma_width();
  i420.planes[1] = yuv.u.data();
  i420.planes[2] = yuv.v.data();
  i420.strides[1] = i420.strides[2] = yuv.chroma_width();
  return views;
}

}  // namespace nexo::test
