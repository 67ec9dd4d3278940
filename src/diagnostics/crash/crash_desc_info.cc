/*
 * Turns a crash into one text line of thirteen fields, each closed by '|', and such a line back
 * into a CrashDescInfo. The writing side works in a DescLine that the caller owns, which is
 * scratch space for two hashes before it holds the result. The reading side takes the file away
 * first and then accepts its line whole or not at all. The two sides share the order of the fields
 * only through index numbers, so a change to one must be made in the other.
 */
#include "diagnostics/crash/crash_desc_info.h"

// The one-shot interface that replaces these functions uses the heap.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/logging.h"
#include "os/file_descriptor.h"
#include "os/files.h"

namespace avbase::crash {
namespace {

// A line may end before the crash id or right after it; the full form adds six stack fields, 7 + 6
// = 13.
constexpr size_t kFieldsWithoutId = 6;
constexpr size_t kFieldsWithoutStack = 7;
constexpr size_t kAllFields = 13;
constexpr int kLastCrashType = 4;
constexpr size_t kTagField = 10;
constexpr size_t kMsgField = 11;
constexpr uint64_t kMaxDescBytes = sizeof(DescLine);

// The pieces that a separator closes; what follows the last one is none.
std::vector<std::string> ClosedPieces(std::string_view text, char separator) {
  // "a|b|c" gives "a" and "b". A line cut off inside a field loses that field, and the newline
  // after the last '|' is dropped.
  std::vector<std::string> pieces;
  for (size_t end; (end = text.find(separator)) != text.npos; text.remove_prefix(end + 1)) {
    pieces.emplace_back(text.substr(0, end));
  }
  return pieces;
}

template <typename Integer>
bool ParseInteger(const std::string& text, Integer& value) {
  // from_chars stops at the first character that does not fit, so the end is compared too: "12x"
  // fails, and so does an empty string.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

void AddField(DescLine& line, std::string_view text) {
  // A '|' inside a path or a name would add a field and spoil the count for the reader, so "a|b"
  // is stored as "a-b".
  for (const char c : text) line.Add("%c", c == '|' ? '-' : c);
  line.Add("|");
}

}  // namespace

FixedText<33> Md5Hex(std::string_view text) {
  MD5_CTX state;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Init(&state);
  MD5_Update(&state, text.data(), text.size());
  MD5_Final(digest, &state);
  // Sixteen digest bytes give 32 digits, which leaves one place for the terminator.
  FixedText<33> hex;
  for (const unsigned char byte : digest) hex.Add("%02x", byte);
  return hex;
}

void FormatCrashDescLine(const CapturedCrash& crash, DescLine& line) {
  line.Clear();
  // The text to hash is built in `line` itself, so no second buffer of that size is needed on the
  // stack. Md5Hex returns its own text, which outlasts the next Clear().
  const auto crash_id = Md5Hex(line.Add("%s%s", crash.device_id, crash.file_path).view());
  const CrashStackInfo& stack = crash.stack;
  line.Clear();
  // Crashes that agree in these five values get the same stack id, whatever the device or the
  // report's path.
  line.Add("%d,%d,%d,%s,%s,", stack.appFirstIndex, stack.moduleFirstIndex, stack.stackDeep,
           stack.crashTag.c_str(), stack.crashMsg.c_str());
  const auto stack_id = Md5Hex(line.view());

  line.Clear();
  AddField(line, crash.module);
  line.Add("%lld|%d|", static_cast<long long>(crash.time), static_cast<int>(crash.type));
  AddField(line, crash.file_name);
  AddField(line, crash.file_path);
  line.Add("%d|%s|%d|%d|%d|", static_cast<int>(crash.result), crash_id.c_str(), stack.appFirstIndex,
           stack.moduleFirstIndex, stack.stackDeep);
  // Without a frame in the application the tag and message are empty, and the next run refuses
  // the line: such a crash is not told of as the end of the previous run.
  AddField(line, stack.crashTag.view());
  AddField(line, stack.crashMsg.view());
  AddField(line, stack_id.view());
  line.Add("\n");
}

void saveCrashDescInfo(const CapturedCrash& crash, const char* directory, DescLine& line) {
  FormatCrashDescLine(crash, line);
  FixedText<4096> path;
  path.Add("%s/%s", directory, kDescFileName);
  // O_TRUNC keeps the tail of a longer, older line from surviving. With O_NOFOLLOW the open fails
  // if a symbolic link has this name, and nothing is written.
  const os::FileDescriptor file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.valid()) {
    [[maybe_unused]] const ssize_t written =
        TEMP_FAILURE_RETRY(write(file.get(), line.view().data(), line.view().size()));
  }
}

std::optional<CrashDescInfo> parseCrashDescContent(std::string_view line, bool from_this_run) {
  const std::vector<std::string> fields = ClosedPieces(line, '|');
  const size_t count = fields.size();
  if (count != kFieldsWithoutId && count != kFieldsWithoutStack && count != kAllFields) {
    return std::nullopt;
  }
  for (size_t index = 0; index < count; ++index) {
    const bool may_be_empty = from_this_run && (index == kTagField || index == kMsgField);
    if (fields[index].empty() && !may_be_empty) return std::nullopt;
  }
  CrashDescInfo info = {
      .crashModule = fields[0],
      .crashTime = fields[1],
      .crashFileName = fields[3],
      .crashFilePath = fields[4],
      .crashId = count > kFieldsWithoutId ? fields[6] : Md5Hex(fields[4]).c_str()};
  // Parsed only to check it; crashTime keeps the text. One failed check in this chain refuses the
  // whole line.
  int64_t time = 0;
  bool valid = ParseInteger(fields[1], time) && ParseInteger(fields[2], info.crashType) &&
               info.crashType >= 0 && info.crashType <= kLastCrashType &&
               (fields[5] == "0" || fields[5] == "1") &&
               ParseInteger(fields[5], info.captureResult);
  if (count == kAllFields) {
    valid = valid && ParseInteger(fields[7], info.appFirstIndex) &&
            ParseInteger(fields[8], info.moduleFirstIndex) &&
            ParseInteger(fields[9], info.stackDeep);
    info.crashTag = fields[kTagField];
    info.crashMsg = fields[kMsgField];
    info.stackId = fields[12];
  }
  return valid ? std::optional(info) : std::nullopt;
}

std::optional<CrashDescInfo> parseCrashDescInfo(const std::string& directory) {
  const std::string path = directory + "/" + kDescFileName;
  // A longer file than this writer makes is refused like a bad line.
  os::FileRefusal refusal = os::FileRefusal::kNone;
  const std::string line = os::ReadRegularFile(path, kMaxDescBytes, &refusal).value_or("");
  NEXO_LOGF(LS_DEBUG, "CrashSDK", "parseCrashDescInfo{%s}", line.c_str());
  // Removed before the line is parsed, so a line that is refused does not come back in the next
  // run.
  if (!line.empty() || refusal == os::FileRefusal::kTooLarge) std::remove(path.c_str());
  return parseCrashDescContent(line);
}

std::optional<std::time_t> parseCrashTime(std::string_view file_name) {
  constexpr size_t kTimeField = 4;
  constexpr size_t kDigits = 14;
  const std::vector<std::string> fields = ClosedPieces(file_name, '_');
  // The time must be closed by another '_', since ClosedPieces drops the rest:
  // "a_b_c_d_20240131120000_e" is accepted, the same name without "_e" is not.
  if (fields.size() <= kTimeField || fields[kTimeField].size() != kDigits ||
      fields[kTimeField].find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // With -1, mktime works out for itself whether daylight saving time applied.
  std::tm local = {.tm_isdst = -1};
  std::sscanf(fields[kTimeField].c_str(), "%4d%02d%02d%02d%02d%02d", &local.tm_year, &local.tm_mon,
              &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec);
  // tm counts years from 1900 and months from 0, so 2024 and 01 become 124 and 0.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  return std::mktime(&local);
}

}  // namespace avbase::crash
