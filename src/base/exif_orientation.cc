/*
 * Follows the Exif header to the TIFF header and its first directory to find the orientation, then
 * rearranges pixels to suit it. The parser answers kExifUpright for input it cannot use, so its
 * result can go straight to TurnUpright. There, a table of factors gives the stored place of each
 * output pixel.
 */
#include "base/exif_orientation.h"

#include <cstring>
#include <string_view>

#include "base/byte_reader.h"

namespace rtc {
namespace {

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr uint16_t kTiffMagic = 42;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr size_t kEntryBytes = 12;

// The TIFF block's numbers, in its own byte order.
struct TiffReader {
  ByteReader reader;
  bool little;
  uint16_t U16() { return little ? reader.ReadU16Le() : reader.ReadU16(); }
  uint32_t U32() { return little ? reader.ReadU32Le() : reader.ReadU32(); }
};

// Where the pixel that shows at (x, y) is stored: sx = sx_x x + sx_y y, and sy likewise, each
// counted from the far side (width - 1 or height - 1) when its factors are negative.
struct Turn {
  int sx_x, sx_y, sy_x, sy_y;
};
// Row n - 1 serves orientation n. For 6 the row gives sx = y and sy = height - 1 - x: in a picture
// 3 wide and 2 high, output (0, 0) comes from stored (0, 1), so the bottom left corner moves to
// the top left.
constexpr Turn kTurns[] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},
                           {0, 1, 1, 0}, {0, 1, -1, 0}, {0, -1, -1, 0}, {0, -1, 1, 0}};

}  // namespace

int ExifOrientation(std::span<const uint8_t> app1) {
  ByteReader segment(app1);
  if (segment.ReadString(kExifHeader.size()) != kExifHeader) return kExifUpright;
  const std::span<const uint8_t> tiff = segment.rest();
  ByteReader start(tiff);
  const std::string_view order = start.ReadString(2);
  if (order != "II" && order != "MM") return kExifUpright;
  TiffReader header{start, order == "II"};
  if (header.U16() != kTiffMagic) return kExifUpright;
  const uint32_t first_directory = header.U32();
  if (!header.reader.ok() || first_directory >= tiff.size()) return kExifUpright;
  // The directory's offset counts from the start of the TIFF block, not of the segment, hence the
  // cut at `tiff`.
  TiffReader directory{ByteReader(tiff.subspan(first_directory)), header.little};
  const uint16_t entries = directory.U16();
  for (uint16_t i = 0; i < entries && directory.reader.ok(); ++i) {
    // A reader over the entry's own 12 bytes lets the directory reader move on by a whole entry,
    // however little of this one is read.
    TiffReader entry{directory.reader.ReadBlock(kEntryBytes), header.little};
    const uint16_t tag = entry.U16();
    const uint16_t type = entry.U16();
    const uint32_t count = entry.U32();
    const uint16_t value = entry.U16();  // a single short sits at the start of the value field
    if (!entry.reader.ok()) break;
    if (tag != kOrientationTag) continue;
    if (type != kShortType || count != 1 || value < 1 || value > 8) return kExifUpright;
    return value;
  }
  return kExifUpright;
}

// The two buffers must not overlap, because source pixels are still being read while the output is
// written.
void TurnUpright(int orientation, const uint8_t* from, int width, int height, int bytes_per_pixel,
                 uint8_t* to) {
  if (orientation < 1 || orientation > 8) orientation = kExifUpright;
  const Turn& turn = kTurns[orientation - 1];
  const bool swapped = SwapsSides(orientation);
  const int out_width = swapped ? height : width;
  const int out_height = swapped ? width : height;
  // A negative factor counts down from the far side, which keeps the source index within the
  // picture.
  const int sx0 = turn.sx_x < 0 || turn.sx_y < 0 ? width - 1 : 0;
  const int sy0 = turn.sy_x < 0 || turn.sy_y < 0 ? height - 1 : 0;
  const size_t pixel = static_cast<size_t>(bytes_per_pixel);
  for (int y = 0; y < out_height; ++y) {
    for (int x = 0; x < out_width; ++x) {
      const int sx = sx0 + turn.sx_x * x + turn.sx_y * y;
      const int sy = sy0 + turn.sy_x * x + turn.sy_y * y;
      // Widened before multiplying, so that the pixel index of a large picture does not overflow
      // an int.
      std::memcpy(to + (static_cast<size_t>(y) * out_width + x) * pixel,
                  from + (static_cast<size_t>(sy) * width + sx) * pixel, pixel);
    }
  }
}

}  // namespace rtc
