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
// The frame thread compiles the steps that draw on every frame at its first frame (an app's
// warm-up draws one before its camera starts), and two threads that draw a shader that the cache
// does not yet hold both compile it. So the rehearsal first draws the face steps alone, with the
// steps that draw on every frame switched off, spending its time on the shaders that only a face
// needs and not on compiling the frame thread's a second time beside it; then, once the frame
// that started it has drawn, the whole chain (the masked smoothing draws over the blur
// below it), which finds the frame thread's shaders compiled.
//
// Owned by the engine's state and driven from its frame thread; the rehearsal itself shares
// nothing with the engine but copies of its settings and resource root.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // Tells an engine's rehearsal that one of its frames has drawn all it draws. Frame thread.
  void FrameDrawn();
  // Whether the face types on are ones not yet rehearsed at that size, with none under way.
  // Frame thread.
  bool IsDue(uint32_t face_types, int width, int height) const;
  // Starts, when due, a rehearsal of `settings` (every setting applied so far, in order) at
  // `width` x `height` for an engine of `config`; returns at once. Frame thread.
  void Start(uint32_t face_types, std::vector<BellisSettings> settings,
             const BellisEngineConfigInfo& config, int width, int height);
  // Ends a rehearsal under way, as soon as its draw under way is done, and forgets what was
  // rehearsed. Frame thread.
  void Stop();
  // Whether one is under way. Any thread.
  bool running() const { return running_; }

 private:
  // The rehearsal's thread: draws a blank frame of the size, then the same over a stand-in face,
  // first with the face steps alone (and the pass of the smoothing over the face, when
  // `face_types` smooth) and then, once the frames drawn are more than `frames_drawn`, with every
  // step of `settings`.
  void Rehearse(uint32_t face_types, std::vector<BellisSettings> settings,
                BellisEngineConfigInfo config, int width, int height, uint64_t frames_drawn);
  // Whether the rehearsal is to go on to the whole chain, once the frames drawn are more than
  // `frames_drawn`: false when it is to end. The rehearsal's thread.
  bool AwaitFrameAfter(uint64_t frames_drawn);

  std::thread thread_;
  std::mutex mutex_;  // Over the two members below.
  std::condition_variable frame_drawn_;
  uint64_t frames_drawn_ = 0;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
  // What the last rehearsal started covered.
  uint32_t rehearsed_types_ = 0;
  int rehearsed_width_ = 0;
  int rehearsed_height_ = 0;
};

}  // namespace bellis
