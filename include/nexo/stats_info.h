#pragma once

#include <cstdint>
#include <string>

namespace nexo {

// The figures of a push at one moment. Bitrates are in kbit/s and times in milliseconds unless a
// comment says otherwise. A figure whose source is not running keeps the value given here.
struct NexoLivePushStatsInfo {
  bool isPushing = false;
  bool isPaused = false;
  float CPUHold = 0;     // Of the process, in percent of one core.
  float memoryHold = 0;  // Resident, in MiB.

  // ---- Capture and rendering ----

  // Hz, as the microphone's capture measures it: 0 while the application gives the sound.
  int audioSampleRate = 0;
  int audioCaptureVolume = 0;  // The peak of the last block, 0 to 32767.
  int audioMixVolume = 0;      // The same after mixing.
  int videoCaptureFps = 0;
  int64_t currentlyVideoCapturePts = 0;
  int videoRenderFps = 0;
  int videoFramesInRenderBuffer = 0;
  int videoRenderConsumingTimePerFrame = 0;  // Despite its name: frames taken in the last second.

  // ---- Encoding ----

  int audioEncodedBitrate = 0;
  int audioEncodedFps = 0;
  int channel = 1;
  int audioEncoderProfile = 2;
  int audioEncoderMode = 1;  // 1 software.
  int audioFramesInEncodeBuffer = 0;

  int videoWidth = 0;
  int videoHeight = 0;
  // The bitrate that the encoder aims at now; once a push has ended, until the next starts, the
  // one it aimed at last.
  int videoEncodeParam = 0;
  int videoEncodedBitrate = 0;  // What it produces.
  int videoEncoderFps = 0;      // The frame rate it was set up for.
  int videoEncodedFps = 0;      // What it produces.
  int videoGop = 2;             // Seconds.
  int videoQp = 0;
  int videoEncoderMode = 0;  // 1 software.
  bool videoH265Hard = false;
  int videoBFrames = 0;
  int videoFramesInEncodeBuffer = 0;
  int64_t totalFramesOfEncodedVideo = 0;
  int64_t totalTimeOfEncodedVideo = 0;

  // ---- Sending ----

  int audioUploadBitrate = 0;  // Over the current second.
  int videoUploadBitrate = 0;
  int latestUploadedAudioBitrate = 0;  // Over the last three.
  // A real-time push gives here its transport's estimate of the bandwidth, not what it sends,
  // which may be far less.
  int latestUploadedVideoBitrate = 0;
  int audioUploadFps = 0;
  int videoUploadFps = 0;
  int64_t audioPacketsInUploadBuffer = 0;
  int64_t videoPacketsInUploadBuffer = 0;

  // Bytes. These add up over all the pushes of one pusher, a restart's too, where the frames
  // sent below start again with each push.
  int64_t totalSizeOfUploadedPackets = 0;
  int64_t totalTimeOfUploading = 0;
  int64_t totalFramesOfUploadedAudio = 0;
  int64_t totalFramesOfUploadedVideo = 0;
  int64_t totalDurationOfDropingAudioFrames = 0;  // Packets dropped.
  // Every picture that the camera or the application gave the push and that it did not send:
  // packets dropped, pictures that the encoder left out to keep to its bitrate or to catch up,
  // and those lost on the way, by a queue, the renderer or the camera's reader. Once a push has
  // ended, until the next starts, this, the bytes and the audio and video frames sent and the
  // audio packets dropped are those that it ended with, the pictures that it left on their way
  // among the dropped. The packets that the transport dropped (an RTMP reconnection's, for one)
  // count from the pusher's first push on, so a later push starts from those of the earlier.
  int64_t totalDurationOfDropingVideoFrames = 0;
  int totalTimesOfDropingVideoFrames = 0;
  int64_t audioSendFailures = 0;
  // A real-time push counts here also the pictures that its transport threw out because the
  // network, or the machine, could not carry them in time, and those it still held when it
  // reconnected or ended: the server got none of them whole, and they are not among the pictures
  // sent. These two start again as a push ends.
  int64_t videoSendFailures = 0;

  // Where the last picture sent spent its time.
  int captureDelay = 0;
  int encoderDelay = 0;
  int sendDelay = 0;
  int totalDelay = 0;
  int64_t audioDurationFromCaptureToUpload = 0;
  int64_t videoDurationFromCaptureToUpload = 0;

  int64_t beforeAdjustAudioPts = 0;  // The newest time stamps, on the wall clock.
  int64_t beforeAdjustVideoPts = 0;
  int64_t currentlyUploadedAudioFramePts = 0;  // From the start of the stream.
  int64_t currentlyUploadedVideoFramePts = 0;
  int64_t audioVideoPtsDiff = 0;  // How far the video sent is ahead of the sound.

  // ---- RTMP only ----

  int totalTimesOfDisconnect = 0;
  int totalTimesOfReconnect = 0;    // Attempts.
  int64_t afterAdjustAudioPts = 0;  // The newest time stamps, from the start of the stream.
  int64_t afterAdjustVideoPts = 0;
  int64_t lastAudioPtsInBuffer = 0;
  int64_t lastVideoPtsInBuffer = 0;
  int64_t previousVideoKeyframePts = 0;
  int currentUploadPacketSize = 0;        // Bytes.
  int maxSizeOfAudioPacketsInBuffer = 0;  // Bytes in the largest packet sent.
  int maxSizeOfVideoPacketsInBuffer = 0;
  int64_t sendQueueDiff = 0;     // Bytes queued and not sent.
  int lastUploadedSendSize = 0;  // Bytes waiting in the socket, on average.
  int lastUploadedSendTime = 0;  // Microseconds that a send takes, on average.

  // ---- Real-time only ----

  int rtt = 0;
  // For how long the server has acknowledged nothing: no receiver report, no feedback. It grows
  // from the first moment a server stops answering, long before the push counts as lost. Over
  // RTMP too: for how long what was sent has waited with none of it reaching the server.
  int64_t durationWithoutFeedback = 0;
  int audioLostRate = 0;
  int videoLostRate = 0;
  int audioReSendBitRate = 0;
  int videoReSendBitRate = 0;

  // ---- For bug reports ----

  // One value for each of the last ten seconds, as "[1,2,3]".
  std::string videoSendSizeHistory = {};  // Frames sent.
  std::string videoQueueSizeHistory = {};
  std::string audioQueueSizeHistory = {};
  // The counters of every stage of the pipeline.
  std::string debugInfo = {};
};

}  // namespace nexo
