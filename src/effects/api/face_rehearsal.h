// Readies the drawing of the effects that follow faces before the first face is found, off the
// frame thread. A software renderer compiles each shader for the state it is drawn in at its
// first draw, in tens to hundreds of milliseconds a shader, and keeps what it compiled in its
// cache of compiled shaders, which any context of the process then finds. Without a rehearsal the
// frame that draws the first face waits for all of that; with one, a thread of its own draws the
// same effects, with the same settings and at the frames' size, over a stand-in face, in a
// context of its own and with an engine of its own, so that the frame thread finds them
// compiled. Nothing the rehearsal draws reaches the frames, the face state or the statistics of
// the engine it rehearses for, and no frame waits for it: a face found before it has finished is
// drawn as it would be without one.
//
// Owned by the engine's state and driven from its frame thread; the rehearsal itself shares
// nothing with the engine but copies of its settings and resource root.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "nexo/effects/bellis_engine_config_info.h"
#include "nexo/effects/bellis_settings.h"

namespace bellis {

class BeautyMediaEngine;

class FaceRehearsal {
 public:
  FaceRehearsal() = default;
  // Waits for a rehearsal under way.
  ~FaceRehearsal();
  FaceRehearsal(const FaceRehearsal&) = delete;
  FaceRehearsal& operator=(const FaceRehearsal&) = delete;

  // The beauty types of `media` that draw only over faces, as a set of bits (bit i for type i).
  static uint32_t FaceTypesOn(const BeautyMediaEngine& media);

  // Whether the face types on are ones not yet rehearsed at that size, with none under way.
  // Frame thread.
  bool IsDue(uint32_t face_types, int width, int height) const;
  // Starts, when due, a rehearsal of `settings` (every setting applied so far, in order) at
  // `width` x `height` for an engine of `config`; returns at once. Frame thread.
  void Start(uint32_t face_types, std::vector<BellisSettings> settings,
             const BellisEngineConfigInfo& config, int width, int height);
  // Waits for a rehearsal under way and forgets what was rehearsed. Frame thread.
  void Stop();
  // Whether one is under way. Any thread.
  bool running() const { return running_; }

 private:
  // The rehearsal's thread: draws a blank frame of the size, then the same over a stand-in face.
  static void Rehearse(std::vector<BellisSettings> settings, BellisEngineConfigInfo config,
                       int width, int height);

  std::thread thread_;
  std::atomic<bool> running_{false};
  // What the last rehearsal started covered.
  uint32_t rehearsed_types_ = 0;
  int rehearsed_width_ = 0;
  int rehearsed_height_ = 0;
};

}  // namespace bellis
