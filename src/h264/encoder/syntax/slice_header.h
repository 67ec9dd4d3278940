// The slice header: its fields and its syntax. Runs on the thread that codes the slice.
#pragma once

#include <array>
#include <cstdint>

namespace h264 {

struct PpsRecord;
struct SpsRecord;
struct SSliceRecord;
struct SZuziEncoderContext;

enum SliceType : int32_t { kSliceP = 0, kSliceI = 2 };

// One command of ref_pic_list_modification.
struct SRefListModification {
  enum Idc : uint16_t { kSubtractPicNum = 0, kLongTermPicNum = 2, kEnd = 3 };

  Idc uiIdc = kEnd;
  int32_t iOperand = 0;  // abs_diff_pic_num_minus1 or long_term_pic_num.
};

// One memory_management_control_operation, of those that this encoder uses.
struct SMarkingOperation {
  enum Code : int32_t {
    kEnd = 0,
    kDropShortTerm = 1,      // The operand is its distance in frame numbers.
    kSetMaxLongTermIdx = 4,  // The operand is the highest index.
    kCurrentToLongTerm = 6,  // The operand is its long-term index.
  };

  Code iCode = kEnd;
  int32_t iOperand = 0;
};

// dec_ref_pic_marking.
struct SRefPicMarking {
  bool bNoOutputOfPriorPics = false;
  bool bLongTermReference = false;
  bool bAdaptive = false;
  std::array<SMarkingOperation, 4> sOperations;  // Up to the first kEnd.
};

struct SSliceHeaderFields {
  int32_t iFirstMbInSlice = 0;
  int32_t iFrameNum = 0;
  int32_t iPocLsb = 0;
  SliceType iSliceType = kSliceI;
  uint8_t uiRequestedRefCount = 0;  // The length of list 0.
  uint8_t uiRefCount = 0;           // num_ref_idx_l0_active.
  bool bRefCountOverride = false;
  int8_t iSliceQpDelta = 0;
  uint8_t uiDisableDeblockingFilterIdc = 0;
  int8_t iAlphaC0Offset = 0;  // Twice the value written.
  int8_t iBetaOffset = 0;
  const SpsRecord* pSps = nullptr;
  const PpsRecord* pPps = nullptr;
  uint32_t uiPpsId = 0;  // As written, with the strategy's shift.
  uint16_t uiIdrPicId = 0;
  SRefPicMarking sMarking;
  std::array<SRefListModification, 2> sListModification;  // Up to the first kEnd.
  bool bStoreRefBasePic = false;
};

// Fills in the slice's header, sets up its rate control and writes the header into its writer.
void WriteSliceHeader(const SZuziEncoderContext& ctx, SSliceRecord& slice);

// Adds the dec_ref_pic_marking that a slice coded as disposable lacks, as one zero bit, to its
// finished payload. `rbsp` must have room for one more byte. Returns the new size.
int32_t InsertMarkingBit(const SSliceRecord& slice, uint8_t* rbsp, int32_t size);

}  // namespace h264
