/*
 * Writes a fixed header followed by the samples exactly as they lie in memory. Creation puts down
 * a header for no samples, which also places the first sample right after it. Write appends and
 * counts bytes, and Flush rewrites the header from that count, then returns to the end so that
 * writing can go on. Between flushes the sizes in the file lag behind the samples.
 */
#include "platform/sound/wav_writer.h"

#include <bit>
#include <limits>
#include <utility>

#include "os/files.h"

namespace platform {
namespace {

static_assert(std::endian::native == std::endian::little, "WAV files are written as in memory");

struct Header {
  char riff[4] = {'R', 'I', 'F', 'F'};
  uint32_t riff_bytes;
  char wave[4] = {'W', 'A', 'V', 'E'};
  char fmt[4] = {'f', 'm', 't', ' '};
  uint32_t fmt_bytes = 16;
  uint16_t encoding = 1;  // Integer samples.
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t bytes_per_second;
  uint16_t bytes_per_frame;
  uint16_t bits_per_sample = 16;
  char data[4] = {'d', 'a', 't', 'a'};
  uint32_t data_bytes;
};
// The struct goes to disk as raw bytes, so padding between fields would corrupt the file.
static_assert(sizeof(Header) == 44);

// The RIFF size leaves out its own field and the tag before it: 44 - 8 = 36.
constexpr uint32_t kRiffHeaderBytes = sizeof(Header) - offsetof(Header, wave);
// Keeps riff_bytes, the larger of the two sizes, within 32 bits.
constexpr uint32_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - kRiffHeaderBytes;

}  // namespace

std::unique_ptr<WavWriter> WavWriter::Create(const std::filesystem::path& path, PcmFormat format) {
  if (!format.IsValid()) return nullptr;
  // A FIFO would hold the opener until a reader came, and the header could not be completed in it.
  std::unique_ptr<std::iostream> file = os::OpenRegularStream(path, os::StreamMode::kReplace);
  if (!file) return nullptr;
  std::unique_ptr<WavWriter> writer(new WavWriter(std::move(file), format));
  return writer->Flush() ? std::move(writer) : nullptr;
}

WavWriter::WavWriter(std::unique_ptr<std::iostream> file, PcmFormat format)
    : file_(std::move(file)), format_(format) {}

bool WavWriter::Write(std::span<const int16_t> samples) {
  // data_bytes_ never exceeds the limit, so the subtraction cannot wrap as a sum could. A block
  // that does not fit is refused whole.
  if (samples.size_bytes() > kMaxDataBytes - data_bytes_) return false;
  if (!file_->write(reinterpret_cast<const char*>(samples.data()),
                    static_cast<std::streamsize>(samples.size_bytes()))) {
    return false;
  }
  // Counted only after the write succeeds, so the header never claims samples that were refused.
  data_bytes_ += static_cast<uint32_t>(samples.size_bytes());
  return true;
}

bool WavWriter::Flush() {
  const auto sample_rate = static_cast<uint32_t>(format_.sample_rate);
  const auto bytes_per_frame = static_cast<uint16_t>(format_.channels * sizeof(int16_t));
  // For 48000 Hz stereo this gives 4 bytes per frame and 192000 per second.
  const Header header{.riff_bytes = kRiffHeaderBytes + data_bytes_,
                      .channels = static_cast<uint16_t>(format_.channels),
                      .sample_rate = sample_rate,
                      .bytes_per_second = sample_rate * bytes_per_frame,
                      .bytes_per_frame = bytes_per_frame,
                      .data_bytes = data_bytes_};
  file_->seekp(0).write(reinterpret_cast<const char*>(&header), sizeof(header));
  // Without the seek to the end, the next Write would overwrite the first samples.
  return file_->seekp(0, std::ios::end).flush().good();
}

}  // namespace platform
