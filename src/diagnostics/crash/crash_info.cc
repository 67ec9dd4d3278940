/*
 * Gathers facts about the running process from the kernel: images from /proc/self/maps, threads
 * from /proc/self/task, and memory through a system call that can fail without a fault. A stack
 * comes from the unwinder, or from the chain of frame pointers if the unwinder finds no caller.
 * For another thread, GetThreadBacktrace posts the thread's id in g_stack_request and sends it a
 * signal; the handler runs the same code there and answers through g_requested_stack. A fault
 * during unwinding leads back into Unwind by way of AbandonUnwindingIfUnderWay, which the fault
 * handler has to call.
 */
#include "diagnostics/crash/crash_info.h"

#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "os/file_descriptor.h"

namespace avbase::crash {
namespace {

// Callers walked besides the program counter, so at most 51 of the 128 places are used.
constexpr size_t kMaxWalkedFrames = 50;
constexpr int kThreadAnswerLimitMs = 50;
constexpr size_t kUuidBytes = 16;

// Through the kernel, so that a bad address is a failure and not another fault.
template <typename T>
bool ReadMemory(uintptr_t address, T& value) {
  const iovec to = {&value, sizeof value};
  const iovec from = {reinterpret_cast<void*>(address), sizeof value};
  return process_vm_readv(getpid(), &to, 1, &from, 1, 0) == sizeof value;
}

// ---- Images ----

void AddBuildId(uintptr_t notes, uintptr_t end, BinaryImageInfo& image) {
  // Names and descriptions in a note are padded to four bytes: a size of 5 takes up 8, a size of 4
  // stays 4.
  const auto padded = [](uintptr_t size) { return (size + 3) & ~uintptr_t{3}; };
  for (ElfW(Nhdr) note; notes + sizeof note <= end && ReadMemory(notes, note);) {
    const uintptr_t description = notes + sizeof note + padded(note.n_namesz);
    std::array<uint8_t, kUuidBytes> id;
    if (note.n_type == NT_GNU_BUILD_ID && ReadMemory(description, id)) {
      for (const uint8_t byte : id) image.uuid.Add("%02X", byte);
      return;
    }
    notes = description + padded(note.n_descsz);
  }
}

// False if no ELF file starts there.
bool ReadElfHeaders(BinaryImageInfo& image) {
  ElfW(Ehdr) header;
  if (!ReadMemory(image.start, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // A position-independent image states its addresses relative to where it was loaded; one of a
  // fixed address states them in full, so nothing is added.
  const uintptr_t bias = header.e_type == ET_DYN ? image.start : 0;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    // A program header that cannot be read is skipped. The image still counts, if need be with an
    // empty uuid.
    if (ReadMemory(image.start + header.e_phoff + i * sizeof segment, segment) &&
        segment.p_type == PT_NOTE) {
      AddBuildId(bias + segment.p_vaddr, bias + segment.p_vaddr + segment.p_memsz, image);
    }
  }
  return true;
}

// ---- Stacks ----

// This model never allocates on first use.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* t_unwinding = nullptr;

// Keeps the frames from `first` outward; none if it is not among them or the stack is broken.
void Unwind(uintptr_t first, Backtrace& stack) {
  stack.size = 0;
  sigjmp_buf escape;
  void* addresses[std::size(Backtrace().addresses)];
  // The signal mask is saved because the jump back comes out of a fault handler, where the signal
  // is blocked. Without restoring it, that signal would stay blocked on this thread.
  if (sigsetjmp(escape, /*savemask=*/1) == 0) {
    t_unwinding = &escape;
    for (void* address : std::span(addresses, backtrace(addresses, std::size(addresses)))) {
      const auto value = reinterpret_cast<uintptr_t>(address);
      // Skips the frames of the crash handling itself: of handler, trampoline, `first`, main, the
      // last two are kept.
      if (stack.size > 0 || value == first) stack.addresses[stack.size++] = value;
    }
  }
  // Reached on both paths. A pointer left behind would send a later fault into a frame that no
  // longer exists.
  t_unwinding = nullptr;
}

void WalkFramePointers(uintptr_t program_counter, uintptr_t frame, Backtrace& stack) {
  // What a frame pointer points at on x86-64: the caller's saved frame pointer, then the return
  // address.
  struct {
    uintptr_t next_frame;
    uintptr_t return_address;
  } link;
  stack.addresses[0] = program_counter;
  // Ends at an unreadable frame or a return address of 0 or 1. The limit also ends a damaged chain
  // that runs in a circle.
  for (stack.size = 1;
       stack.size <= kMaxWalkedFrames && ReadMemory(frame, link) && link.return_address > 1;
       frame = link.next_frame) {
    stack.addresses[stack.size++] = link.return_address;
  }
}

// The thread that is asked for its stack, then one of these.
constexpr int kAnswering = -1;
constexpr int kAnswered = -2;
// Zero if nothing is asked. Thread ids are positive, so they cannot be mistaken for the two
// negative states.
std::atomic<int> g_stack_request = 0;
// Belongs to the answering thread until the state becomes kAnswered; only then may the asking
// thread read it.
Backtrace g_requested_stack;

void AnswerStackRequest(int /*signal*/, siginfo_t* /*info*/, void* context) {
  const int saved_errno = errno;
  // A signal that arrives after the asker gave up finds 0 or another thread's id here, and then
  // the stack is left alone.
  if (int asked = gettid(); g_stack_request.compare_exchange_strong(asked, kAnswering)) {
    GetContextBacktrace(*static_cast<ucontext_t*>(context), g_requested_stack);
    int answering = kAnswering;
    g_stack_request.compare_exchange_strong(answering, kAnswered);
  }
  // The interrupted code may be about to read errno from a call of its own.
  errno = saved_errno;
}

}  // namespace

// Without a slash rfind gives npos, and npos + 1 wraps to 0, which yields the whole path.
const char* BinaryImageInfo::name() const { return path.c_str() + (path.view().rfind('/') + 1); }

void BinaryImages::Load() {
  count_ = 0;
  const os::FileDescriptor maps(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  // Lives outside the read loop, since a line may begin in one block and end in the next.
  FixedText<1024> line;
  char block[1024];
  for (ssize_t size; (size = read(maps.get(), block, sizeof block)) > 0;) {
    for (const char c : std::span(block, size)) {
      if (c != '\n') {
        line.Add("%c", c);
        continue;
      }
      AddMapping(line.c_str());
      line.Clear();
    }
  }
}

// "START-END rwxp OFFSET DEVICE INODE PATH"
void BinaryImages::AddMapping(const char* line) {
  // The space, the four letters and the space that lie between END and OFFSET.
  constexpr int kPermissionsWidth = 6;
  const char* const path = std::strchr(line, '/');
  if (path == nullptr) return;
  char* rest = nullptr;
  const uintptr_t start = std::strtoull(line, &rest, 16);
  // The kernel's END is exclusive: "1000-3000" becomes 0x1000 to 0x2fff.
  const uintptr_t end = std::strtoull(rest + 1, &rest, 16) - 1;
  const uintptr_t offset = std::strtoull(rest + kPermissionsWidth, nullptr, 16);

  // Later parts of the same file extend its image: 3000-5000 at offset 2000 moves the end from
  // 0x2fff to 0x4fff. Mappings without a path have returned above and do not come between.
  if (count_ > 0 && offset != 0 && images_[count_ - 1].path.view() == path) {
    images_[count_ - 1].end = end;
  } else if (offset == 0 && count_ < images_.size()) {
    // The slot is filled first and counted only if an ELF file starts there; otherwise the next
    // candidate overwrites it.
    BinaryImageInfo& image = images_[count_] = {start, end};
    image.path.Add("%s", path);
    if (ReadElfHeaders(image)) ++count_;
  }
}

const BinaryImageInfo* BinaryImages::Find(uintptr_t address) const {
  const auto images = all();
  // Relies on the order of address. With images 0x1000-0x2fff and 0x5000-0x6fff, 0x4000 finds the
  // second, whose start then rules it out.
  const auto image = std::ranges::lower_bound(images, address, {}, &BinaryImageInfo::end);
  return image != images.end() && image->start <= address ? &*image : nullptr;
}

void PrepareBacktraces() {
  void* address = nullptr;
  backtrace(&address, 1);
}

void AbandonUnwindingIfUnderWay() {
  if (t_unwinding != nullptr) siglongjmp(*t_unwinding, 1);
}

// The unwinder comes first, because the C library keeps no frame pointers.
void GetContextBacktrace(const ucontext_t& context, Backtrace& stack) {
  const auto program_counter = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  Unwind(program_counter, stack);
  // One frame is only the interrupted code itself, without a caller, so the frame pointers are
  // tried.
  if (stack.size > 1) return;
  WalkFramePointers(program_counter, static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RBP]),
                    stack);
}

void GetCurrentBacktrace(const void* return_address, Backtrace& stack) {
  Unwind(reinterpret_cast<uintptr_t>(return_address), stack);
}

int GetThreadBacktrace(int thread_id, Backtrace& stack) {
  // The handler stays, since a thread that blocks the signal may take it at any later time.
  const int signal = SIGRTMAX - 2;
  struct sigaction action = {};
  action.sa_sigaction = AnswerStackRequest;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  // Must be set before the signal is sent, or the handler could run, find no request and leave
  // without an answer.
  g_stack_request = thread_id;
  if (sigaction(signal, &action, nullptr) != 0 || tgkill(getpid(), thread_id, signal) != 0) {
    return errno;
  }
  for (int waited_ms = 0; waited_ms < kThreadAnswerLimitMs && g_stack_request != kAnswered;
       ++waited_ms) {
    poll(nullptr, 0, 1);
  }
  // Takes the answer and closes the request in one step, so an answer in the last moment still
  // counts and a later one is ignored.
  if (g_stack_request.exchange(0) != kAnswered) return ETIMEDOUT;
  stack = g_requested_stack;
  return 0;
}

std::span<int> GetAllThreads(std::span<int> thread_ids) {
  const os::FileDescriptor tasks(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t count = 0;
  alignas(dirent64) char block[2048];
  for (ssize_t size; (size = getdents64(tasks.get(), block, sizeof block)) > 0;) {
    for (const char* entry = block; entry < block + size && count < thread_ids.size();) {
      // "." and ".." give 0 and drop out, as thread ids are positive.
      const int id = std::atoi(entry + offsetof(dirent64, d_name));
      if (id > 0) thread_ids[count++] = id;
      entry += *reinterpret_cast<const uint16_t*>(entry + offsetof(dirent64, d_reclen));
    }
  }
  return thread_ids.first(count);
}

FixedText<32> GetThreadName(int thread_id) {
  const os::FileDescriptor file(open(
      FixedText<64>().Add("/proc/self/task/%d/comm", thread_id).c_str(), O_RDONLY | O_CLOEXEC));
  char line[32] = {};
  const ssize_t size = read(file.get(), line, sizeof line - 1);
  // Drops the newline that ends the name. A failed read gives -1, which becomes a length of 0 and
  // an empty name.
  return FixedText<32>().Add("%.*s", static_cast<int>(std::max<ssize_t>(size - 1, 0)), line);
}

}  // namespace avbase::crash
