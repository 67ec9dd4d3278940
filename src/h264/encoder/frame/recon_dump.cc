#include "h264/encoder/frame/recon_dump.h"

#include <string>
#include <utility>

#include "h264/common/runtime_wrappers.h"

namespace h264 {
namespace {

bool WritePlanes(const SEncPicture& picture, const SCodedSize& size, std::FILE* file) {
  for (int plane = 0; plane < 3; ++plane) {
    const int scale = plane == 0 ? 2 : 1;  // Crop offsets count chroma samples.
    const int left = scale * size.iCropOffsetLeft;
    const int width = scale * (8 * size.iWidthInMbs - size.iCropOffsetRight) - left;
    const int bottom = scale * (8 * size.iHeightInMbs - size.iCropOffsetBottom);
    for (int y = scale * size.iCropOffsetTop; y < bottom; ++y) {
      const uint8_t* const row = picture.pPlaneData[plane] + y * picture.iPlaneStride[plane];
      if (ZuziWriteFile(row + left, 1, width, file) != width) return false;
    }
  }
  return true;
}

}  // namespace

void DumpReconPicture(SZuziEncoderContext& ctx) {
  std::string name = ctx.LayerParam().szReconDumpFile.data();
  if (name.empty()) name = "rec" + std::to_string(ctx.uiCurDependencyId) + ".yuv";
  const bool append = std::exchange(ctx.bReconDumpOpened[ctx.uiCurDependencyId], true);
  std::FILE* const file = ZuziOpenFile(name.c_str(), append ? "ab" : "wb");
  if (file == nullptr || !WritePlanes(*ctx.pReconPic, ctx.pCodingLayer->pLayerSps->sSize, file)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError, "DumpReconPicture(), cannot write %s", name.c_str());
  }
  ZuziCloseFile(file);
}

}  // namespace h264
