/*
 * Keeps a settable text behind a mutex and hands out a copy frozen at the first read.
 */
#include "effects/base/biz_src.h"

#include <mutex>

namespace bellis {
namespace {

std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& SourceText() {
  static std::string text;
  return text;
}

}  // namespace

void SetBizSrc(std::string source) {
  std::lock_guard lock(SourceMutex());
  SourceText() = std::move(source);
}

const std::string& GetBizSrc() {
  // Copied under the lock, so later SetBizSrc calls cannot alter what callers refer to.
  static const std::string built = [] {
    std::lock_guard lock(SourceMutex());
    return SourceText();
  }();
  return built;
}

}  // namespace bellis
