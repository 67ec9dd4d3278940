/*
 * Drives one frame at a time: queued tasks run first, then the scene's update, then its drawing
 * through the device that InitRHI made. Tasks arrive under a mutex from other threads and run on
 * the thread that calls RenderFrame; the rest of the state here has no lock. Without a device a
 * frame still runs its tasks and updates the scene, but draws nothing.
 */
#include "effects/scene/engine.h"

#include <EGL/egl.h>
#include <rapidjson/document.h>

#include "effects/base/biz_src.h"
#include "effects/base/log.h"
#include "effects/stats/biz_stat_helper_apple.h"
#include "os/clock.h"
#include "platform/gl/egl_context.h"

namespace bellis {

Engine::Engine(bool with_worker_thread)
    : file_util_(MakeRef<FileUtil>(this)),
      biz_stat_(BizStatHelperApple::Create(this)),
      scene_(MakeRef<Scene>(this)) {
  if (with_worker_thread) worker_ = std::make_unique<QueueTaskThread>("bellis_engine_worker");
}

Engine::~Engine() {
  worker_.reset();
  if (context_) context_->MakeCurrent();
  scene_.reset();
  render_target_cache_.reset();
  // The statistics object is shared and was given a plain pointer to the device, so that pointer
  // is cleared before the device goes.
  if (biz_stat_) biz_stat_->SetDevice(nullptr);
  device_.reset();
  context_.reset();
}

bool Engine::InitRHI(bool with_context) {
  std::unique_ptr<platform::EglContext> own;
  if (with_context) {
    own = platform::EglContext::Create();
    if (!own) {
      BELLIS_LOGE("Engine::InitRHI no GL context");
      return false;
    }
  } else if (eglGetCurrentContext() == EGL_NO_CONTEXT) {
    BELLIS_LOGE("Engine::InitRHI no current GL context");
    return false;
  }
  context_ = MakeRef<ZorvEAGLContext>(this, std::move(own));
  device_ = MakeRef<GLDevice>(this, context_);
  biz_stat_->SetDevice(device_.get());
  return true;
}

void Engine::SetScene(const SharedRef<Scene>& scene) {
  if (scene == scene_) return;
  scene_ = scene;
}

SharedRef<RenderTargetCache> Engine::GetRenderTargetCache() {
  if (!render_target_cache_ && device_) {
    render_target_cache_ = MakeRef<RenderTargetCache>(this, device_.get());
  }
  return render_target_cache_;
}

void Engine::PostTask(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.push_back(std::move(task));
}

bool Engine::PostWorkerTask(std::function<void()> task) {
  if (!worker_) return false;
  worker_->Post(std::move(task));
  return true;
}

void Engine::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    // Only the swap is done under the lock, so a task may itself call PostTask without deadlock;
    // what it posts runs in the next frame.
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void Engine::RenderFrame() {
  ++frame_number_;
  RunTasks();
  const int64_t now = os::MonotonicMicros();
  // A negative last time marks that no frame has run. Microseconds over 1e6 give seconds, so a gap
  // of 16,667 passes about 0.0167.
  const float seconds = last_frame_us_ < 0 ? 0 : static_cast<float>(now - last_frame_us_) / 1e6f;
  last_frame_us_ = now;
  if (!scene_) return;
  scene_->Update(seconds);
  auto* device = GetGLDevice();
  if (device == nullptr) return;
  const int* viewport = scene_->viewport;
  // Four zeros leave the GL viewport as it is; a single non-zero value applies all four.
  if (viewport[0] != 0 || viewport[1] != 0 || viewport[2] != 0 || viewport[3] != 0) {
    device->GetStateManager().SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  }
  scene_->Render(Mat4::Identity());
}

void Engine::SetBizInfo(const std::string& text) {
  rapidjson::Document document;
  // The application's text: parsed without recursion, so that no nesting runs off the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (document.HasParseError()) {
    BELLIS_LOGE("BizInfo parser error:%s", text.c_str());
    return;
  }
  // Any valid JSON is kept, an array too, but only an object is searched for the source.
  biz_info_ = text;
  if (document.IsObject()) {
    const auto source = document.FindMember("bizsrc");
    if (source != document.MemberEnd() && source->value.IsString()) {
      SetBizSrc(source->value.GetString());
    }
  }
}

void Engine::SetAlgorithmMask(const uint8_t* mask, SSize size, int first, int second) {
  mask_ = mask;
  mask_size_ = size;
  mask_first_ = first;
  mask_second_ = second;
}

}  // namespace bellis
