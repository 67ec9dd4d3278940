/*
 * Lets a send-only host satisfy the receive interface; with no state behind it, the calls need no
 * order.
 */
#include "realtime/qos/receive_side.h"

namespace rtqos {
namespace {

class IdleReceiveEngine final : public ReceiveEngine {
 public:
  void UpdateReceiveStreams(std::span<const rqse_stream_profile_s>, ReceiveOperation) override {}
  void AddRtp(std::span<const uint8_t>, MediaKind, bool) override {}
  std::optional<ReceivedVideoFrame> GetVideoFrame(uint32_t) override { return std::nullopt; }
  std::optional<ReceivedAudioFrame> GetAudioFrame(uint32_t) override { return std::nullopt; }
  void AddVideoDecodedResult(uint32_t, const VideoDecodedResult&) override {}
};

}  // namespace

// The parameter is destroyed without being stored, so the engine does not prolong the life of
// anything these callbacks captured.
std::unique_ptr<ReceiveEngine> MakeIdleReceiveEngine(ReceiveEngine::Callbacks) {
  return std::make_unique<IdleReceiveEngine>();
}

}  // namespace rtqos
