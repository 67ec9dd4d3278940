// The places where an application takes part in the pipeline, as the plugins see them.
// core/live_custom_filter.h has the implementations that call the application's functions.

#pragma once

#include <cstdint>
#include <memory>

namespace wend {
class VideoFrame;
}

namespace avcore {

// A texture filter. Called on the render thread with the render context current.
class CustomBeautyFilter {
 public:
  virtual ~CustomBeautyFilter() = default;

  virtual void Create(void* gl_context) = 0;
  // Returns the texture to draw in place of `texture`.
  virtual int Process(int texture, int width, int height, void* extra) = 0;
  virtual void Destroy() = 0;
  // Whether Process would, at this moment, return its texture with nothing drawn: then the
  // renderer may leave out the passes that only serve the filter. A filter that cannot tell
  // answers false.
  virtual bool PassesThrough() const { return false; }
  // How much of its work the filter should give up for the push to keep its pictures, because the
  // renderer draws more slowly than they come: 0 nothing; 1 its costliest work that nothing in the
  // picture follows; 2 all that it can while it still draws what follows the picture (faces,
  // bodies). Called before the `Process` that it applies to, each time the level changes.
  virtual void SetShedding(int /*level*/) {}
};

// Is shown every picture that lies in memory. Called on the detection plugin's thread.
class ICustomDetector {
 public:
  virtual ~ICustomDetector() = default;

  virtual void Create() = 0;
  virtual intptr_t Process(uint8_t* data, int width, int height, int rotation, int format,
                           void* extra) = 0;
  virtual void Destroy() = 0;
  // Whether Process would, at this moment, look at the picture: while it would not, the plugin may
  // leave out making one for it. A detector that cannot tell answers true.
  virtual bool Watches() const { return true; }
};

// Is shown every captured block of interleaved samples before it is sent on, and may change it.
// Called on the capture thread.
class AudioDataObserver {
 public:
  virtual ~AudioDataObserver() = default;

  virtual void OnAudioData(void* data, int samples_per_channel, int bytes_per_sample, int channels,
                           int sample_rate) = 0;
};

// Receives snapshots as `ImageFormat::kRgba` frames. Called on the render thread.
class ISnapshotCallback {
 public:
  virtual ~ISnapshotCallback() = default;

  virtual void OnSnapshot(std::shared_ptr<wend::VideoFrame> frame) = 0;
};

}  // namespace avcore
