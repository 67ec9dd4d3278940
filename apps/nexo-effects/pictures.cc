/*
 * Reads and writes still pictures and raw clips, and converts pixels between RGBA and I420. A
 * still is decoded whole by the engine's own reader and encoded with libjpeg or libpng, as its
 * name's ending asks. A clip stays open in a reader or writer object and passes one frame at a
 * time; the header, read once, fixes the byte count of every later frame. Failures are thrown as
 * BadInput with the path in front, except damage after the first whole frame, which ends the clip
 * with a warning.
 */
#include "pictures.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "common/shown_text.h"
#include "common/y4m_header.h"
#include "nexo/effects/bellis_engine.h"
#include "nexo/effects/bellis_picture.h"

namespace effects_app {
namespace {

// The engine's limit, refused here before a picture of that size is decoded.
constexpr int kMaxSide = bellis::BellisEngine::kMaxFrameSide;
constexpr std::string_view kY4mMagic = "YUV4MPEG2";
constexpr std::string_view kFrameMarker = "FRAME";

// Rounds before clamping, since the cast alone would wrap: 255.6 rounds to 256 and gives 255, not
// 0, and -3.2 gives 0.
uint8_t Clamp(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

std::string TooLarge(int width, int height) {
  return "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
         "; pictures may be at most " + std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide);
}

}  // namespace

namespace {

// Whether the name ends in `ending` (lower case), in any case: "CLIP.Y4M" as "clip.y4m".
bool EndsWith(const std::string& path, std::string_view ending) {
  if (path.size() < ending.size()) return false;
  // Only the path's letters are lowered, through unsigned char because tolower is undefined for
  // the negative values a plain char can have.
  return std::equal(ending.begin(), ending.end(), path.end() - ending.size(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

bool IsY4mPath(const std::string& path) { return EndsWith(path, ".y4m"); }

namespace {

// Drops the result of fclose, so a writer that must notice a failed last flush has to release the
// file and close it itself, as WriteJpeg does.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool IsJpegPath(const std::string& path) {
  return EndsWith(path, ".jpg") || EndsWith(path, ".jpeg");
}

// libjpeg reports errors through error_exit, which must not return: it jumps back to the frame
// of the call, which holds no object that needs destroying between the jump and its target.
struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and JpegErrorExit
  // casts it to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->back, 1);
}

void JpegQuiet(j_common_ptr /*info*/) {}

void WritePng(const std::string& path, const RgbaPicture& picture) {
  png_image png = {};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(picture.width);
  png.height = static_cast<png_uint_32>(picture.height);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
    throw BadInput(path + ": " + png.message);
  }
}

constexpr int kJpegQuality = 95;

bool EncodeJpeg(std::FILE* file, const RgbaPicture& picture, JpegErrors& errors) {
  jpeg_compress_struct encoder;
  // jpeg_std_error fills the whole table with defaults, so both overrides come after it, and all
  // of this before the first call that can report an error.
  encoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.output_message = JpegQuiet;
  // Gives 0 when the jump target is set and 1 when JpegErrorExit lands here, with the reason
  // already in errors.message. The file stays the caller's to close.
  if (setjmp(errors.back) != 0) {
    jpeg_destroy_compress(&encoder);
    return false;
  }
  jpeg_create_compress(&encoder);
  jpeg_stdio_dest(&encoder, file);
  encoder.image_width = static_cast<JDIMENSION>(picture.width);
  encoder.image_height = static_cast<JDIMENSION>(picture.height);
  encoder.input_components = 4;
  encoder.in_color_space = JCS_EXT_RGBA;  // The alpha is dropped: JPEG has none.
  // Needs the input colour space set above, and resets the quality, so jpeg_set_quality has to
  // follow it.
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, kJpegQuality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < encoder.image_height) {
    // libjpeg takes rows as non-const but only reads them. jpeg_write_scanlines advances
    // next_scanline, which moves the loop on: at a width of 100, row 3 starts at byte 1200.
    auto* row = const_cast<JSAMPLE*>(picture.rgba.data() +
                                     size_t{encoder.next_scanline} * picture.width * 4);
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  return true;
}

void WriteJpeg(const std::string& path, const RgbaPicture& picture) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) throw BadInput(path + ": cannot be written");
  JpegErrors errors{};
  if (!EncodeJpeg(file.get(), picture, errors)) throw BadInput(path + ": " + errors.message);
  // The last buffered bytes are written here, so a full disk may show only now. release() keeps
  // the deleter from closing the file a second time.
  if (std::fclose(file.release()) != 0) throw BadInput(path + ": cannot be written");
}

}  // namespace

RgbaPicture ReadPicture(const std::string& path) {
  bellis::BellisPicture read;
  std::string why;
  if (!bellis::BellisPicture::read(path, &read, &why)) {
    // Looked at only after a failed read: when the size left in `read` is over the limit, the
    // message gives the measurements in place of the reader's reason.
    if (read.width > kMaxSide || read.height > kMaxSide) {
      throw BadInput(path + ": " + TooLarge(read.width, read.height));
    }
    throw BadInput(path + ": " + why);
  }
  return RgbaPicture{read.width, read.height, std::move(read.rgba)};
}

void CheckOutputName(const std::string& path) {
  if (!IsY4mPath(path) && !IsJpegPath(path) && !EndsWith(path, ".png")) {
    throw BadInput(path + ": the output's name must end in .png, .jpg, .jpeg or .y4m");
  }
}

void WritePicture(const std::string& path, const RgbaPicture& picture) {
  CheckOutputName(path);
  if (IsJpegPath(path)) {
    WriteJpeg(path, picture);
  } else {
    WritePng(path, picture);
  }
}

Y4mInput::Y4mInput(const std::string& path) : path_(path), file_(path) {
  // Opening a FIFO would wait for a writer for ever, and a device may never end: the file is
  // opened without waiting and judged as it was opened.
  if (file_.opening().folder || file_.opening().not_regular) {
    throw BadInput(path + ": not a regular file");
  }
  if (!file_) throw BadInput(path + ": cannot be opened");
  std::string line;
  if (!y4m::GetLine(file_, line)) throw BadInput(path + ": not a YUV4MPEG2 clip");
  std::string why;
  const std::optional<y4m::Header> header = y4m::ReadHeader(line, kMaxSide, why);
  if (!header) throw BadInput(path + ": " + why);
  width_ = header->width;
  height_ = header->height;
  full_range_ = header->full_range;
  rate_ = header->played_rate();
}

bool Y4mInput::Read(YuvPicture& picture) {
  if (ended_) return false;
  std::string marker;
  std::string damage;
  if (!y4m::GetLine(file_, marker)) {
    // Nothing at all before the end of the file means that the clip stops between two frames,
    // which is its normal end and no damage.
    if (file_.eof() && marker.empty()) return false;
    damage = "a frame marker is cut short";
  } else if (file_.eof()) {
    damage = "a frame marker is cut short";  // The file ends before the marker's line does.
  } else if (!marker.starts_with(kFrameMarker)) {
    // Only the start of the line is compared, so a marker with parameters after the word, as
    // "FRAME Ip", passes.
    damage = "a frame marker is missing";
  } else {
    // The caller's picture is replaced before its samples are read, so after a frame that is cut
    // short it holds partial data and must not be used.
    picture = YuvPicture(width_, height_);
    if (file_.read(reinterpret_cast<char*>(picture.i420.data()),
                   static_cast<std::streamsize>(picture.i420.size()))) {
      ++whole_frames_;
      return true;
    }
    damage = "a picture is cut short";
  }
  // As the library's file camera plays it: the whole pictures before the damage, none after.
  if (whole_frames_ == 0) throw BadInput(path_ + ": " + damage);
  // Makes every later call return false at once; otherwise the next one would take bytes from the
  // middle of the damage for a marker.
  ended_ = true;
  std::cerr << "nexo-effects: warning: " << command_line::ShownText(path_) << ": " << damage
            << " after " << whole_frames_ << " whole frame" << (whole_frames_ == 1 ? "" : "s")
            << "; the clip ends there\n";
  return false;
}

Y4mOutput::Y4mOutput(const std::string& path, int width, int height, const std::string& rate,
                     bool full_range)
    : path_(path), file_(path, std::ios::binary | std::ios::trunc) {
  // For 640 x 360 at "25:1" in video range this gives "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420mpeg2
  // XCOLORRANGE=LIMITED".
  file_ << kY4mMagic << " W" << width << " H" << height << " F" << rate
        << " Ip A1:1 C420mpeg2 XCOLORRANGE=" << (full_range ? "FULL" : "LIMITED") << "\n";
  // A failed open leaves the stream in a failed state that ignores the header, so one check covers
  // both.
  if (!file_) throw BadInput(path + ": cannot be written");
}

// The picture must have the width and height given to the constructor: frames carry no size, and a
// reader counts their bytes from the header.
void Y4mOutput::Write(const YuvPicture& picture) {
  file_ << kFrameMarker << '\n';
  file_.write(reinterpret_cast<const char*>(picture.i420.data()),
              static_cast<std::streamsize>(picture.i420.size()));
  if (!file_) throw BadInput(path_ + ": cannot be written");
}

// Call it after the last Write: buffered bytes may fail only at the close, and the destructor
// would swallow that failure.
void Y4mOutput::Close() {
  file_.close();
  if (!file_) throw BadInput(path_ + ": cannot be written");
}

RgbaPicture YuvToRgba(const YuvPicture& yuv, bool full_range) {
  RgbaPicture out{yuv.width, yuv.height, {}};
  out.rgba.resize(static_cast<size_t>(yuv.width) * yuv.height * 4);
  // Video range spreads luma over 219 steps from 16 and chroma over 224 around 128. Luma 235
  // becomes 255 / 219 * (235 - 16) = 255, and 16 becomes 0.
  const double scale = full_range ? 1.0 : 255.0 / 219.0;
  const double offset = full_range ? 0 : 16;
  const double chroma_scale = full_range ? 1.0 : 255.0 / 224.0;
  for (int row = 0; row < yuv.height; ++row) {
    for (int x = 0; x < yuv.width; ++x) {
      const double y = scale * (yuv.y()[static_cast<size_t>(row) * yuv.width + x] - offset);
      // Each 2 x 2 block shares one chroma sample, without interpolation: row 5, column 7 uses
      // chroma row 2, column 3.
      const size_t c = static_cast<size_t>(row / 2) * yuv.chroma_width() + x / 2;
      const double u = chroma_scale * (yuv.u()[c] - 128);
      const double v = chroma_scale * (yuv.v()[c] - 128);
      uint8_t* p = &out.rgba[(static_cast<size_t>(row) * yuv.width + x) * 4];
      p[0] = Clamp(y + 1.402 * v);
      p[1] = Clamp(y - 0.344136 * u - 0.714136 * v);
      p[2] = Clamp(y + 1.772 * u);
      p[3] = 255;
    }
  }
  return out;
}

// Works in place and must run once per picture: white goes from 255 to 235, and a second pass
// would take it on to 218.
void ToVideoRange(YuvPicture& yuv) {
  const size_t luma = static_cast<size_t>(yuv.width) * yuv.height;
  for (size_t i = 0; i < yuv.i420.size(); ++i) {
    const int sample = yuv.i420[i];
    yuv.i420[i] =
        i < luma ? Clamp(16 + sample * 219.0 / 255.0) : Clamp(128 + (sample - 128) * 224.0 / 255.0);
  }
}

YuvPicture RgbaToYuv(const RgbaPicture& rgba) {
  YuvPicture out(rgba.width, rgba.height);
  auto pixel = [&](int x, int y) {
    return &rgba.rgba[(static_cast<size_t>(y) * rgba.width + x) * 4];
  };
  for (int row = 0; row < out.height; ++row) {
    for (int x = 0; x < out.width; ++x) {
      const uint8_t* p = pixel(x, row);
      // The three weights add up to 219, so white gives 16 + 219 = 235 and black 16. Alpha is
      // ignored.
      out.y()[static_cast<size_t>(row) * out.width + x] =
          Clamp(16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255.0);
    }
  }
  for (int row = 0; row < out.chroma_height(); ++row) {
    for (int x = 0; x < out.chroma_width(); ++x) {
      double r = 0, g = 0, b = 0;
      int count = 0;
      // The bounds cut the block at an odd edge: at a width of 5, chroma column 2 covers pixel
      // column 4 alone. Since the chroma sides are rounded up, a block holds at least one pixel
      // and count is never 0.
      for (int py = 2 * row; py < std::min(2 * row + 2, out.height); ++py) {
        for (int px = 2 * x; px < std::min(2 * x + 2, out.width); ++px) {
          const uint8_t* p = pixel(px, py);
          r += p[0];
          g += p[1];
          b += p[2];
          ++count;
        }
      }
      r /= count;
      g /= count;
      b /= count;
      const size_t c = static_cast<size_t>(row) * out.chroma_width() + x;
      // The weights of each chroma row add up to 0, so any grey gives 128; pure blue gives a U of
      // 128 + 112 = 240.
      out.u()[c] = Clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
      out.v()[c] = Clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
    }
  }
  return out;
}

}  // namespace effects_app
