// nexo-face-trials: whether the face road finds afresh a face turned in the picture's plane, or
// one that the frame's bottom, left or right edge cuts, for scripts/face_trials.py to count.
//
//   nexo-face-trials --turns DEGREES[,DEGREES...] PICTURE.png[@X,Y]...
//   nexo-face-trials --cuts|--left-cuts|--right-cuts PERCENT[,PERCENT...] PICTURE.png[@X,Y]...
//   nexo-face-trials --list PICTURE.png...
//   nexo-face-trials --moves LEVELS PICTURE.png[@X,Y]...
//   nexo-face-trials --explain --turns|--cuts|... VALUES PICTURE.png[@X,Y]...
//   nexo-face-trials --held FRAMES[,LEVEL] --turns|--cuts|... VALUES PICTURE.png[@X,Y]...
//
// A command line it cannot use is refused with one line on standard error and exit code 2.
// Each picture is first looked at upright and whole, as a still clip, and the face found there
// whose nose tip is nearest (X, Y), or without a place the largest, taken as the one tried ("none"
// when no face is found, or none within a quarter of its height of the place); --list prints every
// face found so and tries none. Then for each trial the
// road, reset, looks at the picture as a still clip of as many frames as take every square of the
// full-range detector's close search to a detection while no face is held:
//  - turned: the picture turned by DEGREES (clockwise positive, as the picture is seen) about the
//    face's nose tip, which is moved to the middle of a frame of the picture's size (black where
//    the turned picture leaves it);
//  - cut: the picture's rows below the line PERCENT of the face's height (brow to chin) above its
//    chin left out, so that the frame's edge cuts off that much of the jaw;
//  - cut by the left (right) edge: the picture's columns left (right) of the line PERCENT of the
//    face's width (the mesh's extent across the frame) inside its leftmost (rightmost) point left
//    out, so that the frame's edge cuts off that much of its side.
// The face counts as found when a face taken has its nose tip within a quarter of the face's
// height of where the face's nose tip is in the trial's frame. A face not found is then looked
// for once more by the detectors alone, over the same round of looks on a reset finder: it was
// "undetected" when no detection put its nose keypoint there (every detector's score on it fell
// below that detector's threshold, or for a box reaching past the frame's bottom edge below that
// threshold times the share of the box in view), else "unsure" (a detection fell on it but was not
// taken: the mesh network was not sure enough of the face on some reading while its region settled,
// or the mesh settled elsewhere). Lines, tab-separated:
//   PICTURE  none
//   PICTURE  face   X  Y  HEIGHT             the face tried, upright and whole
//   PICTURE  turn   DEGREES  FOUND  [LOST]   FOUND 1 or 0; LOST, when 0, undetected or unsure
//   PICTURE  cut    PERCENT  FOUND  [LOST]   left-cut and right-cut alike
// With --held, each trial's still clip then goes on for FRAMES frames more, the same frame with
// noise of LEVEL (2 by default; seeded by the frame's number) on each, as a camera that looks at a
// still face gives it, and each trial's line ends with HELD/FRAMES: the frames of those on which a
// face taken was the face tried (a face found once and lost again is no face an effect can stay
// on; one not found on the still clip can still be found on these frames).
// With --moves, the face found so is followed instead along clips made by moving and turning the
// picture under the frame (pans back and forth, the same seen every few frames so that the face
// jumps between the frames the finder sees, turns in the picture's plane), with noise of LEVELS
// on every frame, and each frame's mesh is judged against the face's still reading carried with
// the picture (Moves says how, and what its lines hold). The faces of the pictures held apart from
// the tests fall in two halves by the first hex digit of their picture's SHA-256, 0 to 7 the half
// that chooses, as scripts/false_finds.py halves them.
// With --explain, each face not found is also told on standard error: for a cut, the region that
// the whole face's mesh gives, in the trial's frame; every detection of the round that falls on it
// (the look, its score, box, keypoints and the region cut for the mesh), and the mesh network's
// presence on five readings from it, each from the region the last one's mesh gives, "(settled)"
// after the reading whose region then stands still: the last reading that a face just found is
// judged on.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "inference/networks/face_finder.h"
#include "inference/networks/ssd_decoding.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "trial_arguments.h"

namespace {

using nexo::networks::Detection;
using nexo::networks::FaceFinder;
using nexo::networks::FoundFace;
using nexo::networks::FrameView;
using nexo::networks::PixelOrder;
using nexo::test::Photograph;

// As many faces as the engine follows.
constexpr int kMaxFaces = 4;
// The mesh network's tip of the nose, middle of the brow line and chin.
constexpr int kNoseTip = 1;
constexpr int kBrow = 10;
constexpr int kChin = 152;
// The detectors' nose keypoint (after the eyes).
constexpr size_t kDetectedNose = 2;
// A face taken is the face tried when its nose tip lies within this share of the face's height.
constexpr float kSameNose = 0.25f;
// A region read stands still, as the finder judges it for a face just found, when the region its
// mesh gives is within this share of its side of it: the finder judges the face on the readings up
// to there, so --explain marks it, and reads on beyond it to show how the presence goes on.
constexpr float kSettledRegion = 0.02f;

struct Face {
  float x = 0, y = 0, height = 0, chin = 0;
  float left = 0, right = 0;      // the mesh's least and greatest x
  nexo::networks::Region region;  // the region that follows its mesh (regionFromMesh)
};

enum class Trial { kTurn, kCut, kLeftCut, kRightCut };

FrameView View(const Photograph& p) {
  return FrameView::packed(PixelOrder::kRgb, p.rgb.data(), p.width, p.height, p.width * 3);
}

// The faces that a reset finder takes on a still clip of `photo`, each once.
bool StillClip(FaceFinder& finder, const Photograph& photo, std::vector<FoundFace>* taken) {
  taken->clear();
  finder.reset();
  const FrameView frame = View(photo);
  const size_t squares = finder.lookRound(frame);
  const size_t frames =
      squares == 0 ? 1 : 1 + (squares - 1) * nexo::networks::FaceFinderOptions{}.search_interval;
  std::vector<FoundFace> faces;
  for (size_t f = 0; f < frames; ++f) {
    if (!finder.process(frame, &faces)) return false;
    for (const FoundFace& face : faces) {
      const auto& nose = face.mesh[kNoseTip];
      const bool seen = std::any_of(taken->begin(), taken->end(), [&](const FoundFace& other) {
        return std::hypot(other.mesh[kNoseTip].x - nose.x, other.mesh[kNoseTip].y - nose.y) <
               0.25f * other.region.side;
      });
      if (!seen) taken->push_back(face);
    }
  }
  return true;
}

// Into `*detected`, whether any detection of a reset finder's round of looks at `photo` puts its
// nose keypoint within kSameNose of `height` of (x, y). False when a network fails.
bool Detected(FaceFinder& finder, const Photograph& photo, float x, float y, float height,
              bool* detected) {
  *detected = false;
  finder.reset();
  const FrameView frame = View(photo);
  std::vector<Detection> found;
  for (size_t look = 0; look < std::max<size_t>(1, finder.lookRound(frame)); ++look) {
    if (!finder.detect(frame, &found)) return false;
    *detected = std::any_of(found.begin(), found.end(), [&](const Detection& d) {
      return d.keypoints.size() > kDetectedNose &&
             std::hypot(d.keypoints[kDetectedNose].x - x, d.keypoints[kDetectedNose].y - y) <=
                 kSameNose * height;
    });
    if (*detected) break;
  }
  return true;
}

// Tells on standard error why the face at (x, y) of `photo` was not taken: each detection of a
// reset finder's round that falls on it and the mesh's readings from it, as a face is taken.
bool Explain(FaceFinder& finder, const Photograph& photo, float x, float y, float height) {
  finder.reset();
  const FrameView frame = View(photo);
  std::vector<Detection> found;
  FoundFace face;
  for (size_t look = 0; look < std::max<size_t>(1, finder.lookRound(frame)); ++look) {
    if (!finder.detect(frame, &found)) return false;
    for (const Detection& d : found) {
      const bool near = d.keypoints.size() > kDetectedNose &&
                        std::hypot(d.keypoints[kDetectedNose].x - x,
                                   d.keypoints[kDetectedNose].y - y) <= 0.5f * height;
      if (!near) continue;
      nexo::networks::Region region = nexo::networks::regionFromDetection(d);
      std::fprintf(stderr,
                   "  look %zu: score %.2f box (%.0f, %.0f) %.0f x %.0f eyes (%.0f, %.0f) (%.0f, "
                   "%.0f) nose (%.0f, %.0f) mouth (%.0f, %.0f); region (%.0f, %.0f) side %.0f "
                   "turned %.0f; presence",
                   look, d.score, d.cx, d.cy, d.width, d.height, d.keypoints[0].x, d.keypoints[0].y,
                   d.keypoints[1].x, d.keypoints[1].y, d.keypoints[2].x, d.keypoints[2].y,
                   d.keypoints[3].x, d.keypoints[3].y, region.cx, region.cy, region.side,
                   region.angle * 180 / static_cast<float>(M_PI));
      bool settled = false;
      for (int reading = 0; reading < 5; ++reading) {
        if (!finder.mesh(frame, region, &face)) return false;
        std::fprintf(stderr, " %.2f", face.presence);
        const nexo::networks::Region next = nexo::networks::regionFromMesh(face.mesh);
        const float step = std::max(std::abs(next.side - region.side),
                                    std::hypot(next.cx - region.cx, next.cy - region.cy));
        if (!settled && step <= kSettledRegion * region.side) {
          std::fprintf(stderr, " (settled)");
          settled = true;
        }
        region = next;
      }
      std::fprintf(stderr, " (last region (%.0f, %.0f) side %.0f turned %.0f)\n", region.cx,
                   region.cy, region.side, region.angle * 180 / static_cast<float>(M_PI));
    }
  }
  return true;
}

bool Found(const std::vector<FoundFace>& taken, float x, float y, float height) {
  return std::any_of(taken.begin(), taken.end(), [&](const FoundFace& face) {
    return std::hypot(face.mesh[kNoseTip].x - x, face.mesh[kNoseTip].y - y) <= kSameNose * height;
  });
}

// Why the command line cannot be used, or nothing. `list` and `moves` name the mode; each value
// of `values` and each place after a picture's '@' must be wholly a finite number, a cut's from 0
// to 100, and --moves' levels of noise a whole number from 0 to 255.
std::string Refusal(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool list = mode == "--list";
  const bool moves = mode == "--moves";
  const bool cuts = mode == "--cuts" || mode == "--left-cuts" || mode == "--right-cuts";
  if (!list && !moves && !cuts && mode != "--turns") {
    return mode.empty() ? "no mode given"
                        : "no mode " + mode +
                              ": --turns, --cuts, --left-cuts, --right-cuts, --moves or --list";
  }
  const auto& finite = nexo::trials::FiniteNumber;
  int first_picture = 2;
  if (moves) {
    const std::string levels = argc > 2 ? argv[2] : "";
    float value = 0;
    if (!finite(levels, &value) || value != std::floor(value) || value < 0 || value > 255) {
      return "--moves: " + levels + " is no level of noise from 0 to 255";
    }
    first_picture = 3;
  } else if (!list) {
    const std::string given = argc > 2 ? argv[2] : "";
    size_t at = 0;
    while (at <= given.size()) {
      const size_t end = std::min(given.find(',', at), given.size());
      const std::string text = given.substr(at, end - at);
      float value = 0;
      if (!finite(text, &value) || (cuts && (value < 0 || value > 100))) {
        return mode + ": \"" + text + "\" is no " +
               (cuts ? "percentage from 0 to 100" : "number of degrees");
      }
      at = end + 1;
    }
    first_picture = 3;
  }
  return nexo::trials::PicturesRefusal(argc, argv, first_picture, list);
}

// Into `*held`, on how many of `frames` more frames of `photo` with noise of `level` the finder,
// going on from where its still clip left it, takes the face whose nose tip is at (x, y). False
// when a network fails.
bool Held(FaceFinder& finder, const Photograph& photo, int frames, int level, float x, float y,
          float height, int* held) {
  *held = 0;
  std::vector<FoundFace> faces;
  for (int f = 0; f < frames; ++f) {
    const Photograph noisy = nexo::test::Noisy(photo, level, static_cast<uint32_t>(f + 1));
    if (!finder.process(View(noisy), &faces)) return false;
    if (Found(faces, x, y, height)) ++*held;
  }
  return true;
}

std::vector<float> Values(const std::string& list) {
  std::vector<float> values;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    values.push_back(std::strtof(list.substr(at, end - at).c_str(), nullptr));
    at = end + 1;
  }
  return values;
}

// The clips of --moves, each a path of the face in the frame, in the face's eye distances from the
// frame's middle and degrees turned, of which every `seen`-th frame is given to the finder (as a
// finder busy beside the frames sees them), kClipFrames of them.
constexpr int kClipFrames = 48;
struct Clip {
  const char* name;
  float speed;    // eye distances a frame, along a line back and forth
  float degrees;  // turned back and forth by up to 20 degrees, this many a frame
  int seen;
};
constexpr Clip kClips[] = {
    {"still", 0.0f, 0.0f, 1},       {"pan", 0.09f, 0.0f, 1},        {"fast-pan", 0.17f, 0.0f, 1},
    {"jumps", 0.09f, 0.0f, 7},      {"fast-jumps", 0.17f, 0.0f, 4}, {"turn", 0.04f, 2.0f, 1},
    {"turn-jumps", 0.04f, 2.0f, 5},
};
// A landmark reading counts as off when its points lie on average farther than this share of the
// eye distance from where the still reading, carried with the picture, puts them.
constexpr float kOff = 0.1f;

// The processor time of the calling thread, in seconds.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Back and forth between -1 and 1 with slope 1 a unit of t, starting at 0 going up.
float Triangle(float t) {
  const float u = std::fmod(t + 1.0f, 4.0f);
  return u < 2.0f ? u - 1.0f : 3.0f - u;
}

// Follows the face of `photo` whose still reading is `still` (its mesh) along each clip, the
// picture moved and turned under the frame, with noise of `levels`, and prints a line a clip:
// PICTURE  move  CLIP  FRAMES  LOST  OFF  MEAN_ERROR  SECONDS: the frames from the first on which
// the face was taken, those of them without it, those off by more than kOff, the mean error of the
// others in eye distances, and the finder's processor time over the clip.
bool Moves(FaceFinder& finder, const std::string& path, const Photograph& photo,
           const FoundFace& still, int levels) {
  const auto& m = still.mesh;
  const float eyes = std::hypot(m[263].x - m[33].x, m[263].y - m[33].y);
  const float nx = m[kNoseTip].x, ny = m[kNoseTip].y;
  const float mx = static_cast<float>(photo.width - 1) / 2;
  const float my = static_cast<float>(photo.height - 1) / 2;
  for (const Clip& clip : kClips) {
    finder.reset();
    std::vector<FoundFace> faces;
    int frames = 0, lost = 0, off = 0;
    double error = 0;
    double seconds = 0;
    bool started = false;
    for (int f = 0; f < kClipFrames * clip.seen; f += clip.seen) {
      // The face's nose at the frame's middle plus the offset; the picture turned about it.
      const float along = 1.5f * Triangle(clip.speed * static_cast<float>(f) / 1.5f);
      const float dx = along * eyes, dy = 0.4f * along * eyes;
      const float degrees = clip.degrees > 0 ? 20.0f * Triangle(clip.degrees * f / 20.0f) : 0.0f;
      // Turned places (cx, cy) at the middle: the nose lands at the middle plus (dx, dy) turned.
      const float a = degrees * static_cast<float>(M_PI) / 180, c = std::cos(a), s = std::sin(a);
      const float cx = nx - (c * dx + s * dy), cy = ny - (-s * dx + c * dy);
      const Photograph frame = nexo::test::Noisy(nexo::test::Turned(photo, cx, cy, degrees), levels,
                                                 static_cast<uint32_t>(f + 1));
      const double before = ThreadSeconds();
      if (!finder.process(View(frame), &faces)) return false;
      seconds += ThreadSeconds() - before;
      // The still reading carried with the picture.
      const auto to_frame = [&](float x, float y, float* fx, float* fy) {
        *fx = mx + c * (x - cx) - s * (y - cy);
        *fy = my + s * (x - cx) + c * (y - cy);
      };
      float ex = 0, ey = 0;
      to_frame(nx, ny, &ex, &ey);
      const FoundFace* face = nullptr;
      for (const FoundFace& found : faces) {
        if (std::hypot(found.mesh[kNoseTip].x - ex, found.mesh[kNoseTip].y - ey) <= eyes &&
            (face == nullptr || found.presence > face->presence)) {
          face = &found;
        }
      }
      // The first frames until the face is first taken are the search's, not the following's.
      if (!started && face == nullptr) continue;
      started = true;
      ++frames;
      if (face == nullptr) {
        ++lost;
        continue;
      }
      double sum = 0;
      for (int i = 0; i < nexo::networks::kMeshPoints; ++i) {
        float fx = 0, fy = 0;
        to_frame(m[i].x, m[i].y, &fx, &fy);
        sum += std::hypot(face->mesh[i].x - fx, face->mesh[i].y - fy);
      }
      const double e = sum / nexo::networks::kMeshPoints / eyes;
      error += e;
      if (e > kOff) ++off;
    }
    std::printf("%s\tmove\t%s\t%d\t%d\t%d\t%.4f\t%.3f\n", path.c_str(), clip.name, frames, lost,
                off, frames > lost ? error / (frames - lost) : 0.0, seconds);
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool explain = false;
  int held_frames = 0, held_level = 2;
  for (bool more = true; more && argc > 1;) {
    const std::string option = argv[1];
    more = false;
    if (option == "--explain") {
      explain = more = true;
      --argc, ++argv;
    } else if (option == "--held" && argc > 2) {
      // Whole numbers of digits alone, read in full before they are narrowed: a count past an
      // int's range or an empty level is refused, not wrapped or taken as 0.
      const auto whole = [](const char* text, const char** rest, long* value) {
        if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
        char* end = nullptr;
        errno = 0;
        *value = std::strtol(text, &end, 10);
        *rest = end;
        return errno == 0;
      };
      const char* rest = argv[2];
      long frames = 0, level = held_level;
      bool usable = whole(argv[2], &rest, &frames);
      if (usable && *rest == ',') usable = whole(rest + 1, &rest, &level);
      usable =
          usable && *rest == '\0' && frames >= 1 && frames <= INT_MAX && level >= 0 && level <= 255;
      held_frames = usable ? static_cast<int>(frames) : -1;
      held_level = static_cast<int>(usable ? level : 0);
      more = usable;
      argc -= 2, argv += 2;
    }
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool list = mode == "--list";
  const bool moves = mode == "--moves";
  const Trial trial_kind = mode == "--turns"        ? Trial::kTurn
                           : mode == "--left-cuts"  ? Trial::kLeftCut
                           : mode == "--right-cuts" ? Trial::kRightCut
                                                    : Trial::kCut;
  if (mode == "--help" || mode == "-h") {
    std::printf(
        "Usage: nexo-face-trials --turns|--cuts|--left-cuts|--right-cuts VALUES "
        "PICTURE.png[@X,Y]...\n"
        "       nexo-face-trials --moves LEVELS PICTURE.png[@X,Y]...\n"
        "       nexo-face-trials --list PICTURE.png...\n"
        "       nexo-face-trials --explain --turns|... VALUES PICTURE.png[@X,Y]...\n"
        "       nexo-face-trials --held FRAMES[,LEVEL] --turns|... VALUES PICTURE.png[@X,Y]...\n"
        "VALUES are degrees turned clockwise, or percentages from 0 to 100 of the face cut, "
        "joined\n"
        "by commas; LEVELS the noise from 0 to 255 on every frame of the clips of --moves;\n"
        "FRAMES the frames of a still clip with noise of LEVEL (2) after each trial's.\n");
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  // A mode it does not know, a value that is no number and a flag in place of a picture are
  // refused here, before any picture is read.
  const std::string why =
      held_frames < 0 ? "--held takes FRAMES from 1 and a LEVEL of noise from 0 to 255"
      : held_frames > 0 && (list || moves)
          ? "--held goes on after the trials of --turns or the cuts, not with " + mode
          : Refusal(argc, argv);
  if (!why.empty()) {
    std::fprintf(stderr, "nexo-face-trials: %s (nexo-face-trials --help lists the options)\n",
                 why.c_str());
    return 2;
  }
  const char* const kind = trial_kind == Trial::kTurn       ? "turn"
                           : trial_kind == Trial::kLeftCut  ? "left-cut"
                           : trial_kind == Trial::kRightCut ? "right-cut"
                                                            : "cut";
  const std::vector<float> values = list || moves ? std::vector<float>{} : Values(argv[2]);
  nexo::networks::FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  options.max_faces = kMaxFaces;
  FaceFinder finder;
  std::string error;
  if (!finder.load(options, &error)) {
    std::fprintf(stderr, "nexo-face-trials: %s\n", error.c_str());
    return 1;
  }
  std::vector<FoundFace> taken;
  for (int i = list ? 2 : 3; i < argc; ++i) {
    // PICTURE.png or PICTURE.png@X,Y: the face nearest (X, Y), its nose tip.
    std::string path = argv[i];
    const size_t place = path.rfind('@');
    const bool named = place != std::string::npos;
    float nx = 0, ny = 0;
    if (named) {
      char* rest = nullptr;
      nx = std::strtof(path.c_str() + place + 1, &rest);
      ny = *rest == ',' ? std::strtof(rest + 1, nullptr) : 0.0f;
      path.resize(place);
    }
    const Photograph photo = nexo::test::ReadPicture(path);
    if (photo.width == 0) {
      std::fprintf(stderr, "nexo-face-trials: %s cannot be read\n", path.c_str());
      return 1;
    }
    if (!StillClip(finder, photo, &taken)) return 1;
    if (taken.empty()) {
      std::printf("%s\tnone\n", path.c_str());
      continue;
    }
    if (list) {
      for (const FoundFace& found : taken) {
        std::printf("%s\tface\t%.0f\t%.0f\t%.0f\n", path.c_str(), found.mesh[kNoseTip].x,
                    found.mesh[kNoseTip].y,
                    std::hypot(found.mesh[kChin].x - found.mesh[kBrow].x,
                               found.mesh[kChin].y - found.mesh[kBrow].y));
      }
      continue;
    }
    // The face upright and whole nearest the place named, or with none named the largest.
    Face face;
    float best = INFINITY;
    for (const FoundFace& found : taken) {
      const float height = std::hypot(found.mesh[kChin].x - found.mesh[kBrow].x,
                                      found.mesh[kChin].y - found.mesh[kBrow].y);
      const float off =
          named ? std::hypot(found.mesh[kNoseTip].x - nx, found.mesh[kNoseTip].y - ny) : -height;
      if (off < best) {
        best = off;
        face = {found.mesh[kNoseTip].x, found.mesh[kNoseTip].y, height, found.mesh[kChin].y};
        const auto [least, most] =
            std::minmax_element(found.mesh.begin(), found.mesh.end(),
                                [](const auto& a, const auto& b) { return a.x < b.x; });
        face.left = least->x;
        face.right = most->x;
        face.region = nexo::networks::regionFromMesh(found.mesh);
      }
    }
    if (named && !(best <= kSameNose * face.height)) {
      std::printf("%s\tnone\n", path.c_str());
      continue;
    }
    std::printf("%s\tface\t%.0f\t%.0f\t%.0f\n", path.c_str(), face.x, face.y, face.height);
    if (moves) {
      const FoundFace* still = nullptr;
      for (const FoundFace& found : taken) {
        if (found.mesh[kNoseTip].x == face.x && found.mesh[kNoseTip].y == face.y) still = &found;
      }
      if (still == nullptr || !Moves(finder, path, photo, *still, std::atoi(argv[2]))) return 1;
      continue;
    }
    for (const float value : values) {
      Photograph trial;
      float ex = face.x, ey = face.y;
      const float across = value / 100 * (face.right - face.left);
      if (trial_kind == Trial::kTurn) {
        trial = nexo::test::Turned(photo, face.x, face.y, value);
        ex = static_cast<float>(photo.width - 1) / 2;
        ey = static_cast<float>(photo.height - 1) / 2;
      } else if (trial_kind == Trial::kCut) {
        const int rows = static_cast<int>(std::lround(face.chin - value / 100 * face.height));
        if (rows < 1 || rows > photo.height) continue;
        trial = nexo::test::Cut(photo, 0, 0, photo.width, rows);
      } else if (trial_kind == Trial::kLeftCut) {
        // Frame column 0 starts at the line: pixel i covers [i - 0.5, i + 0.5].
        const int first = static_cast<int>(std::lround(face.left + across + 0.5f));
        if (first < 0 || first >= photo.width) continue;
        trial = nexo::test::Cut(photo, first, 0, photo.width - first, photo.height);
        ex -= static_cast<float>(first);
      } else {
        const int columns = static_cast<int>(std::lround(face.right - across + 0.5f));
        if (columns < 1 || columns > photo.width) continue;
        trial = nexo::test::Cut(photo, 0, 0, columns, photo.height);
      }
      if (!StillClip(finder, trial, &taken)) return 1;
      const bool found = Found(taken, ex, ey, face.height);
      bool detected = false;
      if (!found && !Detected(finder, trial, ex, ey, face.height, &detected)) return 1;
      const char* lost = found ? "" : detected ? "\tunsure" : "\tundetected";
      std::printf("%s\t%s\t%.0f\t%d%s", path.c_str(), kind, value, found ? 1 : 0, lost);
      if (held_frames > 0) {
        // Detected() reset the finder: the still clip again, then the frames after it.
        int held = 0;
        if ((!found && !StillClip(finder, trial, &taken)) ||
            !Held(finder, trial, held_frames, held_level, ex, ey, face.height, &held)) {
          return 1;
        }
        std::printf("\t%d/%d", held, held_frames);
      }
      std::printf("\n");
      if (explain && !found) {
        std::fprintf(stderr, "%s %s %.0f, nose at (%.0f, %.0f), height %.0f, frame %d x %d",
                     path.c_str(), kind, value, ex, ey, face.height, trial.width, trial.height);
        // Where the whole face's mesh puts its region, in the trial's frame (not for turns).
        if (trial_kind != Trial::kTurn) {
          std::fprintf(stderr, ", whole face's region (%.0f, %.0f) side %.0f turned %.0f",
                       face.region.cx - (ex - face.x), face.region.cy - (ey - face.y),
                       face.region.side, face.region.angle * 180 / static_cast<float>(M_PI));
        }
        std::fprintf(stderr, ":\n");
        for (const FoundFace& other : taken) {
          std::fprintf(stderr, "  taken: nose (%.0f, %.0f), presence %.2f\n",
                       other.mesh[kNoseTip].x, other.mesh[kNoseTip].y, other.presence);
        }
        if (!Explain(finder, trial, ex, ey, face.height)) return 1;
      }
      std::fflush(stdout);
    }
  }
  // Lines that standard output could not take are a failure, as in the project's programs.
  return command_line::OutputIsWritten("nexo-face-trials") ? 0 : 1;
}
