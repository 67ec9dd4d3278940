#include <immintrin.h>

#include "effects/components/texel_tables.h"

namespace bellis::texel_tables {
namespace {

// A table as four registers of 64 entries.
struct Registers {
  explicit Registers(const Table& table)
      : low{_mm512_loadu_si512(table.data()), _mm512_loadu_si512(table.data() + 64)},
        high{_mm512_loadu_si512(table.data() + 128), _mm512_loadu_si512(table.data() + 192)} {}
  __m512i low[2];
  __m512i high[2];
};

// The bytes of `bytes` at the places of `places` looked up in `table`, the others as they are.
// A permute of two registers takes an entry by the index's low seven bits; the top bit chooses
// the pair. A place already looked up is left out of both masks, so its index no longer counts.
__m512i LookUp(__m512i bytes, __mmask64 places, __mmask64 top_bit, const Registers& table) {
  bytes = _mm512_mask2_permutex2var_epi8(table.low[0], bytes, places & ~top_bit, table.low[1]);
  return _mm512_mask2_permutex2var_epi8(table.high[0], bytes, places & top_bit, table.high[1]);
}

}  // namespace

void MapVbmi(uint8_t* texels, size_t count, const Table& first, const Table& second,
             const Table& third) {
  const Registers tables[3] = {Registers(first), Registers(second), Registers(third)};
  // The first, second and third byte of each texel in a register of 16 texels.
  constexpr __mmask64 kFirst = 0x1111111111111111ull;
  const auto map = [&](__m512i bytes) {
    const __mmask64 top_bit = _mm512_movepi8_mask(bytes);
    bytes = LookUp(bytes, kFirst, top_bit, tables[0]);
    bytes = LookUp(bytes, kFirst << 1, top_bit, tables[1]);
    return LookUp(bytes, kFirst << 2, top_bit, tables[2]);
  };
  constexpr size_t kTexels = 16;
  size_t done = 0;
  for (; done + kTexels <= count; done += kTexels) {
    uint8_t* const at = texels + done * 4;
    _mm512_storeu_si512(at, map(_mm512_loadu_si512(at)));
  }
  if (done < count) {
    // The last texels by masked loads and stores, which touch no byte past them.
    uint8_t* const at = texels + done * 4;
    const __mmask64 left = (__mmask64{1} << ((count - done) * 4)) - 1;
    _mm512_mask_storeu_epi8(at, left, map(_mm512_maskz_loadu_epi8(left, at)));
  }
}

}  // namespace bellis::texel_tables
