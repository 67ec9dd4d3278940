#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace platform {

enum class PixelFormat {
  kBgra,            // One plane, four bytes a pixel.
  kNv12FullRange,   // Y, then interleaved U and V at half the size.
  kNv12VideoRange,  // The same with Y from 16 to 235.
  kI420,            // Y, then U and V at half the size.
  kRgba,            // One plane, four bytes a pixel in R, G, B, A order.
};

// What the camera reported about a picture's exposure, when it did.
struct Exposure {
  int iso_speed = 0;
  float brightness = 0;  // The camera's brightness value, in APEX units.
};

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A picture in memory, shared by reference count. Its planes stay mapped for its whole life, so
// there is nothing to lock. Filled by its producer, read-only once shared; released on any thread.
class PixelBuffer : public std::enable_shared_from_this<PixelBuffer> {
 public:
  static constexpr int kMaxPlanes = 3;
  static constexpr int kMaxDimension = 16384;

  struct Plane {
    uint8_t* data = nullptr;
    int stride = 0;  // Bytes from one row to the next; may exceed RowBytes().
  };

  // Rows start on 64-byte boundaries and their contents are undefined. Null for a bad size.
  static PixelBufferRef Create(PixelFormat format, int width, int height);

  // Describes memory that someone else owns. `release`, if given, runs when the last reference
  // goes. Null, without calling it, if the planes cannot hold such a picture.
  static PixelBufferRef Wrap(PixelFormat format, int width, int height,
                             std::span<const Plane> planes, std::function<void()> release);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  int plane_count() const;
  // Null and 0 for a plane that the format lacks.
  uint8_t* data(int plane = 0) const { return planes_[plane].data; }
  int stride(int plane = 0) const { return planes_[plane].stride; }
  int RowBytes(int plane = 0) const;
  int RowCount(int plane = 0) const;

  // Set by the producer before it shares the buffer.
  void set_exposure(std::optional<Exposure> exposure) { exposure_ = exposure; }
  const std::optional<Exposure>& exposure() const { return exposure_; }

 private:
  PixelBuffer(PixelFormat format, int width, int height, std::span<const Plane> planes,
              std::function<void()> release);

  const PixelFormat format_;
  const int width_;
  const int height_;
  std::array<Plane, kMaxPlanes> planes_;
  const std::function<void()> release_;
  std::optional<Exposure> exposure_;
};

// Recycles the memory of equal pictures and bounds how many exist at once. Any thread. Buffers may
// outlive their pool.
class PixelBufferPool {
 public:
  // `minimum_count` buffers are allocated at once. Null for a bad size.
  static std::unique_ptr<PixelBufferPool> Create(PixelFormat format, int width, int height,
                                                 int minimum_count, int threshold);

  // Null while `threshold` buffers are in use. The contents are those of an earlier picture.
  PixelBufferRef Acquire();

 private:
  struct Shelf;

  explicit PixelBufferPool(std::shared_ptr<Shelf> shelf);

  const std::shared_ptr<Shelf> shelf_;
};

}  // namespace platform
