#pragma once

#include <cstdint>
#include <string>

namespace diagnostics {

// The counters of one push, as the overlay shows them. Bitrates are in kbit/s.
struct NexoPushDebugInfo {
  std::string url;  // Masked before it is shown.
  float cpu = 0;
  float memory = 0;
  std::string resolution;
  int videoWidth = 0;
  uint64_t videoHeight = 0;
  int audioEncodedBitrate = 0;
  int videoEncodedBitrate = 0;
  int samplerate = 0;
  int audioChannel = 0;
  int audioEncoderMode = 0;
  int videoEncoderMode = 0;
  int videoRenderBuffer = 0;
  int videoEncodeBuffer = 0;
  int videoUploadBuffer = 0;
  int audioEncodeBuffer = 0;
  int audioUploadBuffer = 0;
  int allUploadBitrate = 0;
  int videoUploadBitrate = 0;
  int audioUploadBitrate = 0;
  int videoCaptureFPS = 0;
  int videoRenderFPS = 0;
  int videoEncodeFPS = 0;
  int videoUploadFPS = 0;
  int audioUploadFPS = 0;
  int audioUploadDropCount = 0;
  int videoUploadDropCount = 0;
  uint64_t currentUploadVideoPts = 0;
  uint64_t currentUploadAudioPts = 0;
  int latestUploadVideoBitrate = 0;
  int latestUploadAudioBitrate = 0;
  int latestUploadSendSize = 0;
  int latestUploadSendTime = 0;
};

// What the text panel shows.
std::string CountersText(const NexoPushDebugInfo& info);

}  // namespace diagnostics
