#pragma once

// People in a picture through the two public body networks: the pose detector finds each person
// (the middle of the hips, and a point on the circle that holds the whole body), the landmark
// network runs on a square region around each, turned so that the body stands upright, and its
// 33 points become the body-pose runtime's 18 parts.
//
// The body-pose runtime (inference/pose) calls it under its own process-wide lock when the
// heat-map models are absent; one thread at a time, no state between calls but the networks.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/networks/network_runner.h"
#include "inference/networks/regions.h"
#include "inference/networks/ssd_decoding.h"

namespace nexo::networks {

// The landmark network's body points: 0 nose; 1-3 left eye inner, centre, outer; 4-6 right eye;
// 7, 8 left and right ear; 9, 10 mouth; 11, 12 shoulders; 13, 14 elbows; 15, 16 wrists; 17-22
// hands; 23, 24 hips; 25, 26 knees; 27, 28 ankles; 29-32 heels and toes (left before right).
inline constexpr int kPoseLandmarkCount = 33;

// The runtime's parts: 0 nose, 1 neck, 2-4 right shoulder, elbow, wrist, 5-7 left shoulder,
// elbow, wrist, 8-10 right hip, knee, ankle, 11-13 left hip, knee, ankle, 14, 15 right and left
// eye, 16, 17 right and left ear.
inline constexpr int kBodyPartCount = 18;

// Where each part comes from: the midpoint of two landmarks (the same one twice for a part that
// has its own). The neck is the shoulders' midpoint.
struct BodyPartSource {
  int first;
  int second;
};
inline constexpr std::array<BodyPartSource, kBodyPartCount> kBodyPartSources = {{
    {0, 0},    // nose
    {11, 12},  // neck
    {12, 12},  // right shoulder
    {14, 14},  // right elbow
    {16, 16},  // right wrist
    {11, 11},  // left shoulder
    {13, 13},  // left elbow
    {15, 15},  // left wrist
    {24, 24},  // right hip
    {26, 26},  // right knee
    {28, 28},  // right ankle
    {23, 23},  // left hip
    {25, 25},  // left knee
    {27, 27},  // left ankle
    {5, 5},    // right eye (centre)
    {2, 2},    // left eye (centre)
    {8, 8},    // right ear
    {7, 7},    // left ear
}};

// One landmark in frame pixels, with the network's belief that it is in view (0 to 1).
struct BodyLandmark {
  float x = 0.0f;
  float y = 0.0f;
  float visibility = 0.0f;
};
// The 33 body points, then the network's own two alignment points: the middle of the hips and
// the point on the circle that holds the body, as the detector gives them, so that the next
// frame's region is made as the detector's is.
inline constexpr int kHipsLandmark = kPoseLandmarkCount;
inline constexpr int kCircleLandmark = kPoseLandmarkCount + 1;
using BodyLandmarks = std::array<BodyLandmark, kPoseLandmarkCount + 2>;

// The runtime's parts of one person from its landmarks: (x, y, score) triples in part order. A
// part's score is its visibility (the lower of the two for a midpoint); a part the network
// believes out of view (below kPartVisibility) is missing: (0, 0, 0).
inline constexpr float kPartVisibility = 0.5f;
std::array<float, 3 * kBodyPartCount> bodyParts(const BodyLandmarks& landmarks);

// The landmark network's region around a detected person, in frame pixels: centred on the
// middle of the hips, turned so that hips to the body circle's point points up, its side twice
// that distance, scaled by 1.25.
Region bodyRegion(Point hips, Point circle);

class PoseFinder {
 public:
  static constexpr int kMaxPersons = 8;
  static constexpr float kDetectionThreshold = 0.5f;
  static constexpr float kPresenceThreshold = 0.5f;
  // Two people whose hips, or two of whose nose, shoulders and hips, lie closer than this share
  // of a region's side are one person.
  static constexpr float kSamePerson = 0.1f;
  // A coarse look's best detection down to this score names a place for a close look (find);
  // at most kCloseLooks wait.
  static constexpr float kHalfSeenScore = 0.1f;
  static constexpr size_t kCloseLooks = 4;

  // Both networks, each on `threads` threads; false with the reason when either does not load or
  // has not the shapes of the public body networks.
  bool load(const std::string& detector_path, const std::string& landmark_path, int threads,
            std::string* error);
  bool loaded() const { return detector_.loaded() && landmarks_.loaded(); }

  // Where the detector looks, in frame pixels.
  struct Search {
    int left = 0, top = 0, width = 0, height = 0;
  };

  // The people in `frame` (packed RGB as the runtime keeps it), each its landmarks in the
  // frame's pixels, at most `max_persons`; the landmark regions are cut from the whole frame.
  //
  // The detector looks at `search` in two ways: whole, letterboxed into its input, which finds
  // the people large in it, and through the squares of the close search (closeSearch), which
  // find those too small for the letterbox: the detector sees a person only when the head spans
  // some ten of its input pixels, so a person 80 pixels tall in a 768-pixel frame is found in a
  // square of the detector's own side and not in the whole frame scaled to it. The detector
  // also takes things for people, with the landmark network's presence high on them (a jacket
  // lying on a lawn and a coffee spoon in a square of their scale, a fist letterboxed as an
  // upside-down head); it seldom does so twice at two framings, while it finds a person again in
  // the person's own region. So a region found is a person's only when the detector, looking
  // again at the region itself, upright, finds a person there too (hips within half the region's
  // side of its centre, a region between half and twice as large; where it does not, looking once
  // more with the people already held in the region blacked out, as a neighbour in a group takes
  // a person's place in its eyes) and the landmark network's presence says a person fills it.
  //
  // A coarse look (the letterbox, or a square larger than the detector's input) sees a person
  // 70 pixels tall at half his size or less: it scores him, or the group he walks in, below the
  // threshold, or frames him too large for the landmark network, while a square of the
  // detector's own side about him finds him. So the best detection of each coarse look that
  // becomes no one, down to kHalfSeenScore, names a place for a close look when its region fits
  // in the detector's input: a square of the detector's side about it, inside the frame, looked
  // at before the rounds go on. (A larger region is for the coarse squares; a close look framed
  // as the region would frame it as the second look does, which would then confirm nothing.) A
  // person in full view is then found a frame or a few after a coarse look has half seen him,
  // where a round of the squares at his scale would take one look for each square of the frame.
  //
  // What a caller keeps from frame to frame: the regions of the people of its last frame, where
  // the close search goes on, and how often the detector looks while everyone is held (a look
  // costs about as much as following one person).
  struct Following {
    // Where the looks at one rectangle have got to.
    struct Round {
      size_t next_square = 0;
      bool letterbox_turn = false;  // the letterbox's turn among the squares, everyone held
    };
    // A square about a place where a coarse look half saw a person: `at`, the middle of the
    // hips it guessed.
    struct CloseLook {
      Region square;
      Point at;
    };
    int held_look_interval = 1;
    // The turn in degrees of the frames the caller gives, as its source said it (a frame turned
    // upright from a device held upside down comes at 180): the caller sets it before each call.
    int turn = 0;
    // The frame that what follows lies in: its size and turn, 0 x 0 before the first call. A
    // frame of another size or turn shows the people elsewhere, if at all: everything followed
    // is let go and the search starts afresh, so that no region of the last frame holds a
    // person where none is or a person the detector finds again elsewhere.
    int frame_width = 0, frame_height = 0, frame_turn = 0;
    std::vector<Region> regions;
    // For each of `regions`, the region the detector last framed that person in: where he was
    // seen afresh, which a reading guessed through a region turned for another posture does not
    // move.
    std::vector<Region> framed;
    // For each of `regions`, when that person was read anew on the last frame in a region of
    // the detector's, the region his own reading before it gave (side 0 otherwise): where he is
    // looked for when the region read anew no longer holds him.
    std::vector<Region> before;
    std::vector<CloseLook> close_looks;  // the next looks, before the rounds go on
    bool close_look_last = false;        // whether the last turn of the squares was one
    Round round;                         // of the search
    Round beyond_round;                  // of the rectangle beyond it
    bool beyond_turn = false;            // whether the next look while everyone is held goes beyond
    int held_frames = 0;                 // in a row with everyone held
  };

  // With `following`, the people of the caller's last frame: each is followed by
  // the landmark network alone, kept while it holds a person and dropped when it has lost its
  // person or come to hold another one's; a reading that turns its region by some 7 degrees or
  // more, as one of a body raised or lowered since is read through a region turned for his last
  // posture, is read again in the region it gives, nearer his posture. While the caller holds no
  // one or has lost someone, or someone's reading has his hips kSamePerson of the region's side or
  // more from its middle (he moved, or changed his posture, since the last frame), the detector
  // looks at the whole search and at one square, on every frame; while every person is still held,
  // it takes one look on every held_look_interval-th frame, the whole search and each square in
  // turn, and adds the people who are not already held (the whole search then looked at once more
  // with the people held blacked out, each the box of his landmarks, and of it only those whose
  // hips lie outside every such box taken: the detector scores people standing close in a row far
  // below their own score in a look that frames the group); a square that lies half or more in the
  // box of a held person's landmarks takes its turn without a look, so a round of the squares lasts
  // the same number of frames whoever is in view, and costs the less the more of it the people held
  // cover. A close look waiting takes the turn of the square, every other turn at most, so that
  // what keeps being half seen, a person the close looks miss or a thing taken for one, slows a
  // round down twice at most; one about a place that has come to lie in a held person's box is let
  // go. A region the detector finds about the middle of one followed (within kSamePerson of its
  // side) and of about its size holds that person again, however the followed region read him: he
  // is read anew in the detector's region, in his place, and not counted twice. So is one that no
  // one held holds about the middle of the region where the detector last framed one followed
  // (Following::framed): a region that reads a body turned since as a guess frames the next region
  // by the guess, and drifts off him, while the detector frames him where he is. And so is one on
  // the hips, or with the trunk, of one followed that is turned from the region he was read in by
  // some 14 degrees or more (the body circle's point moves kSamePerson of the side): that region,
  // turned for his last posture, reads a body that has since lain down or sat up as a guess that
  // turns with the region, its hips or trunk still on him; only when the detector, looking again
  // at that region upright, frames him turned as it does, since a look may frame a walker who
  // holds his posture turned by tens of degrees on a frame's noise. One so read anew whose region
  // holds no one on the next frame is looked for where his own reading before it framed him
  // (Following::before). A region turned by more than a quarter turn from the one a person
  // followed was read in, whose reading's hips lie in his landmarks' box, reads him head down (a
  // square that cuts him off may frame him so) and is left out, however it was found. Its
  // regions are then replaced by this frame's, in the people's order: those followed first, as they
  // were, then those found. Without `following` every call is a search of its own (the whole search
  // and the first square).
  //
  // One followed whom the landmark network reads mostly as a guess (more than half of his points
  // outside the frame, or those in it believed in view less than a part needs, on the mean), as
  // it may go on reading a body over a picture where no one is, is kept while his reading places
  // the point of his body's circle within kSamePerson of the side of where the detector last framed
  // it; once off it, only while the detector, looking again at the region his reading gives, finds
  // him there too (as it must for a region found), which is then where it has framed him.
  //
  // With `beyond`, a rectangle larger than `search` (the whole frame about a crop around the
  // people followed), the looks taken while everyone is held go in turn to `search` and to
  // `beyond`, each on its own round, so that a person who comes into view away from those
  // followed is found within a round of `beyond`'s squares, whatever the search near them.
  std::vector<BodyLandmarks> find(const FrameView& frame, const Search& search, int max_persons,
                                  Following* following = nullptr, const Search* beyond = nullptr);

  // The close search of `search` (close_search.h) for the detector's 224 x 224 input.
  static std::vector<Region> closeSearch(const Search& search);

 private:
  // The regions of the people the detector finds; one look at most when `everyone_held`, none
  // when the square of the turn is mostly covered by one of `held`. `round` is `state`'s round
  // of `search`; what the coarse looks half saw is left in half_seen_.
  std::vector<Region> detect(const FrameView& frame, const Search& search,
                             const std::vector<BodyLandmarks>& held, bool everyone_held,
                             Following::Round& round, Following& state);
  // Whether the detector finds the person of `region` again in the region itself; with
  // `turned_alike`, framed turned as `region` frames him too (FramedOtherwise not). The region it
  // frames him in goes to `seen`, when given. With `beside`, the people already held, a look that
  // does not frame him is taken again with those of them in it blacked out (each the box of his
  // landmarks, unless it holds the region's middle), so that his neighbours in a group do not
  // take his place in the detector's eyes.
  bool confirmed(const FrameView& frame, const Region& region, bool turned_alike = false,
                 Region* seen = nullptr, const std::vector<BodyLandmarks>* beside = nullptr);
  // Blacks out, in the detector's input just cut from `look`, the box of each of `people`'s
  // landmarks but one that holds `keep`'s middle (when given); false when no box falls in it.
  bool blackOut(const Region& look, const std::vector<BodyLandmarks>& people, const Region* keep);
  // The landmarks in `region`; false when it holds no person.
  bool landmarksIn(const FrameView& frame, const Region& region, BodyLandmarks& out);

  NetworkRunner detector_;
  NetworkRunner landmarks_;
  CutScratch scratch_;
  std::vector<Anchor> anchors_;
  std::vector<Detection> found_;                 // one detection's, reused
  std::vector<Following::CloseLook> half_seen_;  // by the last detection's coarse looks
};

}  // namespace nexo::networks
