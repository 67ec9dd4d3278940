#include "diagnostics/crash/report_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "os/clock.h"
#include "os/file_descriptor.h"
#include "platform/app_lifecycle.h"

namespace avbase::crash {
namespace {

constexpr size_t kMaxThreads = 512;
using Path = FixedText<4096>;

BinaryImages g_images;

class TextFile {
 public:
  explicit TextFile(const char* path)
      : file_(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)),
        ok_(file_.valid()) {}

  void Write(std::string_view text) {
    ok_ =
        ok_ && TEMP_FAILURE_RETRY(write(file_.get(), text.data(), text.size())) == std::ssize(text);
  }
  [[gnu::format(printf, 2, 3)]] void Print(const char* format, ...) {
    FixedText<2048> text;
    va_list arguments;
    va_start(arguments, format);
    text.AddV(format, arguments);
    va_end(arguments);
    Write(text.view());
  }
  bool ok() const { return ok_; }

 private:
  const os::FileDescriptor file_;
  bool ok_;
};

bool NameContains(const BinaryImageInfo* image, const std::string& module) {
  return image != nullptr && std::strstr(image->name(), module.c_str()) != nullptr;
}

// The order of the modules counts, not that of the frames.
const std::string* FindCrashModule(const Backtrace& stack, const ReportTemplate& prepared) {
  for (const std::string& module : prepared.modules) {
    for (const uintptr_t address : stack.frames()) {
      if (NameContains(g_images.Find(address), module)) return &module;
    }
  }
  return nullptr;
}

// The kind of exception that a system crash log gives the signal, and the signal's name.
FixedText<64> FormatExceptionInfo(int signal) {
  const char* type = "EXC_CRASH";
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      type = "EXC_BAD_ACCESS";
      break;
    case SIGILL:
      type = "EXC_BAD_INSTRUCTION";
      break;
    case SIGFPE:
      type = "EXC_ARITHMETIC";
      break;
    case SIGTRAP:
      type = "EXC_BREAKPOINT";
      break;
  }
  const char* const name = sigabbrev_np(signal);
  return FixedText<64>().Add("%s (%s%s)", type, name != nullptr ? "SIG" : "",
                             name != nullptr ? name : "???");
}

// The layout is that of a system crash log, which the collection service parses.
class ReportWriter {
 public:
  ReportWriter(const Crash& crash, const ReportTemplate& prepared, const char* path)
      : crash_(crash), prepared_(prepared), out_(path) {}

  bool WriteCrashReport(int64_t now_us, const std::string& module, CrashStackInfo& info) {
    std::array<int, kMaxThreads> storage;
    const std::span<const int> threads = GetAllThreads(storage);
    if (!out_.ok() || threads.empty()) return false;
    DescribeStack(module, info);

    WriteHeader(now_us);
    WriteException(std::ranges::find(threads, gettid()) - threads.begin());
    for (size_t index = 0; index < threads.size(); ++index) WriteThread(index, threads[index]);
    WriteImages();
    WriteStatistics(now_us);
    WriteUserInfo(info);
    return out_.ok();
  }

 private:
  bool IsOwn(const BinaryImageInfo* image) const {
    return std::ranges::any_of(prepared_.modules,
                               [&](const auto& module) { return NameContains(image, module); });
  }

  void DescribeStack(const std::string& module, CrashStackInfo& info) const {
    info.stackDeep = static_cast<int>(crash_.stack.size);
    for (int index = 0; index < info.stackDeep; ++index) {
      const uintptr_t address = crash_.stack.addresses[index];
      const BinaryImageInfo* const image = g_images.Find(address);
      if (image == nullptr || !(IsOwn(image) || image->path.view() == prepared_.executable_path)) {
        continue;
      }
      if (info.appFirstIndex < 0) info.appFirstIndex = index;
      if (!NameContains(image, module)) continue;
      info.moduleFirstIndex = index;
      info.crashTag.Add("%016" PRIxPTR, address - image->start);
      info.crashMsg.Add("%s", image->name());
      return;
    }
  }

  void WriteHeader(int64_t now_us) {
    out_.Write(prepared_.identity_block);
    out_.Print(
        "\nDate/Time:      %s\nLaunch Time:    %s\nOS Version:     %s\nReport Version: 104\n\n",
        prepared_.FormatDate(now_us).c_str(), prepared_.FormatDate(prepared_.launch_us).c_str(),
        prepared_.os_version.c_str());
  }

  void WriteException(ptrdiff_t crashed_thread) {
    out_.Print("Exception Type:  %s\nException Codes: 0x%016llx, 0x%016llx\n",
               FormatExceptionInfo(crash_.signal).c_str(), static_cast<long long>(crash_.signal),
               static_cast<long long>(crash_.signal_code));
    out_.Print("Crashed Thread:  %td\n\n", crashed_thread);
    if (*crash_.extra_text != '\0') out_.Print("%s\n", crash_.extra_text);
    out_.Write("Last Exception Backtrace:\n");
    WriteStack(crash_.stack);
  }

  void WriteThread(size_t index, int thread_id) {
    if (const auto name = GetThreadName(thread_id); !name.view().empty()) {
      out_.Print("Thread %zu name:  %s\n", index, name.c_str());
    }
    const bool crashed = thread_id == gettid();
    out_.Print("Thread %zu%s:\n", index, crashed ? " Crashed" : "");
    Backtrace stack = crash_.stack;
    if (const int error = crashed ? 0 : GetThreadBacktrace(thread_id, stack); error != 0) {
      return out_.Print("Fail to get information about thread: %d\n\n", error);
    }
    WriteStack(stack);
  }

  void WriteStack(const Backtrace& stack) {
    for (int index = 0; const uintptr_t address : stack.frames()) {
      const BinaryImageInfo* const image = g_images.Find(address);
      const uintptr_t start = image != nullptr ? image->start : 0;
      out_.Print("%-4d%-35s 0x%016" PRIxPTR, index++, image != nullptr ? image->name() : "???",
                 address);
      if (!IsOwn(image)) out_.Print(" 0x%" PRIxPTR " +", start);
      out_.Print(" %" PRIuPTR "\n", address - start);
    }
    out_.Write("\n");
  }

  void WriteImages() {
    out_.Write("Binary Images:\n");
    for (const BinaryImageInfo& image : g_images.all()) {
      out_.Print("%#18" PRIxPTR " - %#18" PRIxPTR "  %s x86_64  <%s> %s\n", image.start, image.end,
                 image.name(), image.uuid.c_str(), image.path.c_str());
    }
    out_.Write("\n");
  }

  void WriteStatistics(int64_t now_us) {
    const int64_t age_us = std::max<int64_t>(now_us - prepared_.launch_us, 0);
    FixedText<32> age;
    age.Add("%" PRId64 ".%06" PRId64, age_us / 1'000'000, age_us % 1'000'000);
    const bool is_active = platform::CurrentAppState() == platform::AppState::kActive;
    const char* const active = is_active ? "true" : "false";
    out_.Print(
        "Application Stats:\n{\n"
        "    \"active_time_since_last_crash\": %s,\n"
        "    \"active_time_since_launch\": %s,\n"
        "    \"application_active\": %s,\n"
        "    \"application_in_foreground\": %s,\n"
        "    \"background_time_since_last_crash\": 0,\n"
        "    \"background_time_since_launch\": 0,\n"
        "    \"launches_since_last_crash\": 1,\n"
        "    \"sessions_since_last_crash\": 1,\n"
        "    \"sessions_since_launch\": 1\n}\n\n",
        age.c_str(), age.c_str(), active, active);
  }

  void WriteUserInfo(const CrashStackInfo& info) {
    const char* separator = "User Info:\n{\n";
    for (const auto& [key, prepared_value] : prepared_.user_info) {
      FixedText<1024> value;
      value.Add("%s", prepared_value.c_str());
      if (key == "kst_appFirstIndex") value.Add("%d", info.appFirstIndex);
      if (key == "kst_moduleFirstIndex") value.Add("%d", info.moduleFirstIndex);
      if (key == "kst_stackDeep") value.Add("%d", info.stackDeep);
      if (key == "kst_crashTag") value.Add("%s", info.crashTag.c_str());
      if (key == "kst_crashMsg") value.Add("%s", info.crashMsg.c_str());
      out_.Print("%s    \"%s\": \"%s\"", separator, key.c_str(), value.c_str());
      separator = ",\n";
    }
    out_.Write("\n}\n\n");
  }

  const Crash& crash_;
  const ReportTemplate& prepared_;
  TextFile out_;
};

}  // namespace

std::optional<CaptureResult> HandleCrash(const Crash& crash, const ReportTemplate& prepared,
                                         DescLine& line) {
  g_images.Load();
  const std::string* const module = FindCrashModule(crash.stack, prepared);
  if (module == nullptr) return std::nullopt;

  const int64_t now_us = os::WallMicros();
  const auto name = prepared.GenerateFileName(now_us);
  Path path;
  path.Add("%s/%s", prepared.directory.c_str(), name.c_str());
  CrashStackInfo info;
  CaptureResult result = CaptureResult::kWritten;
  if (!ReportWriter(crash, prepared, path.c_str()).WriteCrashReport(now_us, *module, info)) {
    unlink(path.c_str());
    info = {};
    result = CaptureResult::kNotWritten;
  }

  saveCrashDescInfo({module->c_str(), now_us / 1'000'000, crash.type, name.c_str(), path.c_str(),
                     result, prepared.device_id.c_str(), info},
                    prepared.directory.c_str(), line);
  return result;
}

}  // namespace avbase::crash
