/*
 * Compiles GL programs from built-in shader texts and draws, blits or maps pictures into render
 * targets with them. A component keeps shader names, uniforms and textures as plain values; they
 * reach GL only when a draw looks up its program, makes it current and sends them. Passes over a
 * whole target go through one path: bind the target, set blending, select the program, draw a
 * rectangle. Copying and mapping go round the shaders where texel formats allow, by way of a read
 * framebuffer that holds the source just for the call. GL objects are made on first use and let go
 * together, so the calls need the GL context current.
 */
#include "effects/components/render_component.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <vector>

#include "effects/base/log.h"
#include "effects/components/face_rects.h"
#include "effects/components/texel_tables.h"
#include "effects/resources/shader_sources.h"
#include "effects/rhi/gl_object_count.h"
#include "effects/rhi/rhi_texture.h"
#include "effects/scene/engine.h"

namespace bellis {
namespace {

// Unit 0 is the input's throughout: UseProgram binds the input here and other textures from unit 1
// up, and SampleInputExactly puts its sampler on this same unit.
constexpr int kInputUnit = 0;
constexpr GLenum kGlBgra = 0x80E1;  // GL_BGRA_EXT.
// The chroma samplers of PictureInput, kept as strings so that a frame allocates nothing.
const std::string kInterleavedChroma = "u_uv";
const std::string kPlanarChroma[] = {"u_u", "u_v"};
// The most of a compile or link log that is reported.
constexpr GLsizei kInfoLogBytes = 1024;

// The start of a shader's or a program's info log, by the matching GL query.
using InfoLogQuery = void (*)(GLuint, GLsizei, GLsizei*, GLchar*);
// The array starts zeroed and GL ends what it writes with a null within the given size, so the
// result can be printed as a string even when the log is empty or cut short.
std::array<char, kInfoLogBytes> InfoLog(GLuint object, InfoLogQuery query) {
  std::array<char, kInfoLogBytes> log{};
  query(object, kInfoLogBytes, nullptr, log.data());
  return log;
}

// Appends `text` to `pieces` with each line `#include "NAME"` replaced by the built-in text of that
// name, itself read the same way, at most kIncludeDepth deep. False for an include of an unknown
// name, or one nested deeper.
constexpr int kIncludeDepth = 4;
// The pieces are views into `text` and the built-in texts, not copies, so both must outlive their
// use. The outermost text has depth 0; an include met in a text of depth 4 fails, so a chain of
// four nested includes is read and a fifth is refused. That limit also ends an include that leads
// back to itself.
bool AppendIncluding(std::string_view name, std::string_view text, int depth,
                     std::vector<std::string_view>& pieces) {
  constexpr std::string_view kInclude = "#include \"";
  size_t from = 0;
  for (size_t at = text.find(kInclude, from); at != std::string_view::npos;
       at = text.find(kInclude, from)) {
    const size_t name_end = text.find('"', at + kInclude.size());
    const size_t line_end = text.find('\n', at);
    // Without a closing quote on the same line this is no include that can be read: the search
    // stops, and the rest of the text, later includes too, goes to GL as it stands.
    if (name_end == std::string_view::npos || name_end > line_end) break;
    const std::string_view included =
        text.substr(at + kInclude.size(), name_end - at - kInclude.size());
    const char* included_text = FindBuiltinShader(included);
    if (included_text == nullptr || depth == kIncludeDepth) {
      BELLIS_LOGE("shader %.*s includes %s %.*s", static_cast<int>(name.size()), name.data(),
                  included_text == nullptr ? "unknown" : "too deeply",
                  static_cast<int>(included.size()), included.data());
      return false;
    }
    pieces.push_back(text.substr(from, at - from));
    // Pieces added before a failure stay in the list, so a caller must not use it after false.
    if (!AppendIncluding(included, included_text, depth + 1, pieces)) return false;
    // Reading goes on at the newline itself, not past it, so the included text's last line stays
    // apart from the line after the include.
    from = line_end == std::string_view::npos ? text.size() : line_end;
  }
  pieces.push_back(text.substr(from));
  return true;
}

// The pieces of a shader's text as GL takes them: the version line, which must stay the first,
// then `defines`, then the rest with its includes read in. False for a bad include.
bool ShaderPieces(std::string_view name, std::string_view source, std::string_view defines,
                  std::vector<std::string_view>& pieces) {
  // A text with no newline gives npos, and adding 1 wraps it to 0: the version piece is then empty
  // and the whole text comes after the defines.
  const size_t version_end = source.find('\n') + 1;
  pieces = {source.substr(0, version_end), defines};
  return AppendIncluding(name, source.substr(version_end), 0, pieces);
}

// Gives 0 on any failure, after logging or after a callee has logged, and leaves no shader object
// behind. The caller owns the shader otherwise.
GLuint CompileShader(GLenum type, const std::string& name, std::string_view defines) {
  const char* text = FindBuiltinShader(name);
  if (text == nullptr) {
    BELLIS_LOGE("unknown shader %s", name.c_str());
    return 0;
  }
  std::vector<std::string_view> pieces;
  if (!ShaderPieces(name, text, defines, pieces)) return 0;
  std::vector<const char*> strings;
  std::vector<GLint> lengths;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;  // GL takes no null text, which an empty view may hold.
    strings.push_back(piece.data());
    // The pieces are parts of longer texts with no null at their end, so GL must be given each
    // length.
    lengths.push_back(static_cast<GLint>(piece.size()));
  }
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, static_cast<GLsizei>(strings.size()), strings.data(), lengths.data());
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    BELLIS_LOGE("shader %s does not compile: %s", name.c_str(),
                InfoLog(shader, glGetShaderInfoLog).data());
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

ShaderProgram::~ShaderProgram() {
  if (program_ != 0) {
    glDeleteProgram(program_);
    NoteGLObjects(GLObjectKind::kProgram, -1);
  }
}

// The defines go to the fragment shader alone; the vertex shader is the same for every variant. On
// false the object's program id is left untouched.
bool ShaderProgram::Build(const std::string& vertex_name, const std::string& fragment_name,
                          std::string_view defines) {
  const GLuint vertex = CompileShader(GL_VERTEX_SHADER, vertex_name, {});
  const GLuint fragment =
      vertex != 0 ? CompileShader(GL_FRAGMENT_SHADER, fragment_name, defines) : 0;
  // Covers both failures: with no vertex shader the fragment one is not compiled and counts as 0
  // too.
  if (fragment == 0) {
    if (vertex != 0) glDeleteShader(vertex);
    return false;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  // GL only marks an attached shader for deletion and frees it with the program, so from here on
  // the program is the one object left to delete, also when linking failed.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    BELLIS_LOGE("program %s + %s does not link: %s", vertex_name.c_str(), fragment_name.c_str(),
                InfoLog(program, glGetProgramInfoLog).data());
    glDeleteProgram(program);
    return false;
  }
  program_ = program;
  // Counted only once linked, to pair with the -1 in the destructor, which runs on a non-zero id
  // alone.
  NoteGLObjects(GLObjectKind::kProgram, 1);
  FindSamplers();
  return true;
}

// Lists the active 2D samplers so that UseProgram can give each a unit before every draw. Samplers
// of other types are left out, as the input's unit holds a 2D texture and they could not read it.
void ShaderProgram::FindSamplers() {
  samplers_.clear();
  GLint uniforms = 0, longest = 0;
  glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &uniforms);
  glGetProgramiv(program_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
  // At least one byte, so that a program without active uniforms still has a valid buffer.
  std::vector<char> name(static_cast<size_t>(std::max(longest, 1)));
  for (GLint i = 0; i < uniforms; ++i) {
    GLint count = 0;
    GLenum type = 0;
    glGetActiveUniform(program_, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()), nullptr,
                       &count, &type, name.data());
    if (type != GL_SAMPLER_2D) continue;
    // An array's name ends in "[0]", which finds its first element too.
    const GLint location = glGetUniformLocation(program_, name.data());
    if (location >= 0) samplers_.push_back({location, count});
  }
}

// A name the program lacks is stored as -1 like any other answer, so GL is asked once per name
// even for uniforms that this program never uses.
int ShaderProgram::GetUniformLocation(const std::string& name) {
  auto found = uniforms_.find(name);
  if (found == uniforms_.end()) {
    found = uniforms_.emplace(name, glGetUniformLocation(program_, name.c_str())).first;
  }
  return found->second;
}

int ShaderProgram::GetAttributeLocation(const char* name) const {
  return glGetAttribLocation(program_, name);
}

void AppendDefines(std::span<const ShaderSwitch> switches, std::string& defines) {
  for (const ShaderSwitch& s : switches) {
    if (!s.on) continue;
    defines += "#define ";
    defines += s.name;
    defines += " 1\n";
  }
}

// The chroma order matters only for interleaved chroma: a planar picture with swap_uv set still
// gives just PICTURE_YUV and PICTURE_PLANAR, plus YUV_FULL_RANGE if it is full range.
void YuvPicture::AppendDefines(std::string& defines) const {
  const ShaderSwitch switches[] = {{true, "PICTURE_YUV"},
                                   {planar, "PICTURE_PLANAR"},
                                   {swap_uv && !planar, "PICTURE_SWAP_UV"},
                                   {full_range, "YUV_FULL_RANGE"}};
  // The namespace is needed: inside the class the member of the same name hides the free function.
  bellis::AppendDefines(switches, defines);
}

RenderComponent::RenderComponent() = default;

RenderComponent::~RenderComponent() { ReleaseGl(); }

// Each id is reset to 0 once deleted, so a second call deletes nothing twice, and a later draw
// makes the objects anew. The device may be null by now; the deletions go ahead and only the state
// manager's updates are left out.
void RenderComponent::ReleaseGl() {
  GLDevice* device = GetDevice();
  if (vertex_array_ != 0) {
    glDeleteVertexArrays(1, &vertex_array_);
    NoteGLObjects(GLObjectKind::kVertexArray, -1);
    vertex_array_ = 0;
    if (device != nullptr) device->GetStateManager().BindVertexArray(0);
  }
  // The three buffers are made and deleted together, so the first id stands for all.
  if (buffers_[0] != 0) {
    glDeleteBuffers(3, buffers_);
    NoteGLObjects(GLObjectKind::kBuffer, -3);
    buffers_[0] = buffers_[1] = buffers_[2] = 0;
  }
  if (nearest_sampler_ != 0) {
    glDeleteSamplers(1, &nearest_sampler_);
    nearest_sampler_ = 0;
  }
  if (read_framebuffer_ != 0) {
    // Told before the deletion, because GL may give the same id to the next framebuffer made.
    if (device != nullptr) device->GetStateManager().ForgetFramebuffer(read_framebuffer_);
    glDeleteFramebuffers(1, &read_framebuffer_);
    NoteGLObjects(GLObjectKind::kFramebuffer, -1);
    read_framebuffer_ = 0;
  }
  if (device != nullptr) {
    device->GetStateManager().BindArrayBuffer(0);
    // GL keeps a deleted program alive while it is current, so none is left current before the
    // programs go.
    device->GetStateManager().UseProgram(0);
  }
  programs_.clear();
}

void RenderComponent::SetPipeline(const std::string& vertex_shader,
                                  const std::string& fragment_shader) {
  vertex_shader_ = vertex_shader;
  fragment_shader_ = fragment_shader;
}

// Setting a name again replaces its kind as well as its value. Nothing is sent to GL here, so no
// program need exist yet.
void RenderComponent::SetUniform(const std::string& name, float value) {
  uniforms_[name] = {UniformKind::kFloat, {value, 0, 0, 0}};
}
void RenderComponent::SetUniform(const std::string& name, int value) {
  // The number is held as a float until it is sent, which is exact up to 2^24: 16777217 would
  // arrive as 16777216.
  uniforms_[name] = {UniformKind::kInt, {static_cast<float>(value), 0, 0, 0}};
}
void RenderComponent::SetUniform(const std::string& name, const Vec2& value) {
  uniforms_[name] = {UniformKind::kVec2, {value.x, value.y, 0, 0}};
}
void RenderComponent::SetUniform(const std::string& name, const Vec3& value) {
  uniforms_[name] = {UniformKind::kVec3, {value.x, value.y, value.z, 0}};
}
void RenderComponent::SetUniform(const std::string& name, const Vec4& value) {
  uniforms_[name] = {UniformKind::kVec4, {value.x, value.y, value.z, value.w}};
}

void RenderComponent::SetUniformTexture(const std::string& name, SharedRef<RHITexture2D> texture) {
  // A removed texture keeps its entry, so that a texture set and removed on every frame does not
  // allocate each time.
  const auto found = textures_.find(name);
  if (found != textures_.end()) {
    found->second = std::move(texture);
  } else if (texture) {
    textures_.emplace(name, std::move(texture));
  }
}

// Gives the first component whatever the kind: x for a vector, the converted number for an int.
// The fallback is for names never set.
float RenderComponent::GetUniformFloat(const std::string& name, float fallback) const {
  const auto found = uniforms_.find(name);
  return found == uniforms_.end() ? fallback : found->second.values[0];
}

// Null stands both for a name never set and for one whose texture was removed.
SharedRef<RHITexture2D> RenderComponent::GetUniformTexture(const std::string& name) const {
  const auto found = textures_.find(name);
  return found == textures_.end() ? nullptr : found->second;
}

GLDevice* RenderComponent::GetDevice() const {
  Engine* engine = GetEngine();
  return engine != nullptr ? engine->GetGLDevice() : nullptr;
}

// Programs are told apart by both names and the exact text of the defines, so the same switches in
// another order make a second program. The pointer stays good while the list grows, since the list
// moves the owner and not the program, but not past ReleaseGl.
ShaderProgram* RenderComponent::GetProgram(std::string_view vertex_shader,
                                           std::string_view fragment_shader,
                                           std::string_view defines) {
  for (const ProgramEntry& entry : programs_) {
    if (entry.vertex_shader == vertex_shader && entry.fragment_shader == fragment_shader &&
        entry.defines == defines) {
      return entry.program.get();
    }
  }
  auto program = std::make_unique<ShaderProgram>();
  std::string vertex(vertex_shader), fragment(fragment_shader);
  // A failed build is kept as a null entry: later draws get null at once instead of compiling and
  // logging the same failure each time.
  if (!program->Build(vertex, fragment, defines)) program.reset();
  programs_.push_back(
      {std::move(vertex), std::move(fragment), std::string(defines), std::move(program)});
  return programs_.back().program.get();
}

// True for any vertex shader or defines, and also when the build failed, as its entry stays in the
// list.
bool RenderComponent::HasProgramOf(std::string_view fragment_shader) const {
  return std::ranges::any_of(programs_, [fragment_shader](const ProgramEntry& entry) {
    return entry.fragment_shader == fragment_shader;
  });
}

// The program must be current already, since glUniform calls write to the current one. Uniforms it
// does not declare are passed over, so one set of values serves all of a component's programs.
void RenderComponent::SendUniforms(ShaderProgram& program) {
  for (const auto& [name, value] : uniforms_) {
    const int location = program.GetUniformLocation(name);
    if (location < 0) continue;
    const auto& v = value.values;
    switch (value.kind) {
      case UniformKind::kFloat:
        glUniform1f(location, v[0]);
        break;
      case UniformKind::kInt:
        glUniform1i(location, static_cast<int>(v[0]));
        break;
      case UniformKind::kVec2:
        glUniform2f(location, v[0], v[1]);
        break;
      case UniformKind::kVec3:
        glUniform3f(location, v[0], v[1], v[2]);
        break;
      case UniformKind::kNone:
      case UniformKind::kVec4:
        glUniform4f(location, v[0], v[1], v[2], v[3]);
        break;
    }
  }
}

// Needs a device. The program is made current first, as every uniform call below depends on it.
// The component's own values go before u_MVPMatrix and u_opacity, so the arguments win over a
// stored uniform of either name.
void RenderComponent::UseProgram(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                                 const Mat4& mvp, float opacity) {
  GLDevice* device = GetDevice();
  auto& state = device->GetStateManager();
  state.UseProgram(program.GetId());
  SendUniforms(program);
  // No check for -1 is needed here: GL ignores a uniform set at location -1.
  glUniformMatrix4fv(program.GetUniformLocation("u_MVPMatrix"), 1, GL_FALSE, mvp.m.data());
  glUniform1f(program.GetUniformLocation("u_opacity"), opacity);
  // A sampler given no texture on this draw would keep the unit of an earlier one and read what
  // another pass left bound there; a software renderer compiles the program again for each format
  // and state of texture that it reads, at the draw and in tens to hundreds of milliseconds. Such a
  // sampler reads the input's unit instead, so that the program is compiled for as few states as
  // the textures it is given make, the same from one picture and one push to the next.
  for (const ShaderProgram::Sampler& sampler : program.GetSamplers()) {
    // An array of three samplers gets units {0, 0, 0}; a longer array is cut to the number of
    // units held here. This must come before the textures below, which overwrite the samplers that
    // do have one.
    std::array<GLint, GLStateManager::kTextureUnits> units;
    units.fill(kInputUnit);
    glUniform1iv(sampler.location, std::min<int>(sampler.count, units.size()), units.data());
  }
  if (input) {
    state.BindTexture(kInputUnit, GL_TEXTURE_2D, input->GetTextureId());
    glUniform1i(program.GetUniformLocation("u_texture"), kInputUnit);
  }
  // A unit is used up only by a texture the program samples. Once the units run out, the remaining
  // textures are not bound and their samplers stay on the input's unit.
  int unit = kInputUnit + 1;
  for (const auto& [name, texture] : textures_) {
    if (!texture) continue;
    const int location = program.GetUniformLocation(name);
    if (location < 0 || unit >= GLStateManager::kTextureUnits) continue;
    state.BindTexture(unit, texture->GetBindTarget(), texture->GetTextureId());
    glUniform1i(location, unit);
    ++unit;
  }
}

void RenderComponent::MakeVertexArray() {
  if (vertex_array_ != 0) return;
  glGenVertexArrays(1, &vertex_array_);
  glGenBuffers(3, buffers_);
  NoteGLObjects(GLObjectKind::kVertexArray, 1);
  NoteGLObjects(GLObjectKind::kBuffer, 3);
}

void RenderComponent::MakeReadFramebuffer() {
  if (read_framebuffer_ != 0) return;
  glGenFramebuffers(1, &read_framebuffer_);
  NoteGLObjects(GLObjectKind::kFramebuffer, 1);
}

// Makes ahead of time what the draws would otherwise make on first use. Each call checks its own
// id, so repeating this costs nothing.
void RenderComponent::MakeDrawObjects() {
  if (GetDevice() == nullptr) return;
  MakeVertexArray();
  MakeReadFramebuffer();
  MakeNearestSampler();
}

// Both arrays must describe the same number of vertices. Without indices that number comes from
// the positions: 12 floats at 2 components draw 6 vertices, or two triangles. Indices are 16 bits
// wide, so they reach no vertex above 65535.
void RenderComponent::DrawTriangles(ShaderProgram& program, std::span<const float> positions,
                                    int components, std::span<const float> texcoords,
                                    std::span<const uint16_t> indices, int texcoord_components) {
  GLDevice* device = GetDevice();
  auto& state = device->GetStateManager();
  MakeVertexArray();
  state.BindVertexArray(vertex_array_);
  const int position_location = program.GetAttributeLocation("a_position");
  const int texcoord_location = program.GetAttributeLocation("a_texCoord");
  state.BindArrayBuffer(buffers_[0]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(positions.size_bytes()), positions.data(),
               GL_STREAM_DRAW);
  if (position_location >= 0) {
    glEnableVertexAttribArray(position_location);
    // The attribute takes the array buffer bound at this moment, so the positions' buffer must
    // still be bound here and the texture coordinates' buffer only after.
    glVertexAttribPointer(position_location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
  }
  state.BindArrayBuffer(buffers_[1]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(texcoords.size_bytes()), texcoords.data(),
               GL_STREAM_DRAW);
  if (texcoord_location >= 0) {
    glEnableVertexAttribArray(texcoord_location);
    glVertexAttribPointer(texcoord_location, texcoord_components, GL_FLOAT, GL_FALSE, 0, nullptr);
  }
  if (indices.empty()) {
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(positions.size() / components));
  } else {
    // The element buffer binding belongs to the vertex array.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[2]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size_bytes()),
                 indices.data(), GL_STREAM_DRAW);
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_SHORT, nullptr);
  }
  // Unbound so that an element buffer bound later does not end up in this vertex array.
  state.BindVertexArray(0);
}

// Two triangles that share the diagonal from (x1, y0) to (x0, y1). The pair (s0, t0) belongs to
// the corner (x, y), so giving t0 = 1 and t1 = 0 flips the picture.
void RenderComponent::DrawRect(ShaderProgram& program, const Rect& rect, float s0, float t0,
                               float s1, float t1) {
  const float x0 = rect.x, y0 = rect.y, x1 = rect.x + rect.width, y1 = rect.y + rect.height;
  const float positions[] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
  const float texcoords[] = {s0, t0, s1, t0, s0, t1, s1, t0, s1, t1, s0, t1};
  DrawTriangles(program, positions, 2, texcoords, {});
}

// The rectangle {-1, -1, 2, 2} spans -1 to 1 both ways, which with the identity matrix is the
// whole viewport. Blending is off, so the target's earlier content does not show through. False
// means the target could not be bound and nothing was drawn.
bool RenderComponent::DrawPass(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                               RHIRenderTarget& output, const std::array<float, 4>& st) {
  if (!output.Bind()) return false;
  ApplyBlend(false);
  UseProgram(program, input, Mat4::Identity(), 1.0f);
  DrawRect(program, {-1, -1, 2, 2}, st[0], st[1], st[2], st[3]);
  return true;
}

bool RenderComponent::DrawOutputPass(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                                     RHIRenderTarget& output, const std::array<float, 4>& st) {
  if (!output.Bind()) return false;
  auto& state = GetDevice()->GetStateManager();
  // Set by a chain only round a last step that draws straight into its destination, where the
  // chain's own blending has to happen in this pass. Otherwise this equals DrawPass.
  if (output_blend_ != nullptr) {
    state.SetBlend(true, output_blend_->source, output_blend_->destination);
  } else {
    ApplyBlend(false);
  }
  UseProgram(program, input, Mat4::Identity(), 1.0f);
  DrawRect(program, {-1, -1, 2, 2}, st[0], st[1], st[2], st[3]);
  return true;
}

// A sampler object overrides the texture's own filtering for as long as it is bound to the unit,
// whichever texture is there. A caller that passes true must therefore pass false after its draw,
// or later passes would sample by nearest texel too.
void RenderComponent::SampleInputExactly(bool exact) {
  if (!exact) {
    if (nearest_sampler_ != 0) glBindSampler(kInputUnit, 0);
    return;
  }
  MakeNearestSampler();
  glBindSampler(kInputUnit, nearest_sampler_);
}

void RenderComponent::MakeNearestSampler() {
  if (nearest_sampler_ != 0) return;
  glGenSamplers(1, &nearest_sampler_);
  glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Source and destination boxes are equal, so texels keep their place and are not scaled. Both
// bindings end on `to`: a caller that needs `from` for reading again must bind it again.
void RenderComponent::BlitBox(uint32_t from, uint32_t to, const PixelBox& box) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  glBlitFramebuffer(box.x0, box.y0, box.x1, box.y1, box.x0, box.y0, box.x1, box.y1,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, to);
}

// Leaves the read framebuffer bound with the texture attached, whatever the result, so the caller
// has to detach the texture and restore the binding. False means GL cannot read this texture
// through a framebuffer.
bool RenderComponent::AttachForReading(uint32_t texture) {
  MakeReadFramebuffer();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_framebuffer_);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  return glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

// Tries a blit and falls back to a draw. After a blit the content under `drawn_over` is undefined
// for the caller, who must draw there; the output is left bound for that.
bool RenderComponent::CopyPicture(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
                                  std::span<const PixelBox> drawn_over) {
  if (GetDevice() == nullptr || !input || !output.Bind()) return false;
  const SSize size = input->GetSize();
  auto* target = dynamic_cast<GLRenderTarget*>(&output);
  const SharedRef<RHITexture2D>& own = output.GetTexture();
  if (target != nullptr && input->GetBindTarget() == GL_TEXTURE_2D &&
      !input->ReadsThroughSwizzle() && own && own->GetFormat() == input->GetFormat() &&
      !own->ReadsThroughSwizzle() && output.GetSize() == size) {
    // A blit moves stored texels and skips sampling, so it comes this far only if formats match
    // and neither side relies on a swizzle to look right.
    const bool readable = AttachForReading(input->GetTextureId());
    if (readable && drawn_over.empty()) {
      BlitBox(read_framebuffer_, target->GetFramebufferId(), {0, 0, size.width, size.height});
    } else if (readable) {
      // Only round the boxes: what lies under them is drawn over before anything reads it.
      for (const PixelBox& box : CutPicture(drawn_over, size).outside) {
        BlitBox(read_framebuffer_, target->GetFramebufferId(), box);
      }
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target->GetFramebufferId());
    }
    // The framebuffer lets go of the input, which may be deleted before the next frame.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_framebuffer_);
    // The blits left the read binding on the target, hence the bind just before: without it this
    // would detach the target's own texture.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target->GetFramebufferId());
    if (readable) return true;
  }
  // A texture that no framebuffer reads is drawn, texel for texel.
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (copy == nullptr) return false;
  // With equal sizes nearest sampling hits each texel exactly; with unequal ones the texture's own
  // filter does the scaling.
  SampleInputExactly(output.GetSize() == size);
  // This way the whole picture is drawn, the boxes of `drawn_over` included.
  const bool drawn = DrawPass(*copy, input, output);
  SampleInputExactly(false);
  return drawn;
}

bool RenderComponent::IsIdentity(const ChannelTables& tables) {
  return std::ranges::all_of(tables, [](const std::array<uint8_t, 256>& table) {
    for (size_t value = 0; value < table.size(); ++value) {
      if (table[value] != value) return false;
    }
    return true;
  });
}

// Reads the picture into memory, maps its bytes and uploads them to the output's texture. False
// where formats or sizes rule this out, so that the caller can take another way.
bool RenderComponent::MapPicture(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
                                 const ChannelTables& tables,
                                 std::span<const PixelBox> drawn_over) {
  if (GetDevice() == nullptr || !input) return false;
  const SSize size = input->GetSize();
  auto* target = dynamic_cast<GLRenderTarget*>(&output);
  const SharedRef<RHITexture2D>& own = output.GetTexture();
  // BGRA texels are read back as they are stored only where GL gives BGRA rows itself.
  const PixelFormat format = input->GetFormat();
  const bool bgra = format == PixelFormat::kBgra8 && GetDevice()->CanReadBgra();
  const auto stored_as_is = [&](const RHITexture2D& texture) {
    return texture.GetBindTarget() == GL_TEXTURE_2D && texture.GetFormat() == format &&
           !texture.ReadsThroughSwizzle();
  };
  if (target == nullptr || !own || (format != PixelFormat::kRgba8 && !bgra) ||
      !stored_as_is(*input) || !stored_as_is(*own) || output.GetSize() != size || size.IsEmpty()) {
    return false;
  }
  // Tables that give every value itself leave the picture as it is: a blit puts it in place
  // without taking it through memory twice.
  if (IsIdentity(tables)) return CopyPicture(input, output);
  const bool readable = AttachForReading(input->GetTextureId());
  constexpr int kChannels = 4;
  // Widened before multiplying, so that the product is not formed in int. A 1920 by 1080 picture
  // takes 8294400 bytes.
  const size_t bytes = static_cast<size_t>(size.width) * size.height * kChannels;
  std::vector<uint8_t>& mapped = GetDevice()->GetMappedPicture();
  if (readable) {
    // The buffer is the device's and keeps its memory between calls, so pictures of one size do
    // not allocate each time. Its content holds only until the next user.
    mapped.resize(bytes);
    // Rows of four bytes a texel are packed at any alignment.
    glReadPixels(0, 0, size.width, size.height, bgra ? kGlBgra : GL_RGBA, GL_UNSIGNED_BYTE,
                 mapped.data());
  }
  // The framebuffer lets go of the input, which may be deleted before the next frame.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, target->GetFramebufferId());
  if (!readable) return false;
  // Red is the first byte of an RGBA texel and the third of a BGRA one.
  const auto& first = bgra ? tables[2] : tables[0];
  // For BGRA the bytes come as blue, green, red: the first goes through tables[2] and the third
  // through tables[0], while green is second in both layouts.
  const auto& third = bgra ? tables[0] : tables[2];
  const auto map = [&](uint8_t* texel, const uint8_t* end) {
    texel_tables::Map(texel, static_cast<size_t>(end - texel) / kChannels, first, tables[1], third);
  };
  const size_t row_bytes = static_cast<size_t>(size.width) * kChannels;
  for (int y = 0; y < size.height; ++y) {
    // The columns that a box drawn over covers in this row, left to right.
    unmapped_.clear();
    for (const PixelBox& box : drawn_over) {
      const int x0 = std::max(box.x0, 0);
      const int x1 = std::min(box.x1, size.width);
      // Boxes are half open and cut to the picture's width: at width 10 a box from -3 to 4 gives
      // columns 0 to 3, and one wholly outside gives none.
      if (box.y0 <= y && y < box.y1 && x0 < x1) unmapped_.emplace_back(x0, x1);
    }
    std::ranges::sort(unmapped_);
    uint8_t* const row = mapped.data() + row_bytes * static_cast<size_t>(y);
    int x = 0;
    for (const auto& [skip_from, skip_to] : unmapped_) {
      if (skip_from > x) map(row + x * kChannels, row + skip_from * kChannels);
      // The larger end is kept because boxes may overlap. At width 10 with [2, 5) and [4, 7),
      // columns 0 to 1 are mapped, x goes to 5 and then 7, and the last call maps 7 to 9. With [2,
      // 8) and [3, 4), x stays at 8.
      x = std::max(x, skip_to);
    }
    map(row + x * kChannels, row + row_bytes);
  }
  // Skipped columns go up with the input's unmapped values. The output is bound last, ready for
  // what is drawn over the boxes.
  return own->Upload(mapped.data(), 0) && output.Bind();
}

// The plain step: one pass with the component's own pipeline. On false a chain keeps the picture
// it had and goes on with the next step.
bool RenderComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  ShaderProgram* program = GetDevice() != nullptr ? GetPipelineProgram() : nullptr;
  return program != nullptr && DrawPass(*program, input, output);
}

// A BGRA request falls back to the RGBA kind where the device cannot store BGRA, so a caller that
// depends on the format must check the texture it gets.
SharedRef<RHIRenderTarget> RenderComponent::GetScratchTarget(SSize size, PixelFormat format) {
  Engine* engine = GetEngine();
  if (engine == nullptr) return nullptr;
  auto cache = engine->GetRenderTargetCache();
  if (!cache) return nullptr;
  const bool bgra =
      format == PixelFormat::kBgra8 && GetDevice() != nullptr && GetDevice()->CanStoreBgra();
  return cache->GetRenderTarget(
      size, bgra ? RHIDevice::kRenderTargetBgra : RHIDevice::kRenderTargetColor);
}

// All three names are written on every call, so changing between planar and interleaved pictures
// leaves no plane of the earlier one set, and null clears them all. The luma plane is not set
// here; it comes in as the pass's input.
void RenderComponent::SetPictureChroma(const YuvPicture* picture) {
  const bool planar = picture != nullptr && picture->planar;
  SetUniformTexture(kInterleavedChroma,
                    picture != nullptr && !planar ? picture->chroma[0] : nullptr);
  for (int plane = 0; plane < 2; ++plane) {
    SetUniformTexture(kPlanarChroma[plane], planar ? picture->chroma[plane] : nullptr);
  }
}

// True only permits blending: it takes effect if the component has it enabled as well, while false
// turns it off regardless.
void RenderComponent::ApplyBlend(bool enabled) {
  GetDevice()->GetStateManager().SetBlend(enabled && blend_enabled_, blend_.source,
                                          blend_.destination);
}

}  // namespace bellis
