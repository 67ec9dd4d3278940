/*
 * Allocates, describes and recycles the memory of pictures. Layout works out where the planes go
 * in one aligned block, and PixelBuffer::Wrap checks the planes and builds the object, for memory
 * made here as well as for a caller's. What happens to the memory at the end is decided by the
 * release function alone: Create's frees the block, the pool's puts it back on the Shelf.
 */
#include "platform/pixel_buffer.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Serves for the strides and for the block itself; rows start on such a boundary only because both
// keep to it.
constexpr int kRowAlignment = 64;

bool IsPacked(PixelFormat format) {
  return format == PixelFormat::kBgra || format == PixelFormat::kRgba;
}

int PlaneCountOf(PixelFormat format) {
  if (IsPacked(format)) return 1;
  return format == PixelFormat::kI420 ? 3 : 2;
}

// Chroma widths round up, so that an odd last column keeps its sample: at width 5, a kI420 chroma
// row has 3 bytes and an interleaved one 6, more than the 5 of its Y row. The plane is not checked
// against the format.
int RowBytesOf(PixelFormat format, int width, int plane) {
  if (IsPacked(format)) return 4 * width;
  if (plane == 0) return width;
  const int chroma_width = (width + 1) / 2;
  return format == PixelFormat::kI420 ? chroma_width : 2 * chroma_width;
}

int RowCountOf(int height, int plane) { return plane == 0 ? height : (height + 1) / 2; }

bool IsValidSize(int width, int height) {
  return std::min(width, height) > 0 && std::max(width, height) <= PixelBuffer::kMaxDimension;
}

// Where the planes of one picture lie in a single aligned block.
class Layout {
 public:
  // Adds up strides and offsets plane by plane. For kI420 at 100 x 51 the rows of 100, 50 and 50
  // bytes get strides of 128, 64 and 64, the planes start at 0, 6528 and 8192, and the block takes
  // 9856 bytes. Each plane's size is a multiple of the alignment, so the next one starts aligned
  // too.
  Layout(PixelFormat format, int width, int height)
      : format_(format), width_(width), height_(height) {
    for (int plane = 0; plane < PlaneCountOf(format); ++plane) {
      const int row_bytes = RowBytesOf(format, width, plane);
      strides_[plane] = (row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
      offsets_[plane] = size_;
      size_ += static_cast<size_t>(strides_[plane]) * RowCountOf(height, plane);
    }
  }

  uint8_t* AllocateBlock() const {
    return static_cast<uint8_t*>(operator new (size_, std::align_val_t{kRowAlignment}));
  }
  // Memory from the aligned operator new must go back through the delete of the same alignment.
  static void FreeBlock(uint8_t* block) {
    operator delete (block, std::align_val_t{kRowAlignment});
  }

  // Entries for planes that the format lacks are filled in too, but first() cuts them off before
  // Wrap compares the count.
  PixelBufferRef WrapBlock(uint8_t* block, std::function<void()> release) const {
    std::array<PixelBuffer::Plane, PixelBuffer::kMaxPlanes> planes;
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = {block + offsets_[i], strides_[i]};
    return PixelBuffer::Wrap(format_, width_, height_,
                             std::span(planes).first(PlaneCountOf(format_)), std::move(release));
  }

 private:
  PixelFormat format_;
  int width_;
  int height_;
  std::array<int, PixelBuffer::kMaxPlanes> strides_ = {};
  std::array<size_t, PixelBuffer::kMaxPlanes> offsets_ = {};
  size_t size_ = 0;
};

}  // namespace

PixelBufferRef PixelBuffer::Create(PixelFormat format, int width, int height) {
  if (!IsValidSize(width, height)) return nullptr;
  const Layout layout(format, width, height);
  uint8_t* const block = layout.AllocateBlock();
  return layout.WrapBlock(block, [block] { Layout::FreeBlock(block); });
}

PixelBufferRef PixelBuffer::Wrap(PixelFormat format, int width, int height,
                                 std::span<const Plane> planes, std::function<void()> release) {
  if (!IsValidSize(width, height) || std::ssize(planes) != PlaneCountOf(format)) return nullptr;
  for (int i = 0; i < std::ssize(planes); ++i) {
    // A stride below the row's bytes would make rows overlap; this also turns away zero and
    // negative strides.
    if (planes[i].data == nullptr || planes[i].stride < RowBytesOf(format, width, i))
      return nullptr;
  }
  // The constructor is private, which rules out std::make_shared.
  return PixelBufferRef(new PixelBuffer(format, width, height, planes, std::move(release)));
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::span<const Plane> planes,
                         std::function<void()> release)
    : format_(format), width_(width), height_(height), release_(std::move(release)) {
  // Planes beyond those given keep their defaults, null and 0.
  std::ranges::copy(planes, planes_.begin());
}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

int PixelBuffer::plane_count() const { return PlaneCountOf(format_); }

int PixelBuffer::RowBytes(int plane) const { return RowBytesOf(format_, width_, plane); }

int PixelBuffer::RowCount(int plane) const { return RowCountOf(height_, plane); }

// The pool's state, kept alive by every buffer that is out.
struct PixelBufferPool::Shelf {
  Shelf(Layout block_layout, int max_in_use) : layout(block_layout), threshold(max_in_use) {}
  // Blocks that are out hold a reference to the shelf, so by now every block is back in the list.
  ~Shelf() { std::ranges::for_each(free_blocks, &Layout::FreeBlock); }

  // Counts buffers in use, not blocks allocated: with a threshold of 3, a fourth call gives null
  // until PutBack() runs. The block returned last is handed out first.
  uint8_t* Take() {
    const std::lock_guard lock(mutex);
    if (in_use >= threshold) return nullptr;
    ++in_use;
    if (free_blocks.empty()) return layout.AllocateBlock();
    uint8_t* const block = free_blocks.back();
    free_blocks.pop_back();
    return block;
  }

  // Keeps the block for reuse; none is freed before the shelf goes.
  void PutBack(uint8_t* block) {
    const std::lock_guard lock(mutex);
    --in_use;
    free_blocks.push_back(block);
  }

  const Layout layout;
  const int threshold;
  std::mutex mutex;
  std::vector<uint8_t*> free_blocks;
  int in_use = 0;
};

std::unique_ptr<PixelBufferPool> PixelBufferPool::Create(PixelFormat format, int width, int height,
                                                         int minimum_count, int threshold) {
  if (!IsValidSize(width, height)) return nullptr;
  auto shelf = std::make_shared<Shelf>(Layout(format, width, height), threshold);
  for (int i = 0; i < minimum_count; ++i) {
    // No lock is needed, as nobody else has the shelf yet.
    shelf->free_blocks.push_back(shelf->layout.AllocateBlock());
  }
  return std::unique_ptr<PixelBufferPool>(new PixelBufferPool(std::move(shelf)));
}

PixelBufferPool::PixelBufferPool(std::shared_ptr<Shelf> shelf) : shelf_(std::move(shelf)) {}

PixelBufferRef PixelBufferPool::Acquire() {
  uint8_t* const block = shelf_->Take();
  if (block == nullptr) return nullptr;
  // The release function shares ownership of the shelf, which is what lets a buffer outlive its
  // pool.
  return shelf_->layout.WrapBlock(block, [shelf = shelf_, block] { shelf->PutBack(block); });
}

}  // namespace platform
