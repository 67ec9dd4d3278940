/*
 * Turns the counters of a push into the one block of text that the overlay's text panel shows,
 * keeping no state between calls.
 */
#include "diagnostics/overlay/debug_info.h"

#include <cinttypes>

#include "base/string_format.h"
#include "base/url_mask.h"

namespace diagnostics {

// The pieces are joined in the order in which they appear on the screen. A field that was never
// filled shows its default, 0 or empty text, with nothing to mark it as missing.
std::string CountersText(const NexoPushDebugInfo& info) {
  using rtc::StringPrintf;
  // Passed as an argument for a %s between two figures on one line; leaving out either the %s or
  // the argument would shift the arguments after it.
  constexpr char kSpacer[] = "          ";
  // The URL goes through the mask because a push URL can carry a key, which would otherwise be
  // readable on the screen. The masked string is a temporary that lives until the full expression
  // ends, so its c_str() stays valid during the call.
  return StringPrintf("URL : %s\n\n", rtc::MaskPushUrl(info.url).c_str()) +
         StringPrintf("<System Data>\nCPU : %.2f%%%sMEM : %.2fMB\n\n", info.cpu, kSpacer,
                      info.memory) +
         StringPrintf("<Basic Data>\nChannel : %d, SampleRate: %d\n", info.audioChannel,
                      info.samplerate) +
         StringPrintf("AudioEncoderMode : %d\nVideoEncoderMode : %d\n", info.audioEncoderMode,
                      info.videoEncoderMode) +
         StringPrintf("RES : %s%sUploadBitrate : %dkb/s\n", info.resolution.c_str(), kSpacer,
                      info.allUploadBitrate) +
         StringPrintf("VideoUploadBitrate : %dkb/s%sAudioUploadBitrate : %dkb/s\n",
                      info.videoUploadBitrate, kSpacer, info.audioUploadBitrate) +
         StringPrintf("Width : %d, Heigth: %" PRIu64 "\n", info.videoWidth, info.videoHeight) +
         StringPrintf("AudioEncodeBitrate: %d, VideoEncodeBitrate: %d\n\n",
                      info.audioEncodedBitrate, info.videoEncodedBitrate) +
         StringPrintf("<Queue Buffer>\nVideoRender : %d\n", info.videoRenderBuffer) +
         StringPrintf("VideoEncode : %d%sAudioEncode : %d\n", info.videoEncodeBuffer, kSpacer,
                      info.audioEncodeBuffer) +
         StringPrintf("VideoUpload : %d%sAudioUpload : %d\n\n", info.videoUploadBuffer, kSpacer,
                      info.audioUploadBuffer) +
         StringPrintf("<FPS>\nVideoCapture : %d%sVideoRender : %d\n", info.videoCaptureFPS, kSpacer,
                      info.videoRenderFPS) +
         StringPrintf("VideoEncode : %d%sVideoUpload : %d\n\n", info.videoEncodeFPS, kSpacer,
                      info.videoUploadFPS) +
         StringPrintf("<Drop Packet>\nVideoUpload : %d%sAudioUpload : %d\n\n",
                      info.videoUploadDropCount, kSpacer, info.audioUploadDropCount) +
         StringPrintf("<Bitrate Control>\nAudioUploadLast : %d Kbps\nVideoUploadLast : %d Kbps\n",
                      info.latestUploadAudioBitrate, info.latestUploadVideoBitrate) +
         StringPrintf("BufferSizeLast : %d\nSendTimeLast : %d\n", info.latestUploadSendSize,
                      info.latestUploadSendTime);
}

}  // namespace diagnostics
