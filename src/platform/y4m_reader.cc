/*
 * Reads a text header and then pictures, each a FRAME line followed by raw planes. Opening resets
 * the reader, notes where the first picture starts and takes size, rate and range from the header;
 * the size then decides how many bytes each picture spans. Reading and skipping both leave the
 * stream at the next FRAME line, and Rewind goes back to the noted place. Failures pass through
 * Fail, which keeps the reason for error().
 */
#include "platform/y4m_reader.h"

#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/string_format.h"
#include "os/files.h"

namespace platform {
namespace {

// Keeps a file without line breaks from being drawn into memory as one line.
constexpr size_t kMaxLineLength = 1024;
constexpr char kCutShort[] = "the file ends in the middle of a picture";

// 0 unless all of `text` is a number.
int ParseNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "30" gives 30, while "30x", an empty text and a number too large for int give 0. "-5" gives
  // -5, so callers check the sign themselves.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool Is8Bit420(std::string_view chroma) {
  // Whole names are compared, so that a deeper format such as "420p10" does not pass by its
  // prefix.
  return chroma == "420" || chroma == "420jpeg" || chroma == "420mpeg2" || chroma == "420paldv";
}

}  // namespace

bool Y4mReader::Open(const std::string& path) {
  *this = {};
  // A FIFO would hold the opener until a writer came, and a camera loops by seeking.
  os::FileRefusal refusal = os::FileRefusal::kNone;
  std::unique_ptr<std::istream> file = os::OpenRegularStream(path, os::StreamMode::kRead, &refusal);
  if (!file) {
    return Fail(refusal == os::FileRefusal::kNotRegular ? "it is not a regular file"
                                                        : "cannot open the file");
  }
  file_ = std::move(file);
  std::string header;
  if (!ReadLine(header) || !header.starts_with("YUV4MPEG2 ")) return Fail("not a Y4M file");
  // Taken right after the header's newline, before any picture is read.
  first_frame_ = file_->tellg();
  return ParseHeader(header);
}

size_t Y4mReader::frame_bytes() const {
  // A 5 by 3 picture has 15 luma samples and two chroma planes of 3 by 2, 27 bytes in all.
  const size_t chroma = static_cast<size_t>((width_ + 1) / 2) * ((height_ + 1) / 2);
  return static_cast<size_t>(width_) * height_ + 2 * chroma;
}

Y4mReader::ReadResult Y4mReader::ReadFrame(std::span<uint8_t> frame) {
  // Only an end between pictures is a regular one; once a marker is due, running out of bytes is
  // an error.
  if (AtEnd()) return ReadResult::kEnd;
  if (!ReadFrameMarker()) return ReadResult::kError;
  if (frame.size() < frame_bytes()) {
    Fail("the buffer is smaller than a picture");
  } else if (!file_->read(reinterpret_cast<char*>(frame.data()),
                          static_cast<std::streamsize>(frame_bytes()))) {
    Fail(kCutShort);
  } else {
    return ReadResult::kFrame;
  }
  return ReadResult::kError;
}

bool Y4mReader::SkipFrame() {
  if (!ReadFrameMarker()) return false;
  // Seeking past the end succeeds, so the last byte is read.
  file_->seekg(static_cast<std::streamoff>(frame_bytes()) - 1, std::ios::cur);
  // Reading that byte also leaves the stream at the next marker.
  return file_->get() != std::istream::traits_type::eof() || Fail(kCutShort);
}

bool Y4mReader::AtEnd() {
  // Looks at the next byte without consuming it or setting the stream's end flags. A failed stream
  // does not count as ended, so ReadFrame reports an error for it.
  return !file_->fail() && file_->rdbuf()->sgetc() == std::istream::traits_type::eof();
}

bool Y4mReader::ReadFrameMarker() {
  std::string marker;
  // Parameters after FRAME on the same line are ignored.
  return (ReadLine(marker) && marker.starts_with("FRAME")) ||
         Fail("a picture does not begin with FRAME");
}

void Y4mReader::Rewind() {
  // seekg does nothing while the fail bit from a short read is set.
  file_->clear();
  file_->seekg(first_frame_);
}

bool Y4mReader::ReadLine(std::string& line) {
  for (char next = 0; line.size() < kMaxLineLength && file_->get(next); line += next) {
    // The newline is consumed but not stored. A last line without one counts as a failure.
    if (next == '\n') return true;
  }
  return false;
}

bool Y4mReader::ParseHeader(const std::string& header) {
  std::istringstream fields(header);
  for (std::string field; fields >> field;) {
    // Extraction never yields an empty field, so there is a first character to drop.
    const std::string_view value = std::string_view(field).substr(1);
    if (field[0] == 'W') {
      width_ = ParseNumber(value);
    } else if (field[0] == 'H') {
      height_ = ParseNumber(value);
    } else if (field[0] == 'F') {
      // Frames, a colon and seconds; a rate of no frames or over no time is no rate at all, and
      // playing the clip at some other rate would be a guess.
      const size_t colon = value.find(':');
      // F30000:1001 gives about 29.97; without a colon both parts become 0 and are refused below.
      const int frames = colon != value.npos ? ParseNumber(value.substr(0, colon)) : 0;
      const int seconds = colon != value.npos ? ParseNumber(value.substr(colon + 1)) : 0;
      if (frames <= 0 || seconds <= 0) {
        return Fail("the header's frame rate " + rtc::ShownText(field) +
                    " is no rate: it must be F, frames, a colon and seconds, both whole numbers "
                    "above 0");
      }
      frame_rate_ = static_cast<double>(frames) / seconds;
    } else if (field[0] == 'C' && !Is8Bit420(value)) {
      // A header with no C field does not come here and is read as 4:2:0.
      return Fail("the pictures are not 8-bit 4:2:0");
    } else if (field == "XCOLORRANGE=FULL") {
      full_range_ = true;
    }
  }
  // A missing or malformed W or H is still 0 here. The upper limit keeps a picture to 402653184
  // bytes.
  if (width_ < 1 || height_ < 1 || width_ > kMaxDimension || height_ > kMaxDimension) {
    return Fail("the header gives no usable picture size");
  }
  return true;
}

bool Y4mReader::Fail(std::string reason) {
  error_ = std::move(reason);
  return false;
}

}  // namespace platform
