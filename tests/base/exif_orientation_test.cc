#include "base/exif_orientation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/jpeg_files.h"

namespace rtc {
namespace {

// The APP1 payload of an Exif block, as the helper writes it into a file.
std::vector<uint8_t> Payload(int orientation, bool little_endian) {
  const std::string file = nexo::test::WithExifOrientation("\xFF\xD8", orientation, little_endian);
  return {file.begin() + 6, file.end()};  // after the start, the marker and its length
}

TEST(ExifOrientation, ReadsTheTagInEitherByteOrderAndNothingElse) {
  std::vector<uint8_t> long_type = Payload(6, false);
  long_type[6 + 8 + 2 + 3] = 4;  // the entry's type: LONG
  std::vector<uint8_t> far_directory = Payload(6, false);
  far_directory[6 + 7] = 200;  // the first directory's offset, beyond the block
  std::vector<uint8_t> short_entries = Payload(6, true);
  short_entries.resize(6 + 8 + 2 + 6);  // the entry cut in half
  std::vector<uint8_t> other_tag = Payload(3, true);
  other_tag[6 + 8 + 2] = 0x13;  // tag 0x0113
  std::vector<uint8_t> not_exif = Payload(6, false);
  not_exif[0] = 'e';
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    int orientation;
  } cases[] = {
      {"big-endian 6", Payload(6, false), 6},
      {"little-endian 8", Payload(8, true), 8},
      {"3", Payload(3, false), 3},
      {"value 9", Payload(9, false), kExifUpright},
      {"value 0", Payload(0, true), kExifUpright},
      {"a long in place of a short", long_type, kExifUpright},
      {"a directory beyond the block", far_directory, kExifUpright},
      {"an entry cut short", short_entries, kExifUpright},
      {"another tag", other_tag, kExifUpright},
      {"no Exif header", not_exif, kExifUpright},
      {"empty", {}, kExifUpright},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExifOrientation(c.payload), c.orientation);
  }
}

// A 3 x 2 picture of one-byte pixels 0 1 2 / 3 4 5, turned upright for each orientation.
TEST(ExifOrientation, TurnsThePictureUpright) {
  const uint8_t stored[] = {0, 1, 2, 3, 4, 5};
  const std::vector<uint8_t> upright[] = {
      {0, 1, 2, 3, 4, 5}, {2, 1, 0, 5, 4, 3}, {5, 4, 3, 2, 1, 0}, {3, 4, 5, 0, 1, 2},
      {0, 3, 1, 4, 2, 5}, {3, 0, 4, 1, 5, 2}, {5, 2, 4, 1, 3, 0}, {2, 5, 1, 4, 0, 3},
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    EXPECT_EQ(SwapsSides(orientation), orientation >= 5);
    std::vector<uint8_t> out(6);
    TurnUpright(orientation, stored, 3, 2, 1, out.data());
    EXPECT_EQ(out, upright[orientation - 1]);
  }
  // Pixels of several bytes move whole.
  const uint8_t pairs[] = {0, 10, 1, 11};
  uint8_t turned[4];
  TurnUpright(2, pairs, 2, 1, 2, turned);
  EXPECT_EQ(std::vector<uint8_t>(turned, turned + 4), (std::vector<uint8_t>{1, 11, 0, 10}));
}

}  // namespace
}  // namespace rtc
