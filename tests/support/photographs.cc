/*
 * Reads PNG files into packed RGB and derives further pictures from them: colour conversions,
 * cuts, changes of size, turns and noise. The picture functions leave their input as it is and
 * return a new picture, so they can be chained and share no state. A read that fails gives a
 * picture of no pixels, which FaceFrame passes on. The turning and framing functions walk over the
 * output and compute the source point of each pixel, so the result has no holes.
 */
#include "support/photographs.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "support/tools.h"

namespace nexo::test {

Photograph ReadPhotograph(const std::string& name) { return ReadPicture(PhotoPath(name)); }

Photograph ReadPicture(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
  // Set after the read has begun, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. libpng then converts grey and palette files to three bytes a pixel too.
  png.format = PNG_FORMAT_RGB;
  Photograph photograph;
  photograph.rgb.resize(PNG_IMAGE_SIZE(png));
  // Transparent pixels show white, as a viewer shows them.
  const png_color white{255, 255, 255};
  // A row stride of 0 means packed rows, and no colour map is needed for plain RGB. The width and
  // height are set only after this succeeds, so a damaged file also gives an empty picture.
  if (!png_image_finish_read(&png, &white, photograph.rgb.data(), 0, nullptr)) return {};
  photograph.width = static_cast<int>(png.width);
  photograph.height = static_cast<int>(png.height);
  return photograph;
}

namespace {

// Rounds to the nearest level and clamps before narrowing, so that -3.2 becomes 0 instead of
// wrapping to 253. The limits are long because std::clamp needs the type that lround returns.
uint8_t Byte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

YuvPicture ToYuv(const Photograph& photo) {
  YuvPicture p;
  p.width = photo.width;
  p.height = photo.height;
  // Chroma sizes round up, so a 5 x 3 picture has 3 x 2 chroma samples.
  const int w = p.width, h = p.height, cw = p.chroma_width(), ch = (h + 1) / 2;
  p.y.resize(static_cast<size_t>(w) * h);
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(p.u.size());
  p.uv.resize(2 * p.u.size());
  const auto pixel = [&](int x, int y) { return &photo.rgb[(static_cast<size_t>(y) * w + x) * 3]; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = pixel(x, y);
      // The weights sum to 0.8588, which maps black to 16 and white to 16 + 219 = 235.
      p.y[static_cast<size_t>(y) * w + x] =
          Byte(16 + 0.2568 * s[0] + 0.5041 * s[1] + 0.0979 * s[2]);
    }
  }
  for (int by = 0; by < ch; ++by) {
    for (int bx = 0; bx < cw; ++bx) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      // The limits cut the block at an odd right or bottom edge: with w = 5, the block at bx = 2
      // holds only column 4. As the chroma size is rounded up from w and h, a block holds at least
      // one pixel and n is never 0.
      for (int y = 2 * by; y < std::min(2 * by + 2, h); ++y) {
        for (int x = 2 * bx; x < std::min(2 * bx + 2, w); ++x, ++n) {
          const uint8_t* s = pixel(x, y);
          r += s[0], g += s[1], b += s[2];
        }
      }
      r /= n, g /= n, b /= n;
      const size_t i = static_cast<size_t>(by) * cw + bx;
      // In both chroma formulas the three weights sum to 0, so any grey gives exactly 128.
      p.u[i] = Byte(128 - 0.1482 * r - 0.2910 * g + 0.4392 * b);
      p.v[i] = Byte(128 + 0.4392 * r - 0.3678 * g - 0.0714 * b);
      p.uv[2 * i] = p.u[i];
      p.uv[2 * i + 1] = p.v[i];
    }
  }
  return p;
}

// Reads the separate U and V planes and not the interleaved pairs, so a change made only to `uv`
// does not show in the result.
Photograph ToRgb(const YuvPicture& yuv) {
  Photograph p;
  p.width = yuv.width;
  p.height = yuv.height;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Pixel (3, 2) of a picture 5 wide takes chroma sample 1 * 3 + 1 = 4.
      const size_t c = static_cast<size_t>(y / 2) * yuv.chroma_width() + x / 2;
      // Stretches 16..235 to 0..255. Luma outside that range lands below 0 or above 255 and is
      // clipped by Byte.
      const double l = 1.164383 * (yuv.y[static_cast<size_t>(y) * p.width + x] - 16);
      const double d = yuv.u[c] - 128.0, e = yuv.v[c] - 128.0;
      uint8_t* out = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
      out[0] = Byte(l + 1.596027 * e);
      out[1] = Byte(l - 0.391762 * d - 0.812968 * e);
      out[2] = Byte(l + 2.017232 * d);
    }
  }
  return p;
}

Photograph Cut(const Photograph& photo, int left, int top, int width, int height) {
  Photograph cut{width, height, {}};
  cut.rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = top; y < top + height; ++y) {
    // The rectangle has to lie inside the photograph: a row reaching past the right edge would
    // continue into the pixels of the next row.
    const auto row = photo.rgb.begin() + (static_cast<ptrdiff_t>(y) * photo.width + left) * 3;
    cut.rgb.insert(cut.rgb.end(), row, row + static_cast<ptrdiff_t>(width) * 3);
  }
  return cut;
}

Photograph Shrunk(const Photograph& photo, int factor) {
  // The division drops a remainder: 5 columns at factor 2 give 2, taken from columns 0 and 2.
  // Pixels are picked, not averaged, so fine detail can alias.
  Photograph shrunk{photo.width / factor, photo.height / factor, {}};
  shrunk.rgb.reserve(static_cast<size_t>(shrunk.width) * shrunk.height * 3);
  for (int y = 0; y < shrunk.height; ++y) {
    for (int x = 0; x < shrunk.width; ++x) {
      const auto at =
          photo.rgb.begin() + (static_cast<ptrdiff_t>(y) * factor * photo.width + x * factor) * 3;
      shrunk.rgb.insert(shrunk.rgb.end(), at, at + 3);
    }
  }
  return shrunk;
}

Photograph Framed(const Photograph& photo, float cx, float cy, float side, int size) {
  Photograph framed{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 3, 128)};
  // Photograph pixels per output pixel. Above 1, some source pixels are skipped, since a sample
  // blends just four neighbours.
  const float scale = side / static_cast<float>(size);
  const auto at = [&photo](int x, int y, int c) {
    return static_cast<float>(photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3 + c]);
  };
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      // Pixel centres lie at halves in cx and cy; the final 0.5 turns the position into a pixel
      // index. With cx = 10, side = 4 and size = 2, the columns sample at 8.5 and 10.5, the
      // middles of the square's two halves.
      const float x = cx + (static_cast<float>(col) + 0.5f - size / 2.0f) * scale - 0.5f;
      const float y = cy + (static_cast<float>(row) + 0.5f - size / 2.0f) * scale - 0.5f;
      // floor, not a plain cast, which would turn -0.3 into 0 and let a point outside pass the
      // check below.
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      // All four neighbours must exist; otherwise the pixel keeps the grey it was filled with.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) continue;
      const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
      uint8_t* out = &framed.rgb[(static_cast<size_t>(row) * size + col) * 3];
      for (int c = 0; c < 3; ++c) {
        const float top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
        const float bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
        // A weighted mean of bytes stays within 0..255, so no clamp is needed.
        out[c] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return framed;
}

Photograph FaceFrame(const PhotographedFace& face, int size, float height) {
  const Photograph photo = ReadPhotograph(face.photograph);
  // Without this check Framed would return a plain grey picture, and the caller could not tell
  // that the photograph is absent.
  if (photo.width == 0) return {};
  // The side is chosen so that the face scales to `height`: a face 91 high, with size 256 and
  // height 128, gives a side of 182, and 91 * 256 / 182 = 128.
  return Framed(photo, face.nose_x, face.nose_y, static_cast<float>(size) * face.height / height,
                size);
}

Photograph Turned(const Photograph& photo, float cx, float cy, float degrees) {
  Photograph turned{photo.width, photo.height,
                    std::vector<uint8_t>(static_cast<size_t>(photo.width) * photo.height * 3, 0)};
  const float angle = degrees * std::numbers::pi_v<float> / 180.0f;
  const float c = std::cos(angle), s = std::sin(angle);
  // The middle as a pixel index, 255.5 for a width of 512. So cx and cy are indices here, with
  // pixel centres at whole numbers, unlike in Framed.
  const float mx = static_cast<float>(photo.width - 1) / 2;
  const float my = static_cast<float>(photo.height - 1) / 2;
  const auto at = [&photo](int x, int y, int k) {
    return static_cast<float>(photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3 + k]);
  };
  for (int row = 0; row < turned.height; ++row) {
    for (int col = 0; col < turned.width; ++col) {
      // Back from the turned picture to the photograph: turned the other way about (cx, cy).
      const float u = static_cast<float>(col) - mx, v = static_cast<float>(row) - my;
      // At 90 degrees c = 0 and s = 1, so the output point 10 to the right of the middle reads the
      // point 10 above (cx, cy): what was above ends up at the right, a clockwise turn.
      const float x = cx + c * u + s * v, y = cy - s * u + c * v;
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      // Pixels left out here stay black. That includes points on the photograph's last row or
      // column, which lack a neighbour to blend with, even at 0 degrees.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) continue;
      const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
      uint8_t* out = &turned.rgb[(static_cast<size_t>(row) * turned.width + col) * 3];
      for (int k = 0; k < 3; ++k) {
        const float top = at(x0, y0, k) * (1 - fx) + at(x0 + 1, y0, k) * fx;
        const float bottom = at(x0, y0 + 1, k) * (1 - fx) + at(x0 + 1, y0 + 1, k) * fx;
        out[k] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return turned;
}

Photograph Enlarged(const Photograph& photo, int factor) {
  Photograph enlarged{photo.width * factor, photo.height * factor, {}};
  enlarged.rgb.reserve(static_cast<size_t>(enlarged.width) * enlarged.height * 3);
  for (int y = 0; y < enlarged.height; ++y) {
    for (int x = 0; x < enlarged.width; ++x) {
      // Integer division repeats the source: at factor 3, columns 0 to 2 read column 0. Shrunk
      // with the same factor gives the photograph back exactly.
      const auto at =
          photo.rgb.begin() + (static_cast<ptrdiff_t>(y / factor) * photo.width + x / factor) * 3;
      enlarged.rgb.insert(enlarged.rgb.end(), at, at + 3);
    }
  }
  return enlarged;
}

Photograph TurnedQuarter(const Photograph& photo) {
  // Width and height change places.
  Photograph turned{photo.height, photo.width, std::vector<uint8_t>(photo.rgb.size())};
  for (int y = 0; y < turned.height; ++y) {
    for (int x = 0; x < turned.width; ++x) {
      // Output row y reads source column width - 1 - y, and output column x reads source row x.
      // The top left pixel thus comes from the photograph's top right corner.
      const auto from =
          photo.rgb.begin() + (static_cast<ptrdiff_t>(x) * photo.width + (photo.width - 1 - y)) * 3;
      std::copy(from, from + 3,
                turned.rgb.begin() + (static_cast<ptrdiff_t>(y) * turned.width + x) * 3);
    }
  }
  return turned;
}

Photograph HalfTurned(const Photograph& photo) {
  Photograph turned = photo;
  for (size_t i = 0; i < photo.rgb.size(); i += 3) {
    // Reversing the order of the pixels turns the picture half round, while the three bytes within
    // a pixel keep their order. It reads from `photo`, as `turned` is already partly overwritten.
    std::copy_n(&photo.rgb[photo.rgb.size() - 3 - i], 3, &turned.rgb[i]);
  }
  return turned;
}

Photograph OnWhite(const Photograph& photo, int width, int height, int left, int top) {
  Photograph picture{width, height,
                     std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 255)};
  // The loops cover only the overlap. With left = -2, x starts at 0 and reads photograph column 2;
  // with no overlap the picture stays white.
  for (int y = std::max(top, 0); y < std::min(top + photo.height, height); ++y) {
    for (int x = std::max(left, 0); x < std::min(left + photo.width, width); ++x) {
      const auto from =
          photo.rgb.begin() + (static_cast<ptrdiff_t>(y - top) * photo.width + (x - left)) * 3;
      std::copy(from, from + 3, picture.rgb.begin() + (static_cast<ptrdiff_t>(y) * width + x) * 3);
    }
  }
  return picture;
}

Photograph FlippedVertically(const Photograph& photo) {
  Photograph flipped{photo.width, photo.height, {}};
  flipped.rgb.reserve(photo.rgb.size());
  for (int y = photo.height - 1; y >= 0; --y) {
    const auto row = photo.rgb.begin() + static_cast<ptrdiff_t>(y) * photo.width * 3;
    flipped.rgb.insert(flipped.rgb.end(), row, row + static_cast<ptrdiff_t>(photo.width) * 3);
  }
  return flipped;
}

Photograph TurnedOnGrey(const Photograph& photo, float degrees, int width, int height) {
  Photograph turned{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  const double angle = degrees * 3.14159265358979 / 180.0, c = std::cos(angle), s = std::sin(angle);
  // Both centres are pixel indices and nothing is scaled, so at 0 degrees a photograph 4 wide in a
  // frame 6 wide maps frame column 2 to 1.5 - 0.5 = 1.
  const double cx = (photo.width - 1) / 2.0, cy = (photo.height - 1) / 2.0;
  const double fx = (width - 1) / 2.0, fy = (height - 1) / 2.0;
  const auto at = [&](int x, int y, int k) {
    return static_cast<double>(photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3 + k]);
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The photograph's point that lands here: the frame's point turned back.
      const double dx = x - fx, dy = y - fy;
      const double px = cx + c * dx + s * dy, py = cy - s * dx + c * dy;
      uint8_t* out = &turned.rgb[(static_cast<size_t>(y) * width + x) * 3];
      const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
      // The zeros the frame starts with do not survive: a pixel gets either this grey or a sample.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) {
        out[0] = out[1] = out[2] = 120;
        continue;
      }
      const double ax = px - x0, ay = py - y0;
      for (int k = 0; k < 3; ++k) {
        const double top = at(x0, y0, k) + ax * (at(x0 + 1, y0, k) - at(x0, y0, k));
        const double bottom = at(x0, y0 + 1, k) + ax * (at(x0 + 1, y0 + 1, k) - at(x0, y0 + 1, k));
        out[k] = Byte(top + ay * (bottom - top));
      }
    }
  }
  return turned;
}

Photograph Noisy(const Photograph& photo, int levels, uint32_t seed) {
  // Also keeps a negative `levels` from the distribution, whose lower bound must not exceed its
  // upper one.
  if (levels <= 0) return photo;
  Photograph noisy = photo;
  std::mt19937 random(seed);
  // Both ends are included, so 2 levels draw from -2 to 2. The standard fixes the sequence of
  // mt19937 but not how this distribution maps it, so one seed may give other noise with another
  // standard library.
  std::uniform_int_distribution<int> level(-levels, levels);
  for (uint8_t& byte : noisy.rgb) {
    // The sum is an int and is clamped before narrowing: 254 + 2 becomes 255, not 0. Each byte has
    // its own draw, so the noise shifts colour as well as brightness.
    byte = static_cast<uint8_t>(std::clamp(byte + level(random), 0, 255));
  }
  return noisy;
}

}  // namespace nexo::test
