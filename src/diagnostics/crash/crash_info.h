// Looks at the process from inside a crash handler: its stacks, threads and loaded images. Nothing
// here uses the heap or takes a lock.

#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <span>

#include "diagnostics/crash/fixed_text.h"

namespace avbase::crash {

// Code addresses, innermost first.
struct Backtrace {
  std::span<const uintptr_t> frames() const { return std::span(addresses).first(size); }

  std::array<uintptr_t, 128> addresses;
  size_t size = 0;
};

struct BinaryImageInfo {
  const char* name() const;

  uintptr_t start = 0;  // The load base, so that offsets from it suit addr2line.
  uintptr_t end = 0;    // Inclusive.
  FixedText<512> path;
  FixedText<33> uuid;  // The first 16 bytes of the build id.
};

// Large: keep it off the stack.
class BinaryImages {
 public:
  void Load();
  // In order of address.
  std::span<const BinaryImageInfo> all() const { return std::span(images_).first(count_); }
  // Null for an address outside all of them.
  const BinaryImageInfo* Find(uintptr_t address) const;

 private:
  void AddMapping(const char* line);

  std::array<BinaryImageInfo, 512> images_;
  size_t count_ = 0;
};

// Loads the unwinder, which does need the heap. Call it before any crash.
void PrepareBacktraces();
// For the top of a fault handler: does not return if the fault came from unwinding a broken stack.
void AbandonUnwindingIfUnderWay();

// The stack of the code that a signal interrupted.
void GetContextBacktrace(const ucontext_t& context, Backtrace& stack);
// The stack from the frame that `return_address` lies in.
void GetCurrentBacktrace(const void* return_address, Backtrace& stack);
// Has another thread store its stack. Returns 0, or an error number if it has not after 50 ms.
int GetThreadBacktrace(int thread_id, Backtrace& stack);

// Fills `thread_ids` and returns the part that it filled.
std::span<int> GetAllThreads(std::span<int> thread_ids);
FixedText<32> GetThreadName(int thread_id);

}  // namespace avbase::crash
