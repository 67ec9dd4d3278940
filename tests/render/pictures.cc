/*
 * Makes pictures and frames for the renderer to read, and turns what it puts out back into RGBA
 * for comparison. Recipes says which channels and pixels form each plane, and AppendRow writes one
 * row by that recipe, so the frame builders differ only in row order, stride and storage. The
 * ToImage overloads go the other way, and Quarters reduces an image to four letters. Chroma is
 * taken from single pixels without averaging, which suits flat areas of colour.
 */
#include "render/pictures.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace nexo::test {
namespace {

using avcore::ImageFormat;

// Magenta is far from every colour that Letter knows, so padding read as picture shows up as '?'.
constexpr Rgba kPadding = {255, 0, 255, 255};

uint8_t ToByte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Full range: kRed gives Y 87, U 96 and V 223. The fourth value stays 0 and is not used by the YUV
// recipes.
Rgba ToYuv(Rgba c) {
  const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
  return {ToByte(y), ToByte(128 + (c[2] - y) / 1.772), ToByte(128 + (c[0] - y) / 1.402)};
}

// Luma spans 219 steps from 16 and chroma 224 steps around 128, so 16 becomes 0 and 235 becomes
// 255. Green is solved from the luma equation with red and blue not yet clamped; clamping them
// first would shift it.
Rgba FromLimitedYuv(int y, int u, int v) {
  const double luma = (y - 16) * 255.0 / 219;
  const double blue = luma + (u - 128) * 1.772 * 255 / 224;
  const double red = luma + (v - 128) * 1.402 * 255 / 224;
  return {ToByte(red), ToByte((luma - 0.299 * red - 0.114 * blue) / 0.587), ToByte(blue), 255};
}

// Alpha is compared too, so a clearly translucent colour gives '?'. Any two known colours differ
// by at least 180 in some channel, so at most one can match and their order does not matter.
char Letter(Rgba colour) {
  constexpr int kTolerance = 40;  // Covers the differences between the YUV matrices.
  const std::pair<Rgba, char> names[] = {{kRed, 'R'},    {kGreen, 'G'}, {kBlue, 'B'},
                                         {kYellow, 'Y'}, {kWhite, 'W'}, {kBlack, 'K'}};
  for (const auto& [known, letter] : names) {
    if (std::ranges::equal(colour, known,
                           [](int a, int b) { return std::abs(a - b) <= kTolerance; })) {
      return letter;
    }
  }
  return '?';
}

// Which channels of which pixels make up a plane.
struct PlaneRecipe {
  // Indices into R, G, B, A, or into Y, U, V once the colour has been through ToYuv. The step
  // applies to columns and rows alike: 2 takes the upper left pixel of each 2 by 2 block.
  std::vector<int> channels;
  int step = 1;
};

std::vector<PlaneRecipe> Recipes(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBgr:
      return {{{2, 1, 0}}};
    case ImageFormat::kRgb:
      return {{{0, 1, 2}}};
    case ImageFormat::kBgra:
      return {{{2, 1, 0, 3}}};
    case ImageFormat::kRgba:
      return {{{0, 1, 2, 3}}};
    case ImageFormat::kNv12:
      return {{{0}}, {{1, 2}, 2}};
    case ImageFormat::kNv21:
    case ImageFormat::kJ420sp:
      return {{{0}}, {{2, 1}, 2}};
    case ImageFormat::kI444:
    case ImageFormat::kJ444:
      return {{{0}}, {{1}}, {{2}}};
    default:
      return {{{0}}, {{1}, 2}, {{2}, 2}};
  }
}

// The caller picks the source row, which lets it write bottom up or skip rows. Padding goes
// through the same conversion and step as the picture, so it keeps the plane's layout.
void AppendRow(const Image& image, int y, const PlaneRecipe& recipe, bool yuv, int padding,
               std::vector<uint8_t>& bytes) {
  for (int x = 0; x < image.width + padding; x += recipe.step) {
    const Rgba colour = x < image.width ? image.at(x, y) : kPadding;
    for (int channel : recipe.channels) bytes.push_back((yuv ? ToYuv(colour) : colour)[channel]);
  }
}

}  // namespace

Image Chart(int width, int height) {
  constexpr Rgba kQuarters[2][2] = {{kRed, kGreen}, {kBlue, kYellow}};
  Image chart(width, height);
  for (int y = 0; y < height; ++y) {
    // Integer division picks the quarter: with a height of 20, row 9 gives 0 and row 10 gives 1.
    // In an odd size the middle row or column belongs to the first half.
    for (int x = 0; x < width; ++x) chart.at(x, y) = kQuarters[2 * y / height][2 * x / width];
  }
  return chart;
}

std::string Quarters(const Image& image, avcore::NormalizedRect area) {
  std::string letters;
  for (float y : {0.25f, 0.75f}) {
    for (float x : {0.25f, 0.75f}) {
      // Samples sit a quarter and three quarters of the way in, far from edges where scaling or
      // chroma blurs colours: pixels 5 and 15 for a whole 20 by 20 chart.
      letters += Letter(image.at(static_cast<int>((area.x + x * area.width) * image.width),
                                 static_cast<int>((area.y + y * area.height) * image.height)));
    }
  }
  return letters;
}

std::shared_ptr<wend::VideoFrame> MakeFrame(const Image& image, ImageFormat format, int rotation,
                                            int padding) {
  // Relies on the order of the enum: kI420 and whatever follows it is treated as YUV.
  const bool yuv = format >= ImageFormat::kI420;
  const bool bottom_up = format == ImageFormat::kBgra || format == ImageFormat::kRgba;
  std::vector<uint8_t> bytes;
  avcore::PlaneStrides strides = {};
  int plane = 0;
  for (const PlaneRecipe& recipe : Recipes(format)) {
    const int texel_bytes = yuv ? static_cast<int>(recipe.channels.size()) : 1;
    // YUV strides count bytes, the others pixels. A width of 16 gives 16 for both NV12 planes, 8
    // for I420 chroma and 16 for RGBA. With a step of 2, width plus padding must be even, as the
    // division rounds down while AppendRow writes a sample for the last odd pixel.
    strides[plane++] = (image.width + padding) / recipe.step * texel_bytes;
    for (int y = 0; y < image.height; y += recipe.step) {
      AppendRow(image, bottom_up ? image.height - 1 - y : y, recipe, yuv, padding, bytes);
    }
  }
  return std::make_shared<wend::VideoFrame>(avbase::DuplicateBytes(bytes),
                                            static_cast<int>(bytes.size()), image.width,
                                            image.height, strides, format, 0, rotation);
}

// Rows go in top first here, unlike the 32-bit frames of MakeFrame. Any format but kNv12 gets a
// BGRA buffer, so the recipe must be that of kBgra.
std::shared_ptr<wend::VideoFrame> MakePixelBufferFrame(const Image& image, ImageFormat format,
                                                       int rotation) {
  const bool yuv = format == ImageFormat::kNv12;
  auto buffer = platform::PixelBuffer::Create(
      yuv ? platform::PixelFormat::kNv12FullRange : platform::PixelFormat::kBgra, image.width,
      image.height);
  int plane = 0;
  for (const PlaneRecipe& recipe : Recipes(format)) {
    for (int row = 0; row < buffer->RowCount(plane); ++row) {
      std::vector<uint8_t> bytes;
      AppendRow(image, row * recipe.step, recipe, yuv, 0, bytes);
      // Rows are placed by the buffer's own stride, which may exceed the bytes of a row.
      std::ranges::copy(bytes, buffer->data(plane) + row * buffer->stride(plane));
    }
    ++plane;
  }
  return std::make_shared<wend::VideoFrame>(std::move(buffer), image.width, image.height, format,
                                            avcore::PlaneStrides{image.width}, 0, rotation);
}

avcore::RgbaPixels ToPixels(const Image& image, int padding) {
  // The last field is the row length in pixels, padding included.
  avcore::RgbaPixels pixels{{}, image.width, image.height, image.width + padding};
  for (int y = 0; y < image.height; ++y) {
    AppendRow(image, y, {{0, 1, 2, 3}}, false, padding, pixels.data);
  }
  return pixels;
}

Image ToImage(const wend::VideoFrame& frame) {
  Image image(frame.width(), frame.height());
  const avcore::PlaneStrides& strides = frame.strides();
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (frame.format() == ImageFormat::kBgra) {
        // The stride counts pixels here, hence the 4 around the whole sum; in the RGBA branch
        // below it counts bytes and only x is multiplied.
        const uint8_t* bgra = frame.pixel_buffer()->data() + 4 * (y * strides[0] + x);
        image.at(x, y) = {bgra[2], bgra[1], bgra[0], bgra[3]};
      } else if (frame.format() == ImageFormat::kRgba) {
        std::copy_n(frame.data() + y * strides[0] + 4 * x, 4, image.at(x, y).begin());
      } else {
        // Every other format is read as I420, where four pixels share a chroma sample: pixel 5, 3
        // uses sample 2, 1.
        image.at(x, y) = FromLimitedYuv(frame.plane(0)[y * strides[0] + x],
                                        frame.plane(1)[y / 2 * strides[1] + x / 2],
                                        frame.plane(2)[y / 2 * strides[2] + x / 2]);
      }
    }
  }
  return image;
}

Image ToImage(const platform::OffscreenSurface& surface) {
  const platform::OffscreenSurface::Picture picture = surface.LatestPicture();
  if (picture.rgba.empty()) throw std::runtime_error("nothing has been presented");
  Image image(picture.width, picture.height);
  // Copies the picture in one piece, which needs rows without padding and exactly width * height *
  // 4 bytes.
  std::memcpy(image.pixels.data(), picture.rgba.data(), picture.rgba.size());
  return image;
}

void WritePng(const std::string& path, const Image& image) {
  png_image png{.version = PNG_IMAGE_VERSION,
                .width = static_cast<png_uint_32>(image.width),
                .height = static_cast<png_uint_32>(image.height),
                .format = PNG_FORMAT_RGBA};
  // A row stride of 0 tells libpng that the rows are packed. The image must not be empty, since
  // bytes() takes the address of its first pixel.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.bytes(), 0, nullptr)) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace nexo::test
