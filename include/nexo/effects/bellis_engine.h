// The effects engine as an application uses it: it beautifies the application's own frames
// (pixel buffers or GL textures), takes settings from any thread, and reports what the algorithms
// detect to its delegate.
//
// Setters never act at once: each queues a settings action that the next processing call
// applies, in queueing order, on the frame thread. The frame thread is the thread that first
// needed the media engine underneath (the pixel-process thread when the configuration asks for
// it); every later frame runs there. Texture frames run on the caller's GL thread with the
// caller's context current, and leave the caller's GL state as they found it.
//
// Shared ownership: delegate subscriptions, delegate calls in flight and the pixel-process thread
// hold the engine, so it is made by init or initWithConfigInfo and kept in a shared_ptr. Call
// destroyEngine before letting it go; after destroyEngine returns no delegate is called for that
// media engine any more. No exception leaves these methods.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nexo/effects/bellis_engine_config_info.h"
#include "nexo/effects/bellis_settings.h"
#include "nexo/effects/bx_data.h"
#include "nexo/export.h"

namespace bellis {

class BeautyMediaEngine;
class BellisEngine;

// Every method is optional. Called on the main queue, in the order the results came. The five
// share one name; a subclass that overrides some says `using BellisEngineDelegate::bellisEngine;`
// to keep the others visible.
class NEXO_EXPORT BellisEngineDelegate {
 public:
  virtual ~BellisEngineDelegate() = default;
  virtual void bellisEngine(BellisEngine& /*engine*/, const BXGestureData& /*gesture*/) {}
  virtual void bellisEngine(BellisEngine& /*engine*/, const BXFaceExpressionData& /*expression*/) {}
  virtual void bellisEngine(BellisEngine& /*engine*/, const BXAutoFaceShapeData& /*status*/) {}
  virtual void bellisEngine(BellisEngine& /*engine*/, const BXFaceInfoData& /*faces*/) {}
  virtual void bellisEngine(BellisEngine& /*engine*/, const BXBodyInfoData& /*bodies*/) {}
};

// Public beauty types of setBellisBeautyType.
enum BellisBeautyType : int64_t {
  BellisBeautyTypeSkinBuffing = 0,
  BellisBeautyTypeFaceBuffing = 1,
  BellisBeautyTypeMakeup = 2,
  BellisBeautyTypeFaceShape = 3,
  BellisBeautyTypeWhitening = 4,
  BellisBeautyTypeLut = 5,
  BellisBeautyTypeBackground = 6,
  BellisBeautyTypeAutoFilter = 7,
  BellisBeautyTypeBodyShape = 8,
  BellisBeautyTypeGesture = 9,          // Delegate: BXGestureData.
  BellisBeautyTypeFaceExpression = 10,  // Delegate: BXFaceExpressionData.
  BellisBeautyTypeHairRecolor = 11,
  BellisBeautyTypeAutoFaceShape = 12,  // Delegate: BXAutoFaceShapeData, with the shaping itself.
  BellisBeautyTypeFaceDetect = 13,     // Delegate: BXFaceInfoData.
  BellisBeautyTypeBodyDetect = 14,     // Delegate: BXBodyInfoData.
  BellisBeautyTypeMosaic = 16,
};

// Public beauty params of setBellisBeautyParams and getBellisBeautyParams. A param is kept only
// once the effect that owns it has been switched on: set it after setBellisBeautyType.
enum BellisBeautyParam : int64_t {
  BellisBeautyParamSkinSmoothing = 1,  // Skin buffing.
  BellisBeautyParamSharpening = 2,     // Skin buffing.
  BellisBeautyParamWhitening = 3,
  BellisBeautyParamEyeBags = 4,  // Face buffing, as are 5, 7 to 13, 15, 16, 20 and 21.
  BellisBeautyParamNasolabialFolds = 5,
  BellisBeautyParamLutAlpha = 6,  // Strength of the lookup of setLutImagePath.
  BellisBeautyParamWhiteTeeth = 7,
  BellisBeautyParamLipstick = 8,
  BellisBeautyParamBlush = 9,
  BellisBeautyParamLipstickColor = 10,  // Strength of the lipstick colour; its hue stays.
  BellisBeautyParamLipstickGloss = 11,
  BellisBeautyParamLipstickBrightness = 12,
  BellisBeautyParamBrightenEye = 13,
  BellisBeautyParamSkinRed = 14,
  BellisBeautyParamWrinkles = 15,      // Raises eye bags and nasolabial folds together.
  BellisBeautyParamBrightenFace = 16,  // The same, and the strength of the compose stage.
  BellisBeautyParamLRate = 17,         // Read only: the auto filter's current rates.
  BellisBeautyParamARate = 18,
  BellisBeautyParamBRate = 19,
  BellisBeautyParamNeck = 20,
  BellisBeautyParamForehead = 21,
  BellisBeautyParamSaturation = 22,
  BellisBeautyParamContrast = 23,
  BellisBeautyParamMosaic = 24,  // Below 0.01 and not negative, switches the mosaic off.
};

// Results of processPixelBuffer and processTexture.
enum BellisProcessResult : int64_t {
  BellisProcessNoOutputTexture = -1,
  BellisProcessRendered = 0,
  BellisProcessInvalidInput = 2,
  BellisProcessNothingRendered = 3,  // No effect is active; the output was not written.
  BellisProcessNotConfigured = 4,
};

// Formats of updateInputDataAndRunAlg.
enum BellisImageFormat : int64_t {
  BellisImageFormatRGBA = 1,
  BellisImageFormatNV12 = 2,
  BellisImageFormatBGRA = 3,
};

// How one of the networks that run beside the frames (detectBesideFrames) keeps up with them:
// when the processor is short they run less often, and each frame is drawn with their newest
// results, moved as the picture moved since.
struct BellisStepRate {
  const char* step = "";  // "face", "body" or "hands"
  // Results that reached a frame in the last second.
  int32_t stepsInLastSecond = 0;
  // How late the newest result was: from the frame that the network read to the first frame
  // drawn with what it found.
  int64_t lateMs = 0;
};

class NEXO_EXPORT BellisEngine : public std::enable_shared_from_this<BellisEngine> {
 public:
  struct State;

  // Begins with "2.4.0".
  static std::string getVersion();
  // A buffer of that format and size; null when it cannot be made.
  static BXPixelBufferRef createPixelBuffer(uint32_t format, double width, double height);

  // The engine's log, for every engine of the process: lines at `minLevel` and above (2 verbose,
  // 3 debug, 4 info, 5 warning, 6 error, 7 fatal) go to `callback` as "W file.cc:12 text", on the
  // thread that logs, which it must not block, one line at a time; the refusal of a frame is one
  // of them. The callback may call the setters and setLogCallback; a line that such a call logs
  // while the callback runs goes to the process log rather than back into the callback. A call
  // that waits for the engine's threads (a frame on the pixel-process thread, destroyEngine) is
  // one that blocks it. An empty callback gives the lines back to the process log, which keeps
  // them to itself unless the pusher's log is set up; so do the inference runtimes' notes of what
  // they chose, at its debug level. Any thread.
  using LogCallback = std::function<void(int32_t level, const std::string& line)>;
  static void setLogCallback(LogCallback callback, int32_t minLevel = 5);

  // Unconfigured: setters queue, pixel-buffer frames answer BellisProcessNotConfigured.
  static std::shared_ptr<BellisEngine> init();
  static std::shared_ptr<BellisEngine> initWithConfigInfo(
      std::shared_ptr<BellisEngineConfigInfo> config);
  // Only logs: call destroyEngine first.
  ~BellisEngine();
  BellisEngine(const BellisEngine&) = delete;
  BellisEngine& operator=(const BellisEngine&) = delete;

  // Takes effect only for the first non-null configuration; kept by reference.
  void updateConfigInfo(std::shared_ptr<BellisEngineConfigInfo> config);
  // Stops the threads and releases the media engine on the thread that made it; the next call
  // that needs one makes a new one on the calling thread. Without a pixel-process thread it
  // releases the media engine where it is called, without waiting for a frame in flight: call it
  // on the frame thread then.
  void destroyEngine();
  // Releases the media engine and the settings it applied, as destroyEngine does, and leaves the
  // threads running: on the pixel-process thread when there is one, waiting for the frame in
  // flight; otherwise where it is called, which must then be the frame thread.
  void clearEngine();
  // Made on first use, on the calling thread.
  BeautyMediaEngine* beautyMediaEngine();

  // The queries read the media engine (made here when missing): call them on the frame thread.
  float getBellisBeautyParams(int64_t param);
  // Whether the effect package in that folder is attached (after the frame that applied it).
  bool hasMaterialWithPath(const std::string& path);
  // Why the package in that folder could not be attached; once it is, the first of its pictures
  // that was refused ("the picture PATH would take the package's pictures past their limit of
  // 256 MiB", "the picture PATH cannot be read: ..."), or else its lookup ("its lookup was
  // refused: NAME: File name too long"), or else the first part of its description that was not
  // taken ("its sticker "ID" follows "hand", which is none of "face_rig", "hand_rig" and
  // "fixed_anchor""), which the rest of it draws without. Empty when there is nothing to say, or
  // the package was never added.
  std::string getMaterialErrorWithPath(const std::string& path);
  // Whether any part of the attached package in that folder (a sticker, its lookup, its makeup)
  // drew on the last frame. When none did, `why` (when given) says why, each distinct reason once
  // ("no face found", "it waits for its trigger FACE_APPEAR", "it has played to its end", "its
  // lookup's strength is 0"), or why the package is not attached.
  bool getMaterialDrawnStateWithPath(const std::string& path, std::string* why = nullptr);
  bool getBellisBeautyEnabledState(int64_t type);
  // Whether the effect of a beauty type drew on the last frame. When it drew nothing, `why` (when
  // given) says why where that is known ("it is off", "no face found", "the model PATH is
  // missing", "the lookup PATH is 256 x 256, not 512 x 512"); empty otherwise. The delegate
  // subscriptions (9, 10, 13, 14) draw nothing. The background type (6) also answers for the
  // picture of setSegmentBackground, which draws only where a person was found.
  bool getBellisBeautyDrawnState(int64_t type, std::string* why = nullptr);
  // The same for the keyed background of setGreenScreen or setPureColorToBackground ("the backdrop
  // colour was not found in the picture").
  bool getBackgroundKeyingDrawnState(std::string* why = nullptr);
  // The networks beside the frames that run now, in the order face, body, hands; none when the
  // configuration runs them over each frame.
  std::vector<BellisStepRate> getStepRates();
  // For a stream of frames that the processor cannot keep up with, such as a push whose pictures
  // wait to be drawn (NexoLivePusherCustomFilterDelegate::onProcessorShort): the costliest
  // effects that follow nothing in the picture are left out, so that the frames keep coming.
  // Level 0 draws everything; 1 leaves out the whitening; 2 the skin smoothing and sharpening
  // too; a level below 0 is 0, one above 2 is 2. What follows faces and bodies (makeup, face and
  // body shaping, stickers), the lookups and the backgrounds are always drawn. An effect fades
  // out over a few frames, and back in once the level falls; its params keep their values. Any
  // thread; the next frame takes it.
  void setShedding(int32_t level);

  // Settings: each queues one action for the next frame. Any thread. A later value of a setting
  // replaces the one still waiting for the frame (unless an action whose order matters, such as
  // switching an effect, lies between them), so setters called far faster than frames cost no
  // memory; at most BellisEngine::kMaxQueuedSettings actions wait. Past that the queue drops
  // what later actions of the same setting make moot, so the last value of each parameter and
  // the last state of each switch still win; only a queue full of distinct settings drops its
  // oldest, with a warning in the log. A number that is not a finite float (NaN, an infinity,
  // beyond a float's range) refuses its whole action, whichever setter or addSettings takes it:
  // the setting keeps its previous value, and the log says so. So is a setBellisBeautyType of a
  // type that BellisBeautyType does not name, which would switch nothing.
  static constexpr size_t kMaxQueuedSettings = 4096;
  void setBellisBeautyType(int64_t type, bool enable);
  void setBellisBeautyType(int64_t type, bool enable, int64_t mode);
  // Values above 1 are stored as 1 (below 0 they are kept: the mosaic reads the sign); they are
  // drawn at -1 at the least. A param that BellisBeautyParam does not name (below 1, above 24) is
  // refused, and the log says so: it would set nothing, and take a place in the queue.
  void setBellisBeautyParams(int64_t param, float value);
  void setLutImagePath(const std::optional<std::string>& path);
  // A strength from 0 to 1, or from -1 to 1 for the shapes that go both ways (3, 4, 9, 10, 12,
  // 14, 15, 16, 18, 20, 21 and 22: the long face, the lower jaw, the eye angles, the inner
  // canthus, the nose, the mouth and the hairline); values beyond are stored as the nearest end.
  // A face-shape mode of setBellisBeautyType (type 3) may scale them up to 4 times.
  void setFaceShape(int64_t type, float value);
  // A part drawn in layers (3, 5, 7, 8, 9) may take as its first path a folder such as
  // "shadow.3.0.mk" whose "config" file names its layers' pictures: that file is read once for
  // each part and folder while the media engine lives (one that could not be read, or named
  // nothing, is read again), so a config rewritten in place needs another folder name or a new
  // media engine.
  void setMakeupWithType(int64_t type, const std::optional<std::vector<std::string>>& paths,
                         int64_t blendType);
  void setMakeupWithType(int64_t type, const std::optional<std::vector<std::string>>& paths,
                         int64_t blendType, int32_t fps);
  void resetAllMakeupType();
  // A strength from 0 to 1; values beyond are stored as the nearest end.
  void setMakeupAlphaWithType(int64_t type, bool female, float alpha);
  void addMaterialWithPath(const std::optional<std::string>& path);
  void removeMaterialWithPath(const std::optional<std::string>& path);
  void showFaceDetectPoint(bool show);
  // Also copied at once into every makeup setting queued after it.
  void showMakeupLine(bool show);
  void setMakeupBlendWithType(int64_t type, int64_t blendType);
  // Bit 0 flips the picture horizontally, bit 1 vertically; the stickers that follow faces and
  // hands are mirrored with it, each sticker's own picture kept the right way round.
  void setInputFlip(int64_t flip);
  void setGreenScreen(const std::optional<std::string>& backgroundPath, bool blueScreenEnabled,
                      float threshold, bool autoThresholdEnabled, int64_t backgroundProcessType);
  void setAISegmentForegroundPadding(int32_t padding);
  void powerSavingEnabled(bool enable);
  // Holds for the next frame only.
  void setScreenViewportWithOriginX(int32_t x, int32_t y, int32_t width, int32_t height);
  // Holds until the frame size changes.
  void setOutputRectWithOriginX(int32_t x, int32_t y, int32_t width, int32_t height);
  void setPureColorToBackground(const std::optional<std::string>& backgroundPath, int64_t colorType,
                                float threshold);
  void setFaceRenderFlipY(bool renderFlipY, bool faceInfoFlipY);
  void showBodyDetectPoint(bool show);
  void showHandDetectPoint(bool show);
  void setSegmentBackgroundProcessType(int64_t type);
  void setSegmentPerformanceMode(int64_t mode);
  // A strength from -1 to 1; values beyond are stored as the nearest end.
  void setBodyShape(int64_t type, float value);
  // AR writing: draws in white, over the picture, the strokes that each hand writes with a pen
  // midway between its thumb and index fingertips while the pen is down (mode 0 solid, 1 with soft
  // edges). The strokes stay through a switch off and on again; destroyEngine clears them.
  void setARWriting(bool enable, int32_t mode);
  void showARWritingDetectPoint(bool show);
  void setHairColorWithRed(float red, float green, float blue);
  void setSegmentBackground(const std::optional<std::string>& backgroundPath, bool flipX,
                            bool flipY);
  void setBodyDetectSportType(int32_t type);
  void clearBodySportCount();
  // Queues any settings action, its values held to the ranges of the setters above. A number
  // written as text ("0.5") is read as that number, and a flag ("enable", "female", "show" and the
  // like) also as true, false, yes or no. False when it is refused, and then `refusal`, unless
  // null, says why in words for the user (the log says it too): an action without a whole
  // "action" number from 0 to 28; without a key whose absence would read as 0 or off (a switch's
  // "type" and "enable", a parameter's "param" and "value", a face-shape, body-shape or makeup
  // strength's "type" and "value", the hair's colour); with a key it reads holding a value of
  // another kind (other text
  // where a number or flag is read, a number or a list where a path is, anything but a list of
  // texts for the makeup's "path"), which would otherwise read as 0, false or no path; with a
  // number that is not a finite float; a beauty parameter (action 1) that BellisBeautyParam does
  // not name; or a beauty-type switch (action 0) of a type that BellisBeautyType does not name.
  bool addSettings(BellisSettings settings, std::string* refusal = nullptr);

  // Frames. A pixel-buffer frame runs on the pixel-process thread when there is one, and the
  // caller waits for it. A frame with a side above kMaxFrameSide is refused with
  // BellisProcessInvalidInput (updateInputDataAndRunAlg ignores it), and the log names the limit:
  // the memory such a frame needs is beyond a phone's budget.
  static constexpr int kMaxFrameSide = 4096;
  int64_t processPixelBuffer(BXPixelBufferData* frame);
  int64_t processPixelBufferData(BXPixelBufferData* frame);
  // On the caller's GL thread with its context current; may set frame->outputTextureID.
  int64_t processTexture(BXTextureData* frame);
  // Runs the algorithms once over the caller's bytes (not copied); only after a texture frame.
  // `stride` is the bytes from one row to the next, 0 for rows without padding (NV12's chroma rows
  // follow the luma rows with the same stride); a format other than BellisImageFormat's is taken
  // as R, G, B bytes. Bytes whose stride is shorter than a row (or above 65535) are ignored, with a
  // log line.
  void updateInputDataAndRunAlg(const uint8_t* data, int64_t format, int32_t width, int32_t height,
                                int32_t stride, int32_t inputAngle, int32_t outputAngle,
                                int32_t flipAxis);

  void startPixelProcessThread();
  void stopPixelProcessThread();
  // Stops the pixel-process thread taking frames and releases the media engine there (where
  // stopPixelProcessThread runs it); called from another thread, it waits for the frame in flight
  // and has the thread do it. destroyEngine then ends the thread.
  void destroyPixelProcessThread();
  void startRetainCameraRotate();
  void stopRetainCameraRotate();

  // The device angle for gravity (x, y): 0, 90, 180 or 270; `current` when the angle is exactly
  // 180 degrees.
  static int32_t CameraRotateFromGravity(double x, double y, int32_t current);

  bool didProcessTexture() const;
  bool motionObserveActived() const;
  bool pixelProcessThreadActived() const;
  bool customViewport() const;
  bool customOutRect() const;
  int32_t cameraRotate() const;
  int64_t processPixelBufferResultCode() const;
  std::shared_ptr<BellisEngineConfigInfo> configInfo() const;
  std::shared_ptr<BellisEngineDelegate> delegate() const;
  void setDelegate(std::weak_ptr<BellisEngineDelegate> delegate);

 private:
  BellisEngine();

  const std::unique_ptr<State> state_;
};

}  // namespace bellis
