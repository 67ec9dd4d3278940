// Collects the NAL units of one call in one buffer and groups them into the caller's layer records.
// Caller's thread only.
#pragma once

#include <cstdint>
#include <span>

#include "h264/common/memory_align.h"
#include "h264/encoder/frame/results.h"
#include "h264/encoder/svc_encoder.h"
#include "h264/encoder/syntax/nal_unit.h"

namespace h264 {

class SZuziEncoderOutput {
 public:
  // For calls whose raw payloads take at most `rbsp_size` bytes in at most `nal_capacity` units.
  bool Allocate(CMemoryAlign& memory, size_t rbsp_size, size_t nal_capacity);

  // Starts a call that reports into `frame`, which for now says "skipped".
  void ResetFrameOutput(FrameBsInfo& frame);

  // Packs a finished unit behind the others.
  EncResult Emit(const SNalRecord& nal, const SNalHeader& extension = {});
  // Adds units that are already packed.
  EncResult Append(std::span<const uint8_t> units, std::span<const int32_t> lengths);
  EncResult WriteFillerNal(int32_t bytes);

  // Reports the units added since the last layer as a layer with the ids and types of `layer`.
  // Returns their size.
  int32_t CloseLayer(LayerBsInfo layer);

  SBitWriter sBsWriter;  // For every unit that the caller's thread writes.

 private:
  AlignedArray<uint8_t> rbsp_buffer_;
  AlignedArray<uint8_t> frame_buffer_;
  AlignedArray<int32_t> nal_lengths_;

  FrameBsInfo* frame_ = nullptr;
  size_t bytes_used_ = 0;
  size_t nal_count_ = 0;
  size_t first_nal_of_layer_ = 0;
};

}  // namespace h264
