// The prefixes by which the lines of the audio device are known in the log.

#pragma once

#include "base/logging.h"
#include "base/string_format.h"

// The module, its buffers and its anomaly detector. For member functions.
#define MODULE_LOG_AS(severity, operation) \
  NEXO_LOG(severity) << "<A><DM> [" << this << "] [Func:" << (operation) << "] "
#define MODULE_LOG(severity) MODULE_LOG_AS(severity, __func__)

// The monitor and the virtual devices. For member functions.
#define SHORT_LOG_AS(severity, operation) \
  NEXO_LOG(severity) << "<A> [" << this << "] [Func:" << (operation) << "] "
#define SHORT_LOG(severity) SHORT_LOG_AS(severity, __func__)

// The platform's device, its I/O unit and the audio session, in the manner of printf.
#define DEVICE_LOGF(severity, ...)                                   \
  NEXO_LOG(severity) << "<Audio> [Linux] [Func:" << __func__ << "] " \
                     << ::rtc::StringPrintf(__VA_ARGS__)

// The course of the platform device's operations.
#define DEVICE_TRACE() NEXO_LOG(LS_INFO) << "AudioDeviceIOS::"
