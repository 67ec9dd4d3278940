// NAL units: where their payloads lie while a picture is written, and their Annex B form.
#pragma once

#include <cstdint>
#include <span>

#include "h264/encoder/frame/results.h"
#include "h264/encoder/syntax/bit_writer.h"

namespace h264 {

enum NalUnitType : uint8_t {
  kNalSlice = 1,
  kNalIdrSlice = 5,
  kNalSps = 7,
  kNalPps = 8,
  kNalFiller = 12,
  kNalPrefix = 14,
  kNalSubsetSps = 15,
  kNalScalableSlice = 20,
  kNalSliceAfterNewPps = 22,  // Ours; standard decoders drop it.
};

// Values of nal_ref_idc.
inline constexpr uint8_t kNalRefDisposable = 0;
inline constexpr uint8_t kNalRefLow = 1;
inline constexpr uint8_t kNalRefHighest = 3;

// The header of a layer picture's slices, with the fields of the scalable extension.
struct SNalHeader {
  uint8_t uiNalRefIdc = 0;
  NalUnitType iNalUnitType = kNalSlice;
  bool bIdrFlag = false;
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  bool bDiscardableFlag = false;
};

// One unit's raw payload, inside the buffer of the writer that produced it.
struct SNalRecord {
  uint8_t* pRbsp = nullptr;
  int32_t iRbspSize = 0;
  uint8_t uiNalRefIdc = 0;
  NalUnitType iNalUnitType = kNalSlice;
  int32_t iRbspStart = 0;
};

// Starts a unit at the writer's position, which must be byte-aligned.
SNalRecord OpenNalRecord(const SBitWriter& writer, NalUnitType type, uint8_t ref_idc);
void CloseNalRecord(const SBitWriter& writer, SNalRecord& nal);

// The unit that gives a base-layer slice its scalable header.
SNalRecord WritePrefixNal(SBitWriter& writer, uint8_t ref_idc);

// Writes the start code, the header and the payload with emulation prevention. `extension` is read
// for prefix units and scalable slices only. Fails, writing nothing, unless `destination` has room
// for the worst case.
EncResult PackNalAnnexB(const SNalRecord& nal, const SNalHeader& extension,
                        std::span<uint8_t> destination, int32_t& length);

}  // namespace h264
