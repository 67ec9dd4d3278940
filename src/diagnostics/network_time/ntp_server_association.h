#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/network_time/ntp_time.h"

namespace diagnostics {

// The exchange with one time server: when to ask, which answers to believe, and what the last eight
// say of the local clock. It does no I/O. Not thread-safe.
class NtpServerAssociation {
 public:
  static constexpr size_t kPacketSize = 48;

  explicit NtpServerAssociation(std::string server) : server_(std::move(server)) {}

  // Starts afresh, with a query in about two seconds.
  void enable();
  // Stops asking, and stops counting, until it is enabled again.
  void snooze();
  // For when the local clock has been set.
  void ForgetOffsets();

  // `os::kNoDeadline` unless enabled.
  os::TimePoint next_query() const { return next_query_; }
  // Returns the query to send now, and schedules the next.
  std::vector<uint8_t> queryTimeServer();
  // Ignores whatever is not the answer to the last query.
  void decodePacket(std::span<const uint8_t> datagram);

  const std::string& server() const { return server_; }
  bool active() const { return active_; }        // It has given an acceptable answer.
  bool trusty() const { return trusty_; }        // Its answers agree.
  double offset() const { return offset_; }      // Local minus server time, in seconds.
  double max_diff() const { return max_diff_; }  // The most that the offset can be wrong by.
  double dispersion() const { return dispersion_ms_; }
  std::string description() const;

 private:
  std::vector<uint8_t> createPacket();
  void ScheduleQuery();
  void reportFromDelegate(double measured_offset);

  const std::string server_;
  std::minstd_rand random_{std::random_device()()};
  os::TimePoint next_query_ = os::kNoDeadline;
  size_t polling_interval_index_ = 0;
  std::optional<ntpTime> query_time_;  // Of the query that awaits its answer.

  std::array<std::optional<double>, 8> offsets_;
  size_t next_offset_ = 0;

  bool active_ = false;
  bool trusty_ = false;
  int stratum_ = 0;
  double offset_ = std::numeric_limits<double>::infinity();
  double max_diff_ = 0;
  double roundtrip_ = 0;
  double dispersion_ms_ = 0;
};

}  // namespace diagnostics
