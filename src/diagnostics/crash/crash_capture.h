// Hooks the three ways in which a process dies: a fatal signal, an uncaught exception and a failed
// allocation. At most one report is written for a process, and the crash then goes on to whatever
// handled it before. The hooks are the process's, so these are plain functions; one thread at a
// time may call them.

#pragma once

#include <functional>
#include <memory>

#include "diagnostics/crash/crash_desc_info.h"
#include "diagnostics/crash/report_template.h"

namespace avbase::crash {

// Runs on a thread that was kept waiting for it, since a crash handler can do so little. The
// process goes on dying when it returns, or after five seconds.
using CrashCallback = std::function<void(const CrashDescInfo&)>;

// Only the first call's `callback` counts. False if nothing could be hooked.
bool InstallCrashCapture(CrashCallback callback);
void UninstallCrashCapture();

void SetReportTemplate(std::unique_ptr<const ReportTemplate> prepared);

// Lets the calling thread report an overflow of its stack, if capture is installed. The library's
// threads do this by themselves. Any thread.
void GiveThreadAnAlternateStack();

}  // namespace avbase::crash
