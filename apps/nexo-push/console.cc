/*
 * Formats each event as a JSON object or as a line of text and writes it to standard output under
 * one lock. The lock covers the gate, the clock reading and the flag for an unfinished status
 * line, so lines come out in order of time and the next one knows whether to erase a status first.
 */
#include "console.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/shown_text.h"

namespace push_app {
namespace {

const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

std::string AsJson(double seconds, const char* name, std::span<const Console::Field> fields) {
  rapidjson::StringBuffer text;
  rapidjson::Writer json(text);
  json.SetMaxDecimalPlaces(3);
  json.StartObject();
  json.Key("time");
  json.Double(seconds);
  json.Key("event");
  json.String(name);
  for (const auto& [key, value] : fields) {
    json.Key(key);
    if (const auto* string = std::get_if<std::string_view>(&value)) {
      const std::string shown = command_line::ShownText(*string);
      json.String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
    } else {
      json.Int64(std::get<int64_t>(value));
    }
  }
  json.EndObject();
  return text.GetString();
}

std::string AsText(double seconds, const char* name, std::span<const Console::Field> fields) {
  char head[64];
  std::snprintf(head, sizeof head, "%7.1f s  %s", seconds, name);
  std::string text = head;
  for (const auto& [key, value] : fields) {
    const auto* string = std::get_if<std::string_view>(&value);
    text.append("  ").append(key).append("=");
    text.append(string != nullptr ? command_line::ShownText(*string)
                                  : std::to_string(std::get<int64_t>(value)));
  }
  return text;
}

}  // namespace

// Rewriting needs a terminal; into a pipe or file, or as JSON, each status is a whole line of its
// own.
Console::Console(bool json) : json_(json), rewrites_status_(!json && isatty(STDOUT_FILENO)) {}

Console::~Console() {
  if (line_open_) std::putchar('\n');
}

void Console::Print(const char* name, std::span<const Field> fields, bool transient,
                    const std::function<bool()>& gate) {
  constexpr char kEraseLine[] = "\r\033[K";
  const std::lock_guard lock(mutex_);
  // The gate runs with the lock held, so it must not print on this console: the mutex is not
  // recursive.
  if (gate && !gate()) return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - kProgramStart;
  const std::string line = (json_ ? AsJson : AsText)(elapsed.count(), name, fields);
  std::printf("%s%s%s", line_open_ ? kEraseLine : "", line.c_str(), transient ? "" : "\n");
  // A transient line has no newline to push it out of a line-buffered stdout.
  std::fflush(stdout);
  line_open_ = transient;
}

}  // namespace push_app
