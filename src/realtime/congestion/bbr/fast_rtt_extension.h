#pragma once

#include <cstdint>
#include <optional>

namespace rtqos::bbr {

// Follows sudden jumps of the one-way delay, as radio links have them, and what has since been
// made up. The congestion window grows by as much, so that a jump does not stall the sender.
class FastRttExtension {
 public:
  // For each received packet in order of arrival. The number is only logged.
  void OnPacket(int64_t number, int64_t sent_time_us, int64_t arrival_us, bool is_last_of_feedback);
  void Reset();

  int64_t value_us() const { return fast_rtt_ext_; }

 private:
  void Recompute();

  std::optional<int64_t> last_delay_us_;
  int64_t fast_rtt_ext_ = 0;
  int64_t fast_rtt_ext_base_ = 0;      // The jumps.
  int64_t fast_rtt_ext_take_off_ = 0;  // The smaller changes since.
  bool first_jitter_ = true;
};

}  // namespace rtqos::bbr
