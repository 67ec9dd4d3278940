// The compute layer under the aai GPU backend: a device, storage buffers, a library of kernel
// sources, compute pipelines, command queues, command buffers and encoders, over EGL and GLES 3.1
// compute shaders (surfaceless, so no window system is needed).
//
// The device is one thread of its own that owns the only GL context of this layer: detectors run
// on the caller's GL thread, whose context must stay untouched, so no GL call of this layer is
// made anywhere else. A command buffer is a recorded list of dispatches (program, bindings,
// grid); commit hands it to the device thread, which puts a memory barrier after each dispatch
// and finishes before marking it complete. Buffers are zero-filled storage buffers with a
// persistent, coherent mapping (`contents`), so the host reads and writes them directly.
//
// Thread rules: the device, buffers and pipelines may be used from any thread; one command
// buffer, encoder or queue from one thread at a time (the detector's).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "inference/aai/gpu/ref_counted.h"

namespace aai_gpu {

// A three-component size: threads, threads per group or group counts.
struct Size3 {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;
  bool operator==(const Size3&) const = default;
};

// What the layer reports of its compute limits.
inline constexpr uint64_t kThreadExecutionWidth = 32;
inline constexpr uint64_t kMaxThreadsPerThreadgroup = 1024;
inline constexpr uint64_t kMaxThreadgroupMemoryLength = 32768;
// Storage buffers are whole multiples of this many bytes (two packed words of halves).
inline constexpr uint64_t kBufferGranule = 8;
// Buffer bindings a dispatch may use.
inline constexpr int kMaxBindings = 8;

class GlDevice;

// A storage buffer of the device, rounded up to 8 bytes and zero-filled, with a persistent
// coherent host mapping. The last reference hands the GL object back to the device thread.
class DeviceBuffer final : public RefCounted {
 public:
  void* contents() const { return contents_; }
  uint64_t length() const { return length_; }
  uint32_t name() const { return name_; }  // the GL buffer object, device thread only

 private:
  friend class GlDevice;
  DeviceBuffer(GlDevice* device, uint32_t name, void* contents, uint64_t length)
      : device_(device), name_(name), contents_(contents), length_(length) {}
  ~DeviceBuffer() override;

  GlDevice* device_;
  uint32_t name_;
  void* contents_;
  uint64_t length_;
};

// One named kernel source of a library.
class ShaderFunction final : public RefCounted {
 public:
  ShaderFunction(std::string name, std::shared_ptr<const std::string> source)
      : name_(std::move(name)), source_(std::move(source)) {}
  const std::string& name() const { return name_; }
  const std::string& source() const { return *source_; }

 private:
  std::string name_;
  std::shared_ptr<const std::string> source_;  // the common prelude and the kernel's body
};

// A text bundle of named kernel sources. The file is a sequence of sections, each opened by a
// line "@@ kernel NAME" (NAME of letters, digits and '_'), with an optional "@@ common" section
// whose text precedes every kernel; lines before the first section are comments. Loading fails
// for an unreadable file, one above 4 MiB, a malformed or repeated section line, or no kernel.
class ShaderLibrary final : public RefCounted {
 public:
  static Ref<ShaderLibrary> LoadFile(const std::string& path);
  static Ref<ShaderLibrary> Parse(const std::string& text);
  // The kernel, or null for a name the library does not hold.
  Ref<ShaderFunction> newFunctionWithName(const std::string& name) const;
  size_t kernel_count() const { return sources_.size(); }

 private:
  std::map<std::string, std::shared_ptr<const std::string>> sources_;
};

// A kernel ready to dispatch. GLSL fixes the local size at compile time, so the device keeps one
// program per kernel and local size; Prepare() builds one ahead of the first dispatch.
class ComputePipelineState final : public RefCounted {
 public:
  uint64_t threadExecutionWidth() const { return kThreadExecutionWidth; }
  uint64_t maxTotalThreadsPerThreadgroup() const { return kMaxThreadsPerThreadgroup; }
  const Ref<ShaderFunction>& function() const { return function_; }
  // Builds the program of this local size now; false when it does not compile.
  bool Prepare(Size3 local);

 private:
  friend class GlDevice;
  ComputePipelineState(GlDevice* device, Ref<ShaderFunction> function)
      : device_(device), function_(std::move(function)) {}
  GlDevice* device_;
  Ref<ShaderFunction> function_;
};

// Status values of a command buffer.
enum class CommandBufferStatus {
  kNotEnqueued = 0,
  kEnqueued = 1,
  kCommitted = 2,
  kScheduled = 3,
  kCompleted = 4,
  kError = 5,
};

// One recorded dispatch.
struct Dispatch {
  Ref<ComputePipelineState> pipeline;
  Ref<DeviceBuffer> buffers[kMaxBindings];
  uint64_t offsets[kMaxBindings] = {};
  Size3 groups;
  Size3 local;
};

class ComputeCommandEncoder;

// A list of dispatches. Filled by its encoder, then committed once; completion is awaited with
// waitUntilCompleted. A dispatch that cannot run (no program, a grid beyond the device's limits)
// ends the buffer with status kError; the dispatches before it ran.
class CommandBuffer final : public RefCounted {
 public:
  explicit CommandBuffer(GlDevice* device) : device_(device) {}
  // A new encoder recording into this buffer, or null once it has been committed.
  Ref<ComputeCommandEncoder> computeCommandEncoder();
  void commit();
  void waitUntilCompleted();
  CommandBufferStatus status() const;
  // Host-clock times of the execution on the device thread, in seconds.
  double GPUStartTime() const;
  double GPUEndTime() const;
  size_t dispatch_count() const;

 private:
  friend class ComputeCommandEncoder;
  friend class GlDevice;
  void Append(Dispatch dispatch);
  void Finish(CommandBufferStatus status, double start, double end);

  GlDevice* device_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  CommandBufferStatus status_ = CommandBufferStatus::kNotEnqueued;
  std::vector<Dispatch> dispatches_;
  double start_ = 0.0;
  double end_ = 0.0;
};

// Records dispatches into one command buffer.
class ComputeCommandEncoder final : public RefCounted {
 public:
  explicit ComputeCommandEncoder(Ref<CommandBuffer> buffer) : buffer_(std::move(buffer)) {}
  void setComputePipelineState(ComputePipelineState* pipeline);
  void setBuffer(DeviceBuffer* buffer, uint64_t offset, int index);
  void dispatchThreadgroups(Size3 groups, Size3 threads_per_group);
  void endEncoding();

 private:
  Ref<CommandBuffer> buffer_;
  Dispatch pending_;
  bool ended_ = false;
};

// A command queue: hands out command buffers of one device. Queues of one device run their
// committed buffers one after another on the device thread, in commit order.
class CommandQueue final : public RefCounted {
 public:
  explicit CommandQueue(GlDevice* device) : device_(device) {}
  Ref<CommandBuffer> commandBuffer() {
    return Ref<CommandBuffer>::Adopt(new CommandBuffer(device_));
  }

 private:
  GlDevice* device_;
};

// The device: the GL thread and its context. One per process (Shared()), made on first use and
// joined at exit.
class GlDevice {
 public:
  // The process-wide device, or null when no GLES 3.1 context can be made.
  static GlDevice* Shared();
  ~GlDevice();
  GlDevice(const GlDevice&) = delete;
  GlDevice& operator=(const GlDevice&) = delete;

  Ref<CommandQueue> newCommandQueue() { return Ref<CommandQueue>::Adopt(new CommandQueue(this)); }
  // A zero-filled buffer of `length` bytes (rounded up to 8), a copy of `bytes` when given;
  // null when the device cannot make it.
  Ref<DeviceBuffer> newBuffer(uint64_t length, const void* bytes);
  // A pipeline of the function, or null when its source does not compile.
  Ref<ComputePipelineState> newComputePipelineStateWithFunction(const Ref<ShaderFunction>& f);
  uint64_t maxThreadgroupMemoryLength() const { return kMaxThreadgroupMemoryLength; }
  // Programs built so far (each kernel and local size once); for tests.
  size_t program_count();

 private:
  friend class DeviceBuffer;
  friend class ComputePipelineState;
  friend class CommandBuffer;
  GlDevice() = default;
  bool Start();
  void Loop();
  // Runs the task on the device thread and waits for it.
  void RunSync(const std::function<void()>& task);
  // Queues the task for the device thread.
  void Post(std::function<void()> task);
  // Device thread only: the program of a kernel and local size, built once; 0 when it fails.
  uint32_t ProgramFor(const ShaderFunction& function, Size3 local);
  // Device thread only.
  void Execute(CommandBuffer* buffer);
  bool Setup();
  void Teardown();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  // Device thread only.
  void* display_ = nullptr;
  void* context_ = nullptr;
  void (*buffer_storage_)(unsigned, ptrdiff_t, const void*, unsigned) = nullptr;
  std::map<std::tuple<std::string, uint64_t, uint64_t, uint64_t>, uint32_t> programs_;
  int max_group_count_[3] = {};
};

// Seconds on the host's monotonic clock.
double HostSeconds();

}  // namespace aai_gpu
