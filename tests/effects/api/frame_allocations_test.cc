// Once an engine runs, a frame allocates nothing: every allocation through operator new is
// counted over a few frames after warm-up. The replacement below serves the whole test program.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"

namespace {

// Replaces the global operator new and delete with versions over malloc, then measures engine
// frames with them. The operator new forms end in Allocate, which adds to the count only while
// `counting` is set, and the deletes hand the memory to free. For each case the test builds an
// engine and buffers, renders warm-up frames, zeroes the count and raises the flag just around
// processPixelBuffer. Both variables are process-wide, so an allocation by another thread during
// that call counts too.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Returns null on failure and leaves it to the caller to throw or pass the null on. An alignment
// of 0 means an ordinary request, which malloc already aligns well enough.
void* Allocate(size_t size, size_t alignment = 0) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  // malloc(0) may return null, which the throwing forms would take for a failure.
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128.
    size = (size + alignment - 1) / alignment * alignment;
    memory = std::aligned_alloc(alignment, size);
  } else {
    memory = std::malloc(size);
  }
  return memory;
}

}  // namespace

// Exported, so that the libraries the program loads allocate through these too. The deletes free
// what Allocate took from malloc, which the compiler cannot see.
#pragma GCC visibility push(default)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
// Forwards to the single-object form, so one array request is counted once.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  void* memory = Allocate(size, static_cast<size_t>(alignment));
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
#pragma GCC visibility pop

namespace bellis {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kWarmUpFrames = 3;
constexpr int kCountedFrames = 5;

std::string Lookup(const char* name) {
  return test::ResourceRoot() + "/bellis_res/lookups/" + name;
}

// Writes rowBytes of each row and steps by stride, leaving any padding alone. Values stay within
// 100 to 189, and the frame number shifts the pattern so that successive frames differ: byte 10 of
// row 2 in frame 1 is 100 + 47 = 147.
void FillPicture(BXPixelBuffer& buffer, int frame) {
  for (int plane = 0; plane < buffer.planeCount(); ++plane) {
    for (int row = 0; row < buffer.rowCount(plane); ++row) {
      uint8_t* bytes = buffer.data(plane) + static_cast<size_t>(row) * buffer.stride(plane);
      for (int x = 0; x < buffer.rowBytes(plane); ++x) {
        bytes[x] = static_cast<uint8_t>(100 + (x * 3 + row * 5 + frame * 7) % 90);
      }
    }
  }
}

struct Case {
  const char* name;
  uint32_t format;
  bool in_place;
};

// The beauty chain in every buffer form, with and without a conversion on the way in and out.
TEST(FrameAllocations, RunningFramesAllocateNothing) {
  const Case cases[] = {
      {"BGRA", BXPixelFormatBGRA, false},
      {"BGRA in place", BXPixelFormatBGRA, true},
      {"NV12", BXPixelFormatNV12, false},
      {"I420", BXPixelFormatI420, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, so that none profits from what an earlier one warmed up.
    auto engine = BellisEngine::initWithConfigInfo(test::Config());
    // Smoothing with sharpening, whitening and a lookup.
    engine->setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
    engine->setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.8f);
    engine->setBellisBeautyParams(BellisBeautyParamSharpening, 0.5f);
    engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
    engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.8f);
    engine->setLutImagePath(Lookup("identity.png"));
    engine->setBellisBeautyType(BellisBeautyTypeLut, true);
    engine->setBellisBeautyParams(BellisBeautyParamLutAlpha, 0.7f);
    BXPixelBufferData frame;
    frame.bufferIn = BXPixelBuffer::create(c.format, kWidth, kHeight);
    frame.bufferOut =
        c.in_place ? frame.bufferIn : BXPixelBuffer::create(c.format, kWidth, kHeight);
    for (int i = 0; i < kWarmUpFrames; ++i) {
      FillPicture(*frame.bufferIn, i);
      ASSERT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    }
    // Drops what an earlier case counted, so that its failure is not reported again here.
    allocations = 0;
    for (int i = 0; i < kCountedFrames; ++i) {
      FillPicture(*frame.bufferIn, kWarmUpFrames + i);
      // The flag spans the engine call alone. The result is checked after it is lowered, since a
      // failing assertion allocates its message and leaves the test at once.
      counting = true;
      const int64_t result = engine->processPixelBuffer(&frame);
      counting = false;
      ASSERT_EQ(result, BellisProcessRendered);
    }
    // Not fatal, so the remaining buffer forms are still measured.
    EXPECT_EQ(allocations.load(), 0) << "allocations over " << kCountedFrames << " frames";
    engine->destroyEngine();
  }
}

}  // namespace
}  // namespace bellis
