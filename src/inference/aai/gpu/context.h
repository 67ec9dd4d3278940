// Context: the single object through which the GPU backend talks to the compute layer. It owns a
// command queue, the command buffer being filled, the encoder open on it, the committed command
// buffers not yet waited for, and a cache of pipelines by kernel name. Every GPU layer shares
// ownership of one Context, asks it for buffers and pipelines and encodes into its current
// encoder; the C backend makes one Context per detector from the path of a kernel bundle
// ("aai.metallib") and a detector without one runs its networks on the CPU.
//
// The device and the kernel library are process-wide, made once, and may be asked for from any
// thread. Everything else in a Context is unsynchronised: a context and its layers are used by
// one thread at a time, the one that runs its detector.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "inference/aai/gpu/gl_compute.h"
#include "inference/aai/gpu/ref_counted.h"

namespace aai_gpu {

// The dispatch shape of a layer: `globalSize` groups of `localSize` threads.
struct GridThreads {
  Size3 globalSize;
  Size3 localSize;
};

struct Bandwidth {
  uint64_t threadExecutionWidth = 0;
  uint64_t maxThreadsPerThreadgroup = 0;
  bool zAxisProtected = false;
};

// Buffer access codes.
enum BufferAccess : int {
  kAccessShared = 0,         // tensors, weights, transfer buffers
  kAccessWriteCombined = 1,  // parameter records and constants written once by the host
  kAccessPrivate = 2,        // scratch the host never touches
};

class Context final : public RefCounted {
 public:
  // The process-wide device, made on the first call; null when there is none.
  static GlDevice* device();
  // True on the machines that must commit every convolution on its own; never on this system,
  // whose machine identifier is no phone model.
  static bool commit_frequent();
  static bool commit_frequent(const char* machine);

  // A context for the kernel bundle at `path`, or null: an empty path (the library is left
  // untouched), no device, or a library that does not load now or did not at the first load of
  // the process.
  static Ref<Context> initWithMetalLib(const std::string& path);

  // The process-wide library: the first call loads it from `path` (null path: none can be
  // loaded), and every later call returns that result, whatever path it passes.
  ShaderLibrary* libraryWithFile(const std::string* path);
  // Whether the process-wide library has been asked for (and so can no longer be chosen).
  static bool libraryAttempted();
  static uint64_t optionForAccess(int access);

  Ref<DeviceBuffer> newDeviceBuffer(uint64_t length, int access);
  Ref<DeviceBuffer> newDeviceBuffer(uint64_t length, const void* bytes, int access);
  Ref<ShaderFunction> functionWithName(const char* name);
  // Cached by name; a failure is not cached and is tried again on the next request.
  ComputePipelineState* pipelineWithName(const char* name);
  // An encoder on the spare command-buffer slot, which nothing fills: null.
  Ref<ComputeCommandEncoder> encoder();
  // Opens an encoder on the current command buffer unless one is open.
  void encoder_net();
  Ref<CommandBuffer> newCmdBuffer();
  // Commits the buffer, waits for it and returns its run time in microseconds.
  uint64_t timeUsed(CommandBuffer* buffer);
  Bandwidth load(const char* name, ComputeCommandEncoder* encoder);
  // Commits the current command buffer when it has not been committed, lists it as waiting and
  // starts a fresh one. Callers flush the encoder first.
  void commit_net();
  // Waits for every listed command buffer that is not finished, then empties the list.
  void wait();

  static GridThreads computeBestGroupAndLocal(const ComputePipelineState* pipeline, Size3 threads);
  static Size3 computeBestGroup(const ComputePipelineState* pipeline, Size3 threads);
  // The same choices from the pipeline's limits alone.
  static Size3 computeBestGroup(uint64_t max_threads, uint64_t execution_width, Size3 threads);
  static GridThreads computeBestGroupAndLocal(uint64_t max_threads, uint64_t execution_width,
                                              Size3 threads);
  static Size3 threadsPerGroupWithThreads(Size3 threads, Bandwidth bandwidth);
  void dispatchEncoder(ComputeCommandEncoder* encoder, Size3 threads, Bandwidth bandwidth);
  void dispatchEncoder(ComputeCommandEncoder* encoder, Size3 threads, Size3 local,
                       Bandwidth bandwidth);
  // Ends the context's own current encoder (the argument is not used) and clears it.
  void flushEncoder(ComputeCommandEncoder* encoder);

  bool isCommitEachShader() const { return _isCommitEachShader; }
  ComputeCommandEncoder* currentEncoder() const { return _currentEncoder.get(); }
  GlDevice* device_of() const { return _device; }
  const Ref<CommandQueue>& commandQueue() const { return _commandQueue; }
  const Ref<CommandBuffer>& commandBuffer() const { return _commandBuffer; }
  const Ref<CommandBuffer>& commandBuffer_net() const { return _commandBuffer_net; }
  uint64_t maxThreadgroupMemoryLength() const { return _maxThreadgroupMemoryLength; }
  const std::map<std::string, Ref<ComputePipelineState>>& caches() const { return _caches; }
  const std::list<Ref<CommandBuffer>>& waitings() const { return _waitings; }
  ShaderLibrary* library() const { return _library; }

 private:
  Context() = default;

  bool _isCommitEachShader = false;
  GlDevice* _device = nullptr;
  uint64_t _maxThreadgroupMemoryLength = 0;
  Ref<ComputeCommandEncoder> _currentEncoder;
  Ref<CommandQueue> _commandQueue;
  Ref<CommandBuffer> _commandBuffer;
  Ref<CommandBuffer> _commandBuffer_net;
  std::map<std::string, Ref<ComputePipelineState>> _caches;
  std::list<Ref<CommandBuffer>> _waitings;
  ShaderLibrary* _library = nullptr;  // process-wide, never released
};

}  // namespace aai_gpu
