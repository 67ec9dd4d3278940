#pragma once

#include "base/logging.h"

// The log of the QoS engine and everything below it: RQSE_LOG(LS_INFO) << "text".
#define RQSE_LOG(severity) NEXO_LOG(severity) << "<RQSE> "

namespace rtqos {

inline constexpr char kTraceCategory[] = "rtmedia";
// Events that occur for every packet.
inline constexpr char kRtpTraceCategory[] = "disabled-by-default-rtmedia_rtp";

// For log text that takes more than one statement to build.
inline bool IsVerboseLogOn() { return rtc::LogLine::IsEnabled(rtc::LS_VERBOSE); }

}  // namespace rtqos
