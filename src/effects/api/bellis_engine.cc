// The engine object: configuration, creation and teardown of the media engine, and the queries.

#include "nexo/effects/bellis_engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "effects/api/beauty_type_map.h"
#include "effects/api/bellis_engine_state.h"
#include "effects/base/log.h"
#include "effects/base/version.h"
#include "effects/rhi/rhi_device.h"
#include "effects/stats/biz_stat_helper.h"
#include "nexo/effects/bellis_material.h"
#include "os/clock.h"
#include "platform/folders.h"
#include "platform/gl/egl_context.h"
#include "platform/pixel_buffer.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

constexpr const char* kResourceFolder = "bellis_res";

// The error_code overload makes a missing or unreadable folder answer false instead of throwing.
bool HoldsResources(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_directory(folder / kResourceFolder, error);
}

// The resources installed with the library: beside it, in its installed data folder, above it
// (the build tree keeps them there), then under the data folders.
std::string InstalledResourceRoot() {
  Dl_info info{};
  // Looks up which loaded library holds the code of getVersion, and so finds the library's own
  // file wherever it was installed.
  if (dladdr(reinterpret_cast<void*>(&BellisEngine::getVersion), &info) != 0 &&
      info.dli_fname != nullptr) {
    const std::filesystem::path library_dir = std::filesystem::path(info.dli_fname).parent_path();
    for (const std::filesystem::path& candidate :
         {library_dir, library_dir / NEXO_EFFECTS_RESOURCES_FROM_LIB, library_dir / ".."}) {
      // The path is tidied as text only: a library in /opt/x/lib with the resources above it gives
      // /opt/x/.
      if (HoldsResources(candidate)) return candidate.lexically_normal().string();
    }
  }
  // The found folder is used only if it really holds the resource folder; an empty result means
  // that no resources were found.
  const std::string installed = platform::FindResourceDirectory("nexo-effects");
  return !installed.empty() && HoldsResources(installed) ? installed : std::string();
}

}  // namespace

std::string BellisEngine::getVersion() { return kBellisVersion; }

// The level applies even without a callback. An empty callback removes the sink set before.
void BellisEngine::setLogCallback(LogCallback callback, int32_t minLevel) {
  constexpr auto kLowest = static_cast<int32_t>(LogLevel::kVerbose);
  constexpr auto kHighest = static_cast<int32_t>(LogLevel::kFatal);
  // Clamped before the cast, so a number outside the range becomes the nearest level.
  LogRecord::SetMinLevel(static_cast<LogLevel>(std::clamp(minLevel, kLowest, kHighest)));
  if (!callback) {
    SetLogSink(nullptr);
    return;
  }
  SetLogSink([callback = std::move(callback)](LogLevel level, const std::string& line) {
    callback(static_cast<int32_t>(level), line);
  });
}

BXPixelBufferRef BellisEngine::createPixelBuffer(uint32_t format, double width, double height) {
  // A size is truncated to a whole number; one that no int holds (NaN, an infinity, beyond its
  // range) makes no buffer, where converting it would be undefined.
  const auto whole = [](double side) -> std::optional<int> {
    // -0.5 passes and truncates to 0, while -1 is refused. The upper bound is exact as a double,
    // so 2147483647.5 still passes and truncates to the largest int.
    if (!(side > -1.0 && side < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
      return std::nullopt;
    }
    return static_cast<int>(side);
  };
  const std::optional<int> columns = whole(width);
  const std::optional<int> rows = whole(height);
  if (!columns || !rows) return nullptr;
  return BXPixelBuffer::create(format, *columns, *rows);
}

// The media engine is not made here but by the first call that needs it, on that call's thread.
BellisEngine::BellisEngine() : state_(std::make_unique<State>()) {}

BellisEngine::~BellisEngine() { BELLIS_LOGI("dealloc bellis beatuy"); }

// The engine is owned by a shared_ptr from the start, because startPixelProcessThread calls
// shared_from_this, which throws without one. For the same reason a configuration is applied after
// construction.
std::shared_ptr<BellisEngine> BellisEngine::init() {
  return std::shared_ptr<BellisEngine>(new BellisEngine());
}

std::shared_ptr<BellisEngine> BellisEngine::initWithConfigInfo(
    std::shared_ptr<BellisEngineConfigInfo> config) {
  std::shared_ptr<BellisEngine> engine = init();
  engine->updateConfigInfo(std::move(config));
  return engine;
}

// The first configuration wins: a null one and any later one are ignored. It is stored before
// anything is started, since making the media engine reads it back.
void BellisEngine::updateConfigInfo(std::shared_ptr<BellisEngineConfigInfo> config) {
  if (!config) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->config) return;
    state_->config = config;
  }
  if (config->autoSettingImgAngle) startRetainCameraRotate();
  // The engine runs its own thread only if it makes its own context and the application has not
  // asked to supply the thread.
  if (!config->runOnCustomThread && config->withContext) startPixelProcessThread();
  if (config->createContextSync) {
    std::shared_ptr<QueueTaskThread> thread;
    {
      std::lock_guard lock(state_->thread_mutex);
      thread = state_->pixel_process_thread;
    }
    // Made on the thread that will run the frames, because the GL context stays with the thread
    // that creates it.
    if (thread && state_->pixel_process_thread_actived) {
      thread->RunAndWait([this] { beautyMediaEngine(); });
    } else {
      beautyMediaEngine();
    }
  }
}

// Returns the media engine and makes it if there is none, also after clearEngine released the last
// one. It takes no lock around s.media, so it belongs on the frame thread.
BeautyMediaEngine* BellisEngine::beautyMediaEngine() {
  State& s = *state_;
  if (s.media) return s.media.get();
  const int64_t start = os::WallMicros();
  const std::shared_ptr<BellisEngineConfigInfo> config = s.Config();
  // Without a configuration (a texture frame on a bare engine) every value reads as off.
  const BellisEngineConfigInfo values = config ? *config
                                               : BellisEngineConfigInfo{
                                                     .withContext = false,
                                                     .runOnCustomThread = false,
                                                     .enableStats = false,
                                                 };
  s.media = BeautyMediaEngine::Create(false);
  BeautyMediaEngine& media = *s.media;
  media.SetStatsEnabled(values.enableStats);

  // An unset path and an empty one both lead to the search for installed resources.
  std::string root = values.resRootPath.value_or("");
  if (root.empty()) root = InstalledResourceRoot();
  if (!root.empty()) {
    // The engine's own root; the process-wide one stays the application's, so two engines with
    // two roots each find their own resources.
    media.GetMediaEngine()->GetFileUtil()->SetSearchRoot(root);
  }

  const std::shared_ptr<algorithm::AlgEngine>& algorithms = media.GetAlgEngine();
  nexo::BellisMaterial::sharedInstance().setAlgModelPath(
      [&algorithms](int alg_type, const std::string& path) {
        algorithms->SetModelPath(alg_type, path);
      });
  if (values.extraInfo && !values.extraInfo->empty()) {
    media.GetMediaEngine()->SetBizInfo(*values.extraInfo);
  }

  media.mToScreen = values.toScreen;
  // A failure is remembered, not retried: the media engine stays in place, later calls get the
  // same one, and the frame calls check media_init_ok and render nothing until clearEngine lets a
  // new one be made.
  s.media_init_ok = media.Init(values.withContext, nullptr, false);
  if (s.media_init_ok) {
    if (GLDevice* device = media.GetMediaEngine()->GetGLDevice()) {
      device->GetStateManager().CaptureDefaultFramebuffer();
    }
  } else {
    BELLIS_LOGE("BellisEngine: the media engine has no render device; frames render nothing");
  }
  media.InitBasicNode();
  // processPixelBufferData compares against this to explain a frame that failed because it came on
  // another thread.
  s.render_thread = std::this_thread::get_id();
  media.SetAlgInputMode(static_cast<int>(values.algInputMode));
  // These three detectors are then marked as running beside the frames, and getStepRates reports
  // on a detector only with that mark.
  if (values.detectBesideFrames) {
    for (const int type :
         {algorithm::kAlgBizFaceDetect, algorithm::kAlgBizBodyDetect, algorithm::kAlgBizGesture}) {
      algorithms->SetAsync(type, true);
    }
  }
  if (const SharedRef<BizStatHelper>& stats = media.GetMediaEngine()->GetBizStatHelper()) {
    // Reported after a failed start too, with the time at which creation began.
    stats->OnEngineInit(start, s.media_init_ok);
  }
  return s.media.get();
}

// Ends deliveries first, then the angle tracker, then releases the media engine on the thread that
// runs its frames.
void BellisEngine::destroyEngine() {
  {
    // From here on, nothing that the media engine's subscriptions posted reaches the delegate.
    std::lock_guard lock(state_->delivery_mutex);
    state_->delivery_epoch.fetch_add(1);
  }
  const std::shared_ptr<BellisEngineConfigInfo> config = state_->Config();
  // Only a tracker that the configuration asked for is stopped here; one started by hand without
  // autoSettingImgAngle keeps running.
  if (state_->motion_observe_actived && config && config->autoSettingImgAngle) {
    stopRetainCameraRotate();
  }
  std::shared_ptr<QueueTaskThread> thread;
  {
    // The lock ends before the thread is stopped: the task that empties the thread takes the same
    // mutex while this caller waits for it, so holding it would deadlock.
    std::lock_guard lock(state_->thread_mutex);
    thread = state_->pixel_process_thread;
  }
  if (thread && state_->pixel_process_thread_actived) {
    // No clearEngine here, because stopping the thread runs it there as the thread's last work on
    // the media engine.
    stopPixelProcessThread();
  } else {
    clearEngine();
    // A thread that destroyPixelProcessThread has already emptied still holds the engine: it is
    // stopped too, and lets the engine go.
    if (thread) stopPixelProcessThread();
  }
}

void BellisEngine::clearEngine() {
  // Called from another thread while the pixel-process thread runs the frames, the release waits
  // for the frame in flight and runs there, where the media engine and its context were made; on
  // the caller's thread it freed the media engine under a frame still drawing with it.
  std::shared_ptr<QueueTaskThread> thread;
  {
    std::lock_guard lock(state_->thread_mutex);
    thread = state_->pixel_process_thread;
  }
  if (thread && state_->pixel_process_thread_actived && !thread->IsCurrent()) {
    // Runs this method again on the pixel-process thread, where IsCurrent holds and the release
    // below goes ahead.
    thread->RunAndWait([this] { clearEngine(); });
    return;
  }
  State& s = *state_;
  s.delivery_epoch.fetch_add(1);
  s.face_rehearsal.Stop();
  // A media engine made later starts with no record of settings applied to this one.
  s.applied = SettingsQueue();
  s.first_face_told = false;
  if (s.gesture_subscribed || s.expression_subscribed || s.auto_face_shape_subscribed ||
      s.face_detect_subscribed || s.body_detect_subscribed) {
    // The callbacks are registered under the media engine's address, so they have to go while it
    // still exists. The flags are cleared with them, and getBellisBeautyEnabledState then answers
    // false for them.
    if (s.media) s.media->GetAlgEngine()->UnRegisterFuncByOwner(s.media.get());
    s.gesture_subscribed = s.expression_subscribed = s.auto_face_shape_subscribed =
        s.face_detect_subscribed = s.body_detect_subscribed = false;
  }
  {
    // Its context goes with it; one that the application or another engine had current on this
    // thread is current again after.
    platform::EglCurrentScope current;
    // Made current before the reset, so that GL objects freed by the media engine are deleted in
    // the context they belong to.
    current.Use(OwnGlContext(s.media.get()));
    s.media.reset();
  }
  s.media_init_ok = false;
  // No frame has a size of 0x0, so the next one sets the output rectangle on the new media engine
  // even if it is as large as the last, say 1280x720 again.
  s.last_width = s.last_height = 0;
  s.in_pixel_buffer_bgra.reset();
}

// Null if there is no media engine, no render device or no context, so a caller can pass the
// result on without testing each step.
platform::EglContext* OwnGlContext(const BeautyMediaEngine* media) {
  const GLDevice* device = media != nullptr ? media->GetMediaEngine()->GetGLDevice() : nullptr;
  const SharedRef<ZorvEAGLContext> context = device != nullptr ? device->GetContext() : nullptr;
  return context ? context->GetOwned() : nullptr;
}

// Like the queries below that go through beautyMediaEngine, this makes the media engine if there
// is none. Asked before the first frame, it thereby makes the calling thread the render thread.
float BellisEngine::getBellisBeautyParams(int64_t param) {
  return beautyMediaEngine()->GetBeautyParam(static_cast<int>(param));
}

bool BellisEngine::hasMaterialWithPath(const std::string& path) {
  return beautyMediaEngine()->HasMaterial(path);
}

std::string BellisEngine::getMaterialErrorWithPath(const std::string& path) {
  return beautyMediaEngine()->GetMaterialProblem(path);
}

bool BellisEngine::getMaterialDrawnStateWithPath(const std::string& path, std::string* why) {
  return beautyMediaEngine()->DidMaterialDraw(path, why);
}

bool BellisEngine::getBellisBeautyDrawnState(int64_t type, std::string* why) {
  return beautyMediaEngine()->DidBeautyTypeDraw(MediaBeautyType(type), why);
}

bool BellisEngine::getBackgroundKeyingDrawnState(std::string* why) {
  return beautyMediaEngine()->DidBackgroundKeyingDraw(why);
}

// Only stored here; the next frame hands it to the media engine. 5 becomes 2 and -1 becomes 0.
void BellisEngine::setShedding(int32_t level) {
  constexpr int32_t kHighestShedding = 2;
  state_->shedding = std::clamp(level, 0, kHighestShedding);
}

// Lists the detectors that exist and run beside the frames, so the result may be empty. Lateness
// is turned from microseconds into milliseconds: 45,000 gives 45.
std::vector<BellisStepRate> BellisEngine::getStepRates() {
  const std::shared_ptr<algorithm::AlgEngine>& algorithms = beautyMediaEngine()->GetAlgEngine();
  std::vector<BellisStepRate> rates;
  for (const auto& [type, name] : {std::pair{algorithm::kAlgBizFaceDetect, "face"},
                                   std::pair{algorithm::kAlgBizBodyDetect, "body"},
                                   std::pair{algorithm::kAlgBizGesture, "hands"}}) {
    const std::shared_ptr<algorithm::AlgBizBase> algorithm = algorithms->GetAlgorithm(type);
    if (!algorithm || !algorithms->IsAsync(type)) continue;
    const algorithm::AlgBizBase::StepRate rate = algorithm->GetStepRate();
    rates.push_back({name, rate.steps_in_last_second, rate.late_us / 1000});
  }
  return rates;
}

bool BellisEngine::getBellisBeautyEnabledState(int64_t type) {
  BeautyMediaEngine* media = beautyMediaEngine();
  // The four pure subscriptions are known only to the engine's state. The rest, the automatic face
  // shape included, are asked of the media engine under their mapped type.
  switch (type) {
    case BellisBeautyTypeGesture:
      return state_->gesture_subscribed;
    case BellisBeautyTypeFaceExpression:
      return state_->expression_subscribed;
    case BellisBeautyTypeFaceDetect:
      return state_->face_detect_subscribed;
    case BellisBeautyTypeBodyDetect:
      return state_->body_detect_subscribed;
    default:
      return media->IsBeautyTypeEnabled(MediaBeautyType(type));
  }
}

// Set by the first processTexture call with a frame and left set by clearEngine; until then
// updateInputDataAndRunAlg does nothing.
bool BellisEngine::didProcessTexture() const { return state_->did_process_texture; }
bool BellisEngine::motionObserveActived() const { return state_->motion_observe_actived; }
bool BellisEngine::pixelProcessThreadActived() const {
  return state_->pixel_process_thread_actived;
}
// This flag and the next last for one frame: the frame that uses them clears them, so they read
// true only between the setting and that frame.
bool BellisEngine::customViewport() const { return state_->custom_viewport; }
bool BellisEngine::customOutRect() const { return state_->custom_out_rect; }
// In degrees; while the angle follows gravity it is 0, 90, 180 or 270.
int32_t BellisEngine::cameraRotate() const { return state_->camera_rotate; }
// The outcome of the last pixel-buffer frame; texture frames return theirs and leave this one
// alone.
int64_t BellisEngine::processPixelBufferResultCode() const {
  return state_->process_pixel_buffer_result_code;
}
std::shared_ptr<BellisEngineConfigInfo> BellisEngine::configInfo() const {
  return state_->Config();
}
// Null if no delegate was set or it is gone. The result keeps the delegate alive while the caller
// holds it.
std::shared_ptr<BellisEngineDelegate> BellisEngine::delegate() const {
  std::lock_guard lock(state_->mutex);
  return state_->delegate.lock();
}
// Held weakly: the application has to keep its delegate alive itself.
void BellisEngine::setDelegate(std::weak_ptr<BellisEngineDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

}  // namespace bellis
