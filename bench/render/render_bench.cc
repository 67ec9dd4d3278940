// What the render stage costs at 720 x 1280, beside the least that any GL renderer must spend, and
// with the frame drawn into one and a half times its size; and what scaling a picture so in memory
// costs at each vector level.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/micro_core.h"
#include "platform/gl/egl_context.h"
#include "render/gl/rgba_scale.h"
#include "render/gl/rgba_scale_levels.h"
#include "render/pictures.h"
#include "render/video_render_plugin.h"
#include "render/views/basic_view.h"

namespace nexo::test {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;

// One upload, one pass and one read-back.
class Floor {
 public:
  Floor() {
    view_.setShaderTable(&programs_);
    view_.setTexture(texture_.name());
    target_.BindSelf(false);
  }

  void DrawFrame() {
    avcore::UpdateTexture(texture_.name(), {picture_.bytes(), GL_RGBA, kWidth, kHeight});
    view_.draw(kWidth, kHeight, 0);
    target_.ReadPixels(read_back_.data());
  }

 private:
  const std::unique_ptr<platform::EglContext> context_ = platform::EglContext::Create();
  const Image picture_ = Chart(kWidth, kHeight);
  const avcore::GlTexture texture_ = avcore::CreateTexture({.width = kWidth, .height = kHeight});
  avcore::ShaderTable programs_;
  avcore::BasicView view_{0, 0};
  avcore::RenderTarget target_{kWidth, kHeight};
  std::vector<uint8_t> read_back_ = std::vector<uint8_t>(target_.GetBufferSize());
};

struct PassThroughFilter : avcore::CustomBeautyFilter {
  void Create(void*) override {}
  int Process(int texture, int, int, void*) override { return texture; }
  void Destroy() override {}
};

struct Encoder : avcore::PluginInterface {
  explicit Encoder(avcore::MicroCoreHandler* core)
      : PluginInterface(core, avcore::kVideoEncoderPluginId, "Encoder", "enc", nullptr,
                        avcore::ThreadMode::kNoThread) {}
};

// A camera frame in, I420 out, at the frame's size or, `scaled`, at one and a half times it.
class Stage {
 public:
  Stage(bool with_watermark, bool with_preview, bool scaled = false) {
    core_.LinkSourceDest(plugin_, encoder_);
    plugin_->AttachGLContext(nullptr);
    plugin_->SetCustomBeauty(std::make_shared<PassThroughFilter>());
    auto request = std::make_shared<avcore::RenderInitReq>();
    request->output_width = scaled ? kWidth * 3 / 2 : kWidth;
    request->output_height = scaled ? kHeight * 3 / 2 : kHeight;
    request->has_preview = with_preview;
    int view_id = 0;
    ready_ = plugin_->Initial(request) == avcore::kOk &&
             plugin_->AddFrameView(false, true, &view_id) == avcore::kOk;
    if (with_preview) {
      plugin_->SetDisplayWindow(std::make_shared<platform::OffscreenSurface>(kWidth, kHeight), 0);
    }
    if (with_watermark) {
      auto watermark = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
      watermark->pixels = ToPixels(Chart(144, 128));
      watermark->rect = {0.8f, 0.1f, 0.2f, 0.1f};
      plugin_->AddWatermarkByBuffer(watermark);
    }
  }
  ~Stage() { plugin_->CommonUninit(); }

  bool ready() const { return ready_; }

  void DrawFrame() {
    core_.SendData(plugin_, frame_);
    plugin_->GetTaskQueue()->Flush(true, true);
  }

 private:
  avcore::MicroCoreHandler core_;
  const std::shared_ptr<Encoder> encoder_ = std::make_shared<Encoder>(&core_);
  const std::shared_ptr<avcore::VideoRenderPlugin> plugin_ =
      std::make_shared<avcore::VideoRenderPlugin>(&core_, avcore::kVideoRenderPluginId);
  const std::shared_ptr<wend::VideoFrame> frame_ =
      MakeFrame(Chart(kWidth, kHeight), avcore::ImageFormat::kNv12);
  bool ready_ = false;
};

double SecondsForFrame(auto& renderer) {
  const auto start = std::chrono::steady_clock::now();
  renderer.DrawFrame();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two take turns, so that other load on the machine weighs on both alike.
void RenderFrame(benchmark::State& state) {
  Stage stage(state.range(0), state.range(1), state.range(2));
  if (!stage.ready()) return state.SkipWithError("no OpenGL ES 3");
  Floor floor;
  stage.DrawFrame();  // Compiles the programs.
  floor.DrawFrame();

  double stage_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    floor_seconds += SecondsForFrame(floor);
    const double seconds = SecondsForFrame(stage);
    state.SetIterationTime(seconds);
    stage_seconds += seconds;
  }
  const auto frames = static_cast<double>(state.iterations());
  state.counters["fps"] = frames / stage_seconds;
  state.counters["floor_ms"] = 1000 * floor_seconds / frames;
  state.counters["times_floor"] = stage_seconds / floor_seconds;
}
BENCHMARK(RenderFrame)
    ->ArgNames({"watermark", "preview", "scaled"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 1280 x 720 picture scaled in memory to 1920 x 1080, at the baseline (0) or the fastest level
// that this processor runs (1).
void ScaleRgbaUp(benchmark::State& state) {
  namespace levels = avcore::rgba_scale_levels;
  const levels::Kernel kernel = state.range(0) == 0 ? &levels::ScaleBaseline : levels::Fastest();
  const Image picture = Chart(kHeight, kWidth);
  std::vector<uint8_t> scaled(size_t{kHeight} * 3 / 2 * kWidth * 3 / 2 * 4);
  std::vector<uint16_t> rows;
  const avcore::RgbaPicture from = {picture.bytes(), kHeight, kWidth, true};
  for (auto _ : state) {
    kernel(from, scaled.data(), kHeight * 3 / 2, kWidth * 3 / 2, rows);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(ScaleRgbaUp)->ArgName("fastest")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nexo::test
