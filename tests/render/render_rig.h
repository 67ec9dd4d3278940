#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/micro_core.h"
#include "render/pictures.h"
#include "render/video_render_plugin.h"
#include "support/manual_clock.h"
#include "support/probe_plugin.h"

namespace nexo::test {

using Frames = std::vector<std::shared_ptr<wend::VideoFrame>>;

// Stands for the encoder. Unlike a probe it lets go of its frames, which may be pooled.
class FrameSink : public avcore::PluginInterface, public avcore::ISnapshotCallback {
 public:
  explicit FrameSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core, avcore::kVideoEncoderPluginId, "Sink", "sink", nullptr,
                        avcore::ThreadMode::kNoThread) {}

  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    OnSnapshot(std::static_pointer_cast<wend::VideoFrame>(data));
    return avcore::kOk;
  }
  void OnSnapshot(std::shared_ptr<wend::VideoFrame> frame) override {
    const std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }

  Frames Take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mutex_;
  Frames frames_;
};

// Without a `process` it gives the texture back and says so, as the engine's filter does while the
// application has none.
struct TestFilter : avcore::CustomBeautyFilter {
  void Create(void* context) override { gl_context = context; }
  int Process(int texture, int width, int height, void*) override {
    return process ? process(texture, width, height) : texture;
  }
  void Destroy() override { ++destroy_count; }
  bool PassesThrough() const override { return !process; }

  std::function<int(int texture, int width, int height)> process;
  void* gl_context = nullptr;
  int destroy_count = 0;
};

// A render plugin started as the engine starts it, with a preview and an encoder to look at.
class RenderTest : public testing::Test {
 protected:
  static constexpr int kWidth = 72;
  static constexpr int kHeight = 128;

  // What one frame came to.
  struct Pictures {
    Image output;
    Image preview;
    Image snapshot;
  };

  RenderTest() {
    plugin_->CommonInit();
    core_.LinkSourceDest(plugin_, encoder_);
  }
  ~RenderTest() override { plugin_->CommonUninit(); }

  void SetUp() override { Start(); }

  void Start() {
    plugin_->CreateGLContext();
    gl_context_ = plugin_->AttachGLContext(nullptr);
    ASSERT_NE(gl_context_, nullptr);
    plugin_->SetCustomBeauty(filter_);
    plugin_->SetSnapshotCallback(snapshots_);
    auto request = std::make_shared<avcore::RenderInitReq>();
    request->output_width = kWidth;
    request->output_height = kHeight;
    request->has_preview = true;
    ASSERT_EQ(plugin_->Initial(request), avcore::kOk);
    plugin_->SetFrameRate(20);
    int view_id = 0;
    ASSERT_EQ(plugin_->AddFrameView(false, true, &view_id), avcore::kOk);
    ASSERT_EQ(plugin_->SetDisplayWindow(preview_, 0), avcore::kOk);
  }

  // Sends the frame `step_ms` later and returns what has reached the encoder since the last call.
  Frames Feed(const std::shared_ptr<wend::VideoFrame>& frame, int step_ms = 100) {
    Drain();
    clock_.AdvanceMs(step_ms);
    frame->set_pts(os::WallMicros());
    core_.SendData(plugin_, frame);
    Drain();
    return encoder_->Take();
  }

  Pictures Draw(const std::shared_ptr<wend::VideoFrame>& frame, int step_ms = 100) {
    plugin_->Snapshot(1, 0);
    const Frames output = Feed(frame, step_ms);
    return {ToImage(*output.at(0)), ToImage(*preview_), ToImage(*snapshots_->Take().at(0))};
  }

  // The quarters of `area` if all three pictures agree on them; otherwise all three answers.
  static std::string Everywhere(const Pictures& pictures,
                                avcore::NormalizedRect area = {0, 0, 1, 1}) {
    const std::string output = Quarters(pictures.output, area);
    const std::string preview = Quarters(pictures.preview, area);
    const std::string snapshot = Quarters(pictures.snapshot, area);
    if (output == preview && output == snapshot) return output;
    return "output " + output + ", preview " + preview + ", snapshot " + snapshot;
  }

  static std::shared_ptr<wend::VideoFrame> CameraFrame(const Image& image = Chart(kWidth,
                                                                                  kHeight)) {
    return MakeFrame(image, avcore::ImageFormat::kI420);
  }

  void Drain() { plugin_->GetTaskQueue()->Flush(true, true); }

  ManualClock clock_;
  avcore::MicroCoreHandler core_;
  EventRecorder events_{core_};
  const std::shared_ptr<FrameSink> encoder_ = std::make_shared<FrameSink>(&core_);
  const std::shared_ptr<FrameSink> snapshots_ = std::make_shared<FrameSink>(&core_);
  const std::shared_ptr<TestFilter> filter_ = std::make_shared<TestFilter>();
  const std::shared_ptr<platform::OffscreenSurface> preview_ =
      std::make_shared<platform::OffscreenSurface>(90, 160);
  const std::shared_ptr<avcore::VideoRenderPlugin> plugin_ =
      std::make_shared<avcore::VideoRenderPlugin>(&core_, avcore::kVideoRenderPluginId);
  void* gl_context_ = nullptr;
};

}  // namespace nexo::test
