// The effects engine base: one per media engine. It owns the file utility, the usage-statistics
// object, the render device with its render-target cache, the scene, and optionally a worker
// thread. Made, driven and destroyed on one thread (the frame thread), which is also the GL
// thread once InitRHI has run; PostTask and PostWorkerTask may be called from any thread.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/file_util.h"
#include "effects/base/ref.h"
#include "effects/base/task_thread.h"
#include "effects/base/types.h"
#include "effects/rhi/render_target_cache.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/node.h"

namespace bellis {

class BizStatHelper;

class Engine {
 public:
  explicit Engine(bool with_worker_thread);
  // Drops the scene, the cache and the device; the GL context the engine made must be current
  // (it is made current here when the engine owns it).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes the render device over the GL context current on this thread, or over a new context
  // of its own made current here when `with_context`. False when there is no context.
  bool InitRHI(bool with_context);

  // Empty before InitRHI.
  const SharedRef<RHIDevice>& GetDevice() const { return device_; }
  GLDevice* GetGLDevice() const { return static_cast<GLDevice*>(device_.get()); }
  const SharedRef<FileUtil>& GetFileUtil() const { return file_util_; }
  const SharedRef<Scene>& GetScene() const { return scene_; }
  void SetScene(const SharedRef<Scene>& scene);
  // Made on first use; empty before InitRHI.
  SharedRef<RenderTargetCache> GetRenderTargetCache();
  const SharedRef<BizStatHelper>& GetBizStatHelper() const { return biz_stat_; }

  // Runs the queued tasks, updates the scene by the time since the last frame (0 for the first)
  // and draws it.
  void RenderFrame();
  // The number of RenderFrame calls so far: the number of the frame being drawn, from 1, which a
  // sprite notes when it draws.
  uint64_t GetFrameNumber() const { return frame_number_; }

  // Runs `task` at the start of the next RenderFrame, on the frame thread.
  void PostTask(std::function<void()> task);
  // Runs `task` on the worker thread; false without one.
  bool PostWorkerTask(std::function<void()> task);
  QueueTaskThread* GetWorkerThread() const { return worker_.get(); }

  // Keeps the application's business information (JSON); a "bizsrc" string in it becomes the
  // business source of the usage statistics. Text that is not JSON is logged and ignored.
  void SetBizInfo(const std::string& text);
  const std::string& GetBizInfo() const { return biz_info_; }

  // Set on an engine that readies the drawing over faces before a first face (the face
  // rehearsal) while it readies the passes that only a face needs: the smoothing then draws
  // nothing of its own without a face, and over one its passes over the face without the blur
  // below them, whose program the frame thread compiles at its first frame. Frame thread.
  void SetFacePassesOnly(bool on) { face_passes_only_ = on; }
  bool FacePassesOnly() const { return face_passes_only_; }

  // Stores the caller's mask for the algorithms: the pointer, not a copy of the bytes.
  void SetAlgorithmMask(const uint8_t* mask, SSize size, int first, int second);
  const uint8_t* GetAlgorithmMask() const { return mask_; }
  SSize GetAlgorithmMaskSize() const { return mask_size_; }

 private:
  void RunTasks();

  SharedRef<FileUtil> file_util_;
  SharedRef<BizStatHelper> biz_stat_;
  SharedRef<ZorvEAGLContext> context_;
  SharedRef<RHIDevice> device_;
  SharedRef<RenderTargetCache> render_target_cache_;
  SharedRef<Scene> scene_;
  std::unique_ptr<QueueTaskThread> worker_;
  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  int64_t last_frame_us_ = -1;
  uint64_t frame_number_ = 0;
  std::string biz_info_;
  const uint8_t* mask_ = nullptr;
  SSize mask_size_;
  int mask_first_ = 0;
  int mask_second_ = 0;
  bool face_passes_only_ = false;
};

}  // namespace bellis
