#pragma once

// The Raster command: its input 0 is a virtual tensor whose regions are strided copies from
// origin tensors into output 0. NC4HW4 origins and outputs are read and written through NCHW
// scratch copies unless a shortcut applies: pack units when every origin is NC4HW4 with aligned
// channels, one threaded layout conversion when the one region is exactly that conversion, and
// in-place reads of batch-1 NC4HW4 origins through region fusion. Every region is checked against
// both of its tensors at resize.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/region.h"

namespace Tavro {

// Copies `count` elements of a unit size, strides counted in units.
using BlitFunction = void (*)(uint8_t* dst, const uint8_t* src, int count, int srcStride,
                              int dstStride);

void blit4(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
void blit2(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
void blit1(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
void blit8(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
void blit16(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
// The element blit of a width: blit4, blit2, or blit1 for any other width.
BlitFunction elementBlit(int bytes);

// The lowest and highest element a view reaches over a region's sizes. Empty sizes give {0, -1}.
std::pair<int64_t, int64_t> viewSpan(const RegionView& view, const int32_t size[3]);

class CPURegionCopy final : public Execution {
 public:
  explicit CPURegionCopy(Backend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // Copies one region between base pointers that already include the views' offsets.
  static void blitRegion(const Region& region, int bytes, const uint8_t* src, uint8_t* dst,
                         BlitFunction blit);
  // (batch, channel, area) of a tensor as the single-conversion test sees it.
  static std::tuple<int, int, int> shapeOf(const Tensor* tensor);
  // Whether a region of an NC4HW4 origin can be copied into the NC4HW4 output in whole packs.
  static bool canUsePackUnits(const Region& region, const Tensor* origin, const Tensor* output,
                              int pack);

  // For tests: which plan the last resize chose.
  int singleConversionMode() const { return mSingleConvert; }
  bool usesPackUnits() const { return mUnitShortcut; }
  size_t itemCount() const { return mItems.size(); }
  size_t unitItemCount() const { return mUnitItems.size(); }
  bool hasOutputCopy() const { return mOutputCopy != nullptr; }

 private:
  struct Item {
    const uint8_t* source;
    const Region* region;
  };
  struct UnitItem {
    const uint8_t* source;
    Region region;
  };

  // The steps of a resize, in order. Each plan step returns whether it took the whole copy.
  void resetPlan(const Tensor* input, Tensor* output);
  // kInvalidValue for a region that reads or writes outside its tensors; kNotSupported for a
  // handle copy that is not element for element. Sets whether any region reads a fused pack.
  ErrorCode checkRegions(const Tensor* input, const Tensor* output, bool* anyFused) const;
  ErrorCode planHandles(const Tensor* input, const Tensor* output);
  // Copies between channel-packed tensors in whole packs, when every region allows it.
  bool planPackUnits(const Tensor* input, const Tensor* output);
  ErrorCode planSingleConversion(const Tensor* input, const Tensor* output);
  // Reads packed origins through the pack where a region fuses with it, else through a planar
  // copy made at every run.
  void planOriginConversions(std::vector<Region>& regions);
  // The planar copies of the origins and of a packed output, in the backend's dynamic memory.
  ErrorCode planScratch(const Tensor* output);
  void collectItems(const std::vector<Region>& regions);
  // Cuts a single large copy into copyPieces pieces. Several copies large enough for a piece a
  // thread (the phases of a depth-to-space, the inputs of a concatenation) are each cut into as
  // many pieces as the smallest takes, along their outer axis, and group p takes piece p of every
  // copy: shared out whole, the phases would write neighbouring elements of every line from
  // different threads, which then pass each line between their caches at every write.
  void splitItems(int threads);
  // Cuts each pack copy large enough for a piece a thread into copyPieces pieces along its longest
  // axis, group p taking piece p of every copy, and shares the small copies out whole: shared out
  // whole, the phases of an upsampling or a depth-to-space would write neighbouring pixels of
  // every line from different threads, and group p is the band of the output that a layer cut
  // the same way reads from the same thread next.
  void splitUnitItems(int threads);
  // The pieces that the copies are cut into for the backend's threads (piecesOf), which the
  // threads claim as they finish the last, and the pool threads that join a loop over `elements`
  // elements of work.
  int pieces() const;
  size_t helpersFor(size_t elements) const;
  void executeUnits(const Tensor* output);
  void executeHandles(Tensor* output);
  void fillOutput(uint8_t* memory, size_t bytes) const;

  std::map<Tensor*, std::shared_ptr<Tensor>> mConvertedOrigins;
  std::vector<Item> mItems;
  std::vector<UnitItem> mUnitItems;
  std::shared_ptr<Tensor> mOutputCopy;
  uint8_t* mOutputPointer = nullptr;
  bool mNeedsFill = false;
  bool mUnitShortcut = false;
  int mSingleConvert = 0;
  std::vector<Region> mSplitRegions;
  // Where the items of each group start in mItems, and their end, when the items were cut by
  // splitItems into `pieces()` pieces of each copy; else empty, and piece p of P takes the items
  // p, p + P, ...
  std::vector<size_t> mItemGroups;
  // Where the pack copies of each group start in mUnitItems, and their end (splitUnitItems);
  // empty on one thread.
  std::vector<size_t> mUnitGroups;
  int mFillValue = 0;
  int mBytes = 4;
  bool mHandles = false;
};

// Registers the creator shared by Raster (OpType 128) and While (600).
void registerRasterCreator();

}  // namespace Tavro
