/*
 * Keeps one process-wide atomic tally per kind of GL object: notes add to it, and a reader copies
 * it out kind by kind.
 */
#include "effects/rhi/gl_object_count.h"

#include <array>
#include <atomic>

namespace bellis {
namespace {

// kVertexArray must stay the last enumerator, or a later kind would index past the array.
constexpr size_t kKinds = static_cast<size_t>(GLObjectKind::kVertexArray) + 1;

std::array<std::atomic<int64_t>, kKinds>& Counters() {
  static std::array<std::atomic<int64_t>, kKinds> counters{};
  return counters;
}

}  // namespace

void NoteGLObjects(GLObjectKind kind, int64_t count) {
  Counters()[static_cast<size_t>(kind)].fetch_add(count, std::memory_order_relaxed);
}

// The relaxed loads are separate, so the result is not a snapshot of one instant.
GLObjectCounts LiveGLObjects() {
  auto& counters = Counters();
  auto read = [&](GLObjectKind kind) {
    return counters[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  };
  GLObjectCounts counts;
  counts.textures = read(GLObjectKind::kTexture);
  counts.framebuffers = read(GLObjectKind::kFramebuffer);
  counts.programs = read(GLObjectKind::kProgram);
  counts.buffers = read(GLObjectKind::kBuffer);
  counts.vertex_arrays = read(GLObjectKind::kVertexArray);
  return counts;
}

}  // namespace bellis
