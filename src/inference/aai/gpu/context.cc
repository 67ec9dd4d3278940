/*
 * Manages GPU work for the graph: it loads one kernel library per process, builds pipelines by
 * name on first use and picks thread-group sizes. Net work is encoded through one open encoder;
 * flushEncoder ends it, commit_net commits its command buffer and starts another, and wait blocks
 * on the committed ones. A call to load binds a pipeline and returns the limits that
 * dispatchEncoder uses to size groups.
 */
#include "inference/aai/gpu/context.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace aai_gpu {
namespace {

// The machines whose drivers need every convolution committed on its own.
constexpr const char* kFrequentCommitMachines[] = {
    "iPhone11,2", "iPhone11,4", "iPhone11,6", "iPhone11,8", "iPhone12,1", "iPhone12,3",
    "iPhone12,5", "iPhone12,8", "iPhone13,1", "iPhone13,2", "iPhone13,3", "iPhone13,4",
};

// Zero is answered separately because __builtin_ctzll is undefined for it; 32 gives 5 and 6 gives
// 1.
uint64_t TrailingZeros(uint64_t n) {
  return n == 0 ? 0 : static_cast<uint64_t>(__builtin_ctzll(n));
}

// ceil(log2 n), 0 for n of 0 or 1.
uint64_t CeilLog2(uint64_t n) {
  uint64_t bits = 0;
  while ((uint64_t{1} << bits) < n && bits < 63) ++bits;
  return bits;
}

uint64_t Pow2(uint64_t k) { return uint64_t{1} << k; }

// Rounds up so that a partly filled last group still runs: 100 threads in groups of 8 need 13. A
// divisor of 0 gives 0.
uint64_t CeilDiv(uint64_t n, uint64_t d) { return d == 0 ? 0 : (n + d - 1) / d; }

// The power-of-two choice for small groups; `z_log` replaces tz(D) in the last two cases.
Size3 SmallGroup(uint64_t width, Size3 t, bool z_protected) {
  // For a width of 32, e is 5, and each case but the last seeks a group of exactly 32 threads. {6,
  // 8, 1} has rounded-up logs of 3 and 3, so it becomes {8, 4, 1}.
  const uint64_t e = TrailingZeros(width);
  const uint64_t cx = TrailingZeros(t.width);
  const uint64_t lx = CeilLog2(t.width);
  const uint64_t cy = TrailingZeros(t.height);
  const uint64_t ly = CeilLog2(t.height);
  if (cx >= e) return {width, 1, 1};
  if (lx < (e >> 1) && cx + cy >= e) return {Pow2(cx), width / Pow2(cx), 1};
  if (lx >= e) return {width, 1, 1};
  if (ly + lx >= e) return {Pow2(lx), width / Pow2(lx), 1};
  const uint64_t cz = TrailingZeros(t.depth);
  // When z is protected, a depth of 3 counts as 4, otherwise as 1. At width 32, {3, 3, 3} then
  // gives {4, 2, 4} instead of {3, 3, 1}.
  const uint64_t lz = z_protected ? CeilLog2(t.depth) : cz;
  if (cx + cy + cz >= e) return {Pow2(cx), Pow2(cy), width / Pow2(cx) / Pow2(cy)};
  if (lx + ly + lz >= e) {
    // lx is below e here, or an earlier case would have returned, so the subtraction cannot wrap;
    // the cap keeps the height at least 1.
    const uint64_t z = Pow2(std::min(lz, e - lx));
    return {Pow2(lx), width / Pow2(lx) / z, z};
  }
  return {t.width, t.height, Pow2(lz)};
}

std::once_flag g_library_once;
ShaderLibrary* g_library = nullptr;  // lives for the process
std::atomic<bool> g_library_attempted{false};

}  // namespace

GlDevice* Context::device() { return GlDevice::Shared(); }

bool Context::libraryAttempted() { return g_library_attempted.load(); }

bool Context::commit_frequent(const char* machine) {
  if (machine == nullptr) return false;
  // Only a whole identifier matches, so a plain architecture name such as aarch64 gives false.
  for (const char* id : kFrequentCommitMachines) {
    if (std::strcmp(machine, id) == 0) return true;
  }
  return false;
}

bool Context::commit_frequent() {
  utsname name{};
  if (uname(&name) != 0) return false;
  return commit_frequent(name.machine);
}

// The first call decides for the process: later paths are ignored and get the same library.
// _device must be set before the call.
ShaderLibrary* Context::libraryWithFile(const std::string* path) {
  std::call_once(g_library_once, [&] {
    g_library_attempted.store(true);
    if (path == nullptr || _device == nullptr) return;
    g_library = ShaderLibrary::LoadFile(*path).Leak();
  });
  return g_library;
}

Ref<Context> Context::initWithMetalLib(const std::string& path) {
  auto context = Ref<Context>::Adopt(new Context());
  context->_device = device();
  // The null path below uses up the single load, so later contexts fail too.
  if (context->_device == nullptr) {
    // No device: the library comes back null as well.
    context->libraryWithFile(nullptr);
    return nullptr;
  }
  context->_commandQueue = context->_device->newCommandQueue();
  context->_commandBuffer_net = context->_commandQueue->commandBuffer();
  context->_maxThreadgroupMemoryLength = context->_device->maxThreadgroupMemoryLength();
  context->_isCommitEachShader = commit_frequent();
  // Returns before the library call, so an empty path does not use up the single load.
  if (path.empty()) return nullptr;
  context->_library = context->libraryWithFile(&path);
  if (context->_library == nullptr) return nullptr;
  return context;
}

// Both newDeviceBuffer overloads discard this result, so the access mode does not change the
// buffer they make.
uint64_t Context::optionForAccess(int access) {
  switch (access) {
    case kAccessWriteCombined:
      return 1;
    case kAccessPrivate:
      return 32;
    default:
      return 0;
  }
}

Ref<DeviceBuffer> Context::newDeviceBuffer(uint64_t length, int access) {
  (void)optionForAccess(access);  // every buffer of this device is host-visible storage
  return _device->newBuffer(length, nullptr);
}

Ref<DeviceBuffer> Context::newDeviceBuffer(uint64_t length, const void* bytes, int access) {
  (void)optionForAccess(access);
  return _device->newBuffer(length, bytes);
}

Ref<ShaderFunction> Context::functionWithName(const char* name) {
  if (name == nullptr || _library == nullptr) return nullptr;
  return _library->newFunctionWithName(name);
}

// The cache owns the pipeline and the caller only borrows it. Failures are not cached, so a
// missing name is looked up again on each call.
ComputePipelineState* Context::pipelineWithName(const char* name) {
  if (name == nullptr) return nullptr;
  const auto hit = _caches.find(name);
  if (hit != _caches.end()) return hit->second.get();
  Ref<ShaderFunction> function = functionWithName(name);
  if (!function) return nullptr;
  Ref<ComputePipelineState> pipeline = _device->newComputePipelineStateWithFunction(function);
  if (!pipeline) return nullptr;
  ComputePipelineState* raw = pipeline.get();
  _caches.emplace(name, std::move(pipeline));
  return raw;
}

Ref<ComputeCommandEncoder> Context::encoder() {
  if (!_commandBuffer) return nullptr;
  return _commandBuffer->computeCommandEncoder();
}

void Context::encoder_net() {
  if (!_currentEncoder) _currentEncoder = _commandBuffer_net->computeCommandEncoder();
}

Ref<CommandBuffer> Context::newCmdBuffer() { return _commandQueue->commandBuffer(); }

// Commits the buffer and blocks until it is done, so it must not have been committed before. A
// span of 0.5 seconds gives 500000; a negative one gives 0.
uint64_t Context::timeUsed(CommandBuffer* buffer) {
  if (buffer == nullptr) return 0;
  buffer->commit();
  buffer->waitUntilCompleted();
  const double used = (buffer->GPUEndTime() - buffer->GPUStartTime()) * 1000000.0;
  return used > 0.0 ? static_cast<uint64_t>(used) : 0;
}

Bandwidth Context::load(const char* name, ComputeCommandEncoder* encoder) {
  ComputePipelineState* pipeline = pipelineWithName(name);
  if (pipeline == nullptr || encoder == nullptr) return {};
  encoder->setComputePipelineState(pipeline);
  return {pipeline->threadExecutionWidth(), pipeline->maxTotalThreadsPerThreadgroup(), false};
}

void Context::commit_net() {
  // A buffer that is already committed or further along is left alone, so it is not queued for
  // waiting twice.
  const CommandBufferStatus status = _commandBuffer_net->status();
  if (status != CommandBufferStatus::kNotEnqueued && status != CommandBufferStatus::kEnqueued) {
    return;
  }
  _commandBuffer_net->commit();
  _waitings.push_back(_commandBuffer_net);
  // An encoder still open belongs to the old buffer and encoder_net would go on returning to it,
  // so flushEncoder has to come first.
  _commandBuffer_net = _commandQueue->commandBuffer();
}

void Context::wait() {
  for (const Ref<CommandBuffer>& buffer : _waitings) {
    // Buffers past the scheduled state need no wait. Work not yet passed through commit_net is not
    // in this list.
    if (buffer->status() <= CommandBufferStatus::kScheduled) buffer->waitUntilCompleted();
  }
  _waitings.clear();
}

Size3 Context::computeBestGroup(uint64_t max_threads, uint64_t width, Size3 t) {
  if (max_threads > 64) {
    // An axis under 4 gets 1 and the rest share 64 threads: {100, 100, 1} gives {8, 8, 1}, {1000,
    // 1, 1} gives {64, 1, 1}.
    const bool small[3] = {t.width < 4, t.height < 4, t.depth < 4};
    const int s = small[0] + small[1] + small[2];
    if (s == 0) return {4, 4, 4};
    const uint64_t other = s == 2 ? 64 : 8;
    return {small[0] ? 1 : other, small[1] ? 1 : other, small[2] ? 1 : other};
  }
  return SmallGroup(width, t, false);
}

Size3 Context::computeBestGroup(const ComputePipelineState* pipeline, Size3 threads) {
  if (pipeline == nullptr) return {1, 1, 1};
  return computeBestGroup(pipeline->maxTotalThreadsPerThreadgroup(),
                          pipeline->threadExecutionWidth(), threads);
}

GridThreads Context::computeBestGroupAndLocal(uint64_t max_threads, uint64_t width, Size3 t) {
  const Size3 local = computeBestGroup(max_threads, width, t);
  return {{CeilDiv(t.width, local.width), CeilDiv(t.height, local.height),
           CeilDiv(t.depth, local.depth)},
          local};
}

GridThreads Context::computeBestGroupAndLocal(const ComputePipelineState* pipeline, Size3 threads) {
  if (pipeline == nullptr) return computeBestGroupAndLocal(kMaxThreadsPerThreadgroup, 32, threads);
  return computeBestGroupAndLocal(pipeline->maxTotalThreadsPerThreadgroup(),
                                  pipeline->threadExecutionWidth(), threads);
}

// Goes straight to the power-of-two choice whatever the pipeline's thread maximum, and is the only
// path that passes on the z flag.
Size3 Context::threadsPerGroupWithThreads(Size3 threads, Bandwidth bandwidth) {
  return SmallGroup(bandwidth.threadExecutionWidth, threads, bandwidth.zAxisProtected);
}

void Context::dispatchEncoder(ComputeCommandEncoder* encoder, Size3 threads, Bandwidth bandwidth) {
  dispatchEncoder(encoder, threads, threadsPerGroupWithThreads(threads, bandwidth), bandwidth);
}

void Context::dispatchEncoder(ComputeCommandEncoder* encoder, Size3 threads, Size3 local,
                              Bandwidth) {
  if (encoder == nullptr) return;
  encoder->dispatchThreadgroups(
      {CeilDiv(threads.width, local.width), CeilDiv(threads.height, local.height),
       CeilDiv(threads.depth, local.depth)},
      local);
}

// Ends the context's own encoder whatever is passed in; clearing it makes encoder_net open a new
// one next time.
void Context::flushEncoder(ComputeCommandEncoder*) {
  if (_currentEncoder) _currentEncoder->endEncoding();
  _currentEncoder = nullptr;
}

}  // namespace aai_gpu
