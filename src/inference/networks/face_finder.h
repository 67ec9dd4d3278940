#pragma once

// Faces found by the public face networks: a detector (short range for faces near the camera,
// full range for small, far faces) on the letterboxed frame, the full-range one also on one
// square of its close search (close_search.h) in turn for faces too small in the letterbox, and
// both on one of those looks turned by a quarter or on the letterbox with the frame mirrored into
// its borders (the full-range one also on a square that reaches past the frame's top or bottom,
// with the frame mirrored there; the short-range one also on squares as tall as a frame wider than
// tall, and on squares centred on its bottom edge with the frame mirrored past it), in turn, for
// faces turned far aslant and faces that the frame's edge cuts, then
// the 468-point mesh network on the turned square region of each face (the frame mirrored past an
// edge that cuts the face across, mirrorOutside, or for a face whose jaw the bottom edge cuts, the
// surer of that and a reading with black there; for a face that an edge beside it cuts, the
// surer of a reading with black there and one mirrored), read again from the region of its own mesh
// until that region settles, and taken only when the mesh network is sure enough of it on every
// reading (the detector also finds faces on some animals, drawings and things), or, for a face
// that the frame's edge cuts, on the readings of its detection's region and of its settled one (a
// face that the frame's top or bottom edge cuts and of which the network is unsure on its
// detection's region also read upright, and larger past that edge, the surer reading kept; one
// boxed past the bottom edge alone, sure on its detection's region and unsure where its region
// settles, taken from its surest reading when the region that reading's mesh gives still holds
// it). On the frames after, each face's region follows its previous landmarks (where the region
// of that first reading moved far, read again from the region of its own mesh until that region
// settles, as a face just found is; a face taken cut by the bottom edge, while that edge cuts it,
// from the region that lies against its eyes as the region it was taken from lay, or the region
// its mesh gives where the mesh network is surer of it there) and the detector runs again
// when a face is lost (its presence below 0.5), when none is held, and every so often while faces
// are held: a detection that agrees with no held face but overlaps one takes that face again, in
// its place. A search that finds its first faces before every look of its round has had its turn
// takes the round's other looks on that same frame (of the close search's squares, upright and
// turned, only the largest), so that a face beside them that only one of those looks sees (cut by
// the frame's edge, turned far, or small) is found with them rather than a look every
// `held_interval` frames later; the frames after are detected on as before. Used by one thread at a
// time.

#include <array>
#include <string>
#include <vector>

#include "inference/networks/network_runner.h"
#include "inference/networks/regions.h"
#include "inference/networks/ssd_decoding.h"

namespace nexo::networks {

inline constexpr int kMeshPoints = 468;

struct MeshPoint {
  float x = 0.0f;  // frame pixels
  float y = 0.0f;
  float z = 0.0f;  // depth in the same scale as x, smaller towards the camera
};

// Where a region lies against a mesh's eyes (the middles of their corners, 33 and 133, 362 and
// 263): its centre along the line between them and across it from its midpoint, and its side, in
// distances between them, and its turn from that line's. `held` false: none is kept.
struct EyeRegion {
  bool held = false;
  float along = 0.0f;
  float across = 0.0f;
  float side = 0.0f;
  float turn = 0.0f;
};

struct FoundFace {
  std::array<MeshPoint, kMeshPoints> mesh;
  float presence = 0.0f;  // the mesh network's face probability
  Region region;          // where the mesh was cut from
  // Radians: roll turns the face in the picture (the eye line from the picture's left to its
  // right, clockwise positive), yaw is positive when the face turns towards the picture's right,
  // pitch when it looks down (a bow reads positive, a head thrown back negative).
  float pitch = 0.0f;
  float yaw = 0.0f;
  float roll = 0.0f;
  float score = 0.0f;  // the detector's score of the detection the face was found from
  // For a face taken cut by the frame's bottom edge and followed while that edge still cuts it:
  // its region against its eyes as it was taken (or, where the mesh network was unsure of it
  // there, as its mesh's own region lay where it was surer), which the region it is followed from
  // keeps.
  EyeRegion below;
};

struct FaceFinderOptions {
  std::string detector_path;  // face_detection_short_range
  // face_detection_full_range, or empty: for faces small in the frame (farther than about two
  // metres from a camera that fills the frame). Asked beside the short-range one when that finds
  // fewer than `max_faces` faces; when it finds none, only on every `far_interval`-th detection of
  // a search (the first of each search included), as it costs twice the short-range one. A face
  // narrower than about 8 % of the frame's longer side is too small for it letterboxed: on every
  // detection with room for more faces it also looks at one square of its close search, in turn,
  // which finds faces down to about 30 pixels wide within a round of the squares (21 detections
  // on a 1280 x 720 frame).
  std::string far_detector_path;
  int far_interval = 2;
  // While no face is held the detectors run on every `search_interval`-th frame (the first frame
  // of each search, as when a face is lost, included): a face that comes into view is found a few
  // frames late, and a frame without a face costs a share of a detection.
  int search_interval = 3;
  // While faces are held, the detectors run again on every `held_interval`-th frame (0: never):
  // for faces that came into view beside them while there is room for more, and for a held face
  // that its mesh lost hold of (after a jump the mesh can settle beside the face or on its chin,
  // sure of a face all the same), which is read again from its detection.
  int held_interval = 30;
  std::string landmark_path;  // face_landmark
  // A face just detected is taken only when the mesh network's presence is at least this on every
  // reading while its region settles (a face that the frame's edge cuts: on the reading of its
  // detection's region and on its last): the detector also finds faces on some animals, drawings
  // and things, which the mesh network reads as faces on some readings and not on others. Chosen on
  // one half of 4,337 pictures that no test uses, as the fewest false faces and faces lost there
  // (21 at 0.70 to 0.80 and at 0.95, the lowest taken; 27 at the networks' own 0.5), and counted
  // on the other half, which
  // no choice saw: 23 false faces and 10 faces on photographs of people, against 28 and 12 at 0.5
  // (`scripts/false_finds.py --faces` prints both).
  float new_face_presence = 0.70f;
  int threads = 1;
  int max_faces = 4;
  // The mesh of a face that barely moved since the last frame is blended with the last mesh by
  // this much at most (0 turns it off), which holds still faces still. The last mesh is first
  // brought to the size of the new one, so that a face coming nearer or going away is followed
  // without lag.
  float steadiness = 0.8f;
};

class FaceFinder {
 public:
  // False with the reason when a network cannot be loaded or has other shapes than these.
  bool load(const FaceFinderOptions& options, std::string* error);
  bool loaded() const { return near_.runner.loaded() && landmarks_.loaded(); }

  // The faces of this frame. False for a frame that cannot be read or a network that fails.
  bool process(const FrameView& frame, std::vector<FoundFace>* faces);
  // Forgets the faces held, so the next frame detects afresh.
  void reset() {
    held_.clear();
    searched_ = 0;
    waited_ = 0;
    held_frames_ = 0;
    next_square_ = 0;
    next_turn_ = 0;
    round_left_ = 0;
  }

  // Whether the last process call ran the detector (or only the mesh network).
  bool detectedLastFrame() const { return detected_; }

  // The detectors' faces on the frame, in frame pixels (box and keypoints), before any mesh: the
  // short-range detector's, then the full-range one's that the first did not find, on the
  // letterbox and then on the next square of its close search (see far_detector_path), then those
  // of the next turned or mirrored look (lookRound), then boxes of those looks that reach past the
  // frame's bottom edge alone scored under the detector's threshold but at least that threshold
  // times the share of the box in view (a face that the edge cuts is scored by what is left of
  // it), where no other box lies.
  bool detect(const FrameView& frame, std::vector<Detection>* faces);
  // The squares of the full-range detector's close search on frames of this size, which its
  // detections look at one at a time, in turn; none without that detector or on a frame it sees
  // whole.
  std::vector<Region> closeSquares(const FrameView& frame) const;
  // The detections in which every square of the close search and every turned or mirrored look
  // has had its turn: each detection with room for more faces also looks at the letterbox of one
  // detector or at one square, turned a quarter one way or the other, for faces turned far in the
  // picture's plane, or at the letterbox of one detector with the frame mirrored into its borders,
  // for faces that the frame's edge cuts, or at a square of the close search that reaches past the
  // frame's top or bottom with the frame mirrored there, or at a square as tall as a frame wider
  // than tall, for faces that its bottom edge cuts in a strip, or at a square centred on that
  // frame's bottom edge with the frame mirrored past it, for faces that edge cuts deep, in turn.
  size_t lookRound(const FrameView& frame) const;
  // The mesh of the face in `region`; false when the network fails.
  bool mesh(const FrameView& frame, const Region& region, FoundFace* face);

 private:
  // The mesh network's last reading, of `region`, as a face in frame pixels.
  void readMesh(const Region& region, FoundFace* face) const;
  // The face of a detection: its mesh read from the detection's region, then again from its own
  // region until that settles; `sure` when the mesh network was sure of a face on every reading,
  // `sure_ends` (when not null) when the frame's edge cuts the face's region and the network was
  // sure of it on the first reading and the last. With `sure_ends`, a face unsure on its
  // detection's region is also read upright (readUpright) and larger (readLarger), one sure there
  // but unsure on the region it settles on has that region read larger, and one taken so is given
  // as `sure_ends` alone; one boxed past the bottom edge alone, sure on its detection's region
  // and still unsure on the region it settles on, keeps the surest of its readings and is given
  // so too. False when the network fails.
  bool take(const FrameView& frame, const Detection& d, FoundFace* face, bool* sure,
            bool* sure_ends);
  // Sets `face->below` for a face taken whose jaw the frame's bottom edge cuts (see follow).
  void holdBelow(const FrameView& frame, FoundFace* face) const;
  // For a face just found that the mesh network is unsure of on its detection's region `found`:
  // that region also read upright where the frame's top or bottom edge cuts the face there, and
  // the surer reading kept in `face` (`upright` then set). False when the network fails.
  bool readUpright(const FrameView& frame, const Region& found, FoundFace* face, bool* upright);
  // For a face just found that the frame's top or bottom edge cuts across `found` (its detection's
  // region, or the region it settled on), of which the mesh network is still unsure: the region
  // read so far also read larger, reaching further past that edge, and the surer reading kept in
  // `face` (`larger` then set). False when the network fails.
  bool readLarger(const FrameView& frame, const Region& found, FoundFace* face, bool* larger);
  // The boxes that near_ and far_ kept at the frame's bottom edge under their thresholds (their
  // `edge`, then emptied), added to `faces` after its own where none of those lies.
  void addEdgeBoxes(std::vector<Detection>* faces);
  // The faces of cut_faces_ added to `next` where no face of `next` lies, as room allows.
  void addCutFaces(std::vector<FoundFace>* next);
  // The steps of process(): each held face read again from the region of its last mesh (the lost
  // ones dropped, `lost` then set) and held still while it barely moves; whether the detectors
  // are due on this frame; the detections matched with the held faces, and new faces taken from
  // the others; a held face that its mesh lost read again from a detection that overlaps it.
  bool follow(const FrameView& frame, std::vector<FoundFace>* next, bool* lost);
  void holdStill(const FoundFace& held, FoundFace* face) const;
  bool detectionDue(bool none_held, bool lost);
  bool takeDetections(const FrameView& frame, std::vector<FoundFace>* next);
  bool retake(const FrameView& frame, const std::vector<Detection>& found, std::vector<bool>* taken,
              FoundFace* held);
  // For a face `held` (followed, or taken on this frame) and `fresh`, read from detection `d` of
  // the same face that reaches past the frame's bottom edge, scored higher than the detection
  // `held` was found from: `fresh` in its place when the mesh network is sure of it on the region
  // it settled on, still holds it from the region its mesh gives, and places its chin past that
  // edge and further down than `held` has it. False when the network fails.
  bool retakeFurtherBelow(const FrameView& frame, const Detection& d, const FoundFace& fresh,
                          FoundFace* held);
  // When a search finds its first faces part-way through its round of looks, the looks still to
  // come in that round, on the same frame, and the faces they find beside those (see lookRound).
  bool finishRound(const FrameView& frame, std::vector<FoundFace>* next);
  // Whether look `look` of the turned and mirrored looks is taken on the frame on which a search
  // finds its first faces (see finishRound).
  bool takenOnFindingFrame(size_t look, const std::vector<Region>& squares) const;
  // The next square of the close search and the next turned or mirrored look, in turn, their
  // detections added to `faces`; false when a network fails.
  bool nextLooks(const FrameView& frame, const std::vector<Region>& squares,
                 std::vector<Detection>* faces);
  // The number of turned looks beside `squares` squares of the close search, and of mirrored
  // looks at the frame: the letterbox of each detector where it has borders, then each of
  // `squares` that reaches past the frame's top or bottom, then each square as tall as a frame
  // wider than tall, then each square centred on that frame's bottom edge.
  size_t turnedLooks(size_t squares) const;
  size_t mirroredLooks(const FrameView& frame, const std::vector<Region>& squares) const;
  // The detections of turned or mirrored look number `look` (of turnedLooks, then mirroredLooks)
  // added to `faces`; false when a network fails.
  bool look(const FrameView& frame, size_t look, const std::vector<Region>& squares,
            std::vector<Detection>* faces);
  // `more`, found in `square` (or the letterbox, for none) turned by `look_angle`, added to
  // `faces`, each face once (detect() says which of two detections of one face is kept).
  void add(std::vector<Detection>* more, const Region* square, float look_angle,
           std::vector<Detection>* faces);
  // Each detection of `found` (an upright look at `square`) that fits in it, in place of an
  // earlier look's detection of the same face in `faces` scored lower (with `below_only`, only
  // for a box that reaches past the frame's bottom edge, and further than the earlier one's);
  // add() then keeps it.
  void takeSurer(const FrameView& frame, const std::vector<Detection>& found, const Region& square,
                 bool below_only, std::vector<Detection>* faces);
  struct Detector {
    NetworkRunner runner;
    CutScratch scratch;
    std::vector<Anchor> anchors;
    int input = 0;
    float threshold = 0.0f;
    std::vector<float> upright_input;  // a look turned by a quarter, cut upright
    // The boxes of the looks since it was last emptied that reach past the frame's bottom edge
    // alone, at least half in view, scored under `threshold` but at least `threshold` times the
    // share of the box in view, and that no box above the threshold of the same look overlaps.
    std::vector<Detection> edge;
    bool load(const std::string& path, int threads, bool full_range, std::string* error);
    // Fills the runner's input with `look`, outside the frame black or, `mirrored`, the frame
    // mirrored past its `edges` (mirrorOutside).
    bool cut(const FrameView& frame, const Region& look, bool mirrored, MirroredEdges edges);
    // The faces in `look` (the letterbox or a square of the frame), in frame pixels.
    bool detect(const FrameView& frame, const Region& look, std::vector<Detection>* faces,
                bool mirrored = false, MirroredEdges edges = MirroredEdges::kAll);
  };

  FaceFinderOptions options_;
  Detector near_;
  Detector far_;
  NetworkRunner landmarks_;
  CutScratch scratch_;
  std::vector<FoundFace> held_;
  FoundFace settling_;  // a detected face read again while its region settles
  FoundFace surest_;    // of those readings, the surest (see take)
  // A cut face read again otherwise past the frame's edges: with black past the bottom edge that
  // cuts its jaw, or mirrored past every edge for one cut beside it.
  FoundFace mirrored_;
  // Of the detections of this frame, faces that the frame's edge cuts of which the mesh network
  // was sure on the first reading and the last alone: taken after those it was sure of on every
  // reading.
  std::vector<FoundFace> cut_faces_;
  bool detected_ = false;
  int searched_ = 0;          // detections of the current search that found no face
  int held_frames_ = 0;       // frames since the last detection while faces were held
  int waited_ = 0;            // frames of the current search since its last detection
  size_t next_square_ = 0;    // of the full-range detector's close search, taken in turn
  size_t next_turn_ = 0;      // of the turned looks, taken in turn
  size_t round_left_ = 0;     // detections left in the current search's round of looks
  std::vector<float> tilts_;  // of each detection, its eye line's tilt in its look
};

// The region of the mesh network for a detection in frame pixels: turned so that the eyes
// (keypoints 0 and 1) lie level, 1.5 times the box's longer side.
Region regionFromDetection(const Detection& face);
// The region that follows a mesh: turned by the outer eye corners (33 to 263), 1.5 times the
// longer side of the mesh's bounding box in that turned frame, about its centre.
Region regionFromMesh(const std::array<MeshPoint, kMeshPoints>& mesh);

}  // namespace nexo::networks
