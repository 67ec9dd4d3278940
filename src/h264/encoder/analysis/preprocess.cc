/*
 * Turns each input picture into one source picture per spatial layer and gathers statistics on it
 * before coding. AllocSpatialPictures has to succeed first, since BuildSpatialPicList writes into
 * the stored pictures: it checks the input, refits the layers when the input size changes, lists
 * the layers to code, fills their pictures from the top layer down and tests for a scene change.
 * AnalyzeLayerPicture later works on the context's current source. The derived classes decide how
 * the store is laid out and which picture serves as reference.
 */
#include "h264/encoder/analysis/preprocess.h"

#include <algorithm>
#include <cstring>

#include "h264/encoder/analysis/camera_preprocess.h"
#include "h264/encoder/analysis/screen_preprocess.h"

namespace h264 {
namespace {

constexpr uint8_t kBlack[3] = {0, 128, 128};
constexpr float kScreenMbTreeStrength = 0.2f;
constexpr int kMinScaledSide = 4;

Resolution SizeOf(const SEncPicture& picture) {
  return {picture.iPixelWidth, picture.iPixelHeight};
}

// Chroma planes have half the luma width and height.
Resolution PlaneSize(Resolution luma, int plane) {
  return plane == 0 ? luma : Resolution{luma.iWidth / 2, luma.iHeight / 2};
}

// The result borrows the picture's planes and copies no samples. `size` may be smaller than the
// picture, which limits processing to the part that holds the image.
SVpPicture Describe(const SEncPicture& picture, Resolution size) {
  SVpPicture described{.rect = {.width = size.iWidth, .height = size.iHeight}};
  std::ranges::copy(picture.pPlaneData, described.planes);
  std::ranges::copy(picture.iPlaneStride, described.strides);
  return described;
}

void CopyPlanes(const uint8_t* const* planes, const int32_t* strides, Resolution size,
                SEncPicture& to) {
  for (int plane = 0; plane < 3; ++plane) {
    const auto [width, height] = PlaneSize(size, plane);
    for (ptrdiff_t y = 0; y < height; ++y) {
      std::memcpy(to.pPlaneData[plane] + y * to.iPlaneStride[plane],
                  planes[plane] + y * strides[plane], width);
    }
  }
}

void FillOutside(Resolution filled, SEncPicture& picture) {
  for (int plane = 0; plane < 3; ++plane) {
    const Resolution inner = PlaneSize(filled, plane);
    const Resolution outer = PlaneSize(SizeOf(picture), plane);
    // Rows inside the image need work only if there is a strip to its right. For 320x180 in
    // 320x192 the luma loop starts at row 180 and fills 12 whole rows; for 300x192 it starts at
    // row 0 and fills 20 samples in each. Equal sizes write nothing.
    for (int y = inner.iWidth < outer.iWidth ? 0 : inner.iHeight; y < outer.iHeight; ++y) {
      uint8_t* const row = picture.pPlaneData[plane] + y * picture.iPlaneStride[plane];
      std::fill(row + (y < inner.iHeight ? inner.iWidth : 0), row + outer.iWidth, kBlack[plane]);
    }
  }
}

bool CanCopy(const SourcePicture& input, Resolution size) {
  // The sides are tested before the area, so the product is formed only from bounded values. The
  // stride tests keep a copied row from running past the input's own row.
  return size.iWidth <= kMaxPictureSide && size.iHeight <= kMaxPictureSide &&
         size.iWidth * size.iHeight <= kMaxPictureArea && input.iStride[0] >= size.iWidth &&
         input.iStride[1] >= size.iWidth / 2 && input.iStride[2] >= size.iWidth / 2;
}

bool IsCodedNow(const SZuziSvcCodingParam& param, int layer) {
  const SLayerInternalParam& internal = param.sDependencyLayers[layer];
  return TidOfCodingIndex(internal, internal.iCodingIndex, param.uiGopSize) != kPositionNotCoded;
}

}  // namespace

CZuziPreProcess::CZuziPreProcess(SZuziEncoderContext& ctx)
    : ctx_(ctx), param_(*ctx.pSvcParam), vp_(CreateVpInterface(param_.uiCpuFeatureMask)) {}

bool CZuziPreProcess::AllocSpatialPictures() {
  for (int layer = 0; layer < param_.iSpatialLayerNum; ++layer) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceWarning, "bEnableMemRed=%d", param_.bEnableMemRed);
    const SvcSpatialLayerParam& size = param_.sSpatialLayers[layer];
    source_store_[layer].resize(StoreSize(layer));
    for (auto& picture : source_store_[layer]) {
      picture = AllocPicture(ctx_.pMemAlign, size.iVideoWidth, size.iVideoHeight);
      if (!picture) return false;
    }
  }
  // The constructor cannot report a null result from CreateVpInterface, so it surfaces here as a
  // failed allocation.
  return vp_ != nullptr;
}

size_t CZuziPreProcess::WorkingPictureCount(int layer) const {
  const int reference_layers = std::max<int>(param_.sDependencyLayers[layer].uiMaxTemporalId, 1);
  // With uiMaxTemporalId 2 this gives 4 pictures, or 3 with bEnableMemRed. In the camera store the
  // smaller count makes entry 2 the current source, so sources of temporal id 2 are not kept.
  return reference_layers + (param_.bEnableMemRed ? 1 : 2);
}

EncResult CZuziPreProcess::BuildSpatialPicList(const SourcePicture& input) {
  // Odd sizes lose their last column or row, so that the chroma planes are exactly half: 641x361
  // becomes 640x360.
  const Resolution size{input.iPicWidth & ~1, input.iPicHeight & ~1};
  if (!CanCopy(input, size)) return EncResultInvalidInput;
  if (size != input_size_ && !PrepareScaledSource(size)) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceError,
                   "Failed in allocating memory in BuildSpatialPicList");
    return EncResultNoResources;
  }

  ListLayersToCode();
  // A picture that no layer codes is dropped before any copying. FillLayerPictures also relies on
  // this, as it reads the front of the list.
  if (ctx_.sLayerOrder.empty()) return EncResultOk;
  FillLayerPictures(input);
  // Comes last because the test reads the filled top picture and the IDR flags that
  // ListLayersToCode has set.
  ctx_.pVaa->bSceneChangeFlag = DetectSceneChange();
  return EncResultOk;
}

bool CZuziPreProcess::PrepareScaledSource(Resolution input_size) {
  const SLayerInternalParam& top = param_.sDependencyLayers[param_.TopLayer()];
  input_copy_.reset();
  // Only an input that exceeds the top layer in width or height needs a picture of its own to be
  // scaled from; any other is written straight into the top layer's picture.
  if (top.iActualWidth < input_size.iWidth || top.iActualHeight < input_size.iHeight) {
    input_copy_ = AllocPicture(ctx_.pMemAlign, input_size.iWidth, input_size.iHeight);
    if (!input_copy_) return false;
  }
  input_size_ = input_size;
  param_.sPicRect = {.iWidth = input_size.iWidth, .iHeight = input_size.iHeight};
  // Reads both `input_size_` and `input_copy_`, so it must follow their update.
  ComputeScaledLayerSizes();
  return true;
}

void CZuziPreProcess::ComputeScaledLayerSizes() {
  const auto [input_width, input_height] = input_size_;
  for (int layer = 0; layer < param_.iSpatialLayerNum; ++layer) {
    int width = param_.sDependencyLayers[layer].iActualWidth;
    int height = param_.sDependencyLayers[layer].iActualHeight;
    // Fits the input's aspect ratio into the layer, comparing by cross-multiplication. A 1280x720
    // input in a 640x480 layer gives 460800 < 614400, so the height becomes 720 * 640 / 1280 =
    // 360. A 640x480 input in a 1280x720 layer takes the other branch and gets a width of 640 *
    // 720 / 480 = 960.
    if (input_height * width < input_width * height) {
      height = input_height * width / input_width;
    } else {
      width = input_width * height / input_height;
    }
    scaled_size_[layer] = {std::max(width, kMinScaledSide), std::max(height, kMinScaledSide)};
  }
  // Without a separate copy the top picture holds the input unscaled, so its size replaces the
  // fitted one.
  if (!input_copy_) scaled_size_[param_.TopLayer()] = input_size_;
}

void CZuziPreProcess::ListLayersToCode() {
  const auto layers = std::span(param_.sDependencyLayers).first(param_.iSpatialLayerNum);
  // A period of 0 turns periodic IDR pictures off and must be ruled out before 1 is subtracted. A
  // period of 30 is over once the top layer's count reaches 29; if that layer is not coded now,
  // the test holds again at its next coded picture.
  const bool period_over = param_.uiIntraPeriod != 0 && IsCodedNow(param_, param_.TopLayer()) &&
                           param_.uiIntraPeriod - 1 <= layers.back().iPFramesSinceIdr;
  ctx_.pVaa->bIdrPeriodFlag = period_over;
  if (period_over) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                   "pSvcParam->uiIntraPeriod=%d, pCtx->pVaa->bIdrPeriodFlag=1",
                   param_.uiIntraPeriod);
  }

  // A layer of reduced rate must not miss an IDR picture, and scalable layers share theirs.
  const bool shared_request =
      !param_.bSimulcastAVC &&
      std::ranges::any_of(layers, &SLayerInternalParam::bEncCurFrmAsIdrFlag);
  ctx_.sLayerOrder.clear();
  for (int layer = 0; layer < param_.iSpatialLayerNum; ++layer) {
    layers[layer].bEncCurFrmAsIdrFlag |= shared_request;
    // The index returns to the start of the GOP before IsCodedNow looks at it, so a layer of
    // reduced rate is judged at that position and not at the one it had reached.
    if (period_over || layers[layer].bEncCurFrmAsIdrFlag) layers[layer].iCodingIndex = 0;
    // Layers are added in ascending order, so the front entry is the lowest one coded;
    // FillLayerPictures stops there.
    if (IsCodedNow(param_, layer)) ctx_.sLayerOrder.push_back({&GetLayerPicture(layer), layer});
  }
}

void CZuziPreProcess::FillLayerPictures(const SourcePicture& input) {
  const int top = param_.TopLayer();
  SEncPicture& copy = input_copy_ ? *input_copy_ : GetLayerPicture(top);
  CopyPlanes(input.pPlane.data(), input.iStride.data(), input_size_, copy);
  if (param_.bEnableDenoise) {
    const SVpPicture described = Describe(copy, input_size_);
    // Filters the encoder's own copy in place, before any scaling, so the lower layers derive from
    // the denoised picture.
    vp_->Process(kVpDenoise, &described, nullptr);
  }
  if (input_copy_) {
    CopyOrScalePicture(copy, input_size_, GetLayerPicture(top), scaled_size_[top]);
  } else {
    FillOutside(input_size_, copy);
  }
  // Each layer is scaled from the one above, so a layer in between is filled even when it is not
  // coded: with only 0 and 2 listed, 1 is still made as the source of 0. Layers below the lowest
  // listed one are left as they are.
  for (int layer = top - 1; layer >= ctx_.sLayerOrder.front().iDependencyId; --layer) {
    CopyOrScalePicture(GetLayerPicture(layer + 1), scaled_size_[layer + 1], GetLayerPicture(layer),
                       scaled_size_[layer]);
  }
}

void CZuziPreProcess::CopyOrScalePicture(const SEncPicture& from, Resolution from_size,
                                         SEncPicture& to, Resolution to_size) {
  if (from_size == to_size) {
    CopyPlanes(from.pPlaneData.data(), from.iPlaneStride.data(), from_size, to);
  } else {
    const SVpPicture source = Describe(from, from_size);
    const SVpPicture destination = Describe(to, to_size);
    vp_->Process(kVpDownsample, &source, &destination);
  }
  // Stored pictures are reused, so the area around the image would otherwise keep samples of an
  // earlier one.
  FillOutside(to_size, to);
}

void CZuziPreProcess::AnalyzeLayerPicture() {
  SFrameAnalysis& analysis = *ctx_.pVaa;
  analysis.fMbtreeStrength =
      param_.IsScreenContent() ? kScreenMbTreeStrength : param_.fMbTreeStrength;
  analysis.iMbtreeBlockSize = param_.iMbTreeParam;
  analysis.iMbtreeEnabled = param_.bMbTreeQpAdjust;
  // The fMbtree and iMbtree settings above are stored even when the statistics are skipped.
  if (param_.bPlainPathEligible) return;

  const bool intra = ctx_.iCurSliceType == kSliceI;
  SEncPicture& reference = AnalysisReference();
  // Asking for squared differences too lets one pass give both the variance and the background.
  SVpVaaParam request{
      .calcVariance = param_.bEnableAdaptiveQuant || (intra && param_.iRCMode > RC_QUALITY_MODE),
      .calcBackground = param_.bEnableBackgroundDetection && !intra,
      .calcSsd = param_.bEnableAdaptiveQuant,
      .result = &analysis};
  // Fills `analysis`, which AnalyzeBlocks passes on to its own steps, so the order matters.
  Run(kVpVaaStatistics, request, *ctx_.pSourcePic, &reference);
  AnalyzeBlocks(reference);
}

bool CZuziPreProcess::Process(VpMethod method, const SEncPicture& current,
                              const SEncPicture* reference) {
  const SVpPicture first = Describe(current, SizeOf(current));
  // A missing reference is passed as an empty description, not as a null pointer.
  const SVpPicture second = reference ? Describe(*reference, SizeOf(*reference)) : SVpPicture();
  return vp_->Process(method, &first, &second) == kVpOk;
}

bool CZuziPreProcess::ResizePicture(SEncPicture& picture, SEncPicture& scratch,
                                    SPictureExtras extras) {
  const Resolution size = SizeOf(scratch);
  if (SizeOf(picture) == size) return true;
  // The scaled content waits in `scratch`, which already has the target size, while the picture's
  // buffers are replaced; it is then copied back without further scaling.
  CopyOrScalePicture(picture, SizeOf(picture), scratch, size);
  if (!AllocPictureBuffers(ctx_.pMemAlign, picture, size.iWidth, size.iHeight, extras))
    return false;
  CopyOrScalePicture(scratch, size, picture, size);
  return true;
}

// Adapts the pictures of layer 0, and no other, to a new layer size while keeping their content.
// Buffers change inside the same SEncPicture objects, so pointers to those objects remain valid.
bool CZuziPreProcess::ResizePictures() {
  const SvcSpatialLayerParam& layer = param_.sSpatialLayers[0];
  const auto scratch = AllocPicture(ctx_.pMemAlign, layer.iVideoWidth, layer.iVideoHeight);
  if (!scratch) return false;
  for (const auto& source : source_store_[0]) {
    if (!ResizePicture(*source, *scratch, {})) return false;
  }
  for (const auto& picture : ctx_.ppRefPicListExt[0].pPicturePool) {
    if (!ResizePicture(*picture, *scratch, ReconstructionExtras(param_))) return false;
    // References go through PrepareForPrediction after the resize, so that it works on the
    // rescaled samples.
    if (picture->bUsedAsRef) {
      PrepareForPrediction(*ctx_.pFuncList, *picture, ctx_.pScratchBuf.data());
    }
  }
  // BuildSpatialPicList refits only when the input size changes. Here the layer changed instead,
  // so the fit is redone for the last input size.
  return PrepareScaledSource({param_.sPicRect.iWidth, param_.sPicRect.iHeight});
}

std::unique_ptr<CZuziPreProcess> CreatePreProcess(SZuziEncoderContext& ctx) {
  if (ctx.pSvcParam->IsScreenContent()) return std::make_unique<CZuziPreProcessScreen>(ctx);
  return std::make_unique<CZuziPreProcessVideo>(ctx);
}

}  // namespace h264
