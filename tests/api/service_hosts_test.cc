/*
 * Checks that HostOrNothing logs an error and returns an empty string for malformed hosts, and
 * returns well-formed ones unchanged.
 */
#include "api/service_hosts.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace nexo::api {
namespace {

TEST(ServiceHosts, SomethingThatIsNoHostIsRefusedAloud) {
  test::LogCapture log(rtc::LS_ERROR);
  for (const char* host : {"https://log.example", "log.example/track", "user@log.example",
                           "log.example?x=1", "log example"}) {
    EXPECT_EQ(HostOrNothing("events", host), "") << host;
    EXPECT_TRUE(log.Contains("the events host \"" + std::string(host) +
                             "\" is not HOST or HOST:PORT; that service stays off"))
        << host;
  }

  // Forgets the five refusals, so the last check sees only what the accepted hosts log; an empty
  // host must be silent too.
  log.Clear();
  for (const char* host : {"", "log.example", "127.0.0.1:8443", "[::1]:8443"}) {
    EXPECT_EQ(HostOrNothing("events", host), host);
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace nexo::api
