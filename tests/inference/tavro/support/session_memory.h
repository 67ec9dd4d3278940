#pragma once

// The engine's own memory figures of a session, for tests and benchmarks: the planners' byte
// counts, and every block that they or the aligned heap helpers beneath all engine memory have
// handed out.

#include <cstdint>
#include <set>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/interpreter/session.h"

namespace Tavro::test {

// The planners under a session's CPU backends: the runtimes' static pools, from which the
// backends' dynamic pools take their chunks, and those dynamic pools.
inline std::vector<const BufferAllocator*> planners(const Session* session) {
  std::set<const BufferAllocator*> seen;
  std::vector<const BufferAllocator*> found;
  auto add = [&](const BufferAllocator* allocator) {
    if (allocator != nullptr && seen.insert(allocator).second) found.push_back(allocator);
  };
  for (const auto& pipeline : session->pipelines()) {
    for (const Backend* backend : {pipeline->mainBackend(), pipeline->backupBackend()}) {
      const auto* cpu = dynamic_cast<const CPUBackend*>(backend);
      if (cpu == nullptr) continue;
      add(cpu->runtime()->staticAllocator().get());
      add(cpu->getBufferAllocator());
    }
  }
  return found;
}

// Bytes of whole chunks each planner holds, in the order of planners().
inline std::vector<size_t> plannedBytes(const Session* session) {
  std::vector<size_t> bytes;
  for (const BufferAllocator* allocator : planners(session))
    bytes.push_back(allocator->totalSize());
  return bytes;
}

// Every block handed out so far by the session's planners and by the aligned heap helpers
// beneath all engine memory.
inline uint64_t engineAllocations(const Session* session) {
  uint64_t count = memoryAllocationCount();
  for (const BufferAllocator* allocator : planners(session)) count += allocator->allocationCount();
  return count;
}

}  // namespace Tavro::test
