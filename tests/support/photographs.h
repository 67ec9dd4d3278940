// The photographs that scripts/setup.sh puts under build/tools/media/photos, read as packed RGB.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nexo::test {

struct Photograph {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width x height pixels of R, G, B, rows packed
};

// "astronaut.png" (a portrait, 512 x 512), "camera.png" (a grey portrait), "coffee.png",
// "chelsea.png", and hands alone on white, about 290 x 200, fingers to the right:
// "right_hand_palm.png", "right_hand_back.png", "left_hand_palm.png", "left_hand_back.png" (open)
// and "right_fist_palm.png" and so on (fists); people: "mariachi.png" (a band, 1024 x 680, a
// laughing man at the right with his head turned aside), "didgeridoo.png" (a musician seated on a
// stump, 683 x 1024), "soldiers.png" (a row standing at attention, 320 x 240), "calibration.png"
// (a screen of 800 x 450, on it a man holding up a board, his hand at its left edge), two people
// passing a ball indoors, grey, 640 x 480 ("basketball1.png", "basketball2.png"), people whole and
// cut out on white, about 200 pixels tall: "arms_raised.png", "star_jump.png", "pointing.png" (his
// left arm level), "standing_player.png", "splits.png" (160 x 67), one woman standing and seated,
// "standing_woman.png", "seated_woman.png", and the frames of a stop-motion clip of one man, 320 x
// 240, "stop_motion/0.png" to "stop_motion/22.png"; animals, 1920 x 1080: "calf.png",
// "macaque.png", "meerkats.png"; a portrait painted on a medallion, a man's face seen from the
// front, 252 x 255: "louis.png"; a photograph of no pixels when it cannot be read.
Photograph ReadPhotograph(const std::string& name);
// A PNG picture at `path`, as ReadPhotograph reads one.
Photograph ReadPicture(const std::string& path);

// A picture as a camera gives it in 4:2:0, video range (BT.601): the luma plane, the U and V
// planes of the 2 x 2 blocks' mean colours, and the same chroma as NV12's interleaved pairs. Rows
// are packed: luma `width` bytes, U and V (width + 1) / 2, the pairs twice that.
struct YuvPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v, uv;
  int chroma_width() const { return (width + 1) / 2; }
};
// An edge block's mean is over the pixels it holds.
YuvPicture ToYuv(const Photograph& photo);
// The picture converted back to packed RGB whole, each chroma sample serving its 2 x 2 block: what
// a frame's conversion before the networks gives them.
Photograph ToRgb(const YuvPicture& yuv);
// The `width` x `height` pixels of `photo` from (left, top), which must lie inside it.
Photograph Cut(const Photograph& photo, int left, int top, int width, int height);
// Every `factor`-th pixel of every `factor`-th row.
Photograph Shrunk(const Photograph& photo, int factor);
// A `size` x `size` picture of the square of `side` pixels of `photo` centred on (cx, cy),
// sampled bilinearly; grey where the square leaves the photograph.
Photograph Framed(const Photograph& photo, float cx, float cy, float side, int size);

// A face of a photograph as the public face networks find it: the tip of its nose (landmark 46)
// and the height of its 106 landmarks, in the photograph's pixels.
struct PhotographedFace {
  const char* photograph;
  float nose_x, nose_y, height;
};
// The portrait, her mouth shut in a smile, looking at the camera; the laughing mariachi, his mouth
// open, his eyes narrowed and his head turned far aside; the cameraman, his mouth shut, looking
// aside into his camera.
inline constexpr PhotographedFace kPortraitFace{"astronaut.png", 223, 127, 91};
inline constexpr PhotographedFace kMariachiFace{"mariachi.png", 838, 376, 149};
inline constexpr PhotographedFace kCameramanFace{"camera.png", 253, 168, 54};
// A frame of a clip cut from photographs: a `size` x `size` picture of the face, its nose tip at
// the middle and its landmarks `height` pixels high, so that the faces of a clip are alike in
// size; no pixels when the photograph cannot be read.
Photograph FaceFrame(const PhotographedFace& face, int size, float height);
// The photograph turned by `degrees` in its plane (clockwise as it is seen) about (cx, cy), which
// lands in the middle of a picture of the photograph's size, sampled bilinearly; black where the
// turned photograph leaves it.
Photograph Turned(const Photograph& photo, float cx, float cy, float degrees);
// Each pixel of the photograph `factor` x `factor` times.
Photograph Enlarged(const Photograph& photo, int factor);
// The photograph turned a quarter counter-clockwise (its right edge on top), and half round.
Photograph TurnedQuarter(const Photograph& photo);
Photograph HalfTurned(const Photograph& photo);
// A white picture of `width` x `height` with the photograph's top left corner at (left, top),
// cut off where it passes the picture's edges.
Photograph OnWhite(const Photograph& photo, int width, int height, int left, int top);
// The photograph upside down: its rows in the opposite order, as an editor's vertical flip.
Photograph FlippedVertically(const Photograph& photo);
// A `width` x `height` frame of grey 120 with `photo` turned clockwise by `degrees` about its
// centre, which lies at the frame's centre; sampled bilinearly.
Photograph TurnedOnGrey(const Photograph& photo, float degrees, int width, int height);
// The photograph with each byte moved by up to `levels` either way, uniformly at random from
// `seed`, clipped to 0..255: the noise of a camera, or of two decoders a level apart. No levels
// leave it as it is.
Photograph Noisy(const Photograph& photo, int levels, uint32_t seed);
// A photograph as taken, or with noise of up to two levels on every byte: a test that runs on
// both catches a limit that holds only on the photograph's exact bytes. The name is the one its
// parameterised tests carry.
struct PhotoNoise {
  const char* name;
  int levels;
};
inline constexpr PhotoNoise kPhotoNoises[] = {{"AsTaken", 0}, {"WithNoise", 2}};

}  // namespace nexo::test
