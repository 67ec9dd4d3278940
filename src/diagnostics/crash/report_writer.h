#pragma once

#include <csignal>
#include <optional>

#include "diagnostics/crash/crash_desc_info.h"
#include "diagnostics/crash/crash_info.h"
#include "diagnostics/crash/report_template.h"

namespace avbase::crash {

struct Crash {
  CrashType type;
  const Backtrace& stack;
  int signal = SIGABRT;
  int signal_code = 0;
  const char* extra_text = "";
};

// If one of the template's modules is in the stack, writes the report and the description file,
// and leaves that description in `line`; otherwise returns nothing. Uses no heap and no lock, but
// static storage: one thread at a time.
std::optional<CaptureResult> HandleCrash(const Crash& crash, const ReportTemplate& prepared,
                                         DescLine& line);

}  // namespace avbase::crash
