// The media engine's construction, base graph, input and output, algorithm frame and render.

#include "effects/media/beauty_media_engine.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "effects/base/log.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/buffing_components.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/green_screen_component.h"
#include "effects/components/makeup_components.h"
#include "effects/components/mask_components.h"
#include "effects/components/shape_components.h"
#include "effects/components/sprite_component.h"
#include "effects/components/yuv_components.h"
#include "effects/stats/biz_stat_helper.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/registry/vision_registry.h"

namespace bellis {
namespace {

// Why the automatic face shape drew nothing while face shaping is off.
constexpr const char* kAutoFaceShapeNeedsFaceShape =
    "face shaping (type 3), which draws the shape it chooses, is off";
// Why the mosaic drew nothing after its last strength switched it off.
constexpr const char* kMosaicOffByStrength = "its strength, from 0 up to 0.01, switches it off";
// Why a lookup in use drew nothing: what it gives every colour is the colour itself.
constexpr const char* kLookupKeepsEveryColour = "it maps every colour to itself";

constexpr const char* kVertexShader = "bellis_res/shaders/TexturePositionMVP.vert.bellis";
constexpr const char* kFragmentShader = "bellis_res/shaders/TexturePosition.frag.bellis";

// The beauty types that make a frame worth rendering, in the order they are asked.
constexpr int kActiveTypes[] = {
    kBeautySkinBuffing, kBeautyFaceBuffing, kBeautyMakeup, kBeautyFaceShape,
    kBeautyBodyShape,   kBeautyWhitening,   kBeautyLut,    kBeautyBackground,
    kBeautyHairRecolor, kBeautyAutoFilter,  kBeautyMosaic,
};

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
bool IsStepEnabled(const RenderChainComponent& chain) {
  SharedRef<T> step = chain.FindStep<T>();
  return step && step->IsEnabled();
}

// The skin form proper: the surface form is a kind of it, so it does not count.
bool IsSkinBuffingEnabled(const RenderChainComponent& chain) {
  for (const SharedRef<RenderComponent>& step : chain.GetSteps()) {
    if (Component::IsKindOf(step.get(), SkinBuffingComponent::GetTypeId()) &&
        !Component::IsKindOf(step.get(), SurfaceBuffingComponent::GetTypeId())) {
      return step->IsEnabled();
    }
  }
  return false;
}

}  // namespace

SharedRef<BeautyMediaEngine> BeautyMediaEngine::Create(bool engine_worker_thread) {
  return SharedRef<BeautyMediaEngine>(new BeautyMediaEngine(engine_worker_thread));
}

BeautyMediaEngine::BeautyMediaEngine(bool engine_worker_thread)
    : mEngine(std::make_unique<Engine>(engine_worker_thread)) {
  SetEngine(mEngine.get());
  // Engines create algorithms only from the factories registered before they were made.
  algorithm::RegisterVisionAlgorithms();
  mAlgEngine = algorithm::AlgEngine::Create(mEngine.get());
  mAlgHelper = MakeRef<BeautyMediaAlgHelper>(mEngine.get());
}

BeautyMediaEngine::~BeautyMediaEngine() {
  // Everything that draws or subscribes goes before the algorithm engine, and the effects engine
  // (with its device and context) goes last of all, with its context current throughout so that
  // the GL objects of the nodes and algorithms are freed where they were made.
  if (mEngine->GetDevice()) {
    if (SharedRef<ZorvEAGLContext> context = mEngine->GetDevice()->GetContext()) {
      context->MakeCurrent();
    }
  }
  if (mAlgEngine) {
    mAlgEngine->UnRegisterFuncByName("AlgAiSegmentFunc", this);
    mAlgEngine->UnRegisterFuncByName("AlgAaiGestureDetectFunc", this);
    // The keying feeds, so that no measurement arrives while the engine goes.
    mAlgEngine->UnRegisterFuncByOwner(this);
  }
  if (BizStatHelper* stats = Stats()) stats->OnEngineDestroy();
  mMaterials.clear();
  mScreenSprite.reset();
  mOutBufferTexture.reset();
  mOutPixelBuffer.reset();
  mSegmentBgYuvNode.reset();
  mRenderChain.reset();
  mBeautyNode.reset();
  mMaterialNode.reset();
  mBaseNode.reset();
  BELLIS_LOGI("delete BeautyMediaEngine sucess");
  mAlgHelper.reset();
  mSegmentBgNode.reset();
  if (mEngine->GetScene()) mEngine->SetScene(nullptr);
  mAlgEngine.reset();
  mMakeupConfigPaths.clear();
  mMakeupConfigLines.clear();
  mCameras.Clear();
  mEngine.reset();
}

bool BeautyMediaEngine::Init(bool with_context, void* /*shared_context*/, bool /*unused*/) {
  if (!mEngine->InitRHI(with_context)) return false;
  return CheckBuiltInResource();
}

bool BeautyMediaEngine::CheckBuiltInResource() {
  const FileUtil& files = *mEngine->GetFileUtil();
  const bool found = files.Exists(files.GetFullPath(kVertexShader)) &&
                     files.Exists(files.GetFullPath(kFragmentShader));
  if (!found) BELLIS_LOGE("CheckBuiltInResource TexturePositionMVP Faild!!!");
  return found;
}

void BeautyMediaEngine::InitBasicNode() {
  auto scene = MakeRef<Scene>(mEngine.get());
  mEngine->SetScene(scene);
  scene->SetTag(kTagScene);

  mBaseNode = MakeRef<Node>(mEngine.get(), kTagBase);
  scene->AddChild(mBaseNode);
  mBeautyNode = MakeRef<Node>(mEngine.get(), kTagBeauty);
  // The chain's rectangle is in output pixels; this camera maps them onto the output target.
  mBeautyNode->camera = MakeRef<Camera>(mEngine.get());
  mBaseNode->AddChild(mBeautyNode);

  mRenderChain = RenderChainComponent::Create(mEngine.get());
  // The picture is the output's first layer: it replaces what the cleared output holds, alpha and
  // all. Blended over nothing, a pixel of alpha a would come out a times as bright with alpha a².
  mRenderChain->SetBlendEnabled(false);
  mBeautyNode->AddComponent(mRenderChain);
  mRenderChain->AddStep(MakeRef<BeautyFilterComponent>(mEngine.get(), mAlgEngine),
                        kStepBeautyFilter);

  mMaterialNode = MakeRef<Node>(mEngine.get(), kTagMaterial);
  mBaseNode->AddChild(mMaterialNode);
  BELLIS_LOGI("InitBasicNode sucess");
}

void BeautyMediaEngine::SetInputTexture(uint32_t texture_id, int width, int height,
                                        bool /*unused*/) {
  const SSize size{width, height, 0};
  if (!mHasInput) SetViewportIfUnset(width, height);
  SharedRef<RHITexture2D> texture = mEngine->GetDevice()->CreateTexture2DFromId(texture_id, size);
  // A converter left from an earlier YUV buffer would paint over this picture.
  if (SharedRef<YUV2RGBComponent> converter = FindStep<YUV2RGBComponent>()) {
    converter->SetEnabled(false);
  }
  if (mUserOutRect) {
    mRenderChain->SetInputTextureAutoSize(std::move(texture), false);
  } else {
    mRenderChain->SetInputTexture(std::move(texture));
    SetOutRect(Rect{0, 0, static_cast<float>(width), static_cast<float>(height)}, false);
  }
  BELLIS_LOGD("SetInputTexture %d", static_cast<int>(texture_id));
  mInputSize = size;
  mAlgEngine->SetInputTextureSize(size);
  mHasInput = true;
}

void BeautyMediaEngine::SetOutRect(const Rect& rect, bool user_rect) {
  if (rect.x == mOutRect.x && rect.y == mOutRect.y && rect.width == mOutRect.width &&
      rect.height == mOutRect.height) {
    return;
  }
  mUserOutRect = user_rect;
  mRenderChain->SetRect(rect, true);
  mAlgEngine->SetOutRect(rect, user_rect);
  mOutRect = rect;
  BELLIS_LOGI("SetOutRect:origin(%f,%f) size(%f,%f)", rect.x, rect.y, rect.width, rect.height);
  SetOutSize(SSize{static_cast<int>(rect.width), static_cast<int>(rect.height), 0});
}

void BeautyMediaEngine::SetOutSize(const SSize& size) {
  BELLIS_LOGI("SetOutSize:%d %d", size.width, size.height);
  mCameras.UpdateCameras(mOutRect, mAlgEngine->render_flip_y);
  if (mBeautyNode && mOutRect.width > 0 && mOutRect.height > 0) {
    mBeautyNode->camera->SetOrtho(0, mOutRect.width, 0, mOutRect.height);
  }
  if (SharedRef<RenderTargetCache> cache = mEngine->GetRenderTargetCache()) cache->Clear();
}

void BeautyMediaEngine::UseRenderFlip(bool flip) {
  if (mAlgEngine->render_flip_y == flip) return;
  mAlgEngine->render_flip_y = flip;
  mCameras.UpdateCameras(mOutRect, flip);
  if (mScreenSprite) mScreenSprite->SetFlipY(!flip);
  if (mToScreen && mBaseNode) {
    if (SharedRef<RGB2YUVComponent> converter = mBaseNode->GetComponent<RGB2YUVComponent>()) {
      converter->SetFlipY(!flip);
    }
  }
}

SharedRef<RenderToComponent> BeautyMediaEngine::OutputTarget() {
  SharedRef<RenderToComponent> target = mBaseNode->GetComponent<RenderToComponent>();
  if (!target) {
    target = MakeRef<RenderToComponent>(mEngine.get());
    mBaseNode->AddComponent(target);
  }
  return target;
}

void BeautyMediaEngine::AddScreenSprite() {
  mScreenSprite = SpriteComponent::Create(mEngine.get());
  // The base node draws its own components outside its target, with the scene's matrix: the
  // sprite covers the whole viewport. The picture is bound before each frame.
  mScreenSprite->SetRect(Rect{-1, -1, 2, 2}, true);
  mScreenSprite->SetFlipY(!mAlgEngine->render_flip_y);
  mBaseNode->AddComponent(mScreenSprite);
}

void BeautyMediaEngine::SetViewportFromOutRect() {
  SetViewportIfUnset(static_cast<int>(mOutRect.width), static_cast<int>(mOutRect.height));
}

void BeautyMediaEngine::SetViewportIfUnset(int width, int height) {
  Scene& scene = *mEngine->GetScene();
  const bool unset = std::ranges::all_of(scene.viewport, [](int value) { return value == 0; });
  if (!unset) return;
  scene.viewport[2] = width;
  scene.viewport[3] = height;
}

void BeautyMediaEngine::ForgetOutPixelBuffer() {
  mOutPixelBuffer.reset();
  if (SharedRef<RGB2YUVComponent> converter = mBaseNode->GetComponent<RGB2YUVComponent>()) {
    converter->SetOutputPixelBuffer(nullptr);
    converter->SetEnabled(false);
  }
  if (mScreenSprite) mScreenSprite->SetEnabled(true);
}

int BeautyMediaEngine::AutoGenOutTexture(bool /*invert*/) {
  if (!(mOutRect.width * mOutRect.height > 0)) {
    BELLIS_LOGW("Assert failed: %s", "mOutSize size must > 0");
    return 0;
  }
  SharedRef<RenderToComponent> output = OutputTarget();
  ForgetOutPixelBuffer();
  const SSize size{static_cast<int>(mOutRect.width), static_cast<int>(mOutRect.height), 0};
  SharedRef<RHIRenderTarget> target = output->GetRenderTarget();
  if (target) {
    SharedRef<RHITexture2D> texture = target->GetTexture();
    if (texture && !(texture->GetSize() == size)) {
      target->Resize(size.width, size.height);
      BELLIS_LOGI("AutoGenOutTexture resize:%d %d", size.width, size.height);
    }
  } else {
    target = mEngine->GetDevice()->CreateRenderTarget(size, RHIDevice::kRenderTargetColor);
    output->SetRenderTarget(target);
    if (mToScreen) {
      AddScreenSprite();
      SetViewportFromOutRect();
    }
    BELLIS_LOGI("AutoGenOutTexture");
  }
  SharedRef<RHITexture2D> texture = target ? target->GetTexture() : nullptr;
  return texture ? static_cast<int>(texture->GetTextureId()) : kMediaNoOutputTexture;
}

void BeautyMediaEngine::SetOutTexture(uint32_t texture_id, int width, int height, bool /*invert*/) {
  SharedRef<RenderToComponent> output = OutputTarget();
  ForgetOutPixelBuffer();
  SharedRef<RHIRenderTarget> target = output->GetRenderTarget();
  if (!target) {
    target = MakeRef<GLRenderTarget>(mEngine.get(), mEngine->GetGLDevice());
    output->SetRenderTarget(target);
    if (mToScreen) {
      AddScreenSprite();
      SetViewportFromOutRect();
    }
    BELLIS_LOGI("SetOutTexture: add target toscreen:%d", mToScreen ? 1 : 0);
  }
  const SSize size{width, height, 0};
  SharedRef<RHITexture2D> texture = target->GetTexture();
  // The texture of an earlier pixel-buffer output is ours: it never becomes the caller's.
  if (texture == mOutBufferTexture) texture.reset();
  if (texture && texture->GetSize() == size) {
    texture->SetTextureId(texture_id);
    return;
  }
  target->SetTexture(mEngine->GetDevice()->CreateTexture2DFromId(texture_id, size));
  BELLIS_LOGI("SetOutTexture new %d size(%d,%d)", static_cast<int>(texture_id), width, height);
}

int BeautyMediaEngine::ProcessAlgorithms(const platform::PixelBufferRef& pixel_buffer,
                                         int input_angle, int output_angle,
                                         uint64_t output_flip_axis,
                                         const algorithm::CameraExif& exif, float brightness) {
  // Without an algorithm nothing reads the frame: the frame is counted and no input is made.
  if (!mAlgEngine->HasFrameAlgorithms()) {
    mAlgEngine->SetCurrentInput(nullptr);
    mAlgEngine->Process(0);
    return kMediaOk;
  }
  // Last frame's input serves again unless an algorithm on its own thread still holds it.
  if (mFrameInput && mFrameInput->GetRefCount() == 1) {
    mFrameInput->Reuse(pixel_buffer, input_angle, output_angle, output_flip_axis);
  } else {
    mFrameInput = MakeRef<algorithm::AlgInputDataPixelBuffer>(
        mEngine.get(), pixel_buffer, input_angle, output_angle, output_flip_axis);
  }
  mFrameInput->SetCameraExif(exif, brightness);
  mAlgEngine->SetCurrentInput(mFrameInput);
  mAlgEngine->Process(0);
  // The caller's buffer is not kept past its frame.
  if (mFrameInput->GetRefCount() == 1) {
    mFrameInput->Reuse(nullptr, 0, 0, algorithm::kFlipAxisNone);
  }
  return kMediaOk;
}

int BeautyMediaEngine::Render(bool finish) {
  mRenderedLastFrame = false;
  // The caller's buffer is not held past its frame, drawn or not.
  const platform::PixelBufferRef yuv_input = std::exchange(mYuvInput, nullptr);
  if (!mEngine->GetDevice()) return kMediaNothingRendered;
  FadeShedEffects();
  if (!HasActiveEffect() && !mToScreen) return kMediaNothingRendered;
  mRenderedLastFrame = true;
  const int64_t start = SystemMicros();
  if (SharedRef<ZorvEAGLContext> context = mEngine->GetDevice()->GetContext()) {
    context->FlushTextureCache();
  }
  BindOutputPicture();
  ApplyKeyingMeasurements();
  PlanYuvConversions(yuv_input.get());
  mEngine->RenderFrame();
  mRenderChain->ForgetPlans();
  ReadBackOutput();
  if (finish) glFinish();
  if (const SharedRef<BizStatHelper>& stats = mEngine->GetBizStatHelper()) {
    stats->OnEngineRender(start, mInputSize);
  }
  return kMediaOk;
}

bool BeautyMediaEngine::IsBeautyTypeEnabled(int type) const {
  if (!mRenderChain) return false;
  const RenderChainComponent& chain = *mRenderChain;
  switch (type) {
    case kBeautySkinBuffing:
      return mBuffingMode == kBuffingSkin ? IsSkinBuffingEnabled(chain)
                                          : IsStepEnabled<SurfaceBuffingComponent>(chain);
    case kBeautyFaceBuffing:
      return IsStepEnabled<FaceBuffingComponent>(chain);
    case kBeautyMakeup:
      return IsStepEnabled<MakeupComponent>(chain);
    case kBeautyBackground:
      return IsStepEnabled<BackgroundProcessComponent>(chain);
    case kBeautyHairRecolor:
      return IsStepEnabled<HairRecolorComponent>(chain);
    case kBeautyMosaic:
      return IsStepEnabled<FaceEffectsMosaicingComponent>(chain);
    case kBeautyFaceShape: {
      SharedRef<FaceShapeComponent> shape = chain.FindStep<FaceShapeComponent>();
      return shape && shape->IsEnabled() && shape->IsSubscribed();
    }
    case kBeautyBodyShape: {
      SharedRef<BodyShapeComponent> shape = chain.FindStep<BodyShapeComponent>();
      return shape && shape->IsEnabled() && shape->IsShapeEnabled();
    }
    case kBeautyWhitening:
    case kBeautyLut: {
      SharedRef<BeautyFilterComponent> filter = chain.FindStep<BeautyFilterComponent>();
      if (!filter || !filter->IsEnabled()) return false;
      return type == kBeautyWhitening ? filter->IsWhiteningEnabled() : filter->IsLutEnabled();
    }
    case kBeautyAutoFilter: {
      auto filter =
          mAlgEngine->GetAlgorithmAs<algorithm::AlgAutofilter>(algorithm::kAlgBizAutoFilter);
      return filter && filter->IsEnabled();
    }
    case kBeautyAutoFaceShape: {
      auto face = mAlgEngine->GetAlgorithmAs<algorithm::AlgFaceAai>(algorithm::kAlgBizFaceAai);
      return face && face->IsAutoFaceShapeOn();
    }
    default:
      return false;
  }
}

SharedRef<RenderComponent> BeautyMediaEngine::StepOfBeautyType(int type) const {
  switch (type) {
    case kBeautySkinBuffing:
      return FindBuffingStep();
    case kBeautyFaceBuffing:
      return FindStep<FaceBuffingComponent>();
    case kBeautyMakeup:
      return FindStep<MakeupComponent>();
    case kBeautyFaceShape:
      return FindStep<FaceShapeComponent>();
    case kBeautyBodyShape:
      return FindStep<BodyShapeComponent>();
    case kBeautyWhitening:
    case kBeautyLut:
      return FindStep<BeautyFilterComponent>();
    case kBeautyBackground:
      return FindStep<BackgroundProcessComponent>();
    case kBeautyHairRecolor:
      return FindStep<HairRecolorComponent>();
    case kBeautyAutoFilter:
      return FindStep<AutoFilterComponent>();
    case kBeautyMosaic:
      return FindStep<FaceEffectsMosaicingComponent>();
    default:
      return nullptr;
  }
}

std::string BeautyMediaEngine::ModelProblemOf(int type) const {
  static constexpr int kFace[] = {algorithm::kAlgBizFaceDetect};
  static constexpr int kFaceShape[] = {algorithm::kAlgBizFaceDetect, algorithm::kAlgBizFaceAai};
  static constexpr int kBody[] = {algorithm::kAlgBizBodyDetect, algorithm::kAlgBizBodyShape};
  static constexpr int kHair[] = {algorithm::kAlgBizHairRecolor};
  static constexpr int kSegment[] = {algorithm::kAlgBizAiSegment};
  std::span<const int> algorithms;
  switch (type) {
    case kBeautyFaceBuffing:
    case kBeautyMakeup:
    case kBeautyMosaic:
      algorithms = kFace;
      break;
    case kBeautyFaceShape:
      algorithms = kFaceShape;
      break;
    case kBeautyBodyShape:
      algorithms = kBody;
      break;
    case kBeautyHairRecolor:
      algorithms = kHair;
      break;
    case kBeautyBackground:
      algorithms = kSegment;
      break;
    default:
      break;
  }
  for (int biz_type : algorithms) {
    if (const auto algorithm = mAlgEngine->GetAlgorithm(biz_type)) {
      std::string problem = algorithm->GetModelProblem();
      if (!problem.empty()) return problem;
    }
  }
  return {};
}

bool BeautyMediaEngine::DidBeautyTypeDraw(int type, std::string* why) const {
  std::string reason;
  const bool drew = [&] {
    const bool enabled = IsBeautyTypeEnabled(type);
    // The background picture draws with the background type off.
    const bool picture = type == kBeautyBackground && !enabled && mSegmentBgNode;
    if (!enabled && !picture) {
      // A picture asked for that could not be read: that, rather than the type being off.
      reason =
          type == kBeautyBackground && !mSegmentBgProblem.empty() ? mSegmentBgProblem : "it is off";
      if (const auto mosaic = FindStep<FaceEffectsMosaicingComponent>();
          type == kBeautyMosaic && mosaic && mosaic->IsOffByStrength()) {
        reason = kMosaicOffByStrength;
      }
      return false;
    }
    if (type == kBeautyAutoFaceShape && !IsBeautyTypeEnabled(kBeautyFaceShape)) {
      reason = kAutoFaceShapeNeedsFaceShape;
      return false;
    }
    if (!mRenderedLastFrame) {
      reason = "the frame was not rendered";
      return false;
    }
    if (picture) return DidSegmentBackgroundDraw(reason);
    if (type == kBeautyAutoFaceShape || type == kBeautyFaceShape || type == kBeautyBodyShape) {
      return DidShapeDraw(type, reason);
    }
    const SharedRef<RenderComponent> step = StepOfBeautyType(type);
    if (!step) return false;
    if (type == kBeautyWhitening || type == kBeautyLut) {
      const auto& filter = static_cast<const BeautyFilterComponent&>(*step);
      const int slot = type == kBeautyLut ? BeautyFilterComponent::kLutSlot
                                          : BeautyFilterComponent::kWhiteningSlot;
      // The skin's red, the saturation and the contrast draw with the whitening, or with the
      // lookup while the whitening is off.
      const bool tone = filter.ShowsTone() &&
                        (type == kBeautyWhitening || !IsBeautyTypeEnabled(kBeautyWhitening));
      if (step->DrewInLastRun() && filter.IsSlotInUse(slot) && !tone && filter.LookupsLeftOut()) {
        reason = kLookupKeepsEveryColour;
        return false;
      }
      if (step->DrewInLastRun() && (filter.IsSlotInUse(slot) || tone)) return true;
      reason = filter.GetSlotProblem(slot);
      if (reason.empty() && !filter.IsSlotInUse(slot)) reason = "its strength is 0";
      return false;
    }
    if (step->DrewInLastRun()) return true;
    if (type == kBeautyBackground && !mSegmentBgProblem.empty() &&
        step->GetIdleReason() != nullptr &&
        std::string_view(step->GetIdleReason()) == BackgroundProcessComponent::kUnreadablePicture) {
      reason = mSegmentBgProblem;
      return false;
    }
    reason = ModelProblemOf(type);
    if (reason.empty() && step->GetIdleReason() != nullptr) reason = step->GetIdleReason();
    // No part has a picture: a picture that a makeup folder listed was refused, say which.
    if (type == kBeautyMakeup && reason == MakeupComponent::kNoPicture) {
      for (int part = 0; part < kMakeupPartCount; ++part) {
        const auto problem = mMakeupConfigProblems.find(part);
        if (problem == mMakeupConfigProblems.end()) continue;
        reason = problem->second;
        break;
      }
    }
    return false;
  }();
  // Strengths that shedding faded out read as 0 to their steps: that is not the reason.
  if (!drew && mRenderedLastFrame && IsBeautyTypeEnabled(type)) {
    if (std::string shed = ShedReason(type); !shed.empty()) reason = std::move(shed);
  }
  if (why != nullptr) *why = drew ? std::string() : std::move(reason);
  return drew;
}

bool BeautyMediaEngine::DidShapeDraw(int type, std::string& why) const {
  const auto face = mAlgEngine->GetAlgorithmAs<algorithm::AlgFaceAai>(algorithm::kAlgBizFaceAai);
  const std::string waiting = face ? face->GetAutoFaceShapeWaitingReason() : std::string();
  const SharedRef<ShapeComponent> step =
      type == kBeautyBodyShape ? SharedRef<ShapeComponent>(FindStep<BodyShapeComponent>())
                               : SharedRef<ShapeComponent>(FindStep<FaceShapeComponent>());
  // The automatic face shape draws through face shaping, with the strengths it chose.
  if (type == kBeautyAutoFaceShape && !waiting.empty()) {
    why = waiting;
    return false;
  }
  if (!step) return false;
  if (step->DrewInLastRun() && step->MovedInLastDraw()) return true;
  if (step->DrewInLastRun()) {
    if (type != kBeautyFaceShape || waiting.empty()) {
      why = ShapeComponent::kStrengthsMoveNothing;
      return false;
    }
    // An estimator that could not be set up never chooses: what stands in its way, rather than
    // a wait that has no end.
    const std::shared_ptr<algorithm::AlgAutoFaceShape> estimator = face->auto_face_shape();
    why = estimator && !estimator->IsInitialized()
              ? "the automatic face shape (type 12) cannot choose its strengths: " + waiting
              : "the automatic face shape has not chosen its strengths yet";
    return false;
  }
  why = ModelProblemOf(type == kBeautyAutoFaceShape ? kBeautyFaceShape : type);
  if (why.empty() && step->GetIdleReason() != nullptr) why = step->GetIdleReason();
  return false;
}

bool BeautyMediaEngine::HasActiveEffect() const {
  for (int type : kActiveTypes) {
    if (IsBeautyTypeEnabled(type)) return true;
  }
  if (mMaterialNode && !mMaterialNode->GetChildren().empty()) return true;
  if (mAlgEngine->HasDebugDrawings()) return true;
  if (!mRenderChain) return false;
  if (mRenderChain->FindStep<GreenScreenV2Component>() ||
      mRenderChain->FindStep<ColorRangeCutoutComponent>()) {
    return true;
  }
  SharedRef<ArWritingComponent> writing = mRenderChain->FindStep<ArWritingComponent>();
  return writing && writing->IsEnabled();
}

void BeautyMediaEngine::SetStatsEnabled(bool enabled) {
  if (const SharedRef<BizStatHelper>& stats = mEngine->GetBizStatHelper()) {
    stats->SetEnable(enabled);
  }
}

}  // namespace bellis
