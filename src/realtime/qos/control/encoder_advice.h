// What the video dynamic control asks of the host's encoder.

#pragma once

#include <cstdint>

namespace rtqos {

// The settings to encode with from now on.
struct UpdateStatusResult {
  bool operator==(const UpdateStatusResult&) const = default;

  uint32_t ssrc = 0;
  int32_t br = 0;  // bit/s; 0 suspends the stream.
  uint16_t fps = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  bool same_min_max_qp_svc = false;  // One QP range for every temporal layer.
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;  // The value of the last VBCM message.
  bool fast_qp = false;   // The encoder may move its QP quickly.
};

// Something to do once.
struct UpdateEventResult {
  uint32_t ssrc = 0;
  bool drop = false;
  bool key = false;
  uint64_t ltr = 0;  // The RPSI value, or 0. From 2^47 on it asks for a recovery frame.
};

// Called on the control's own queue.
class VideoDynamicObserver {
 public:
  virtual ~VideoDynamicObserver() = default;

  virtual void OnVideoStatusStrategy(uint32_t ssrc, const UpdateStatusResult& result) = 0;
  virtual void OnVideoEventStrategy(uint32_t ssrc, const UpdateEventResult& result) = 0;
  // A receiver's request has started the stream: the bandwidth must be shared out again.
  virtual void OnTriggerBWStragtegy(uint32_t ssrc) = 0;
};

}  // namespace rtqos
