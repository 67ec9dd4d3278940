// The beauty media engine: the native core under the application-facing effects engine. It owns
// the effects engine (scene and render device), the algorithm engine, the base node chain with
// the beauty render chain, and the input and output textures and rectangles. Every operation
// runs on the thread that owns the GL context (the frame thread) and none may overlap another;
// it takes no lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/components/mask_components.h"
#include "effects/components/render_chain_component.h"
#include "effects/components/yuv_components.h"
#include "effects/media/material_info.h"
#include "effects/scene/engine.h"
#include "effects/scene/material_camera.h"
#include "effects/scene/node.h"
#include "platform/pixel_buffer.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_input.h"

namespace bellis {

class BizStatHelper;

// The beauty types of the media engine's settings.
enum BeautyType : int {
  kBeautySkinBuffing = 0,
  kBeautyFaceBuffing = 1,
  kBeautyMakeup = 2,
  kBeautyFaceShape = 3,
  kBeautyWhitening = 4,
  kBeautyLut = 6,
  kBeautyBackground = 7,
  kBeautyBodyShape = 8,
  kBeautyHairRecolor = 9,
  kBeautyAutoFilter = 21,
  kBeautyAutoFaceShape = 23,
  kBeautyMosaic = 24,
};

// The keys of the render-chain steps, which run in key order.
enum BeautyStepKey : int {
  kStepAutoFilter = 7,
  kStepBuffing = 10,
  kStepHairRecolor = 11,
  kStepBackground = 15,
  kStepFaceBuffing = 20,
  kStepMakeup = 30,
  kStepCompose = 35,
  kStepBeautyFilter = 40,
  kStepFaceShape = 43,
  kStepBodyShape = 44,
  kStepMosaic = 70,
};

// Beauty params are numbered from 1.
inline constexpr int kBeautyParamCount = 24;

// Skin-buffing implementations.
enum BuffingMode : int {
  kBuffingSurface = 1,  // Any value but kBuffingSkin selects the surface form.
  kBuffingSkin = 2,
};

// Results of the frame operations.
inline constexpr int kMediaOk = 0;
inline constexpr int kMediaNothingRendered = -10;
inline constexpr int kMediaNoOutputTexture = -999;

// The node tags of the base graph.
enum BaseNodeTag : int {
  kTagScene = 1,
  kTagBase = 2,
  kTagBeauty = 3,
  kTagMaterial = 4,
};

class BeautyMediaEngine : public Ref {
 public:
  // `engine_worker_thread` is handed to the effects engine. The media engine is bound to the
  // effects engine it owns, so it is made here rather than through MakeRef.
  static SharedRef<BeautyMediaEngine> Create(bool engine_worker_thread);
  explicit BeautyMediaEngine(bool engine_worker_thread);
  ~BeautyMediaEngine() override;

  // Makes the render device over the current GL context, or over one of its own when
  // `with_context`, and checks the built-in shaders. The other arguments are not read.
  bool Init(bool with_context, void* shared_context = nullptr, bool unused = false);
  bool CheckBuiltInResource();
  // Builds the scene, the base, beauty and material nodes and the render chain.
  void InitBasicNode();

  // Wraps the caller's texture as the chain's input; while the caller has fixed no output
  // rectangle, the output follows the input size.
  void SetInputTexture(uint32_t texture_id, int width, int height, bool unused = false);
  void SetOutRect(const Rect& rect, bool user_rect);
  void SetOutSize(const SSize& size);
  // Draws the coming frame with the render flip on or off: the material cameras follow it, and the
  // screen shows the output's rows bottom first exactly when it is off. Nothing when unchanged.
  void UseRenderFlip(bool flip);
  // A render target of the output size of its own; its GL texture name, 0 for an empty output
  // size, kMediaNoOutputTexture when the target has no texture.
  int AutoGenOutTexture(bool invert = false);
  // Draws into the caller's texture; the same size only swaps the GL name.
  void SetOutTexture(uint32_t texture_id, int width, int height, bool invert = false);

  // The application's pixel buffers, bound once a frame before the algorithms run: the output
  // first, then the input. BGRA and RGBA buffers are textures of their own; any other format
  // (NV12, I420) goes through a conversion step. A texture cannot share a buffer's memory here,
  // so the input is uploaded on every call and a BGRA or RGBA output is read back into the
  // buffer, with its stride and byte order, by every Render that draws. The same buffer may be
  // both input and output. The caller keeps the buffers.
  // A YUV input and a YUV output of its format and size, drawn by effects that all know before
  // they draw where they change the picture (face and body shaping), are converted into RGB and
  // back only there: every other byte of the output is the input's.
  void SetInputPixelBuffer(const platform::PixelBufferRef& pixel_buffer);
  void SetOutPixelBuffer(const platform::PixelBufferRef& pixel_buffer);
  // Lets go of the application's buffers once its frame is done, drawn or not, so that memory it
  // lends goes back when it lets go of it; the next frame binds its own.
  void ForgetPixelBuffers();
  // With `whole`, YUV pictures are converted whole whatever the effects change, as before the
  // conversions kept to the effects' reach; for comparing the two.
  void ConvertWholeYuvPictures(bool whole) { mWholeYuvPictures = whole; }

  // One algorithm frame over the pixel buffer.
  int ProcessAlgorithms(const platform::PixelBufferRef& pixel_buffer, int input_angle,
                        int output_angle, uint64_t output_flip_axis,
                        const algorithm::CameraExif& exif, float brightness);
  // One engine frame; kMediaNothingRendered, with no GL work, when nothing is active and nothing
  // goes to the screen. `finish` waits for the GPU.
  int Render(bool finish);
  // A frame that was refused draws nothing: what the last one drew is no longer what was drawn.
  void ForgetLastFrame() { mRenderedLastFrame = false; }

  // For a push that is short of processor (BellisEngine::setShedding): from level 1 the whitening
  // is left out, from 2 the skin smoothing and the sharpening too; what follows faces and bodies
  // (makeup, shaping, stickers), lookups and backgrounds never are. Each fades out over
  // kShedFadeFrames frames, and back in once the level falls, so that the look does not jump;
  // the params keep the values that were set.
  static constexpr int kShedFadeFrames = 15;
  void SetShedding(int level) { mShedLevel = level; }

  // Beauty settings. A type's step is made on first enable and only switched off afterwards.
  void SetBeautyType(int type, bool enable, bool unused, int mode);
  void SetBeautyParam(int param, float value);
  // The value last set for a param whose component exists; the auto filter's rates for 17 to 19;
  // 0 otherwise.
  float GetBeautyParam(int param) const;
  void SetLutImage(const std::string& path, bool flip);
  void UpdateFaceShape(int shape_type, float value);
  void UpdateBodyShapeType(int shape_type, float scale);
  // The picture shown behind the person (a PNG); an empty path, or one that cannot be decoded,
  // removes it. Showing one switches the background process off.
  void SetSegmentBackgroundImage(const std::string& path, bool flip_x, bool flip_y);
  // The same from pixels in memory (RGBA-like, or I420 converted once here); null or an empty
  // size removes it. The memory is read during the call only.
  void SetSegmentBackground(const YuvFrame* frame, bool flip_x, bool flip_y);
  const SharedRef<Node>& GetSegmentBackgroundNode() const { return mSegmentBgNode; }

  // Makeup. Types are the makeup parts 0..10; others are ignored. SetMakeup reads the blend
  // type and frame count from the first file name ("name.count.blend.png"); a layered part with
  // three or more frames names a folder whose "config" file lists the pictures of its two
  // layers, and a listed name that leaves the folder is skipped.
  void SetMakeup(int makeup_type, const std::vector<std::string>& paths, int blend_type, int fps);
  void SetMakeupAlpha(int part, bool female, float alpha);
  void SetMakeupImages(int part, const std::vector<std::string>& images, int blend_type, int fps);
  void SetMakeupLayerImages(int part, int layer, const std::vector<std::string>& images,
                            int blend_type, int fps);

  // Effect packages by directory path ("material.json" inside). Adding parses the package once
  // and attaches its sticker tree (drawn with the material camera at `z_order`), its lookup and
  // its makeup parts; true also when the path is already attached. A path is a key as it
  // stands: with and without a trailing slash are two materials.
  bool AddMaterial(const std::string& path, int z_order);
  void RemoveMaterial(const std::string& path);
  // Undoes an attached material; false when the path is not attached or its makeup cannot be
  // removed (the material then stays attached).
  bool DetachMaterial(const std::string& path);
  bool HasMaterial(const std::string& path) const { return mMaterials.contains(path); }
  // Why the last AddMaterial of that path failed; for an attached package, the first of its
  // pictures that was refused and why; empty otherwise.
  std::string GetMaterialProblem(const std::string& path) const;
  // Whether any part of the package at that path (a sticker, its lookup, its makeup) drew on the
  // last Render. When none did, `why` (when given) says why, each distinct reason once, in the
  // order of the parts ("no face found", "it waits for its trigger FACE_APPEAR", "it has played
  // to its end"); why it was not attached when it is not.
  bool DidMaterialDraw(const std::string& path, std::string* why = nullptr) const;
  // The material cameras, slot 0 for effect packages; made on first use.
  SharedRef<Camera> GetCamera(int index);

  // Background keying: one step at the background key, green or blue screen, or a colour
  // cut-out. An empty path with process type 2 (transparent) and no grey mask removes the
  // keying; an existing green-screen step is updated in place.
  void SetGreenScreen(const std::string& path, bool enable_blue, bool background_flip_y,
                      bool auto_threshold, float threshold, bool output_gray_mask,
                      int background_process_type);
  // Cuts out a plain backdrop of a colour type (1 blue, 2 cyan, 3 magenta, 4 yellow, 5 red, any
  // other green) and shows the picture at `path` there; `threshold` -1..1 narrows or widens the
  // range. An empty path removes the keying.
  void SetPureColorToBackground(const std::string& path, bool background_flip_y, int color_type,
                                float threshold);
  // Each channel 0 to 1; only an existing hair step takes it.
  void SetHairColor(float red, float green, float blue);
  void SetARWriting(bool enable, int mode);
  void SetAISegmentForegroundPadding(int padding);
  void SetSegmentBackgroundProcessType(int type);
  void SetSegmentPerformanceMode(int mode);
  // Power saving fixes the buffing mode at the skin form until it is switched off again.
  void SetPowerSaving(bool on);
  void SetAlgInputMode(int mode);

  // Power saving fixes the buffing mode.
  void SetBuffingModeLocked(bool locked) { mBuffingModeLocked = locked; }
  int GetBuffingMode() const { return mBuffingMode; }

  bool HasActiveEffect() const;
  bool IsBeautyTypeEnabled(int type) const;
  // Whether the effect of a beauty type drew on the last Render. When it did not, `why` (when
  // given) says why where that is known: it is off, its algorithm's model is missing or refused,
  // no face was found, its lookup is not 512 x 512, ...; empty otherwise. The background type
  // also covers the picture of SetSegmentBackground, which draws only over a person mask.
  bool DidBeautyTypeDraw(int type, std::string* why = nullptr) const;
  // The same for the keyed background, of SetGreenScreen or SetPureColorToBackground.
  bool DidBackgroundKeyingDraw(std::string* why = nullptr) const;
  void SetStatsEnabled(bool enabled);

  const std::shared_ptr<algorithm::AlgEngine>& GetAlgEngine() const { return mAlgEngine; }
  const SharedRef<RenderChainComponent>& GetRenderChain() const { return mRenderChain; }
  Engine* GetMediaEngine() const { return mEngine.get(); }
  const SharedRef<Node>& GetBaseNode() const { return mBaseNode; }
  const SharedRef<Node>& GetMaterialNode() const { return mMaterialNode; }
  const Rect& GetOutRect() const { return mOutRect; }
  const SSize& GetInputSize() const { return mInputSize; }
  bool IsUserOutRect() const { return mUserOutRect; }

  // Set by the owner from its configuration before Init: the output is also drawn to the
  // framebuffer that is current when the scene renders.
  bool mToScreen = false;

 private:
  // The output render-to component of the base node, made when missing.
  SharedRef<RenderToComponent> OutputTarget();
  template <class T>
  SharedRef<T> FindStep() const {
    return mRenderChain ? mRenderChain->FindStep<T>() : nullptr;
  }
  // Finds the step, or makes it at `key` when `create`.
  template <class T>
  SharedRef<T> FindOrCreateStep(bool create, int key);
  // The buffing step of the current mode.
  SharedRef<RenderComponent> FindBuffingStep() const;
  // The render-chain step that draws a beauty type; null for none.
  SharedRef<RenderComponent> StepOfBeautyType(int type) const;
  // The first model problem of the algorithms a beauty type draws from.
  std::string ModelProblemOf(int type) const;
  // DidBeautyTypeDraw of face shaping, body shaping and the automatic face shape, on a rendered
  // frame: a shape that moved nothing did not draw.
  bool DidShapeDraw(int type, std::string& why) const;
  // DidBeautyTypeDraw of the segmentation background's picture, on a rendered frame.
  bool DidSegmentBackgroundDraw(std::string& why) const;
  // DidMaterialDraw of a package's lookup and of its makeup parts, on a rendered frame.
  bool DidMaterialLookupDraw(const MaterialInfo& info, std::string& why) const;
  bool DidMaterialMakeupDraw(const MaterialInfo& info, std::string& why) const;
  void SetSkinBuffing(bool enable, int mode);
  void SetAutoFilter(bool enable);
  void RemoveSegmentBackground();
  // The segmentation background's picture; empty without one.
  SharedRef<RHITexture2D> GetSegmentBackgroundPicture() const;
  // Whether the param's component exists.
  bool HasParamComponent(int param) const;
  BizStatHelper* Stats() const;

  // Adds the sprite that shows the output picture on the framebuffer that is current when the
  // scene renders (the screen).
  void AddScreenSprite();
  // Sets the scene's viewport to the output rectangle while it is all zero.
  void SetViewportFromOutRect();
  // Gives the scene a viewport of that size at the origin while it has none (all zero).
  void SetViewportIfUnset(int width, int height);
  // A texture output follows: nothing is read back or converted into a buffer any more.
  void ForgetOutPixelBuffer();
  // Gives the output picture to the screen sprite and the YUV converter of the base node.
  void BindOutputPicture();
  // Subscribes or drops the feeds of the keying measurements to match the keying steps, and
  // gives the algorithms the steps' settings.
  void UpdateKeyingFeeds();
  // Hands the latest keying measurements to the steps; frame thread.
  void ApplyKeyingMeasurements();
  // Copies the output picture into the BGRA or RGBA output buffer.
  void ReadBackOutput();
  // Has the YUV conversions of this frame keep to what its effects change, where they can: the
  // output buffer, a YUV buffer of the input's format and size, then takes the input's bytes
  // and the conversions only the effects' boxes. Otherwise (no YUV input this frame among them)
  // they convert whole pictures.
  void PlanYuvConversions(const platform::PixelBuffer* yuv_input);
  // A frame's step of the fades of shedding.
  void FadeShedEffects();
  // The share of a param's value that is drawn: 1 unless shedding leaves it out.
  float KeptShare(int param) const;
  // Why the effect of a media-engine type drew nothing where shedding has faded out the strengths
  // that were set; empty where it has not.
  std::string ShedReason(int type) const;
  // Gives the param's component its value; SetBeautyParam has checked that it has one.
  void ApplyParam(int param, float value);

  bool mUserOutRect = false;
  bool mHasInput = false;
  // Whether the last Render ran the scene.
  bool mRenderedLastFrame = false;
  std::unique_ptr<Engine> mEngine;
  SharedRef<Node> mBaseNode;
  SharedRef<Node> mMaterialNode;
  SharedRef<Node> mBeautyNode;
  SharedRef<RenderChainComponent> mRenderChain;
  SSize mInputSize;
  Rect mOutRect;
  MaterialCameras mCameras;
  std::unordered_map<std::string, MaterialInfo> mMaterials;
  std::unordered_map<std::string, std::string> mMaterialProblems;
  std::unordered_map<int, std::vector<std::string>> mMakeupConfigLines;
  std::unordered_map<int, std::string> mMakeupConfigPaths;
  // By makeup part: why a picture its folder's config lists was refused; empty for none.
  std::unordered_map<int, std::string> mMakeupConfigProblems;
  std::shared_ptr<algorithm::AlgEngine> mAlgEngine;
  // The frames' input for the algorithms, made once and filled again for each frame.
  SharedRef<algorithm::AlgInputDataPixelBuffer> mFrameInput;
  SharedRef<Node> mSegmentBgNode;
  SharedRef<Node> mSegmentBgYuvNode;
  // Why the last picture asked for as the segmentation background could not be read ("its
  // picture PATH cannot be read: there is no such file"); empty once a picture was read, or
  // the background was removed with an empty path.
  std::string mSegmentBgProblem;
  bool mBuffingModeLocked = false;
  int mBuffingMode = kBuffingSurface;
  SharedRef<BeautyMediaAlgHelper> mAlgHelper;
  // The BGRA or RGBA buffer that the output picture is read back into, and the texture of ours
  // that the base node renders into for it.
  platform::PixelBufferRef mOutPixelBuffer;
  // The YUV input of the next frame to be drawn; the frame's Render lets go of it.
  platform::PixelBufferRef mYuvInput;
  bool mWholeYuvPictures = false;
  SharedRef<RHITexture2D> mOutBufferTexture;
  std::vector<uint8_t> mReadBackRows;
  SharedRef<SpriteComponent> mScreenSprite;
  // The keying measurements, delivered on the algorithms' threads.
  std::mutex mKeyingMutex;
  std::optional<float> mGreenScreenGain;
  std::optional<ColorCutoutBox> mColorCutoutBox;
  SharedRef<algorithm::AlgGreenScreenFunc> mGreenScreenFeed;
  SharedRef<algorithm::AlgColorRangeCutoutFunc> mColorCutoutFeed;
  // The last value of each beauty param, 1 to 24.
  std::array<float, kBeautyParamCount + 1> mParams{};
  int mShedLevel = 0;
  // The shares still drawn of the whitening, and of the smoothing and sharpening.
  float mWhiteningKept = 1;
  float mSmoothingKept = 1;
};

}  // namespace bellis
