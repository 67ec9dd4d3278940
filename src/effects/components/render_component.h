// The drawing base of every render component: a shader pair chosen by file name, blend factors,
// uniforms kept by name and sent on each draw, and the helpers that draw a quad, a mesh or a
// whole-target pass. A component that is a step of a render chain draws through RenderStep, which
// turns the step's input texture into the contents of the chain's output target. GL thread only;
// the GL objects are made on first draw and deleted with the component, so the engine's context
// must be current when the last reference goes.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/rhi/rhi_texture.h"
#include "effects/scene/component.h"

namespace bellis {

class GLDevice;

// One linked program with its uniform and attribute locations looked up once.
class ShaderProgram {
 public:
  ShaderProgram() = default;
  ShaderProgram(const ShaderProgram&) = delete;
  ShaderProgram& operator=(const ShaderProgram&) = delete;
  ~ShaderProgram();

  // Compiles and links the two built-in shaders of those names, the fragment shader with the
  // `defines` lines ("#define NAME 1\n" each) put after its version line; logs and fails on an
  // unknown name or a compile or link error.
  bool Build(const std::string& vertex_name, const std::string& fragment_name,
             std::string_view defines = {});
  uint32_t GetId() const { return program_; }
  // -1 for a uniform the program does not use.
  int GetUniformLocation(const std::string& name);
  int GetAttributeLocation(const char* name) const;
  // The 2D samplers that the program uses, each with its location and array size, found at link.
  struct Sampler {
    int location;
    int count;
  };
  std::span<const Sampler> GetSamplers() const { return samplers_; }

 private:
  void FindSamplers();

  uint32_t program_ = 0;
  std::map<std::string, int> uniforms_;
  std::vector<Sampler> samplers_;
};

// The blend factors of a draw, as GL takes them.
struct BlendFunc {
  uint32_t source = 0x0302;       // GL_SRC_ALPHA
  uint32_t destination = 0x0303;  // GL_ONE_MINUS_SRC_ALPHA

  bool operator==(const BlendFunc&) const = default;
};

// A shader switch of a program: the name to define, and whether it is on.
struct ShaderSwitch {
  bool on;
  const char* name;
};
// Appends a line "#define NAME 1" for each switch that is on.
void AppendDefines(std::span<const ShaderSwitch> switches, std::string& defines);

// A YUV picture as the planes a pass reads it from (the shaders' PictureInput): luma the size of
// the picture, and chroma interleaved in one plane or as separate U and V planes.
struct YuvPicture {
  SharedRef<RHITexture2D> luma;
  SharedRef<RHITexture2D> chroma[2];  // Interleaved U and V; or U, then V.
  bool planar = false;
  bool swap_uv = false;  // Interleaved V first.
  bool full_range = false;

  // Appends the "#define" lines that make a pass read this picture.
  void AppendDefines(std::string& defines) const;
};

// Whole pixels of a picture, x0 <= x < x1 and y0 <= y < y1, rows counted from the picture's first
// (which is the first row of the render targets too).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  bool IsEmpty() const { return x1 <= x0 || y1 <= y0; }
  bool Overlaps(const PixelBox& other) const {
    return !IsEmpty() && !other.IsEmpty() && x0 < other.x1 && other.x0 < x1 && y0 < other.y1 &&
           other.y0 < y1;
  }
  bool operator==(const PixelBox&) const = default;
};

// Where a step's draw may change its picture, and the pixels of its input it reads to do so.
struct DrawReach {
  std::vector<PixelBox> changes;
  std::vector<PixelBox> reads;
};

class RenderComponent : public Component {
  BELLIS_COMPONENT_TYPE(RenderComponent, Component)

 public:
  static constexpr const char* kDefaultVertexShader = "TexturePositionMVP.vert.bellis";
  static constexpr const char* kDefaultFragmentShader = "TexturePosition.frag.bellis";

  RenderComponent();
  ~RenderComponent() override;

  // Selects the shader pair by built-in file name; the program is built on the next draw.
  void SetPipeline(const std::string& vertex_shader, const std::string& fragment_shader);
  const std::string& GetVertexShader() const { return vertex_shader_; }
  const std::string& GetFragmentShader() const { return fragment_shader_; }
  void SetBlendFunc(const BlendFunc& blend) { blend_ = blend; }
  const BlendFunc& GetBlendFunc() const { return blend_; }
  // Whether Render blends with the framebuffer (on); chain steps never blend.
  void SetBlendEnabled(bool enabled) { blend_enabled_ = enabled; }
  bool IsBlendEnabled() const { return blend_enabled_; }

  // Values sent to the pipeline's program on every draw; a name the program lacks is ignored.
  void SetUniform(const std::string& name, float value);
  void SetUniform(const std::string& name, int value);
  void SetUniform(const std::string& name, const Vec2& value);
  void SetUniform(const std::string& name, const Vec3& value);
  void SetUniform(const std::string& name, const Vec4& value);
  // A texture for a sampler other than "u_texture"; empty removes it.
  void SetUniformTexture(const std::string& name, SharedRef<RHITexture2D> texture);
  // The float stored under `name`, or `fallback`.
  float GetUniformFloat(const std::string& name, float fallback = 0) const;
  // The texture set for the sampler `name`; empty without one.
  SharedRef<RHITexture2D> GetUniformTexture(const std::string& name) const;

  // Draws `input` transformed into all of `output`, which this binds. False when nothing was
  // drawn; the chain then passes its input on unchanged.
  virtual bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output);

  // Whether this step can take `next`, the chain's next enabled step, into its own last pass, so
  // that the picture is written and read once instead of twice. Asked before every run.
  virtual bool CanFold(const RenderComponent& /*next*/) const { return false; }
  // Draws this step and `next` as one into all of `output`; only called after CanFold(next).
  // False when nothing was drawn.
  virtual bool RenderStepFolded(const SharedRef<RHITexture2D>& /*input*/, RenderComponent& /*next*/,
                                RHIRenderTarget& /*output*/) {
    return false;
  }
  // Whether the step's next draw would certainly change nothing (and draw nothing), so that a
  // chain leaves it out of the run and the step before it may be the last to draw. Asked before
  // every run.
  virtual bool ChangesNothing() const { return false; }
  // Why ChangesNothing says so, where the step knows ("no face found"; null otherwise): the reason
  // that a chain gives a step it left out of a run (GetIdleReason).
  virtual const char* WhyItChangesNothing() const { return nullptr; }
  // For a chain that makes only part of its picture: adds to `reach` where the step's next draw
  // (from an input of `size` into a target of that size) may change the picture and what it reads
  // of its input to do so, and holds what it drew that from (its meshes or faces) for that draw,
  // so that results that come in between wait for the draw after it. False (the default) when the
  // draw may change or read any pixel, or its reach is not known before it draws.
  virtual bool PlanDraw(SSize /*size*/, DrawReach& /*reach*/) { return false; }
  // Lets go of what PlanDraw held; the draws after it take the newest results again.
  virtual void ForgetPlan() {}
  // Whether the step's last draw into `output` goes through DrawOutputPass, so that a chain may
  // hand it its own destination, blended as the chain's picture would be, in place of a target
  // of its own and a copy.
  virtual bool DrawsThroughOutputPass() const { return false; }
  // The blend of the next RenderStep's draw into its output; none (the default) for a target of
  // the chain's own. Set by the chain around one call.
  void SetOutputBlend(const BlendFunc* blend) { output_blend_ = blend; }

  // Whether the step's next draw can read its input as the planes of a YUV picture (SetYuvInput)
  // in place of an RGB texture, because every pass of it that reads the input reads it through
  // PictureInput. Asked before every run.
  virtual bool ReadsYuvInput() const { return false; }
  // For a step that only turns a YUV picture into RGB: the picture, so that a chain may let a
  // next step that ReadsYuvInput read it itself and leave the conversion out. Null otherwise.
  virtual const YuvPicture* GetYuvSource() const { return nullptr; }
  // The picture the next RenderStep reads in place of its input texture, whose place the luma
  // plane takes; null (the default) for the input texture. Set by the chain around one call.
  void SetYuvInput(const YuvPicture* picture) { yuv_input_ = picture; }

  // The key under which a render chain holds this step; written by RenderChainComponent::AddStep.
  int step_key = 0;

  // What the last run of the chain that holds this step made of it: whether it drew, and when it
  // did not, why, where the step knows ("no face found"; null otherwise). The chain forgets both
  // at the start of each run and notes each draw.
  bool DrewInLastRun() const { return drew_in_last_run_; }
  const char* GetIdleReason() const { return idle_reason_; }
  void ForgetLastRun() {
    drew_in_last_run_ = false;
    changed_nothing_ = false;
    idle_reason_ = nullptr;
  }
  // A step that said in this run that it changed nothing stays undrawn.
  void NoteDrawn() { drew_in_last_run_ = !changed_nothing_; }
  // The chain left the step out of this run, as changing nothing.
  void NoteLeftOut() { idle_reason_ = WhyItChangesNothing(); }
  // Whether this step has built a program of the fragment shader, of any variant: what it has
  // drawn with, or is about to. For tests and tools.
  bool HasProgramOf(std::string_view fragment_shader) const;

 protected:
  // For RenderStep, on a road that draws nothing: the reason, a text that outlives the step.
  void SetIdleReason(const char* reason) { idle_reason_ = reason; }
  // For RenderStep, on a road that draws a step taken into it and changes no pixel of its own:
  // the chain notes the draw for the step taken in alone.
  void SetChangedNothing(const char* reason) {
    idle_reason_ = reason;
    changed_nothing_ = true;
  }
  static constexpr const char* kNoFaceFound = "no face found";
  // Empty without an engine or before its render device exists.
  GLDevice* GetDevice() const;
  // The program of a shader pair, built once per component; null when it fails to build.
  // `defines` selects a variant of the fragment shader (see ShaderProgram::Build).
  ShaderProgram* GetProgram(std::string_view vertex_shader, std::string_view fragment_shader,
                            std::string_view defines = {});
  ShaderProgram* GetPipelineProgram() { return GetProgram(vertex_shader_, fragment_shader_); }

  // Binds `program`, sends the stored uniforms, `mvp`, `opacity` and the textures: `input` as
  // "u_texture" on unit 0, then the stored ones.
  void UseProgram(ShaderProgram& program, const SharedRef<RHITexture2D>& input, const Mat4& mvp,
                  float opacity);
  // Draws triangles of (x, y) or (x, y, z) positions, `components` floats each, with
  // `texcoord_components` texture values a vertex; without indices the vertices are taken three
  // at a time.
  void DrawTriangles(ShaderProgram& program, std::span<const float> positions, int components,
                     std::span<const float> texcoords, std::span<const uint16_t> indices,
                     int texcoord_components = 2);
  // A rectangle: corners (x, y) to (x + w, y + h) showing texture coordinates (s0, t0) to (s1, t1).
  void DrawRect(ShaderProgram& program, const Rect& rect, float s0, float t0, float s1, float t1);
  // Binds `output` without blending and draws `input` through `program` over all of it, texture
  // coordinates (s0, t0) to (s1, t1) over the target, the first at its first row. False when the
  // target cannot be bound.
  bool DrawPass(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                RHIRenderTarget& output, const std::array<float, 4>& st = {0, 0, 1, 1});
  // DrawPass for a step's last draw into its output, blended as SetOutputBlend asked, with the
  // texture coordinates (s0, t0) to (s1, t1) over the target.
  bool DrawOutputPass(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                      RHIRenderTarget& output, const std::array<float, 4>& st = {0, 0, 1, 1});
  // Whether the next RenderStep's draw into its output is blended (see SetOutputBlend).
  bool HasOutputBlend() const { return output_blend_ != nullptr; }
  // A scratch target from the engine's pool; empty without one. For kBgra8, one that keeps BGRA
  // texels where the device stores them, else an RGBA one.
  SharedRef<RHIRenderTarget> GetScratchTarget(SSize size, PixelFormat format = PixelFormat::kRgba8);
  const YuvPicture* GetYuvInput() const { return yuv_input_; }
  // Gives the passes that read the input through PictureInput the chroma planes of `picture`,
  // or takes them away for null.
  void SetPictureChroma(const YuvPicture* picture);
  // Sets GL blending from the component's settings.
  void ApplyBlend(bool enabled);
  // For a pass whose shader reads "u_texture" only at texel centres of a picture the size of its
  // target: nearest sampling on unit 0 gives the same values as linear filtering there at a
  // fraction of the software renderer's cost. Holds until `SampleInputExactly(false)`, which
  // puts back the texture's own filter; the caller brackets one draw with the pair.
  void SampleInputExactly(bool exact);
  // Puts `input` into all of `output`, texel for texel and unblended, and leaves `output` bound:
  // a blit, which the software renderer does as a copy of memory, where both are pictures of one
  // size stored alike, else a draw. A blit copies the texels as they are stored, past the swizzle
  // through which a texture may be read, and converts between formats at the cost of a draw.
  // Called with the scissor test off, which would cut either short. The texels of `drawn_over`,
  // boxes that the caller draws over whole and unblended right after, without reading the
  // output, are left out of a blit.
  bool CopyPicture(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
                   std::span<const PixelBox> drawn_over = {});
  // A table for each of red, green and blue, by the channel's 8-bit value.
  using ChannelTables = std::array<std::array<uint8_t, 256>, 3>;
  // Puts `input` into all of `output` with the red, green and blue of every texel through
  // `tables` and its alpha as it is, unblended, and leaves `output` bound: the picture is read
  // into memory, mapped there and put back, which the software renderer does as copies of
  // memory, at a fraction of a pass's cost. Only where both are pictures of one size and format,
  // RGBA, or BGRA where GL reads BGRA rows itself, stored as such; false, with nothing drawn,
  // otherwise or where the input cannot be read. The texels of `drawn_over`, boxes that the
  // caller draws over whole and unblended right after, without reading the output, go in as they
  // are read, unmapped.
  bool MapPicture(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
                  const ChannelTables& tables, std::span<const PixelBox> drawn_over = {});
  // Whether `tables` give every value of every channel itself.
  static bool IsIdentity(const ChannelTables& tables);
  // Makes the GL objects that this step's draws and copies take, once: its vertex array and
  // buffers, the framebuffer through which CopyPicture and MapPicture read a picture, and the
  // sampler of SampleInputExactly. For a step that readies its first draw over a face while it
  // draws nothing (each is otherwise made at its first use). GL thread.
  void MakeDrawObjects();
  // Copies `box` of the framebuffer `from` into the same box of the framebuffer `to`, both of one
  // size, which the software renderer does as a copy of memory where both hold one format. Leaves
  // `to` bound for drawing and reading.
  static void BlitBox(uint32_t from, uint32_t to, const PixelBox& box);

 private:
  enum class UniformKind { kNone, kFloat, kInt, kVec2, kVec3, kVec4 };
  struct UniformValue {
    UniformKind kind = UniformKind::kNone;
    std::array<float, 4> values{};  // An int is kept as a float.
  };
  void SendUniforms(ShaderProgram& program);
  void ReleaseGl();
  void MakeVertexArray();
  void MakeReadFramebuffer();
  void MakeNearestSampler();
  // Binds the read framebuffer (made on first use) to GL_READ_FRAMEBUFFER with `texture` as its
  // colour; whether it can be read. The caller detaches the texture once it has read it.
  bool AttachForReading(uint32_t texture);

  std::string vertex_shader_ = kDefaultVertexShader;
  std::string fragment_shader_ = kDefaultFragmentShader;
  BlendFunc blend_;
  bool blend_enabled_ = true;
  const BlendFunc* output_blend_ = nullptr;
  const YuvPicture* yuv_input_ = nullptr;
  bool drew_in_last_run_ = false;
  bool changed_nothing_ = false;
  const char* idle_reason_ = nullptr;
  std::map<std::string, UniformValue> uniforms_;
  std::map<std::string, SharedRef<RHITexture2D>> textures_;
  // Few pairs a component: found by comparing names, so that a draw allocates no key.
  struct ProgramEntry {
    std::string vertex_shader;
    std::string fragment_shader;
    std::string defines;
    std::unique_ptr<ShaderProgram> program;
  };
  std::vector<ProgramEntry> programs_;
  uint32_t vertex_array_ = 0;
  uint32_t nearest_sampler_ = 0;
  uint32_t read_framebuffer_ = 0;              // Reads the input for CopyPicture and MapPicture.
  std::vector<std::pair<int, int>> unmapped_;  // The columns of a row that MapPicture leaves.
  uint32_t buffers_[3] = {0, 0, 0};            // Positions, texture coordinates, indices.
};

}  // namespace bellis
