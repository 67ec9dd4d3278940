#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace rtqos::bbr {

// Entries for rising packet numbers, found in constant time.
template <typename T>
class PacketIndexedQueue {
 public:
  // Ignored unless the number is above all that are held.
  void Emplace(int64_t number, const T& entry) {
    if (slots_.empty()) first_packet_ = number;
    if (number <= last_packet()) return;
    slots_.resize(number - first_packet_);
    slots_.emplace_back(entry);
    ++present_count_;
  }

  // Null if there is none.
  T* Get(int64_t number) {
    if (number < first_packet_ || number > last_packet()) return nullptr;
    std::optional<T>& slot = slots_[number - first_packet_];
    return slot ? &*slot : nullptr;
  }
  T* Front() { return Get(first_packet_); }

  void Remove(int64_t number) {
    if (!Get(number)) return;
    slots_[number - first_packet_].reset();
    --present_count_;
    for (; !slots_.empty() && !slots_.front(); ++first_packet_) slots_.pop_front();
  }
  void Clear() { *this = {}; }

  size_t present_count() const { return present_count_; }
  // These two have a meaning only while there are entries.
  int64_t first_packet() const { return first_packet_; }
  int64_t last_packet() const { return first_packet_ + std::ssize(slots_) - 1; }

 private:
  std::deque<std::optional<T>> slots_;  // The first is never empty.
  size_t present_count_ = 0;
  int64_t first_packet_ = 0;
};

}  // namespace rtqos::bbr
