// nexo-look-trials: how the face-shape warp, the person mask and the hair mask behave on
// photographs moved in the frame, judged without a hand-drawn mask.
//
//   nexo-look-trials --shape|--persons|--hair [--noise LEVELS] PICTURE.png...
//
// --shape: every face that the face road takes on a still clip of the picture (at most four) is
// warped by each adjustment of the face-shape warp alone at 0, a quarter, a half, three quarters
// and the whole of its declared range's end (each end of one that goes both ways), and by all of
// them at once (those that go both ways at either end), on the picture with the face's nose tip
// moved to the middle and turned about it by 0, +-30, +-60, -90, 90 and 180 degrees, cut so that
// the frame's bottom, top, right or left edge lies on the face's landmarks' extent or cuts 15 or
// 30 % of it off, and framed close (a square of 150, 110 and 90 % of the face's height about its
// nose tip, at 256 x 256), the face found again on each, with noise of LEVELS on every frame.
// Each warp is judged on its mesh: the largest move of a vertex from where it samples (in face
// heights: the height of the face's 106 landmarks), the largest move on the border of the warped
// grid (where the mesh meets the unwarped frame), the triangles that the warp folds (a sampled
// triangle turned over against the one drawn, or of no area), vertices that are not numbers, and
// whether the largest move grows with the strength. Lines, tab-separated:
//   PICTURE  face  X  Y  HEIGHT                         the face, upright (its nose tip)
//   PICTURE  shape  FRAME  ADJUSTMENT  STRENGTH  MOVE  BORDER  FOLDS  NAN
//   PICTURE  monotone  FRAME  ADJUSTMENT  0|1          1 when the largest move never shrinks
//                                                       as the strength grows from 0 either way
//   PICTURE  lost  FRAME                                 the face not found again there
// FRAME is turn:DEGREES, bottom-cut:PERCENT (top-, right-, left-) or close:PERCENT; ADJUSTMENT
// the warp's index (0 to 20), or "all"; STRENGTH the share of the end, negative for the lowest.
//
// --persons: the person mask of each segmentation network (0 and 1), full resolution, on the
// picture as it is against the picture mirrored, cut by each edge by 20 %, turned by 15 and 30
// degrees either way about its middle (its edge carried on where the turned picture leaves the
// frame) and under noise of 1 to 3 levels (three seeds each), each
// compared, over the pixels both frames hold, with the mask of the picture as it is carried
// along (mirrored, cut or turned with it). Each frame is given six times over, at 30 frames a
// second of a clock of the program's own, so that the mask, which follows the last ones, has
// settled on it. Lines:
//   PICTURE  person  MODEL  SHARE                       the share of the frame that is person
//   PICTURE  TRIAL  MODEL  IOU  FLIPPED                  the hard masks' (128 and above)
//                                                       intersection over union, and the share
//                                                       of the compared pixels whose side
//                                                       changed
//
// --hair: the hair mask of the whole picture and of the crop around its faces (the region the
// hair algorithm gives the network: 1.3 face widths left of each face, 1.6 right of it, 1.8 face
// heights above, 2.5 below), against the face road's faces: the share that the mask covers (128
// and above) of the faces' skin (the pixels of the triangle of each face's eyes' outer corners
// and its chin that lie below a band about the eyes' line, less the mouth's box: the cheeks, the
// nose and the chin), of the frame outside the crop, and of the crop; then the whole picture's
// mask mirrored, cut, turned and under noise, compared as --persons does. Lines:
//   PICTURE  hair  whole|crop  FACES  SKIN  OUTSIDE  CROP
//   PICTURE  TRIAL  whole  IOU  FLIPPED
//
// Every line is a count on one picture; docs/figures.md gives the pictures tried, how they were
// counted and the command. NEXO_LOOK_TRIALS_MASKS=FOLDER writes every mask made, numbered in the
// order made, as a PGM picture there, for a look.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face_shape_beauty.h"
#include "inference/networks/face_finder.h"
#include "inference/networks/face_layout.h"
#include "inference/segmentation/air_context.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "vision/hair/hair_seg_model.h"

namespace {

using nexo::networks::FaceFinder;
using nexo::networks::FoundFace;
using nexo::networks::FrameView;
using nexo::networks::PixelOrder;
using nexo::test::Photograph;

constexpr int kMaxFaces = 4;
constexpr int kNoseTip = 1;          // the mesh's tip of the nose
constexpr int kGridSide = 20;        // the warp's grid, as the face-shape algorithm makes it
constexpr float kEngineScale = 100;  // the warp's strengths for an effect's 0 to 1
constexpr float kSameNose = 0.25f;   // of the face's height: the face found again
constexpr int kHard = 128;           // a mask byte at least this is person, or hair
constexpr float kPi = 3.14159265f;
constexpr int kSettleFrames = 6;  // frames of one picture before its person mask is judged

FrameView View(const Photograph& p) {
  return FrameView::packed(PixelOrder::kRgb, p.rgb.data(), p.width, p.height, p.width * 3);
}

struct Face {
  std::array<float, 2 * nexo::networks::kLandmarks106> points;  // frame pixels
  float nose_x = 0, nose_y = 0, height = 0, roll = 0;
};

Face OfFound(const FoundFace& found) {
  Face face;
  face.points = nexo::networks::landmarks106(found.mesh);
  face.nose_x = found.mesh[kNoseTip].x;
  face.nose_y = found.mesh[kNoseTip].y;
  float top = 1e30f, bottom = -1e30f;
  for (int i = 0; i < nexo::networks::kLandmarks106; ++i) {
    top = std::min(top, face.points[2 * i + 1]);
    bottom = std::max(bottom, face.points[2 * i + 1]);
  }
  face.height = bottom - top;
  face.roll = found.roll;
  return face;
}

// The faces a reset finder takes on a still clip of `photo`, each once.
std::vector<Face> StillFaces(FaceFinder& finder, const Photograph& photo) {
  std::vector<Face> taken;
  finder.reset();
  const FrameView frame = View(photo);
  const size_t squares = finder.lookRound(frame);
  const size_t frames =
      squares == 0 ? 1 : 1 + (squares - 1) * nexo::networks::FaceFinderOptions{}.search_interval;
  std::vector<FoundFace> faces;
  for (size_t f = 0; f < frames; ++f) {
    if (!finder.process(frame, &faces)) return {};
    for (const FoundFace& found : faces) {
      const Face face = OfFound(found);
      const bool seen = std::any_of(taken.begin(), taken.end(), [&](const Face& other) {
        return std::hypot(other.nose_x - face.nose_x, other.nose_y - face.nose_y) <
               kSameNose * other.height;
      });
      if (!seen) taken.push_back(face);
    }
  }
  return taken;
}

// ---- the face-shape warp ----

struct Judged {
  float move = 0, border = 0;  // face heights
  int folds = 0;
  bool not_numbers = false;
  bool made = false;
};

float Cross(float ax, float ay, float bx, float by, float cx, float cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

Judged Warp(aai_face_shape_beauty_context* context, const Face& face, int width, int height) {
  std::vector<float> landmarks(2 * nexo::networks::kLandmarks106);
  for (int i = 0; i < nexo::networks::kLandmarks106; ++i) {
    landmarks[2 * i] = face.points[2 * i] / static_cast<float>(width);
    landmarks[2 * i + 1] = face.points[2 * i + 1] / static_cast<float>(height);
  }
  float pose[3] = {0, 0, face.roll};
  float* vertices = nullptr;
  float* tex = nullptr;
  int16_t* indices = nullptr;
  int32_t vertex_count = 0, triangle_count = 0;
  Judged judged;
  if (aai_face_shape_beauty_process(&vertices, &tex, &indices, &vertex_count, &triangle_count,
                                    landmarks.data(), pose, width, height, context) != 0) {
    return judged;
  }
  judged.made = true;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Vertices in pixels: drawn where (x + 1) / 2 of the frame, sampling tex of it.
  std::vector<float> drawn(2 * vertex_count), sampled(2 * vertex_count);
  for (int i = 0; i < vertex_count; ++i) {
    drawn[2 * i] = (vertices[2 * i] + 1) / 2 * w;
    drawn[2 * i + 1] = (vertices[2 * i + 1] + 1) / 2 * h;
    sampled[2 * i] = tex[2 * i] * w;
    sampled[2 * i + 1] = tex[2 * i + 1] * h;
    for (const float v : {vertices[2 * i], vertices[2 * i + 1], tex[2 * i], tex[2 * i + 1]}) {
      if (!std::isfinite(v)) judged.not_numbers = true;
    }
  }
  for (int i = 0; i < vertex_count; ++i) {
    const float move =
        std::hypot(drawn[2 * i] - sampled[2 * i], drawn[2 * i + 1] - sampled[2 * i + 1]) /
        face.height;
    judged.move = std::max(judged.move, move);
    const int row = i / kGridSide, column = i % kGridSide;
    const bool border =
        i < kGridSide * kGridSide &&
        (row == 0 || column == 0 || row == kGridSide - 1 || column == kGridSide - 1);
    if (border) judged.border = std::max(judged.border, move);
  }
  for (int t = 0; t < triangle_count; ++t) {
    const int a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
    const float drawn_area = Cross(drawn[2 * a], drawn[2 * a + 1], drawn[2 * b], drawn[2 * b + 1],
                                   drawn[2 * c], drawn[2 * c + 1]);
    const float sampled_area = Cross(sampled[2 * a], sampled[2 * a + 1], sampled[2 * b],
                                     sampled[2 * b + 1], sampled[2 * c], sampled[2 * c + 1]);
    if (!(drawn_area * sampled_area > 0)) ++judged.folds;
  }
  return judged;
}

void SetOnly(aai_face_shape_beauty_context* context, int adjustment, float strength) {
  for (int i = 0; i < AAI_FACE_SHAPE_ADJUSTMENTS; ++i) {
    const bool on = adjustment < 0 || i == adjustment;
    aai_face_shape_beauty_set_enabled(i, on ? 1 : 0, context);
    float lowest = 0, highest = 0;
    aai_face_shape_beauty_declared_range(i, &lowest, &highest);
    // All at once the other way: those that go both ways at their lowest, the others as before.
    const float end = strength < 0 && lowest >= 0 ? -highest : (strength < 0 ? -lowest : highest);
    aai_face_shape_beauty_set_strength(i, context, on ? strength * end : 0.0f);
  }
}

// A frame of a trial and where the face's nose tip lies on it.
// The box of the face's 106 landmarks: left, top, right, bottom.
std::array<float, 4> LandmarkBox(const Face& face) {
  std::array<float, 4> box = {1e30f, 1e30f, -1e30f, -1e30f};
  for (int i = 0; i < nexo::networks::kLandmarks106; ++i) {
    box[0] = std::min(box[0], face.points[2 * i]);
    box[1] = std::min(box[1], face.points[2 * i + 1]);
    box[2] = std::max(box[2], face.points[2 * i]);
    box[3] = std::max(box[3], face.points[2 * i + 1]);
  }
  return box;
}

struct ShapeFrame {
  std::string label;
  Photograph picture;
  float nose_x = 0, nose_y = 0, height = 0;
};

// The picture turned about the face's nose tip (which lands in the frame's middle), cut so that
// the frame's edge cuts the face's landmarks by a share of their extent, and framed so close
// that the face fills the frame and more.
std::vector<ShapeFrame> ShapeFrames(const Photograph& photo, const Face& face) {
  std::vector<ShapeFrame> frames;
  const float mid_x = static_cast<float>(photo.width) / 2;
  const float mid_y = static_cast<float>(photo.height) / 2;
  for (const int turn : {0, -90, -60, -30, 30, 60, 90, 180}) {
    frames.push_back({"turn:" + std::to_string(turn),
                      nexo::test::Turned(photo, face.nose_x, face.nose_y, static_cast<float>(turn)),
                      mid_x, mid_y, face.height});
  }
  const auto [x0, y0, x1, y1] = LandmarkBox(face);
  const int w = photo.width, h = photo.height;
  for (const int share : {0, 15, 30}) {
    const float cut_y = (y1 - y0) * static_cast<float>(share) / 100;
    const float cut_x = (x1 - x0) * static_cast<float>(share) / 100;
    const int bottom = std::clamp(static_cast<int>(y1 - cut_y), 2, h);
    const int top = std::clamp(static_cast<int>(y0 + cut_y), 0, h - 2);
    const int right = std::clamp(static_cast<int>(x1 - cut_x), 2, w);
    const int left = std::clamp(static_cast<int>(x0 + cut_x), 0, w - 2);
    const std::string at = ":" + std::to_string(share);
    frames.push_back({"bottom-cut" + at, nexo::test::Cut(photo, 0, 0, w, bottom), face.nose_x,
                      face.nose_y, face.height});
    frames.push_back({"top-cut" + at, nexo::test::Cut(photo, 0, top, w, h - top), face.nose_x,
                      face.nose_y - static_cast<float>(top), face.height});
    frames.push_back({"right-cut" + at, nexo::test::Cut(photo, 0, 0, right, h), face.nose_x,
                      face.nose_y, face.height});
    frames.push_back({"left-cut" + at, nexo::test::Cut(photo, left, 0, w - left, h),
                      face.nose_x - static_cast<float>(left), face.nose_y, face.height});
  }
  for (const int percent : {150, 110, 90}) {
    constexpr int kSide = 256;
    const float side = face.height * static_cast<float>(percent) / 100;
    frames.push_back({"close:" + std::to_string(percent),
                      nexo::test::Framed(photo, face.nose_x, face.nose_y, side, kSide),
                      kSide / 2.0f, kSide / 2.0f, face.height * kSide / side});
  }
  return frames;
}

int ShapeTrials(FaceFinder& finder, const Photograph& photo, const char* name, int noise) {
  const std::vector<Face> faces = StillFaces(finder, nexo::test::Noisy(photo, noise, 1));
  std::unique_ptr<aai_face_shape_beauty_context, void (*)(aai_face_shape_beauty_context*)> context(
      aai_create_face_shape_beauty_context(kGridSide, kGridSide),
      [](aai_face_shape_beauty_context* c) { aai_destroy_face_shape_beauty_context(&c); });
  const float strengths[] = {0, 0.25f, 0.5f, 0.75f, 1};
  uint32_t seed = 2;
  for (const Face& upright : faces) {
    std::printf("%s\tface\t%.0f\t%.0f\t%.0f\n", name, upright.nose_x, upright.nose_y,
                upright.height);
    for (const ShapeFrame& trial : ShapeFrames(photo, upright)) {
      const Photograph frame = nexo::test::Noisy(trial.picture, noise, seed++);
      const Face* face = nullptr;
      const std::vector<Face> found = StillFaces(finder, frame);
      for (const Face& f : found) {
        if (std::hypot(f.nose_x - trial.nose_x, f.nose_y - trial.nose_y) <
            kSameNose * trial.height) {
          face = &f;
        }
      }
      const char* turn = trial.label.c_str();
      if (face == nullptr) {
        std::printf("%s\tlost\t%s\n", name, turn);
        continue;
      }
      for (int adjustment = -1; adjustment < AAI_FACE_SHAPE_ADJUSTMENTS; ++adjustment) {
        float lowest = 0, highest = 0;
        if (adjustment >= 0) aai_face_shape_beauty_declared_range(adjustment, &lowest, &highest);
        const bool both_ways = adjustment < 0 || lowest < 0;
        bool monotone = true;
        for (const float sign : {1.0f, -1.0f}) {
          if (sign < 0 && !both_ways) continue;
          float last = -1;
          for (const float s : strengths) {
            SetOnly(context.get(), adjustment, sign * s);
            const Judged j = Warp(context.get(), *face, frame.width, frame.height);
            if (!j.made) {
              std::printf("%s\tshape\t%s\t%d\t%.2f\tnone\n", name, turn, adjustment, sign * s);
              continue;
            }
            // A move a thousandth of a face height smaller is rounding.
            if (j.move + 1e-3f < last) monotone = false;
            last = std::max(last, j.move);
            std::printf("%s\tshape\t%s\t", name, turn);
            if (adjustment < 0) {
              std::printf("all");
            } else {
              std::printf("%d", adjustment);
            }
            std::printf("\t%.2f\t%.4f\t%.4f\t%d\t%d\n", sign * s, j.move, j.border, j.folds,
                        j.not_numbers ? 1 : 0);
          }
        }
        std::printf("%s\tmonotone\t%s\t", name, turn);
        if (adjustment < 0) {
          std::printf("all");
        } else {
          std::printf("%d", adjustment);
        }
        std::printf("\t%d\n", monotone ? 1 : 0);
      }
    }
  }
  return 0;
}

// ---- masks ----

struct Mask {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

// Where a pixel of the trial's frame lies in the picture as it is: false outside it.
using Back = bool (*)(float x, float y, int width, int height, float value, float* px, float* py);

bool Mirrored(float x, float y, int width, int /*height*/, float, float* px, float* py) {
  *px = static_cast<float>(width - 1) - x;
  *py = y;
  return true;
}

bool TurnedBack(float x, float y, int width, int height, float degrees, float* px, float* py) {
  const float cx = static_cast<float>(width) / 2, cy = static_cast<float>(height) / 2;
  const float a = -degrees * kPi / 180;
  const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
  *px = cx + std::cos(a) * dx - std::sin(a) * dy - 0.5f;
  *py = cy + std::sin(a) * dx + std::cos(a) * dy - 0.5f;
  // Inside the picture, away from its edge.
  return *px >= 2 && *py >= 2 && *px <= static_cast<float>(width) - 3 &&
         *py <= static_cast<float>(height) - 3;
}

// The picture turned clockwise by `degrees` about its middle, sampled bilinearly, its edge
// pixels carried on where the turned picture leaves the frame (a camera turned sees more of
// the scene, not black corners).
Photograph TurnedPicture(const Photograph& photo, float degrees) {
  Photograph out = photo;
  const int w = photo.width, h = photo.height;
  const auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return static_cast<float>(photo.rgb[(static_cast<size_t>(y) * w + x) * 3 + c]);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float px = 0, py = 0;
      TurnedBack(static_cast<float>(x), static_cast<float>(y), w, h, degrees, &px, &py);
      const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
      const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
      for (int c = 0; c < 3; ++c) {
        const float top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
        const float bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
        out.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return out;
}

Photograph MirroredPicture(const Photograph& photo) {
  Photograph out = photo;
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      std::memcpy(&out.rgb[(static_cast<size_t>(y) * photo.width + x) * 3],
                  &photo.rgb[(static_cast<size_t>(y) * photo.width + photo.width - 1 - x) * 3], 3);
    }
  }
  return out;
}

struct Compared {
  double iou = 1, flipped = 0;
};

// The trial's mask against the mask as it is, carried along: over the trial frame's pixels that
// `back` places inside the picture, offset by (left, top) for a cut.
Compared Compare(const Mask& base, const Mask& trial, Back back, float value, int left, int top) {
  size_t both = 0, either = 0, changed = 0, compared = 0;
  for (int y = 0; y < trial.height; ++y) {
    for (int x = 0; x < trial.width; ++x) {
      float px = static_cast<float>(x + left), py = static_cast<float>(y + top);
      if (back != nullptr && !back(static_cast<float>(x), static_cast<float>(y), base.width,
                                   base.height, value, &px, &py)) {
        continue;
      }
      const int ix = static_cast<int>(std::lround(px)), iy = static_cast<int>(std::lround(py));
      if (ix < 0 || iy < 0 || ix >= base.width || iy >= base.height) continue;
      const bool a = base.at(ix, iy) >= kHard, b = trial.at(x, y) >= kHard;
      ++compared;
      both += a && b;
      either += a || b;
      changed += a != b;
    }
  }
  Compared c;
  if (either > 0) c.iou = static_cast<double>(both) / static_cast<double>(either);
  if (compared > 0) c.flipped = static_cast<double>(changed) / static_cast<double>(compared);
  return c;
}

using MaskOf = Mask (*)(void* runner, const Photograph& photo);

// The trials of a mask, each against the mask as it is; `runner` makes the masks.
void MaskTrials(const char* name, const char* label, void* runner, MaskOf mask_of,
                const Photograph& photo, int noise) {
  const Mask base = mask_of(runner, nexo::test::Noisy(photo, noise, 1));
  const auto line = [&](const char* trial, const Compared& c) {
    std::printf("%s\t%s\t%s\t%.4f\t%.4f\n", name, trial, label, c.iou, c.flipped);
  };
  line("mirror", Compare(base, mask_of(runner, nexo::test::Noisy(MirroredPicture(photo), noise, 2)),
                         Mirrored, 0, 0, 0));
  const int w = photo.width, h = photo.height;
  const int cut_x = w / 5, cut_y = h / 5;
  const struct {
    const char* trial;
    int left, top, width, height;
  } cuts[] = {{"left-cut", cut_x, 0, w - cut_x, h},
              {"right-cut", 0, 0, w - cut_x, h},
              {"top-cut", 0, cut_y, w, h - cut_y},
              {"bottom-cut", 0, 0, w, h - cut_y}};
  for (const auto& cut : cuts) {
    const Photograph cutout = nexo::test::Cut(photo, cut.left, cut.top, cut.width, cut.height);
    line(cut.trial, Compare(base, mask_of(runner, nexo::test::Noisy(cutout, noise, 3)), nullptr, 0,
                            cut.left, cut.top));
  }
  for (const float degrees : {-30.0f, -15.0f, 15.0f, 30.0f}) {
    const Photograph turned = TurnedPicture(photo, degrees);
    const std::string trial = "turn" + std::to_string(static_cast<int>(degrees));
    line(trial.c_str(), Compare(base, mask_of(runner, nexo::test::Noisy(turned, noise, 4)),
                                TurnedBack, degrees, 0, 0));
  }
  for (int level = 1; level <= 3; ++level) {
    for (uint32_t seed = 11; seed <= 13; ++seed) {
      const std::string trial = "noise" + std::to_string(level);
      line(trial.c_str(),
           Compare(base, mask_of(runner, nexo::test::Noisy(photo, level, seed)), nullptr, 0, 0, 0));
    }
  }
}

Mask PersonMask(void* runner, const Photograph& photo) {
  auto* context = static_cast<air::AirContext*>(runner);
  Mask mask{photo.width, photo.height,
            std::vector<uint8_t>(static_cast<size_t>(photo.width) * photo.height, 0)};
  int out_width = 0, out_height = 0;
  // The mask follows the last ones over a few frames: each frame is given until it has settled,
  // as a still camera gives it.
  for (int frame = 0; frame < kSettleFrames; ++frame) {
    if (context->FeedFrame(photo.rgb.data(), photo.width, photo.height, 0, true, out_width,
                           out_height, mask.bytes.data(), 0) != air::kFeedOk ||
        out_width != photo.width || out_height != photo.height) {
      std::fprintf(stderr, "nexo-look-trials: the person mask failed\n");
      std::exit(1);
    }
  }
  if (const char* folder = std::getenv("NEXO_LOOK_TRIALS_MASKS")) {
    // Each mask as a PGM picture, numbered in the order made, for a look.
    static int made = 0;
    const std::string path = std::string(folder) + "/" + std::to_string(made++) + ".pgm";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fprintf(file, "P5\n%d %d\n255\n", mask.width, mask.height);
      std::fwrite(mask.bytes.data(), 1, mask.bytes.size(), file);
      std::fclose(file);
    }
  }
  return mask;
}

int PersonTrials(const Photograph& photo, const char* name, const std::string& models, int noise) {
  for (const int model : {0, 1}) {
    std::unique_ptr<air::AirContext> context =
        air::AirContext::Create(model, models.c_str(), false, [] {
          // A camera's frames, 30 a second, whatever this machine's speed.
          static double now = 0;
          return now += 1000.0 / 30;
        });
    if (!context) {
      std::fprintf(stderr, "nexo-look-trials: no segmentation network %d in %s\n", model,
                   models.c_str());
      return 1;
    }
    const Mask base = PersonMask(context.get(), photo);
    const auto person =
        std::count_if(base.bytes.begin(), base.bytes.end(), [](uint8_t b) { return b >= kHard; });
    std::printf("%s\tperson\t%d\t%.4f\n", name, model,
                static_cast<double>(person) / static_cast<double>(base.bytes.size()));
    const std::string label = std::to_string(model);
    MaskTrials(name, label.c_str(), context.get(), PersonMask, photo, noise);
  }
  return 0;
}

// ---- hair ----

struct HairRunner {
  bellis::algorithm::HairSegModel* model = nullptr;
  std::vector<float> crop;  // empty: the whole frame
};

Mask HairMask(void* runner, const Photograph& photo) {
  auto* hair = static_cast<HairRunner*>(runner);
  Mask mask{photo.width, photo.height,
            std::vector<uint8_t>(static_cast<size_t>(photo.width) * photo.height, 0)};
  hair->model->Run(photo.rgb.data(), photo.height, photo.width, hair->crop, mask.bytes.data());
  return mask;
}

// The hair algorithm's region around the faces, as fractions of the frame.
std::vector<float> CropAround(const std::vector<Face>& faces, int width, int height) {
  float left = 3.0f * static_cast<float>(width), top = 3.0f * static_cast<float>(height);
  float right = 0, bottom = 0;
  for (const Face& face : faces) {
    const auto [x0, y0, x1, y1] = LandmarkBox(face);
    const float fw = x1 - x0, fh = y1 - y0;
    left = std::min(left, std::max(x0 - 1.3f * fw, 0.0f));
    top = std::min(top, std::max(y0 - 1.8f * fh, 0.0f));
    right = std::max(right, std::min(x0 + 2.6f * fw, static_cast<float>(width - 1)));
    bottom = std::max(bottom, std::min(y0 + 3.5f * fh, static_cast<float>(height - 1)));
  }
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  return {left / w, top / h, (right - left) / w, (bottom - top) / h};
}

// Whether (x, y) lies on the face's skin: inside the triangle of the eyes' outer corners
// (landmarks 52 and 61) and the chin (16), and neither within the eyes' and mouth's box nor above
// the eyes' line.
bool OnSkin(const Face& face, float x, float y) {
  const float* p = face.points.data();
  const float ax = p[2 * 52], ay = p[2 * 52 + 1], bx = p[2 * 61], by = p[2 * 61 + 1];
  const float cx = p[2 * 16], cy = p[2 * 16 + 1];
  const float d1 = Cross(ax, ay, bx, by, x, y), d2 = Cross(bx, by, cx, cy, x, y),
              d3 = Cross(cx, cy, ax, ay, x, y);
  const bool inside = (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
  if (!inside) return false;
  // The mouth (landmarks 84 to 95) and a band of the eyes' height about their line.
  float mx0 = 1e30f, my0 = 1e30f, mx1 = -1e30f, my1 = -1e30f;
  for (int i = 84; i <= 95; ++i) {
    mx0 = std::min(mx0, p[2 * i]);
    mx1 = std::max(mx1, p[2 * i]);
    my0 = std::min(my0, p[2 * i + 1]);
    my1 = std::max(my1, p[2 * i + 1]);
  }
  if (x >= mx0 && x <= mx1 && y >= my0 && y <= my1) return false;
  const float eye_band = 0.08f * face.height;
  const float line_y = ay + (by - ay) * (x - ax) / (bx - ax == 0 ? 1 : bx - ax);
  return y > line_y + eye_band;
}

int HairTrials(FaceFinder& finder, const Photograph& photo, const char* name,
               const std::string& model_path, int noise) {
  bellis::algorithm::HairSegModel model;
  model.Init(model_path, "", 224, 224);
  if (!model.HasSession()) {
    std::fprintf(stderr, "nexo-look-trials: no hair network at %s\n", model_path.c_str());
    return 1;
  }
  const std::vector<Face> faces = StillFaces(finder, nexo::test::Noisy(photo, noise, 1));
  HairRunner runner{&model, {}};
  const std::vector<float> crop =
      faces.empty() ? std::vector<float>{} : CropAround(faces, photo.width, photo.height);
  for (const bool cropped : {false, true}) {
    runner.crop = cropped ? crop : std::vector<float>{};
    const Mask mask = HairMask(&runner, nexo::test::Noisy(photo, noise, 1));
    size_t skin = 0, skin_hair = 0, outside = 0, outside_hair = 0, inside = 0, inside_hair = 0;
    for (int y = 0; y < photo.height; ++y) {
      for (int x = 0; x < photo.width; ++x) {
        const bool hair = mask.at(x, y) >= kHard;
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        if (std::any_of(faces.begin(), faces.end(),
                        [&](const Face& f) { return OnSkin(f, fx, fy); })) {
          ++skin;
          skin_hair += hair;
        }
        const bool in_crop =
            crop.size() == 4 && fx >= crop[0] * photo.width && fy >= crop[1] * photo.height &&
            fx < (crop[0] + crop[2]) * photo.width && fy < (crop[1] + crop[3]) * photo.height;
        (in_crop ? inside : outside) += 1;
        (in_crop ? inside_hair : outside_hair) += hair;
      }
    }
    const auto share = [](size_t part, size_t whole) {
      return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
    };
    std::printf("%s\thair\t%s\t%zu\t%.4f\t%.4f\t%.4f\n", name, cropped ? "crop" : "whole",
                faces.size(), share(skin_hair, skin), share(outside_hair, outside),
                share(inside_hair, inside));
  }
  runner.crop.clear();
  MaskTrials(name, "whole", &runner, HairMask, photo, noise);
  return 0;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "nexo-look-trials: %s (nexo-look-trials --help lists the options)\n",
               why.c_str());
  return 2;
}

// What standard output took: 1, with the reason, when it could not take every line.
int Written(int status) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  std::fprintf(stderr, "nexo-look-trials: its output could not be written\n");
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: nexo-look-trials --shape|--persons|--hair [--noise LEVELS] PICTURE.png...\n"
        "--shape judges the face-shape warp on the faces found, --persons the person mask and\n"
        "--hair the hair mask, each on the pictures turned, cut, mirrored and under noise;\n"
        "LEVELS (0 to 64) the noise on every frame.\n");
    return Written(0);
  }
  // A mode it does not know, a level that is no number and a flag in place of a picture are
  // refused before any picture is read.
  if (argc < 2) return Usage("no mode given");
  const std::string mode = argv[1];
  if (mode != "--shape" && mode != "--persons" && mode != "--hair") {
    return Usage("no mode " + mode);
  }
  int first = 2, noise = 0;
  if (argc > 2 && std::strcmp(argv[2], "--noise") == 0) {
    char* end = nullptr;
    const long levels = argc > 3 ? std::strtol(argv[3], &end, 10) : -1;
    if (argc <= 3 || end == argv[3] || *end != '\0' || levels < 0 || levels > 64) {
      return Usage(std::string("--noise takes 0 to 64 levels, not ") +
                   (argc > 3 ? "\"" + std::string(argv[3]) + "\"" : "none"));
    }
    noise = static_cast<int>(levels);
    first = 4;
  }
  if (first >= argc) return Usage("no PICTURE given");
  for (int i = first; i < argc; ++i) {
    if (argv[i][0] == '-') return Usage(std::string("no option ") + argv[i]);
  }
  nexo::networks::FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  options.max_faces = kMaxFaces;
  FaceFinder finder;
  std::string error;
  if (mode != "--persons" && !finder.load(options, &error)) {
    std::fprintf(stderr, "nexo-look-trials: %s\n", error.c_str());
    return 1;
  }
  const std::string resources = NEXO_LOOK_TRIALS_RESOURCES;
  for (int i = first; i < argc; ++i) {
    const Photograph photo = nexo::test::ReadPicture(argv[i]);
    if (photo.width == 0) {
      std::fprintf(stderr, "nexo-look-trials: %s cannot be read\n", argv[i]);
      return 1;
    }
    int status = 0;
    if (mode == "--shape") status = ShapeTrials(finder, photo, argv[i], noise);
    if (mode == "--persons") {
      status = PersonTrials(photo, argv[i], resources + "/models/bokeh", noise);
    }
    if (mode == "--hair") {
      status = HairTrials(finder, photo, argv[i],
                          resources + "/models/hair_segment/model_hair_seg.tavro", noise);
    }
    if (status != 0) return Written(status);
    if (Written(0) != 0) return 1;
  }
  return Written(0);
}
