// Frames: pixel buffers, textures and raw bytes for the algorithms; the pixel-process thread;
// the device angle from gravity.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

#include "effects/api/bellis_engine_state.h"
#include "effects/base/log.h"
#include "effects/rhi/gl_state_guard.h"
#include "effects/rhi/rhi_device.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/gl/egl_context.h"
#include "platform/gravity.h"

namespace bellis {
namespace {

// Frames stop when the process exits. The renderer's libraries tear themselves down then, and a
// frame still drawing on another thread would run into them: the exit handler waits for the
// frames in flight, and every frame after it renders nothing. The handler is registered once the
// first frame is done, after the renderer was loaded, so that it runs before the renderer's own
// teardown. Never destroyed, so that it outlives every other object of the process.
class FrameGate {
 public:
  static FrameGate& Get() {
    static FrameGate* const gate = new FrameGate;
    return *gate;
  }
  // False once the process is exiting.
  bool Enter() {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++in_flight_;
    return true;
  }
  void Leave() {
    {
      const std::lock_guard lock(mutex_);
      if (--in_flight_ == 0) idle_.notify_all();
    }
    std::call_once(registered_, [] { std::atexit([] { Get().Close(); }); });
  }

 private:
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  bool closed_ = false;
  std::once_flag registered_;
};

// One frame's passage through the gate.
class FramePass {
 public:
  FramePass() : open_(FrameGate::Get().Enter()) {}
  ~FramePass() {
    if (open_) FrameGate::Get().Leave();
  }
  FramePass(const FramePass&) = delete;
  FramePass& operator=(const FramePass&) = delete;
  bool open() const { return open_; }

 private:
  const bool open_;
};

// False, with the limit logged, for a frame with a side above BellisEngine::kMaxFrameSide.
bool WithinFrameLimit(const char* entry, int64_t width, int64_t height) {
  if (width <= BellisEngine::kMaxFrameSide && height <= BellisEngine::kMaxFrameSide) return true;
  BELLIS_LOGE("%s: a frame of %lldx%lld is refused: the engine takes at most %dx%d", entry,
              static_cast<long long>(width), static_cast<long long>(height),
              BellisEngine::kMaxFrameSide, BellisEngine::kMaxFrameSide);
  return false;
}

constexpr int64_t kMicrosPerMilli = 1000;

// Has the effects that follow faces readied off this thread before a face needs them, when they
// are on and not yet readied for pictures of this size (frame thread).
void RehearseFaces(BellisEngine::State& s, const BeautyMediaEngine& media, int width, int height) {
  const uint32_t face_types = FaceRehearsal::FaceTypesOn(media);
  if (!s.face_rehearsal.IsDue(face_types, width, height)) return;
  const std::shared_ptr<BellisEngineConfigInfo> config = s.Config();
  if (!config) return;
  SettingsQueue applied = s.applied;
  s.face_rehearsal.Start(face_types, applied.Take(), *config, width, height);
}

// How often the device angle is read.
constexpr std::chrono::milliseconds kMotionInterval{1000};

// The algorithms' pixel-format codes of the raw-bytes entry.
constexpr uint8_t AlgorithmFormat(int64_t format) {
  switch (format) {
    case BellisImageFormatRGBA:
      return static_cast<uint8_t>(PixelFormat::kRgba8);
    case BellisImageFormatNV12:
      return static_cast<uint8_t>(PixelFormat::kNv12);
    case BellisImageFormatBGRA:
      return static_cast<uint8_t>(PixelFormat::kBgra8);
    default:
      return static_cast<uint8_t>(PixelFormat::kRgb8);
  }
}

// Steps 4 and 5 of a frame: the output rectangle follows the frame size unless the caller set
// one, which holds until the size changes; the viewport follows the frame unless the caller set
// one for this frame.
void FollowFrameSize(BellisEngine::State& s, BeautyMediaEngine& media, int width, int height) {
  const auto w = static_cast<uint64_t>(width);
  const auto h = static_cast<uint64_t>(height);
  if (!s.custom_out_rect && (w != s.last_width || h != s.last_height)) {
    s.last_width = w;
    s.last_height = h;
    media.SetOutRect(Rect{0, 0, static_cast<float>(width), static_cast<float>(height)}, true);
  }
  s.custom_out_rect = false;
  if (!s.custom_viewport) {
    if (const SharedRef<Scene>& scene = media.GetMediaEngine()->GetScene()) {
      scene->viewport[0] = 0;
      scene->viewport[1] = 0;
      scene->viewport[2] = width;
      scene->viewport[3] = height;
    }
  }
  s.custom_viewport = false;
}

// The bytes for the algorithms may be a copy of the frames scaled down (their networks read
// pictures of 128 to 256 pixels a side): what is found on them is mapped up onto the frames by
// the ratio of their widths, upright. 0, which keeps the mapping as it was, while no frame has set
// its size or when the bytes do not have the frames' shape.
float ScaleOntoFrames(SSize frames, int width, int height, int input_angle, int output_angle) {
  if (frames.width <= 0 || frames.height <= 0) return 0.0f;
  const bool sideways = algorithm::IsSideways(algorithm::TurnBetween(input_angle, output_angle));
  const int upright_width = sideways ? height : width;
  const int upright_height = sideways ? width : height;
  const float scale = static_cast<float>(frames.width) / static_cast<float>(upright_width);
  // The scaled copy's sides are rounded to whole pixels.
  if (std::abs(scale * static_cast<float>(upright_height) - static_cast<float>(frames.height)) >
      scale) {
    return 0.0f;
  }
  return scale;
}

}  // namespace

int32_t BellisEngine::CameraRotateFromGravity(double x, double y, int32_t current) {
  const double a = std::atan2(x, y) * 180.0 / std::numbers::pi;
  if (a >= -45 && a <= 45) return 180;
  if (a > 45 && a < 135) return 90;
  if ((a >= 135 && a < 180) || (a >= -180 && a < -135)) return 0;
  if (a >= -135 && a < -45) return 270;
  return current;
}

int64_t BellisEngine::processPixelBuffer(BXPixelBufferData* frame) {
  std::shared_ptr<QueueTaskThread> thread;
  {
    std::lock_guard lock(state_->thread_mutex);
    thread = state_->pixel_process_thread;
  }
  bool ran = false;
  if (thread && state_->pixel_process_thread_actived) {
    thread->RunAndWait([this, frame, &ran] {
      // A frame queued behind destroyEngine finds the thread's media engine released; making a
      // new one there would leave it, and its GL context, on a thread that is about to end.
      if (!state_->pixel_process_thread_actived) return;
      processPixelBufferData(frame);
      ran = true;
    });
  }
  // Without the thread, or once it has stopped, frames run on the caller's thread.
  if (!ran) processPixelBufferData(frame);
  return state_->process_pixel_buffer_result_code;
}

int64_t BellisEngine::processPixelBufferData(BXPixelBufferData* frame) {
  State& s = *state_;
  auto finish = [&s](int64_t code) {
    s.process_pixel_buffer_result_code = code;
    // A frame that drew nothing leaves nothing drawn.
    if (code != BellisProcessRendered && s.media) s.media->ForgetLastFrame();
    // The buffers are not kept beyond the call.
    if (s.media) s.media->ForgetPixelBuffers();
    return code;
  };
  const std::shared_ptr<BellisEngineConfigInfo> config = s.Config();
  if (!config) return finish(BellisProcessNotConfigured);
  if (frame == nullptr) return finish(BellisProcessInvalidInput);
  if (!frame->bufferIn || !frame->bufferOut) {
    BELLIS_LOGE("输入数据格式不正确");
    return finish(BellisProcessInvalidInput);
  }
  const FramePass pass;
  if (!pass.open()) return finish(BellisProcessNothingRendered);
  // The frame draws in the engine's own context, whatever another engine or the application made
  // current on this thread since the last one, and gives the thread back what it had.
  platform::EglCurrentScope current;
  BeautyMediaEngine& media = *beautyMediaEngine();
  // Without a render device nothing can be drawn; the settings wait for a media engine that has
  // one.
  if (!s.media_init_ok || !current.Use(OwnGlContext(&media))) {
    // The engine's context stays current on the thread that made the media engine.
    if (s.media_init_ok && std::this_thread::get_id() != s.render_thread) {
      BELLIS_LOGW(
          "processPixelBuffer drew nothing: it was called on another thread than the frame "
          "thread, which made the media engine and holds its GL context");
    }
    return finish(BellisProcessNothingRendered);
  }
  UpdateSettingsInternal(*this, s);
  media.SetShedding(s.shedding);
  // The algorithms read the very pixels that are drawn: the render's rows run as theirs do.
  media.UseRenderFlip(false);

  const BXPixelBufferRef& in = frame->bufferIn;
  const BXPixelBufferRef& out = frame->bufferOut;
  const int width = in->width();
  const int height = in->height();
  if (width == 0 || height == 0) return finish(BellisProcessInvalidInput);
  if (!WithinFrameLimit("processPixelBuffer", std::max(width, out->width()),
                        std::max(height, out->height()))) {
    return finish(BellisProcessInvalidInput);
  }
  FollowFrameSize(s, media, width, height);
  // The output picture has the output rectangle's size (the input's unless the caller set one);
  // a buffer of another size would take part of it, or leave part of itself unwritten.
  const Rect& out_rect = media.GetOutRect();
  if (out->width() != static_cast<int>(out_rect.width) ||
      out->height() != static_cast<int>(out_rect.height)) {
    BELLIS_LOGW("the output buffer is %dx%d, the output %dx%d", out->width(), out->height(),
                static_cast<int>(out_rect.width), static_cast<int>(out_rect.height));
    return finish(BellisProcessInvalidInput);
  }

  // A buffer that is both input and output needs no buffer between: the picture goes up into a
  // texture before anything is drawn and comes back after the frame.
  media.SetOutPixelBuffer(out->buffer());
  media.SetInputPixelBuffer(in->buffer());

  const bool auto_angle = config->autoSettingImgAngle;
  const int input_angle = auto_angle ? s.camera_rotate.load() : static_cast<int>(frame->inputAngle);
  const int output_angle =
      auto_angle ? s.camera_rotate.load() : static_cast<int>(frame->outputAngle);
  algorithm::CameraExif exif;
  float brightness = 0;
  if (frame->sampleBufferIn) {
    exif.valid = true;
    exif.isoSpeed = frame->sampleBufferIn->isoSpeed;
    brightness = frame->sampleBufferIn->brightness;
  }
  media.ProcessAlgorithms(in->buffer(), input_angle, output_angle,
                          static_cast<uint64_t>(frame->outputFlipAxis), exif, brightness);
  if (media.Render(true) == kMediaNothingRendered) return finish(BellisProcessNothingRendered);
  return finish(BellisProcessRendered);
}

int64_t BellisEngine::processTexture(BXTextureData* frame) {
  State& s = *state_;
  if (frame == nullptr) {
    if (s.media) s.media->ForgetLastFrame();
    return BellisProcessInvalidInput;
  }
  s.did_process_texture = true;
  const bool named_output = frame->outputTextureID != 0;
  auto nothing_rendered = [&](int64_t code) {
    if (!named_output) frame->outputTextureID = frame->inputTextureID;
    if (s.media) s.media->ForgetLastFrame();
    return code;
  };
  const FramePass pass;
  if (!pass.open()) return nothing_rendered(BellisProcessNothingRendered);
  BeautyMediaEngine& media = *beautyMediaEngine();
  GLDevice* device = media.GetMediaEngine()->GetGLDevice();
  if (!s.media_init_ok || device == nullptr) return nothing_rendered(BellisProcessNothingRendered);
  // The caller's context and GL state are put back as they were when the frame returns.
  GLStateGuard caller_state(&device->GetStateManager());
  UpdateSettingsInternal(*this, s);
  media.SetShedding(s.shedding);
  media.UseRenderFlip(media.GetAlgEngine()->render_flip_y_setting);
  // A negative size is as unusable as an empty one.
  if (frame->width <= 0 || frame->height <= 0 ||
      !WithinFrameLimit("processTexture", frame->width, frame->height)) {
    media.ForgetLastFrame();
    return BellisProcessInvalidInput;
  }
  FollowFrameSize(s, media, frame->width, frame->height);
  algorithm::AlgEngine& algorithms = *media.GetAlgEngine();
  const int64_t began_us = algorithms.GetClock()->NowUs();
  // A rehearsal's own engine rehearses nothing.
  // The rehearsal goes on from the face steps alone once this frame's draws, and so their
  // compiling, are done.
  struct TellFrameDrawn {
    FaceRehearsal* rehearsal;
    ~TellFrameDrawn() {
      if (rehearsal != nullptr) rehearsal->FrameDrawn();
    }
  };
  const TellFrameDrawn tell{algorithms.stand_in_faces ? nullptr : &s.face_rehearsal};
  if (!algorithms.stand_in_faces) RehearseFaces(s, media, frame->width, frame->height);

  media.SetInputTexture(frame->inputTextureID, frame->width, frame->height, false);
  if (named_output) {
    media.SetOutTexture(frame->outputTextureID, frame->width, frame->height, false);
  } else {
    const int texture = media.AutoGenOutTexture(false);
    if (texture == kMediaNoOutputTexture) {
      return nothing_rendered(BellisProcessNoOutputTexture);
    }
    frame->outputTextureID = static_cast<uint32_t>(texture);
  }
  device->GetStateManager().Reset(device->GetApiVersion());
  if (media.Render(false) == kMediaNothingRendered) {
    return nothing_rendered(BellisProcessNothingRendered);
  }
  if (!s.first_face_told && algorithms.first_face_handed_out) {
    s.first_face_told = true;
    const int64_t now_us = algorithms.GetClock()->NowUs();
    BELLIS_LOGI("the first face, found %lld ms before, is drawn on a picture that took %lld ms%s",
                static_cast<long long>((now_us - algorithms.first_face_found_us) / kMicrosPerMilli),
                static_cast<long long>((now_us - began_us) / kMicrosPerMilli),
                s.face_rehearsal.running() ? ", its effects' shaders still being readied" : "");
  }
  return BellisProcessRendered;
}

void BellisEngine::updateInputDataAndRunAlg(const uint8_t* data, int64_t format, int32_t width,
                                            int32_t height, int32_t stride, int32_t inputAngle,
                                            int32_t outputAngle, int32_t flipAxis) {
  State& s = *state_;
  if (!s.did_process_texture) return;
  BeautyMediaEngine& media = *beautyMediaEngine();
  algorithm::AlgEngine& algorithms = *media.GetAlgEngine();
  // The bytes stand for the caller's textures, whose rows the render flip describes.
  media.UseRenderFlip(algorithms.render_flip_y_setting);
  if (data == nullptr) {
    algorithms.SetCurrentInput(nullptr);
    algorithms.Process(0);
    return;
  }
  // The input record carries the stride in 16 bits; a picture it cannot describe is not read,
  // nor one whose rows would overlap (a stride of 0 means rows without padding).
  const int64_t pixel_bytes = format == BellisImageFormatRGBA || format == BellisImageFormatBGRA ? 4
                              : format == BellisImageFormatNV12                                  ? 1
                                                                : 3;
  if (width <= 0 || height <= 0 || stride < 0 || stride > UINT16_MAX ||
      (stride != 0 && stride < pixel_bytes * width)) {
    BELLIS_LOGE("updateInputDataAndRunAlg: no picture of %dx%d with stride %d", width, height,
                stride);
    return;
  }
  if (!WithinFrameLimit("updateInputDataAndRunAlg", width, height)) return;
  const std::shared_ptr<BellisEngineConfigInfo> config = s.Config();
  if (config && config->autoSettingImgAngle) inputAngle = outputAngle = s.camera_rotate;
  auto input = MakeRef<algorithm::AlgInputData>(
      media.GetMediaEngine(), data, SSize{width, height, 0}, AlgorithmFormat(format),
      static_cast<uint16_t>(stride), inputAngle,
      ScaleOntoFrames(media.GetInputSize(), width, height, inputAngle, outputAngle), outputAngle,
      static_cast<uint64_t>(static_cast<uint32_t>(flipAxis)), algorithm::kPositionToRenderScaled);
  algorithms.SetCurrentInput(input);
  algorithms.Process(0);
  algorithms.SetCurrentInput(nullptr);
}

void BellisEngine::startPixelProcessThread() {
  std::lock_guard lock(state_->thread_mutex);
  if (state_->pixel_process_thread) return;
  state_->pixel_process_thread_actived = true;
  state_->pixel_process_thread = std::make_shared<QueueTaskThread>(kPixelProcessThreadName);
  state_->held_by_threads = shared_from_this();
}

void BellisEngine::stopPixelProcessThread() {
  const std::shared_ptr<BellisEngine> keep = shared_from_this();
  std::shared_ptr<QueueTaskThread> thread;
  {
    std::lock_guard lock(state_->thread_mutex);
    thread = state_->pixel_process_thread;
  }
  if (!thread) return;
  thread->RunAndWait([this] { destroyPixelProcessThread(); });
  std::lock_guard lock(state_->thread_mutex);
  state_->pixel_process_thread.reset();
  state_->held_by_threads.reset();
}

void BellisEngine::destroyPixelProcessThread() {
  std::shared_ptr<QueueTaskThread> thread;
  {
    std::lock_guard lock(state_->thread_mutex);
    thread = state_->pixel_process_thread;
  }
  // Called from another thread, the release waits for the frame in flight and runs on the
  // pixel-process thread, where the media engine and its context were made; released on the
  // caller's thread, it freed the media engine under a frame still drawing with it.
  if (thread && !thread->IsCurrent()) {
    thread->RunAndWait([this] { destroyPixelProcessThread(); });
    return;
  }
  if (!state_->pixel_process_thread_actived) return;
  // The flag drops only once the media engine is released: a frame that finds it down runs on
  // its caller's thread, and must not meet the release still under way here.
  clearEngine();
  state_->pixel_process_thread_actived = false;
}

GravityTracker::GravityTracker(std::chrono::milliseconds interval, std::function<void()> update)
    : thread_([this, interval, update = std::move(update)] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
          lock.unlock();
          update();
          lock.lock();
          stop_changed_.wait_for(lock, interval, [this] { return stop_; });
        }
      }) {}

GravityTracker::~GravityTracker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
}

void BellisEngine::startRetainCameraRotate() {
  std::lock_guard lock(state_->thread_mutex);
  if (!state_->motion_tracker) {
    std::atomic<int32_t>& rotate = state_->camera_rotate;
    state_->motion_tracker = std::make_unique<GravityTracker>(kMotionInterval, [&rotate] {
      // Without a reading the angle stays as it is.
      if (const std::optional<platform::Gravity> gravity = platform::ReadGravity()) {
        rotate = CameraRotateFromGravity(gravity->x, gravity->y, rotate);
      }
    });
  }
  state_->motion_observe_actived = true;
}

void BellisEngine::stopRetainCameraRotate() {
  std::unique_ptr<GravityTracker> tracker;
  {
    std::lock_guard lock(state_->thread_mutex);
    tracker = std::move(state_->motion_tracker);
  }
  tracker.reset();
  state_->motion_observe_actived = false;
}

}  // namespace bellis
