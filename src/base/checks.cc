#include "base/checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rtc {

FatalErrorMessage::FatalErrorMessage(const char* file, int line) {
  const int error = errno;
  stream_ << "\n\n#\n# Fatal error in " << file << ", line " << line
          << "\n# last system error: " << error << "\n# ";
}

FatalErrorMessage::FatalErrorMessage(const char* file, int line, std::string_view failed_check)
    : FatalErrorMessage(file, line) {
  stream_ << "Check failed: " << failed_check << "\n# ";
}

FatalErrorMessage::~FatalErrorMessage() {
  std::fflush(stdout);
  std::fflush(stderr);
  stream_ << "\n#\n";
  std::fputs(stream_.str().c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace rtc
