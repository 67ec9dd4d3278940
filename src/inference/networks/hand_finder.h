#pragma once

// Hands found by the public palm detector and hand landmark network: 21 keypoints per hand in
// frame pixels (0 wrist; 1-4 thumb, 5-8 index, 9-12 middle, 13-16 ring, 17-20 little finger, each
// from its base to its tip), the network's presence and which hand it is.
//
// A palm found by the detector becomes a square region turned so that the wrist-to-middle-finger
// line points up, 2.6 times the palm's box and moved half the box towards the fingers; the
// landmark network reads the hand from that region. On the next call each hand is read again
// from a region made from its own landmarks, and the search runs only when asked for: a caller
// that follows no hand and asks for no search gets none (a tracker keeps its own detection
// schedule, and a search costs several times the reading of a hand).
//
// The search: with the public body networks given, the people in the frame are found (and
// followed from search to search), and each hand a body shows is read from the region its
// wrist, index and pinky points give, as the public combined pipeline takes a body's hands; the
// palm detector looks at the frame letterboxed, and at one square of its close search
// (close_search.h) in turn, for hands too small in the letterbox. In a square of its own scale
// the palm detector takes fur, feathers, paws and walls for hands far more often than
// letterboxed, so the squares are only those near a person found: without the body networks, or
// with no one in view, the letterbox alone looks. A caller that finds the people itself may hand
// them to the search of one frame (usePeople), which then runs no body network. A hand whose
// presence falls below its threshold is lost. One thread at a time; it keeps the regions and the
// people it follows between calls.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/networks/network_runner.h"
#include "inference/networks/pose_finder.h"
#include "inference/networks/regions.h"
#include "inference/networks/ssd_decoding.h"

namespace nexo::networks {

// The body network places a hand's index and pinky points at its knuckles only roughly, so the
// region that reads a hand from a body is this many times the wrist's distance to their midpoint:
// the scale, of 2.6 (the palm detector's published crop) to 5.5, at which the hand network read the
// most hands from the bodies on 25 photographs of people with hands in view that no test uses (16
// against 13 to 15; `scripts/false_finds.py --body-scales`). On the tests' photographs, which no
// choice saw, it reads 26 hands, as every scale from 2.6 does.
inline constexpr float kBodyRegionScale = 5.0f;

struct HandKeypoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;  // depth against the wrist, in frame pixels (smaller is nearer)
};

inline constexpr int kHandKeypoints = 21;

struct FoundHand {
  std::array<HandKeypoint, kHandKeypoints> keypoints;
  float presence = 0.0f;    // probability that the region holds a hand
  float right_hand = 0.0f;  // probability that it is the person's right hand
  Region region;            // where the landmarks were read
  bool from_palm = false;   // found by the palm detector on this call, not followed
};

class HandFinder {
 public:
  // Paths of the converted palm detector and landmark network (lite or full of either).
  struct Options {
    std::string palm_model;
    std::string landmark_model;
    int threads = 1;
    float palm_threshold = 0.5f;
    float presence_threshold = 0.5f;
    // The public body networks, optional (empty: none); see above.
    std::string body_detector;
    std::string body_landmarks;
    // The side of the region that reads a hand from a body, over the wrist's distance to the
    // midpoint of the body's index and pinky points (regionFromBody).
    float body_region_scale = kBodyRegionScale;
  };

  // False with the reason in `error` when a file is missing, damaged or of other shapes, the
  // body networks' too when they are named.
  bool load(const Options& options, std::string* error);
  bool loaded() const { return palm_.loaded() && landmarks_.loaded(); }

  // Up to `max_hands` hands of `frame`, those followed first. With `follow` false the regions of
  // the previous call are forgotten first; with `search` true the palm detector runs even while
  // hands are followed, and palms of hands already followed are passed over; with `search` false
  // it does not run, even when no hand is followed. False when a network fails to run (nothing is
  // followed then).
  bool find(const FrameView& frame, bool follow, bool search, int max_hands,
            std::vector<FoundHand>* hands);

  // Forgets the hands and the people followed.
  void reset() {
    followed_.clear();
    people_ = {};
  }

  // The region that reads a hand from a palm detection (normalised to the detector's input,
  // keypoint 0 the wrist and 2 the middle finger's base) cut from `whole`, the region the
  // detector's input was cut from.
  static Region regionFromPalm(const Detection& palm, const Region& whole, int input_size);
  // The region that reads the hand again on the next frame, from its landmarks.
  static Region regionFromLandmarks(const std::array<HandKeypoint, kHandKeypoints>& keypoints);
  // The region that reads a hand from a body's wrist and its index and pinky points, in frame
  // pixels: turned so that the wrist to the two points' midpoint points up, its side `scale` times
  // the wrist's distance to that midpoint.
  static Region regionFromBody(Point wrist, Point index, Point pinky, float scale);

  // The people of the next call's frame as the caller's own body step found them (on that frame or
  // one close to it), for that call's search in place of those the body networks would find: its
  // hands are read about theirs as about those. Whether or not the call searches, it takes them;
  // the calls after find the people themselves again, when the body networks are loaded.
  void usePeople(std::vector<BodyLandmarks> people) { given_people_ = std::move(people); }

  // The people of the last search: those given, or found by the body networks when loaded.
  const std::vector<BodyLandmarks>& people() const { return people_found_; }
  // How many searches find() has run since this finder was made.
  int64_t searches() const { return searches_; }

 private:
  // The regions of the hands of the people found, then of the palms found in the letterboxed
  // frame and in one square of its close search near them.
  bool searchHands(const FrameView& frame, std::vector<Region>* regions);
  // Reads a hand from `region`; false when a step failed. `hand->presence` says if one is there.
  bool readHand(const FrameView& frame, const Region& region, FoundHand* hand);

  Options options_;
  NetworkRunner palm_;
  NetworkRunner landmarks_;
  CutScratch scratch_;
  std::vector<Anchor> anchors_;
  std::vector<Region> followed_;
  size_t next_square_ = 0;  // of the palm detector's close search near people, taken in turn
  std::unique_ptr<PoseFinder> bodies_;  // when the body networks are named
  PoseFinder::Following people_;
  std::vector<BodyLandmarks> people_found_;
  std::optional<std::vector<BodyLandmarks>> given_people_;  // for the next call (usePeople)
  int64_t searches_ = 0;
};

}  // namespace nexo::networks
