// The linear sample buffers and the delay line of the C interface. They append at the end and take
// from the front by moving the rest down. A count that a host has set out of range is read as
// what the buffer can hold, so that no call reaches outside it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "nexo/voice_effects.h"

namespace {

constexpr int kCapacity = AU2_BUF_CAPACITY;

// Forces a count from the host into 0..capacity before it is used as a length.
int Held(int32_t count, int capacity) { return std::clamp<int32_t>(count, 0, capacity); }
// A negative request counts as a request for nothing.
int Wanted(int count) { return std::max(count, 0); }

// Copies the first `n` held values out and moves the rest to the front.
template <typename T>
void TakeFront(T* values, int32_t& count, int capacity, T* destination, int n) {
  // With 10 held and n = 4, four values go out, six move to the front and the count becomes 6.
  // With n = 12 all ten go and the count becomes 0. A null destination discards the values.
  const int held = Held(count, capacity);
  const int taken = std::min(n, held);
  if (destination) std::copy_n(values, taken, destination);
  // Copying forward is right for this overlap, because the target lies before the source.
  std::copy(values + taken, values + held, values);
  count = held - taken;
}

int16_t Normalized(float value) {
  // NaN is no sample: silence.
  if (std::isnan(value)) return 0;
  // Full scale is not symmetric: -1.0 gives exactly -32768, which fits, while 1.0 gives 32768,
  // which does not and becomes 32767. 0.5 gives 16384.
  const float scaled = value * 32768.f;
  if (scaled < -32768.f) return INT16_MIN;
  if (scaled > 32767.f) return INT16_MAX;
  return static_cast<int16_t>(scaled);  // Toward zero.
}

}  // namespace

extern "C" {

// The count is left alone, so the samples held turn into silence and are still there to be taken.
void bufclear2(AU2_buf16* buffer) {
  if (buffer) std::ranges::fill(buffer->samples, 0);
}

void putinbuf2(AU2_buf16* buffer, const int16_t* source, int count) {
  // A negative count is refused here, since it would place the write before the start of the
  // array. One above the capacity leaves no room, so nothing is written.
  if (!buffer || !source || buffer->count < 0) return;
  const int room = std::max(kCapacity - buffer->count, 0);
  // What does not fit is dropped without a report.
  const int n = std::min(Wanted(count), room);
  std::copy_n(source, n, buffer->samples + buffer->count);
  buffer->count += n;
}

void putinbuf_iNormalize2(AU2_buf16* buffer, const float* source, int count) {
  if (!buffer || !source || buffer->count < 0) return;
  const int room = std::max(kCapacity - buffer->count, 0);
  const int n = std::min(Wanted(count), room);
  std::transform(source, source + n, buffer->samples + buffer->count, Normalized);
  buffer->count += n;
}

// Returns how many samples were missing and replaced by silence: asked for 480 with 320 held, it
// copies 320, writes 160 zeros and returns 160.
int putoutbuf2(AU2_buf16* buffer, int16_t* destination, int count) {
  if (!buffer || !destination) return 0;
  const int n = Wanted(count);
  // Worked out before TakeFront, which lowers the count it depends on.
  const int supplied = std::min(n, Held(buffer->count, kCapacity));
  TakeFront(buffer->samples, buffer->count, kCapacity, destination, n);
  std::fill(destination + supplied, destination + n, 0);
  return n - supplied;
}

// All or nothing: with too few samples held it returns 0 and changes neither the buffer nor the
// destination. A request for zero or fewer samples succeeds without moving any.
int putoutAPI_ForReframe2(AU2_buf16* buffer, int16_t* destination, int count) {
  if (!buffer || !destination) return 0;
  const int n = Wanted(count);
  if (Held(buffer->count, kCapacity) < n) return 0;
  TakeFront(buffer->samples, buffer->count, kCapacity, destination, n);
  return 1;
}

int putout_forReframe_02(AU2_buf16* buffer, int16_t* destination, int count) {
  if (!buffer || !destination) return 0;
  if (putoutAPI_ForReframe2(buffer, destination, count)) return 1;
  // The short supply stays in the buffer for a later call; only the destination is silenced.
  std::fill_n(destination, Wanted(count), 0);
  return 0;
}

void buf_32uint_clear2(AU2_buf32u* buffer) {
  if (buffer) std::ranges::fill(buffer->entries, 0u);
}

// Returns the number stored, which tells the caller how much was cut off. Negative values wrap
// modulo 2^32, so -1 is stored as 4294967295.
int putin_32uint2(AU2_buf32u* buffer, const int32_t* source, int count) {
  if (!buffer || !source || buffer->count < 0) return 0;
  const int room = std::max(kCapacity - buffer->count, 0);
  const int n = std::min(Wanted(count), room);
  std::transform(source, source + n, buffer->entries + buffer->count,
                 [](int32_t value) { return static_cast<uint32_t>(value); });
  buffer->count += n;
  return n;
}

void putout_32uint_nottooutput2(AU2_buf32u* buffer, int count) {
  if (!buffer) return;
  TakeFront<uint32_t>(buffer->entries, buffer->count, kCapacity, nullptr, Wanted(count));
}

// The fields are set without being read, so the record may hold anything beforehand; one that
// still owns a buffer has to go through Buffreeloc2 first, as its pointer is overwritten here.
int Bufcreateloc2(AU2_bufloc* buffer, int capacity) {
  if (!buffer) return 0;
  buffer->count = 0;
  buffer->capacity = 0;
  buffer->data = nullptr;
  if (capacity <= 0) return 0;
  // The trailing parentheses zero the samples.
  buffer->data = new (std::nothrow) int16_t[static_cast<size_t>(capacity)]();
  if (!buffer->data) return 0;
  buffer->capacity = capacity;
  return capacity;
}

int Buffreeloc2(AU2_bufloc* buffer) {
  if (!buffer || !buffer->data) return 0;
  delete[] buffer->data;
  // Cleared, unlike the pointer that a second free would otherwise find.
  buffer->data = nullptr;
  buffer->count = 0;
  buffer->capacity = 0;
  return 1;
}

void putinloc2(AU2_bufloc* buffer, const int16_t* source, int count) {
  if (!buffer || !buffer->data || !source || buffer->count < 0) return;
  const int room = std::max(buffer->capacity - buffer->count, 0);
  const int n = std::min(Wanted(count), room);
  std::copy_n(source, n, buffer->data + buffer->count);
  buffer->count += n;
}

void putout_onlymoveloc2(AU2_bufloc* buffer, int count) {
  if (!buffer || !buffer->data) return;
  TakeFront<int16_t>(buffer->data, buffer->count, buffer->capacity, nullptr, Wanted(count));
}

// Forgets the samples without erasing them; the next putinloc2 writes over them from the front.
void discardloc2(AU2_bufloc* buffer) {
  if (buffer) buffer->count = 0;
}

void AU2_delay_clear(AU2_delay* delay) {
  if (delay) std::ranges::fill(delay->line, 0);
}

// Sets `tao`, the delay in interleaved samples: 2 channels of 4800 frames make 9600, if that is
// below AU2_MAXDELAY. On -1 the former `tao` stays.
int AU2_delay_cfg(AU2_delay* delay) {
  if (!delay || delay->channels <= 0 || delay->delay_frames < 0) return -1;
  // Multiplied in 64 bits, because two large int32_t factors could overflow before the limit is
  // tested.
  const int64_t tao = int64_t{delay->channels} * delay->delay_frames;
  if (tao >= AU2_MAXDELAY) return -1;
  return delay->tao = static_cast<int32_t>(tao);
}

int AU2_delay_timein_cfg(AU2_delay* delay) {
  if (!delay || delay->channels <= 0 || !(delay->delay_ms >= 0)) return -1;
  // Cut to whole frames before multiplying by the channels, or the delay could swap left and
  // right. 15 ms at 44100 Hz is 661.5, so 661 frames and, in stereo, a `tao` of 1322.
  const double frames =
      std::trunc(static_cast<double>(delay->sample_rate) * delay->delay_ms / 1000);
  const double tao = frames * delay->channels;
  // Written as a negation so that NaN is refused along with the negative frames of a negative
  // rate.
  if (!(frames >= 0) || tao >= AU2_MAXDELAY) return -1;
  return delay->tao = static_cast<int32_t>(tao);
}

// The line's samples followed by the input form one sequence: the output is its start, and the
// line keeps its end.
void AU2_delay_proc(AU2_delay* delay, const int16_t* input, int count, int16_t* output) {
  if (!delay || !input || !output || count <= 0) return;
  const auto n = static_cast<size_t>(count);
  // The host can write `tao` itself, so it is brought into range again before it is used as a
  // length.
  const auto tao = static_cast<size_t>(std::clamp<int32_t>(delay->tao, 0, AU2_MAXDELAY - 1));
  if (tao == 0) {
    if (input != output) std::copy_n(input, n, output);
    return;
  }
  try {
    // With tao = 2, a line of a b and an input of 1 2 3, the sequence is a b 1 2 3: the output
    // gets a b 1 and the line keeps 2 3. It works as well when the block is shorter than the
    // delay. The separate copy also lets `output` be `input`.
    std::vector<int16_t> sequence(tao + n);
    std::copy_n(delay->line, tao, sequence.begin());
    std::copy_n(input, n, sequence.begin() + tao);
    std::copy_n(sequence.begin(), n, output);
    std::copy_n(sequence.end() - tao, tao, delay->line);
  } catch (const std::bad_alloc&) {
    // The allocation fails before the line is touched, so the line still holds its old samples.
    std::fill_n(output, n, 0);
  }
}

}  // extern "C"
