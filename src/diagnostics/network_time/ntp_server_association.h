#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/network_time/ntp_time.h"
#include "os/file_descriptor.h"

namespace diagnostics {

// The exchange with one time server: when to ask, which answers to believe, and what the last eight
// say of the local clock. It owns a UDP socket connected to the server, so that nobody else's
// datagrams reach it; without one it sends nothing and can still be fed answers. Not thread-safe:
// its owner serialises the calls.
class NtpServerAssociation {
 public:
  static constexpr size_t kPacketSize = 48;

  // `server` is the numeric address, for the log.
  explicit NtpServerAssociation(std::string server, os::FileDescriptor socket = {});

  // The first address that the system's resolver gives for `host`, as text.
  static std::optional<std::string> ipAddrFromName(const std::string& host);
  // Adds a socket connected to each address that the resolver gives for `server` ("host" or
  // "host:port", port 123 by default), under that address and port. Blocks while it resolves.
  static void ConnectToEachAddress(const std::string& server,
                                   std::map<std::string, os::FileDescriptor>& sockets);
  // Unix seconds.
  static double dateFromNetworkTime(ntpTime time);

  // Starts afresh, with a query within 2.5 seconds.
  void enable();
  // Stops asking, and counts as inactive, until it is enabled again.
  void snooze();
  // The same, for good unless it is enabled again.
  void finish();
  // For when the local clock has been set.
  void ForgetOffsets();

  int socket() const { return socket_.get(); }
  // `os::kNoDeadline` unless enabled.
  os::TimePoint next_query() const { return next_query_; }
  // When the query is due: sends it, and schedules the next.
  void queryTimeServer();
  void sendTimeQuery();
  // A new query, whose transmit time is the one its answer must carry.
  std::vector<uint8_t> createPacket();
  // Reads the datagram waiting on the socket, if any, and returns whether there was one.
  bool ReceiveAnswer();
  // Ignores whatever is not the one answer to the last query.
  void decodePacket(std::span<const uint8_t> datagram);

  const std::string& server() const { return server_; }
  bool active() const { return active_; }    // It has given an acceptable answer.
  bool trusty() const { return trusty_; }    // Its answers agree.
  double offset() const { return offset_; }  // Local minus server time, in seconds.
  // The server's reference time minus the middle of the last accepted exchange, in seconds.
  double offset_diff() const { return offset_diff_; }
  // Half the last accepted exchange: the most that its offset can be wrong by, in seconds.
  double max_diff() const { return max_diff_; }
  double root_delay() const { return header_.root_delay_ms; }  // Milliseconds.
  double dispersion() const { return header_.dispersion_ms; }  // Milliseconds.
  // The last accepted exchange less the time that the server held it, in seconds.
  double roundtrip() const { return roundtrip_; }

  std::string prettyPrintPacket() const;
  std::string prettyPrintTimers() const;
  std::string description() const;

 private:
  // Of the last answer to a query of ours.
  struct Header {
    int li = 0;
    int vn = 0;
    int mode = 0;
    int stratum = 0;
    int poll = 0;
    int prec = 0;
    uint32_t refid = 0;
    double root_delay_ms = 0;
    double dispersion_ms = 0;
    ntpTime reference = 0;
  };

  void ScheduleQuery();
  bool IsAcceptable() const;
  void reportFromDelegate();

  const std::string server_;
  const os::FileDescriptor socket_;
  std::minstd_rand random_{std::random_device()()};
  os::TimePoint next_query_ = os::kNoDeadline;
  size_t polling_interval_index_ = 0;
  std::optional<ntpTime> awaited_;  // The transmit time of the query that awaits its answer.

  Header header_;
  ntpTime client_send_ = 0;  // T1
  ntpTime server_recv_ = 0;  // T2
  ntpTime server_send_ = 0;  // T3
  ntpTime client_recv_ = 0;  // T4

  // The last eight offsets; empty ones are unknown, infinite ones refused.
  std::array<std::optional<double>, 8> offsets_;
  size_t next_offset_ = 0;

  bool active_ = false;
  bool trusty_ = false;
  double offset_ = std::numeric_limits<double>::infinity();
  double offset_diff_ = 0;
  double max_diff_ = 0;
  double roundtrip_ = 0;
};

}  // namespace diagnostics
