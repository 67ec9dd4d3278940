// The floor under every effect at 720p: a pixel buffer uploaded into its texture, drawn once into
// a render target and read back into a buffer of the application's byte order.

#include <benchmark/benchmark.h>

#include <cstring>

#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"
#include "support/gl_texture_quad.h"

namespace bellis {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void UploadDrawReadBack(benchmark::State& state) {
  Engine engine(false);
  if (!engine.InitRHI(true)) {
    state.SkipWithError("no GL context");
    return;
  }
  GLDevice& device = *engine.GetGLDevice();
  auto input = platform::PixelBuffer::Create(platform::PixelFormat::kBgra, kWidth, kHeight);
  auto output = platform::PixelBuffer::Create(platform::PixelFormat::kBgra, kWidth, kHeight);
  std::memset(input->data(), 0x5a, static_cast<size_t>(input->stride()) * kHeight);
  auto target = device.CreateRenderTarget({kWidth, kHeight}, RHIDevice::kRenderTargetColor);
  const nexo::test::GlTextureQuad quad;
  for (auto _ : state) {
    auto texture = device.CreateTexture2DFromPixelBuffer(input, 0);
    target->Bind();
    quad.Draw(device.GetStateManager(), texture->GetTextureId());
    target->ReadPixels(output->data(), output->stride(), PixelFormat::kBgra8);
    benchmark::DoNotOptimize(output->data()[0]);
  }
}
BENCHMARK(UploadDrawReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bellis
