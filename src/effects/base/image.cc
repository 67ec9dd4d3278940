#include "effects/base/image.h"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "base/exif_orientation.h"
#include "effects/base/log.h"
#include "os/files.h"

namespace bellis {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
constexpr std::array<unsigned char, 3> kJpegSignature = {0xFF, 0xD8, 0xFF};
// A progressive file of thousands of tiny scans takes minutes to decode; real ones have about ten.
constexpr int kMaxJpegScans = 256;

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// decoder's frame, which holds no C++ object that needs destroying.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
  // The decoder met the end of the file, or of a segment, before the picture's data was all
  // there; it fills the rest with grey and calls it a warning.
  bool cut_short = false;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->back, 1);
}

// Warnings are not printed; the one of a picture cut short is kept.
void JpegNoteMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  const int code = info->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
    reinterpret_cast<JpegErrors*>(info->err)->cut_short = true;
  }
  ++info->err->num_warnings;
}

// The orientation of the first Exif block among the markers kept.
int JpegOrientation(const jpeg_decompress_struct& decoder) {
  for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr;
       marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    const int orientation = rtc::ExifOrientation({marker->data, marker->data_length});
    if (orientation != rtc::kExifUpright) return orientation;
  }
  return rtc::kExifUpright;
}

void JpegCountScans(j_common_ptr info) {
  const auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
  if (decoder->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::snprintf(errors->message, sizeof(errors->message), "more than %d scans", kMaxJpegScans);
    std::longjmp(errors->back, 1);
  }
}

// Cyan, magenta, yellow and black samples (as they are stored: inverted, 255 for no ink, in the
// files of the print tools that mark themselves with an Adobe segment) into red, green, blue and
// an opaque alpha, in place: each light colour is what its ink and the black let through.
void InkToLight(uint8_t* pixels, size_t bytes, bool inverted) {
  for (size_t at = 0; at + 4 <= bytes; at += 4) {
    uint8_t* p = pixels + at;
    const int black = inverted ? p[3] : 255 - p[3];
    for (int c = 0; c < 3; ++c) {
      const int clear = inverted ? p[c] : 255 - p[c];
      p[c] = static_cast<uint8_t>((clear * black + 127) / 255);
    }
    p[3] = 255;
  }
}

// The decoder's message, but for a file that ended before the picture did, which it calls a read
// error.
std::string PngProblem(const png_image& image, std::FILE* file) {
  if (std::feof(file) != 0) return "the file is cut short: it ends before the picture does";
  return image.message;
}

}  // namespace

bool Image::Fail(std::string problem) {
  problem_ = std::move(problem);
  BELLIS_LOGW("Image::Load %s: %s", path_.c_str(), problem_.c_str());
  return false;
}

bool Image::Load() {
  if (state_ != State::kNew) return state_ == State::kLoaded;
  state_ = State::kFailed;
  os::FileRefusal refusal = os::FileRefusal::kNone;
  const os::UniqueFile file = os::OpenRegularFile(path_, kMaxFileBytes, &refusal);
  if (!file) {
    switch (refusal) {
      case os::FileRefusal::kTooLarge:
        return Fail("larger than the limit of " + std::to_string(kMaxFileBytes) + " bytes (" +
                    std::to_string(kMaxFileBytes >> 20) + " MiB)");
      case os::FileRefusal::kNotRegular:
        return Fail("not a regular file");
      default: {
        std::error_code error;
        return Fail(std::filesystem::exists(path_, error) ? "it cannot be opened"
                                                          : "there is no such file");
      }
    }
  }
  std::array<unsigned char, kPngSignature.size()> start{};
  const size_t got = std::fread(start.data(), 1, start.size(), file.get());
  std::rewind(file.get());
  bool decoded = false;
  if (got >= kJpegSignature.size() &&
      std::memcmp(start.data(), kJpegSignature.data(), kJpegSignature.size()) == 0) {
    decoded = DecodeJpeg(file.get());
  } else if (got == kPngSignature.size() && start == kPngSignature) {
    decoded = DecodePng(file.get());
  } else {
    return Fail("neither a PNG nor a JPEG picture");
  }
  if (!decoded) return false;
  state_ = State::kLoaded;
  return true;
}

bool Image::Allocate(uint32_t width, uint32_t height) {
  stored_width_ = width;
  stored_height_ = height;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return Fail(std::to_string(width) + "x" + std::to_string(height) +
                " is empty or above the limit of " + std::to_string(kMaxDimension) + "x" +
                std::to_string(kMaxDimension));
  }
  width_ = static_cast<uint16_t>(width);
  height_ = static_cast<uint16_t>(height);
  pixels_ = os::PageVector<uint8_t>(size_t{width} * height * 4);
  return true;
}

bool Image::DecodePng(std::FILE* file) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, file) == 0) return Fail(PngProblem(image, file));
  if (!Allocate(image.width, image.height)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // Without a chunk that says how its samples are coded, a 16-bit file is taken to be coded as
  // an 8-bit one is, as viewers take it: its samples are only scaled down, not put through a
  // gamma that nothing in the file asked for.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  if (png_image_finish_read(&image, nullptr, pixels_.data(), 0, nullptr) == 0) {
    pixels_ = {};
    return Fail(PngProblem(image, file));
  }
  return true;
}

bool Image::DecodeJpeg(std::FILE* file) {
  jpeg_decompress_struct decoder;
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.emit_message = JpegNoteMessage;
  if (setjmp(errors.back) != 0) {
    jpeg_destroy_decompress(&decoder);
    pixels_ = {};
    return Fail(errors.message);
  }
  jpeg_create_decompress(&decoder);
  progress.progress_monitor = JpegCountScans;
  decoder.progress = &progress;
  jpeg_stdio_src(&decoder, file);
  jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&decoder, TRUE);
  // The saved markers go with the decoder's picture memory when it finishes.
  const int orientation = JpegOrientation(decoder);
  if (!Allocate(decoder.image_width, decoder.image_height)) {
    jpeg_destroy_decompress(&decoder);
    return false;
  }
  // The decoder gives print colours as they are stored (four samples a pixel, as RGBA takes),
  // which are turned into light colours here.
  const bool print = decoder.jpeg_color_space == JCS_CMYK || decoder.jpeg_color_space == JCS_YCCK;
  decoder.out_color_space = print ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&decoder);
  const size_t stride = size_t{width_} * 4;
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = pixels_.data() + decoder.output_scanline * stride;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  if (print) InkToLight(pixels_.data(), pixels_.size(), decoder.saw_Adobe_marker != 0);
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  if (errors.cut_short) {
    pixels_ = {};
    return Fail("the file is cut short: it ends before the picture does");
  }
  if (orientation != rtc::kExifUpright) TurnUpright(orientation);
  return true;
}

void Image::TurnUpright(int orientation) {
  os::PageVector<uint8_t> upright(pixels_.size());
  rtc::TurnUpright(orientation, pixels_.data(), width_, height_, 4, upright.data());
  if (rtc::SwapsSides(orientation)) std::swap(width_, height_);
  pixels_ = std::move(upright);
}

bool WritePng(const std::string& path, const uint8_t* rgba, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr) != 0;
}

}  // namespace bellis
