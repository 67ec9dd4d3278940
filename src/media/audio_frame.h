#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/counted_buffer.h"

// Sound as it travels between devices, mixer and encoder. A frame is filled by its producer and
// read-only once shared; it may be released on any thread.
namespace avbase {

enum class SampleFormat { kS16Interleaved = 1 };

class AudioFrame {
 public:
  struct Info {
    SampleFormat format = SampleFormat::kS16Interleaved;
    int channels = 0;
    int sample_rate = 0;
    int samples_per_channel = 0;
    int source_id = 0;  // The mixer finds the frame's source by it.
    uint64_t pts = 0;   // Microseconds; the capture time for captured sound.
  };

  // Allocates `size` bytes, whose contents are undefined.
  AudioFrame(size_t size, const Info& info);
  AudioFrame(MallocBytes storage, size_t size, const Info& info);

  SampleFormat format() const { return info_.format; }
  int channels() const { return info_.channels; }
  int sample_rate() const { return info_.sample_rate; }
  int samples_per_channel() const { return info_.samples_per_channel; }
  int source_id() const { return info_.source_id; }
  uint64_t pts() const { return info_.pts; }
  const Info& info() const { return info_; }

  void set_samples_per_channel(int count) { info_.samples_per_channel = count; }
  void set_source_id(int source_id) { info_.source_id = source_id; }
  void set_pts(uint64_t pts) { info_.pts = pts; }

  // Null for a frame without storage.
  uint8_t* data() const { return buffer_->data(); }
  // Bytes in use, which may be fewer than the capacity while a frame accumulates sound.
  size_t size() const { return buffer_->size(); }
  size_t capacity() const { return buffer_->capacity(); }
  // Returns false, changing nothing, if `size` exceeds the capacity.
  bool SetSize(size_t size) { return buffer_->SetRange(0, size); }

  std::span<uint8_t> bytes() const { return buffer_->bytes(); }
  std::span<int16_t> samples() const {
    return {reinterpret_cast<int16_t*>(data()), size() / sizeof(int16_t)};
  }
  const BufferRef& buffer() const { return buffer_; }

 private:
  Info info_;
  BufferRef buffer_;
};

// One AAC access unit, or the stream's AudioSpecificConfig.
class EncodedAudioFrame {
 public:
  enum class Kind { kAudioData = 1, kCodecConfig = 2 };

  // Copies the bytes.
  explicit EncodedAudioFrame(std::span<const uint8_t> bytes) : buffer_(Buffer::Copy(bytes)) {}

  int64_t pts_us() const { return pts_us_; }
  int64_t duration_us() const { return duration_us_; }
  int tag() const { return tag_; }
  Kind kind() const { return kind_; }

  void set_pts_us(int64_t pts_us) { pts_us_ = pts_us; }
  void set_duration_us(int64_t duration_us) { duration_us_ = duration_us; }
  void set_tag(int tag) { tag_ = tag; }
  void set_kind(Kind kind) { kind_ = kind; }

  const uint8_t* data() const { return buffer_->data(); }
  size_t size() const { return buffer_->size(); }
  std::span<const uint8_t> bytes() const { return buffer_->bytes(); }
  const BufferRef& buffer() const { return buffer_; }

 private:
  int64_t pts_us_ = -1;
  int64_t duration_us_ = 0;
  int tag_ = -1;
  Kind kind_ = Kind::kAudioData;
  BufferRef buffer_;
};

}  // namespace avbase
