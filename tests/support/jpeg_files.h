// JPEG files for the picture readers' tests: a picture encoded as the tests need it, and the
// same file with an Exif orientation block after its start marker. Header-only; the test links
// libjpeg (the effects engine's base brings it).

#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nexo::test {

// Tightly packed RGBA rows as a baseline JPEG of quality 95 (the alpha dropped).
inline std::string EncodeJpeg(const std::vector<uint8_t>& rgba, int width, int height) {
  jpeg_compress_struct encoder;
  jpeg_error_mgr errors;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* memory = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): the library's type
  jpeg_mem_dest(&encoder, &memory, &size);
  encoder.image_width = static_cast<JDIMENSION>(width);
  encoder.image_height = static_cast<JDIMENSION>(height);
  encoder.input_components = 4;
  encoder.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, 95, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < encoder.image_height) {
    auto* row = const_cast<JSAMPLE*>(rgba.data() + size_t{encoder.next_scanline} * width * 4);
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  std::string bytes(reinterpret_cast<const char*>(memory), size);
  std::free(memory);
  return bytes;
}

// `jpeg` with an APP1 Exif block holding one orientation entry (tag 0x0112, a short) inserted
// after its start marker, in big-endian ("MM") or little-endian ("II") order.
inline std::string WithExifOrientation(const std::string& jpeg, int orientation,
                                       bool little_endian = false) {
  const auto u16 = [little_endian](int value) {
    const char high = static_cast<char>(value >> 8), low = static_cast<char>(value & 0xFF);
    return little_endian ? std::string{low, high} : std::string{high, low};
  };
  const auto u32 = [&](int value) {
    return little_endian ? u16(value & 0xFFFF) + u16(value >> 16)
                         : u16(value >> 16) + u16(value & 0xFFFF);
  };
  std::string tiff = (little_endian ? "II" : "MM") + u16(42) + u32(8);
  tiff += u16(1) + u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::string segment = std::string("\xFF\xE1", 2) +
                              std::string{static_cast<char>((payload.size() + 2) >> 8),
                                          static_cast<char>((payload.size() + 2) & 0xFF)} +
                              payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace nexo::test
