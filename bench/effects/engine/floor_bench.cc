// The floor under every effect at 720p: a pixel buffer uploaded into its texture, drawn once into
// a render target and read back into a buffer of the application's byte order.

#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"

namespace bellis {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A full-target quad that samples one texture.
GLuint MakeProgram() {
  const char* vertex = R"(#version 300 es
    out vec2 uv;
    void main() {
      vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
      uv = corner;
      gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
    })";
  const char* fragment = R"(#version 300 es
    precision mediump float;
    uniform sampler2D picture;
    in vec2 uv;
    out vec4 color;
    void main() { color = texture(picture, uv); })";
  const GLuint program = glCreateProgram();
  for (auto [type, source] :
       {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  return program;
}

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
  const GLuint program = MakeProgram();
  GLuint vertex_array = 0;
  glGenVertexArrays(1, &vertex_array);
  for (auto _ : state) {
    auto texture = device.CreateTexture2DFromPixelBuffer(input, 0);
    target->Bind();
    device.GetStateManager().UseProgram(program);
    device.GetStateManager().BindVertexArray(vertex_array);
    device.GetStateManager().BindTexture(0, GL_TEXTURE_2D, texture->GetTextureId());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    target->ReadPixels(output->data(), output->stride(), PixelFormat::kBgra8);
    benchmark::DoNotOptimize(output->data()[0]);
  }
  glDeleteVertexArrays(1, &vertex_array);
  glDeleteProgram(program);
}
BENCHMARK(UploadDrawReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bellis
