#pragma once

#include <cstdint>
#include <vector>

// The rectangle of the frame that the pose network sees next, derived from the persons found in
// this frame, and the mapping of the network's normalised keypoints back into frame pixels. The
// pose frame step calls these under its lock; none keeps state of its own.
namespace pose {

// Left, top, width and height in frame pixels.
struct myRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const myRect&) const = default;
};

// Stands for the whole frame: the frame step clamps every rectangle to the frame.
inline constexpr myRect kWholeFrame{0, 0, 10000, 10000};

// Maps the visible keypoints (score above 0), normalised to `crop`, into frame pixels, clamped to
// the frame. An empty list sets `crop` to the whole frame.
void mappingPoints(std::vector<float>& keypoints, int frame_width, int frame_height, int part_count,
                   myRect& crop);

// The crop of the next frame around the visible keypoints; after `empty_limit` frames in a row
// without persons, the centre half of the frame, else the whole frame.
void uopdateMaxArea(const std::vector<float>& keypoints, int frame_width, int frame_height,
                    int part_count, myRect& crop, int& empty_frames, const int& empty_limit);

// The crop around the box of `visible_parts` keypoints in a portrait frame.
myRect getCropRect_V(myRect box, int frame_width, int frame_height, int visible_parts);
// The same for a landscape or square frame.
myRect getCropRect_H(myRect box, int frame_width, int frame_height, int visible_parts);

// The first person whose visible keypoints span the largest box; 0 for one person or none.
int getMaxAreaIdx(std::vector<float> keypoints, int part_count);

// The frames and network inputs of the pose step are packed three bytes a pixel.
inline constexpr int kPixelBytes = 3;

// Copies columns [left, right) of rows [top, bottom) of an image of kPixelBytes a pixel that is
// `source_width` pixels wide into a packed destination.
void cropImage(const uint8_t* source, uint8_t* destination, int source_width, int left, int top,
               int right, int bottom);

}  // namespace pose
