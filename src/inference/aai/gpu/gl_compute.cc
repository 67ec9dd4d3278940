/*
 * Runs compute kernels on one dedicated GL thread and gives callers buffers, pipelines and command
 * buffers that reach that thread through a task queue. Kernel text is parsed into a library, and a
 * function taken from it is compiled once per local size by ProgramFor. An encoder copies its
 * current state into a command buffer on each dispatch, and commit posts the whole list, which
 * Execute replays in order before Finish wakes the waiters. Post queues work without waiting,
 * while RunSync blocks until the task has run, so code already on the device thread must call
 * ProgramFor directly.
 */
#include "inference/aai/gpu/gl_compute.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl31.h>

#include "base/logging.h"

// The extension header needs the core header before it.
#include <GLES2/gl2ext.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

namespace aai_gpu {
namespace {

constexpr uint64_t kMaxLibraryBytes = 4u << 20;
constexpr const char kSectionMark[] = "@@ ";
constexpr const char kCommonSection[] = "common";
constexpr const char kKernelSection[] = "kernel ";

// Rounds up to the next multiple of 8: 13 becomes 20 / 8 * 8 = 16, and 16 stays 16. Zero gives 8,
// because GL refuses storage of size zero. A length within 7 of the 64-bit maximum wraps to 0,
// which newBuffer detects as a size below the length.
uint64_t RoundUp(uint64_t length) {
  if (length == 0) return kBufferGranule;
  return (length + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
}

// Accepts 1 to 64 ASCII letters, digits or underscores. The ranges are spelled out so that the
// result does not depend on the locale.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// GLSL ES wants the version directive first, so the header is put ahead of the library text, and a
// kernel body must declare neither a version nor a local size of its own.
std::string ProgramSource(const std::string& body, Size3 local) {
  char header[160];
  std::snprintf(header, sizeof(header),
                "#version 310 es\nlayout(local_size_x = %llu, local_size_y = %llu, "
                "local_size_z = %llu) in;\n",
                static_cast<unsigned long long>(local.width),
                static_cast<unsigned long long>(local.height),
                static_cast<unsigned long long>(local.depth));
  return header + body;
}

GLuint Compile(const std::string& source) {
  GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  if (shader == 0) return 0;
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == 0) {
    glDeleteShader(shader);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  // The shader is still attached, so GL only marks it for deletion and frees it along with the
  // program. Deleting it here covers both the linked and the failed case.
  glDeleteShader(shader);
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == 0) {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

}  // namespace

double HostSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Library ---------------------------------------------------------------------------------

Ref<ShaderLibrary> ShaderLibrary::LoadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::string text;
  char chunk[65536];
  // The last, short read sets the fail bit but still delivers bytes, hence the gcount test. A file
  // of 70000 bytes arrives as 65536, then 4464, then 0, which ends the loop. Checking the size
  // inside the loop keeps an oversized file from being read whole.
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxLibraryBytes) return nullptr;
  }
  // Reaching the end sets only the eof and fail bits; the bad bit means a real read error, and the
  // partial text must not be parsed.
  if (file.bad()) return nullptr;
  return Parse(text);
}

Ref<ShaderLibrary> ShaderLibrary::Parse(const std::string& text) {
  // Compile passes the source as a zero-terminated string, so an embedded zero byte would silently
  // cut a kernel short.
  if (text.size() > kMaxLibraryBytes || text.find('\0') != std::string::npos) return nullptr;
  std::string common;
  std::vector<std::pair<std::string, std::string>> kernels;
  std::string* current = nullptr;  // null before the first section
  bool have_common = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, sizeof(kSectionMark) - 1, kSectionMark) != 0) {
      // Every body line is given a newline, even the last of a file that lacks one, so the common
      // text ends on a line of its own before a kernel body is joined to it.
      if (current != nullptr) current->append(line).push_back('\n');
      continue;
    }
    std::string section = line.substr(sizeof(kSectionMark) - 1);
    if (!section.empty() && section.back() == '\r') section.pop_back();
    if (section == kCommonSection) {
      // The common section may appear once and only ahead of the first kernel.
      if (have_common || !kernels.empty()) return nullptr;
      have_common = true;
      current = &common;
      continue;
    }
    if (section.compare(0, sizeof(kKernelSection) - 1, kKernelSection) != 0) return nullptr;
    // For the line "@@ kernel conv_3" the section is "kernel conv_3" and the name is "conv_3". Any
    // other text after the mark fails the whole parse, so a body line must not begin with the
    // mark.
    std::string name = section.substr(sizeof(kKernelSection) - 1);
    if (!ValidName(name)) return nullptr;
    for (const auto& k : kernels) {
      if (k.first == name) return nullptr;
    }
    kernels.emplace_back(std::move(name), std::string());
    // Growing the vector may move the earlier strings, so the pointer is taken again after each
    // insertion and never kept across one.
    current = &kernels.back().second;
  }
  if (kernels.empty()) return nullptr;
  auto library = Ref<ShaderLibrary>::Adopt(new ShaderLibrary());
  for (auto& [name, body] : kernels) {
    // The text is shared with the functions made from it, so a function stays usable after its
    // library is released.
    library->sources_[name] = std::make_shared<const std::string>(common + body);
  }
  return library;
}

Ref<ShaderFunction> ShaderLibrary::newFunctionWithName(const std::string& name) const {
  const auto it = sources_.find(name);
  if (it == sources_.end()) return nullptr;
  return Ref<ShaderFunction>::Adopt(new ShaderFunction(name, it->second));
}

// ---- Buffers and pipelines -------------------------------------------------------------------

DeviceBuffer::~DeviceBuffer() {
  // The name is copied because this object is gone by the time the task runs. Posting rather than
  // waiting lets the last reference be dropped on any thread, including the device thread itself.
  const GLuint name = name_;
  device_->Post([name] {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, name);
    glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glDeleteBuffers(1, &name);
  });
}

// Fills the same program cache that Execute reads, so a size prepared here costs no compile time
// in its first dispatch. It blocks, and must not be called on the device thread.
bool ComputePipelineState::Prepare(Size3 local) {
  bool ok = false;
  device_->RunSync([&] { ok = device_->ProgramFor(*function_, local) != 0; });
  return ok;
}

// ---- Command buffers -------------------------------------------------------------------------

Ref<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
  if (status() != CommandBufferStatus::kNotEnqueued) return nullptr;
  return Ref<ComputeCommandEncoder>::Adopt(
      new ComputeCommandEncoder(Ref<CommandBuffer>::Share(this)));
}

// The status is tested under the same lock in which commit changes it, so a dispatch is either
// part of the committed list or dropped; an encoder kept past the commit adds nothing.
void CommandBuffer::Append(Dispatch dispatch) {
  std::lock_guard lock(mutex_);
  if (status_ == CommandBufferStatus::kNotEnqueued) dispatches_.push_back(std::move(dispatch));
}

void CommandBuffer::commit() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != CommandBufferStatus::kNotEnqueued && status_ != CommandBufferStatus::kEnqueued) {
      return;
    }
    status_ = CommandBufferStatus::kCommitted;
  }
  // The task holds a bare pointer, so this reference keeps the buffer alive if the caller lets go
  // of it before the device thread gets there. The Release in the task balances it.
  Retain();  // held by the device until the buffer has run
  device_->Post([this] {
    device_->Execute(this);
    Release();
  });
}

void CommandBuffer::Finish(CommandBufferStatus status, double start, double end) {
  std::lock_guard lock(mutex_);
  status_ = status;
  start_ = start;
  end_ = end;
  dispatches_.clear();  // drops the buffer and pipeline references
  done_.notify_all();
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(mutex_);
  // Relies on the numeric order of the status values: below 2 returns at once, 2 and 3 wait, and
  // both 4 (completed) and 5 (error) end the wait. Callers must read status() to tell success from
  // failure.
  if (status_ < CommandBufferStatus::kCommitted) return;  // never committed: nothing to wait for
  done_.wait(lock, [&] { return status_ >= CommandBufferStatus::kCompleted; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

double CommandBuffer::GPUStartTime() const {
  std::lock_guard lock(mutex_);
  return start_;
}

double CommandBuffer::GPUEndTime() const {
  std::lock_guard lock(mutex_);
  return end_;
}

size_t CommandBuffer::dispatch_count() const {
  std::lock_guard lock(mutex_);
  return dispatches_.size();
}

void ComputeCommandEncoder::setComputePipelineState(ComputePipelineState* pipeline) {
  pending_.pipeline = Ref<ComputePipelineState>::Share(pipeline);
}

void ComputeCommandEncoder::setBuffer(DeviceBuffer* buffer, uint64_t offset, int index) {
  if (index < 0 || index >= kMaxBindings) return;
  pending_.buffers[index] = Ref<DeviceBuffer>::Share(buffer);
  pending_.offsets[index] = offset;
}

void ComputeCommandEncoder::dispatchThreadgroups(Size3 groups, Size3 threads_per_group) {
  if (ended_) return;
  // The pending state is copied, not moved, so the pipeline and bindings carry over to the next
  // dispatch and only what changes has to be set again.
  Dispatch dispatch = pending_;
  dispatch.groups = groups;
  dispatch.local = threads_per_group;
  buffer_->Append(std::move(dispatch));
}

void ComputeCommandEncoder::endEncoding() {
  ended_ = true;
  pending_ = Dispatch{};
}

// ---- Device ----------------------------------------------------------------------------------

GlDevice* GlDevice::Shared() {
  // Joined at exit by the destructor of this object.
  static GlDevice* const device = [] {
    static GlDevice instance;
    return instance.Start() ? &instance : nullptr;
  }();
  return device;
}

// Waits for the new thread to report whether its context came up. On failure that thread tears
// down and exits by itself, and joining it here leaves nothing for the destructor to join.
bool GlDevice::Start() {
  std::promise<bool> ready;
  thread_ = std::thread([this, &ready] {
    const bool ok = Setup();
    ready.set_value(ok);
    if (ok) Loop();
    Teardown();
  });
  const bool ok = ready.get_future().get();
  if (!ok) thread_.join();
  return ok;
}

GlDevice::~GlDevice() {
  {
    // Set under the lock so that Loop cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GlDevice::Setup() {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return false;
  EGLDisplay display =
      get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return false;
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) == EGL_FALSE) return false;
  display_ = display;
  if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_FALSE) return false;
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1,
                               EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return false;
  context_ = context;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_FALSE) return false;
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  // Core GLES 3.1 has no persistent mapping; this extension provides it, and without it the host
  // could not keep a pointer to a buffer while kernels use it.
  if (extensions == nullptr || std::strstr(extensions, "GL_EXT_buffer_storage") == nullptr) {
    return false;
  }
  buffer_storage_ = reinterpret_cast<void (*)(unsigned, ptrdiff_t, const void*, unsigned)>(
      eglGetProcAddress("glBufferStorageEXT"));
  for (GLuint axis = 0; axis < 3; ++axis) {
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis, &max_group_count_[axis]);
  }
  return buffer_storage_ != nullptr && glGetError() == GL_NO_ERROR;
}

void GlDevice::Teardown() {
  if (context_ != nullptr) {
    // Programs can be deleted only while their context is current, so this comes before the
    // context is unbound. Zero entries are remembered compile failures with no GL object.
    for (const auto& entry : programs_) {
      if (entry.second != 0) glDeleteProgram(entry.second);
    }
    programs_.clear();
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  // The display stays initialised: it is shared with every other EGL user of the process, and
  // terminating it would unload the driver under them.
  eglReleaseThread();
  context_ = nullptr;
  display_ = nullptr;
}

void GlDevice::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and all queued work done
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the queue unlocked, so a task may itself call Post, as happens when it drops the
    // last reference to a buffer.
    task();
  }
}

void GlDevice::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// Capturing by reference works because the caller stays blocked until the task is done. On the
// device thread it would wait forever for a task queued behind itself.
void GlDevice::RunSync(const std::function<void()>& task) {
  std::promise<void> done;
  Post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

Ref<DeviceBuffer> GlDevice::newBuffer(uint64_t length, const void* bytes) {
  const uint64_t size = RoundUp(length);
  if (size > static_cast<uint64_t>(PTRDIFF_MAX) || size < length) return nullptr;
  GLuint name = 0;
  void* contents = nullptr;
  RunSync([&] {
    glGenBuffers(1, &name);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, name);
    constexpr GLbitfield kAccess =
        GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT;
    // Clears errors left by earlier calls, so that the next check speaks only for this allocation.
    while (glGetError() != GL_NO_ERROR) {
    }
    buffer_storage_(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(size), nullptr, kAccess);
    if (glGetError() == GL_NO_ERROR) {
      contents =
          glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(size), kAccess);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    if (contents == nullptr) {
      glDeleteBuffers(1, &name);
      name = 0;
    }
  });
  if (contents == nullptr) return nullptr;
  std::memset(contents, 0, size);
  // Copies the requested length, not the rounded size: with 13 bytes given, the last 3 of the 16
  // stay zero. The buffer's length() reports 16.
  if (bytes != nullptr) std::memcpy(contents, bytes, length);
  return Ref<DeviceBuffer>::Adopt(new DeviceBuffer(this, name, contents, size));
}

Ref<ComputePipelineState> GlDevice::newComputePipelineStateWithFunction(
    const Ref<ShaderFunction>& function) {
  if (!function) return nullptr;
  bool ok = false;
  // A trial build with a local size of 1 x 1 x 1 shows whether the source compiles at all. The
  // program stays in the cache and counts in program_count().
  RunSync([&] { ok = ProgramFor(*function, Size3{1, 1, 1}) != 0; });
  if (!ok) return nullptr;
  return Ref<ComputePipelineState>::Adopt(new ComputePipelineState(this, function));
}

size_t GlDevice::program_count() {
  size_t count = 0;
  RunSync([&] { count = programs_.size(); });
  return count;
}

uint32_t GlDevice::ProgramFor(const ShaderFunction& function, Size3 local) {
  if (local.width == 0 || local.height == 0 || local.depth == 0 ||
      local.width * local.height * local.depth > kMaxThreadsPerThreadgroup) {
    return 0;
  }
  // The key holds the kernel's name and not its text, so on one device a name must stand for the
  // same source throughout.
  const auto key = std::make_tuple(function.name(), local.width, local.height, local.depth);
  const auto it = programs_.find(key);
  if (it != programs_.end()) return it->second;
  const GLuint program = Compile(ProgramSource(function.source(), local));
  if (program == 0) {
    NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: kernel %s does not compile", function.name().c_str());
  }
  programs_[key] = program;  // a failure is remembered too: the source does not change
  return program;
}

void GlDevice::Execute(CommandBuffer* buffer) {
  {
    std::lock_guard lock(buffer->mutex_);
    buffer->status_ = CommandBufferStatus::kScheduled;
  }
  // Taken before any program is looked up, so the first run of a kernel at a new local size
  // includes its compile time in the measured span.
  const double start = HostSeconds();
  std::vector<Dispatch> dispatches;
  {
    std::lock_guard lock(buffer->mutex_);
    // The references now live in this local list until Execute returns, which is after glFinish,
    // so no buffer or pipeline goes away while the GPU may still use it.
    dispatches.swap(buffer->dispatches_);
  }
  CommandBufferStatus result = CommandBufferStatus::kCompleted;
  for (const Dispatch& d : dispatches) {
    const uint64_t groups[3] = {d.groups.width, d.groups.height, d.groups.depth};
    bool fits = true;
    for (int axis = 0; axis < 3; ++axis) {
      // The limits are ints, so a count that passes also survives the narrowing to GLuint in the
      // dispatch call.
      if (groups[axis] > static_cast<uint64_t>(max_group_count_[axis])) fits = false;
    }
    const GLuint program = d.pipeline ? ProgramFor(*d.pipeline->function(), d.local) : 0;
    if (!fits || program == 0) {
      result = CommandBufferStatus::kError;
      break;
    }
    // An empty grid is skipped without an error, but only after its pipeline and size have been
    // checked, so a broken kernel still fails the buffer.
    if (groups[0] == 0 || groups[1] == 0 || groups[2] == 0) continue;
    glUseProgram(program);
    for (int i = 0; i < kMaxBindings; ++i) {
      if (!d.buffers[i]) continue;
      const DeviceBuffer& b = *d.buffers[i];
      if (d.offsets[i] == 0) {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i, b.name());
      } else if (d.offsets[i] < b.length()) {
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, i, b.name(),
                          static_cast<GLintptr>(d.offsets[i]),
                          static_cast<GLsizeiptr>(b.length() - d.offsets[i]));
      }
    }
    glDispatchCompute(static_cast<GLuint>(groups[0]), static_cast<GLuint>(groups[1]),
                      static_cast<GLuint>(groups[2]));
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
  }
  // Reached after a failed dispatch too: the earlier ones must finish, and Finish must run or
  // waitUntilCompleted would never return.
  glFinish();
  if (glGetError() != GL_NO_ERROR) result = CommandBufferStatus::kError;
  buffer->Finish(result, start, HostSeconds());
}

}  // namespace aai_gpu
