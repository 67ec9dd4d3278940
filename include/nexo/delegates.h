// How a pusher talks to the application. Derive from the delegates you need and override the
// methods you need. The pusher holds each weakly: keep it alive for as long as it should be called.
//
// The first five are called on the pusher's own thread, one call at a time and in order. They may
// call the pusher, stop it, even destroy it; the pusher's other work waits until they return.

#pragma once

#include <cstdint>

#include "nexo/error.h"
#include "nexo/export.h"
#include "nexo/media.h"

namespace nexo {

class NEXO_EXPORT NexoLivePusherErrorDelegate {
 public:
  virtual ~NexoLivePusherErrorDelegate() = default;

  // A camera, a microphone or a speaker has failed.
  virtual void onSystemError(const NexoLivePushError& /*error*/) {}
  // Anything else, such as low performance or the failure of a call that did not wait. The push
  // goes on if it can.
  virtual void onSDKError(const NexoLivePushError& /*error*/) {}
};

class NEXO_EXPORT NexoLivePusherInfoDelegate {
 public:
  virtual ~NexoLivePusherInfoDelegate() = default;

  virtual void onPreviewStarted() {}
  virtual void onFirstFramePreviewed() {}
  virtual void onPreviewStopped() {}

  // The server has accepted the stream.
  virtual void onPushStarted() {}
  // The first picture and the first sound have both been sent.
  virtual void onFirstFramePushed() {}
  virtual void onPushPaused() {}
  virtual void onPushResumed() {}
  virtual void onPushRestarted() {}
  virtual void onPushStopped() {}

  // The pusher has adapted to the network or to the load.
  virtual void onAdjustBitrate(int /*currentKbps*/, int /*targetKbps*/) {}
  virtual void onAdjustFps(int /*oldFps*/, int /*newFps*/) {}
  virtual void onAdjustResolution(int /*width*/, int /*height*/) {}
  // With `externVideoEncoded`: the bitrate that the application's encoder should aim at.
  virtual void onExternEncoderBitrate(int /*kbps*/) {}

  // The renderer's EGLContext, which the application's own contexts may share until it is released.
  virtual void onGLContextReady(void* /*eglContext*/) {}
  virtual void onGLContextReleased() {}
};

class NEXO_EXPORT NexoLivePusherNetworkDelegate {
 public:
  virtual ~NexoLivePusherNetworkDelegate() = default;

  // A push could not be started.
  virtual void onConnectFail(const NexoLivePushError& /*error*/) {}

  // The pusher reconnects by itself after a loss. Once it has given up, call `reconnectPush` or
  // `stopPush`.
  virtual void onConnectionLost() {}
  virtual void onReconnectStart() {}
  virtual void onReconnectSuccess() {}
  virtual void onReconnectError(const NexoLivePushError& /*error*/) {}
  // A real-time push has failed, and the fallback URL is pushed in its place.
  virtual void onFallbackToRtmp() {}

  // The network cannot carry even the minimum bitrate, and then it can again.
  virtual void onNetworkPoor() {}
  virtual void onNetworkRecovery() {}
  virtual void onSendDataTimeout() {}
  // Packets that had waited too long were dropped.
  virtual void onPacketsDropped(int /*video*/, int /*audio*/) {}

  virtual void onSendSeiMessage() {}
};

class NEXO_EXPORT NexoLivePusherBGMDelegate {
 public:
  virtual ~NexoLivePusherBGMDelegate() = default;

  virtual void onStarted() {}
  virtual void onStoped() {}
  virtual void onPaused() {}
  virtual void onResumed() {}
  virtual void onProgress(int /*progressMs*/, int /*durationMs*/) {}
  virtual void onCompleted() {}
  virtual void onOpenFailed() {}
};

class NEXO_EXPORT NexoLivePusherSnapshotDelegate {
 public:
  virtual ~NexoLivePusherSnapshotDelegate() = default;

  virtual void onSnapshot(const NexoImage& /*image*/) {}
};

// The last three are part of the pipeline and are called on its threads, so they must be quick.
// They too may call the pusher, but cannot wait for it: such a call returns at once, is carried out
// later, and reports a failure to `onSDKError`. Calls that return an id are refused.

// Changes the picture with OpenGL ES 3. Called on the render thread with its context current. Set
// it before the preview starts.
class NEXO_EXPORT NexoLivePusherCustomFilterDelegate {
 public:
  virtual ~NexoLivePusherCustomFilterDelegate() = default;

  virtual void onCreate(void* /*eglContext*/) {}
  // Returns the GL_TEXTURE_2D to use in place of `texture`.
  virtual int onProcess(int texture, int /*width*/, int /*height*/) { return texture; }
  virtual void onDestory() {}
  // The push is short of processor: the pictures come faster than they are drawn, and would be
  // dropped. A filter that can draw less should, so that the push keeps its pictures: at `level`
  // 1 by leaving out its costliest work that nothing in the picture follows, at 2 all that it can
  // while it still draws what follows faces and bodies; at 0 it may draw everything again. The
  // level rises by one a second while pictures keep waiting, and falls by one after seconds of
  // calm, after longer ones each time that it had to rise again soon. Called before the
  // `onProcess` that it applies to, each time it changes.
  virtual void onProcessorShort(int /*level*/) {}
};

// Is shown the camera's pictures before they are rendered; it misses some if it is slow. Set it
// before the preview starts.
class NEXO_EXPORT NexoLivePusherCustomDetectorDelegate {
 public:
  virtual ~NexoLivePusherCustomDetectorDelegate() = default;

  virtual void onCreateDetector() {}
  // `i420` is full range, has no padding, and is valid during the call.
  virtual void onDetectorProcess(const uint8_t* /*i420*/, int /*width*/, int /*height*/,
                                 int /*rotation*/) {}
  virtual void onDestoryDetector() {}
};

// Is shown every block from the microphone, on the capture thread.
class NEXO_EXPORT NexoLivePusherAudioSampleDelegate {
 public:
  virtual ~NexoLivePusherAudioSampleDelegate() = default;

  virtual void onAudioSampleCallback(const NexoLivePusherAudioDataSample& /*sample*/) {}
};

}  // namespace nexo
