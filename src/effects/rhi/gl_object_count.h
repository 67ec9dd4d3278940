// How many GL objects the effects engine holds right now, by kind, over every context in the
// process. Each place that makes or deletes a texture, framebuffer, program, buffer or vertex
// array of ours notes it here; a leak shows as a count that does not come back once an effect
// is off again. Any thread.

#pragma once

#include <cstdint>

namespace bellis {

enum class GLObjectKind { kTexture, kFramebuffer, kProgram, kBuffer, kVertexArray };

struct GLObjectCounts {
  int64_t textures = 0;
  int64_t framebuffers = 0;
  int64_t programs = 0;
  int64_t buffers = 0;
  int64_t vertex_arrays = 0;

  int64_t Total() const { return textures + framebuffers + programs + buffers + vertex_arrays; }
  bool operator==(const GLObjectCounts&) const = default;
};

// `count` objects of that kind made (positive) or deleted (negative).
void NoteGLObjects(GLObjectKind kind, int64_t count);
GLObjectCounts LiveGLObjects();

}  // namespace bellis
