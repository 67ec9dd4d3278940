/*
 * Gathers the packed NAL units of one call in one buffer, with a parallel array of their lengths.
 * ResetFrameOutput rewinds both, Emit and Append add units behind the last one, and CloseLayer
 * turns what was added since the previous close into a record that points into the two arrays. Raw
 * payloads go through sBsWriter into a buffer of their own, from which Emit packs them. The
 * frame's iFrameSize covers closed layers only, so bytes_used_ runs ahead of it until the next
 * close.
 */
#include "h264/encoder/frame/encoder_output.h"

#include <algorithm>

namespace h264 {
namespace {

constexpr size_t kLongestNalHeader = 8;  // With its start code.
constexpr int kWriterScratch = 8;

// A spatial layer gives at most four records: its SPS, its PPS, its slices and filler data.
static_assert(4 * kMaxSpatialLayers < MAX_LAYER_NUM_OF_FRAME);

}  // namespace

bool SZuziEncoderOutput::Allocate(CMemoryAlign& memory, size_t rbsp_size, size_t nal_capacity) {
  // Emulation prevention adds at most half. Pages that are never reached cost nothing.
  const size_t packed_size = (rbsp_size + nal_capacity * kLongestNalHeader) * 3 / 2;
  // For 1000 payload bytes in 10 units the packed buffer gets (1000 + 80) * 3 / 2 = 1620 bytes.
  return rbsp_buffer_.Allocate(memory, rbsp_size) && frame_buffer_.Allocate(memory, packed_size) &&
         nal_lengths_.Allocate(memory, nal_capacity);
}

void SZuziEncoderOutput::ResetFrameOutput(FrameBsInfo& frame) {
  frame_ = &frame;
  frame.iLayerNum = 0;
  frame.iFrameSize = 0;
  frame.eFrameType = videoFrameTypeSkipped;
  frame.sLayerInfo.fill({.eFrameType = videoFrameTypeSkipped});
  sBsWriter = SBitWriter(rbsp_buffer_.span());
  bytes_used_ = nal_count_ = first_nal_of_layer_ = 0;
}

EncResult SZuziEncoderOutput::Emit(const SNalRecord& nal, const SNalHeader& extension) {
  if (nal_count_ == nal_lengths_.size()) return EncResultBufferFull;
  int32_t& length = nal_lengths_[nal_count_];
  const std::span<uint8_t> room = frame_buffer_.span().subspan(bytes_used_);
  // The counters move only after success, so a unit that fails to pack is overwritten by the next.
  if (const EncResult result = PackNalAnnexB(nal, extension, room, length)) return result;
  bytes_used_ += length;
  ++nal_count_;
  return EncResultOk;
}

EncResult SZuziEncoderOutput::Append(std::span<const uint8_t> units,
                                     std::span<const int32_t> lengths) {
  // Both limits are tested before anything is copied, so a refused batch leaves the output as it
  // was.
  if (nal_count_ + lengths.size() > nal_lengths_.size()) return EncResultBufferFull;
  if (bytes_used_ + units.size() > frame_buffer_.size()) return EncResultNoResources;
  std::ranges::copy(units, frame_buffer_.data() + bytes_used_);
  std::ranges::copy(lengths, nal_lengths_.data() + nal_count_);
  bytes_used_ += units.size();
  nal_count_ += lengths.size();
  return EncResultOk;
}

EncResult SZuziEncoderOutput::WriteFillerNal(int32_t bytes) {
  if (BytesLeft(sBsWriter) - kWriterScratch < bytes) return EncResultBufferFull;
  // Filler has no use once it is packed, so the writer goes back to where it was.
  SBitWriter writer = sBsWriter;
  SNalRecord nal = OpenNalRecord(writer, kNalFiller, kNalRefDisposable);
  writer.pWritePos = std::fill_n(writer.pWritePos, bytes, 0xFF);
  AppendTrailingBits(writer);
  CloseNalRecord(writer, nal);
  return Emit(nal);
}

int32_t SZuziEncoderOutput::CloseLayer(LayerBsInfo layer) {
  const int32_t bytes = static_cast<int32_t>(bytes_used_) - frame_->iFrameSize;
  layer.iNalCount = static_cast<int32_t>(nal_count_ - first_nal_of_layer_);
  layer.pNalLengthInByte = nal_lengths_.data() + first_nal_of_layer_;
  // Must be read before iFrameSize grows: with 200 bytes closed and 280 used, the layer starts at
  // offset 200 and is 80 bytes long.
  layer.pPayload = frame_buffer_.data() + frame_->iFrameSize;
  frame_->sLayerInfo[frame_->iLayerNum++] = layer;
  frame_->iFrameSize += bytes;
  first_nal_of_layer_ = nal_count_;
  return bytes;
}

}  // namespace h264
