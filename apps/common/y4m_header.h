// The header line of a YUV4MPEG2 clip as the programs read it, by the rules of the library's own
// file camera, so that a clip one program takes the others take too, and a header that cannot be
// used is refused with the field that stands in the way. Header only; a pure function, any thread.

#pragma once

#include <charconv>
#include <cstdint>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/shown_text.h"

namespace y4m {

// The largest side that the library's file camera reads.
inline constexpr int kMaxSide = 16384;
// The rate at which the library's file camera plays a clip whose header gives no F field.
inline constexpr int kDefaultFps = 25;
// The longest header or frame line, with its newline, that the library's file camera reads.
inline constexpr size_t kMaxLineLength = 1024;

// One line of a clip without its newline, as std::getline reads it, but of fewer than
// kMaxLineLength characters: a file of no newline, or a device of endless bytes in its place, is
// not read into memory whole. A longer line fails the stream, without its end-of-file state, once
// kMaxLineLength characters are taken.
inline std::istream& GetLine(std::istream& in, std::string& line) {
  line.clear();
  for (char next = 0; in.get(next);) {
    if (next == '\n') return in;
    if (line.size() + 1 == kMaxLineLength) {
      in.setstate(std::ios::failbit);
      return in;
    }
    line += next;
  }
  // The last line of a file that ends without a newline is read, as std::getline reads it.
  if (!line.empty()) in.clear(std::ios::eofbit);
  return in;
}

struct Header {
  int width = 0;
  int height = 0;
  // The F field's frames and seconds, both above 0; 0 and 0 without an F field.
  int rate_frames = 0;
  int rate_seconds = 0;
  bool full_range = false;  // XCOLORRANGE=FULL; otherwise luma spans 16 to 235.

  bool has_rate() const { return rate_seconds > 0; }
  // Pictures a second; `fallback` without an F field.
  double fps(double fallback) const {
    return has_rate() ? static_cast<double>(rate_frames) / rate_seconds : fallback;
  }
  // "30000:1001", as the header wrote it; empty without an F field.
  std::string rate() const {
    return has_rate() ? std::to_string(rate_frames) + ":" + std::to_string(rate_seconds) : "";
  }
  // The rate that the clip plays at, as an F field: the header's, or kDefaultFps without one.
  std::string played_rate() const {
    return has_rate() ? rate() : std::to_string(kDefaultFps) + ":1";
  }
};

namespace detail {

// All of `text` as a number from 0 up; nullopt otherwise. Digits beyond any int are the largest
// int, so that a side too long to be read is a side too large.
inline std::optional<int64_t> WholeNumber(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty() || text.front() == '-') return std::nullopt;
  if (error == std::errc::result_out_of_range) return INT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return value;
}

inline bool Is8Bit420(std::string_view chroma) {
  return chroma == "420" || chroma == "420jpeg" || chroma == "420mpeg2" || chroma == "420paldv";
}

}  // namespace detail

// The header of `line` (without its newline), or nullopt with the reason in `why`: "its width
// W16abc is no whole number" (a control character of the field written as \xNN), "its frame rate
// F30:0 is none", "its colour format C422 is not 8-bit 4:2:0", "it gives no picture size" or "the
// picture is 20000 x 16; pictures may be at most M x M" for sides above `max_side` (at most
// kMaxSide).
inline std::optional<Header> ReadHeader(std::string_view line, int max_side, std::string& why) {
  constexpr std::string_view kMagic = "YUV4MPEG2 ";
  if (!line.starts_with(kMagic)) {
    why = "it is not a YUV4MPEG2 clip";
    return std::nullopt;
  }
  Header header;
  int64_t width = 0, height = 0;
  std::string width_text, height_text;
  std::istringstream fields{std::string(line.substr(kMagic.size()))};
  for (std::string field; fields >> field;) {
    const std::string_view value = std::string_view(field).substr(1);
    if (field[0] == 'W' || field[0] == 'H') {
      const std::optional<int64_t> side = detail::WholeNumber(value);
      if (!side) {
        why = std::string("its ") + (field[0] == 'W' ? "width " : "height ") +
              command_line::ShownText(field) + " is no whole number";
        return std::nullopt;
      }
      (field[0] == 'W' ? width : height) = *side;
      (field[0] == 'W' ? width_text : height_text) = value;
    } else if (field[0] == 'F') {
      const size_t colon = value.find(':');
      const std::optional<int64_t> frames =
          colon == value.npos ? std::nullopt : detail::WholeNumber(value.substr(0, colon));
      const std::optional<int64_t> seconds =
          colon == value.npos ? std::nullopt : detail::WholeNumber(value.substr(colon + 1));
      if (!frames || !seconds || *frames < 1 || *seconds < 1 || *frames > INT32_MAX ||
          *seconds > INT32_MAX) {
        why = "its frame rate " + command_line::ShownText(field) + " is none";
        return std::nullopt;
      }
      header.rate_frames = static_cast<int>(*frames);
      header.rate_seconds = static_cast<int>(*seconds);
    } else if (field[0] == 'C' && !detail::Is8Bit420(value)) {
      why = "its colour format " + command_line::ShownText(field) + " is not 8-bit 4:2:0";
      return std::nullopt;
    } else if (field == "XCOLORRANGE=FULL") {
      header.full_range = true;
    }
  }
  if (width < 1 || height < 1) {
    why = "it gives no picture size";
    return std::nullopt;
  }
  if (width > max_side || height > max_side) {
    const std::string side = std::to_string(max_side);
    why = "the picture is " + width_text + " x " + height_text + "; pictures may be at most " +
          side + " x " + side;
    return std::nullopt;
  }
  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  return header;
}

}  // namespace y4m
