#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace push_app {

// Standard output: events by name, and a status line that a terminal rewrites in place; or one
// JSON object a line. Times count from the program's start. Any thread may call.
class Console {
 public:
  struct Field {
    const char* name;
    std::variant<int64_t, std::string_view> value;
  };
  using Fields = std::initializer_list<Field>;

  explicit Console(bool json);
  ~Console();

  void Event(const char* name, Fields fields = {}) { Print(name, AsSpan(fields), false); }
  // The event once `change` has run, both under the lock that orders the lines: a line whose
  // printing depends on what `change` set (StatusIf) is judged wholly before or wholly after.
  void EventAfter(const char* name, const std::function<void()>& change) {
    Print(name, {}, false, [&] {
      change();
      return true;
    });
  }
  void Status(Fields fields) { Status(AsSpan(fields)); }
  void Status(std::span<const Field> fields) { Print("status", fields, rewrites_status_); }
  // A status line only if `still` holds when it is printed.
  void StatusIf(Fields fields, const std::function<bool()>& still) {
    Print("status", AsSpan(fields), rewrites_status_, still);
  }

 private:
  static std::span<const Field> AsSpan(Fields fields) { return {fields.begin(), fields.size()}; }
  void Print(const char* name, std::span<const Field> fields, bool transient,
             const std::function<bool()>& gate = nullptr);

  const bool json_;
  const bool rewrites_status_;
  std::mutex mutex_;
  bool line_open_ = false;
};

}  // namespace push_app
