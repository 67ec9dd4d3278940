#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace avbase::crash {

// Text that is built without the heap, for use inside a signal handler. What does not fit is cut.
// Formats must be of integers and strings only, for which the C library needs no memory or lock.
template <size_t kCapacity>
class FixedText {
 public:
  [[gnu::format(printf, 2, 3)]] FixedText& Add(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AddV(format, arguments);
    va_end(arguments);
    return *this;
  }
  [[gnu::format(printf, 2, 0)]] void AddV(const char* format, va_list arguments) {
    const int wanted = std::vsnprintf(text_ + size_, kCapacity - size_, format, arguments);
    size_ = std::min(size_ + static_cast<size_t>(std::max(wanted, 0)), kCapacity - 1);
  }
  void Clear() { text_[size_ = 0] = '\0'; }

  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[kCapacity] = {};
  size_t size_ = 0;
};

}  // namespace avbase::crash
