/*
 * Gives the downloader its time, checksums, identifiers and file access as free functions. The one
 * piece of mutable state they share is the replaceable clock, guarded by a mutex; reading the
 * time, waiting and the UTC stamp go through it, so replacing it changes all three. Checksums use
 * lookup tables computed by the compiler, and a file is summed block by block, each result feeding
 * the next call. The file helpers keep nothing between calls, so an answer about a path holds only
 * for the moment it was taken.
 */
#include "effects/drover/drover_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/md5.h"
#include "os/files.h"

namespace drover {
namespace {

constexpr uint64_t kCrc64Polynomial = 0xC96C5795D7870F42ULL;
constexpr size_t kCrcFileBlock = 262'144;

using Crc64Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Crc64Tables MakeCrc64Tables() {
  Crc64Tables tables{};
  // Table 0 is the remainder of each single byte, worked out low bit first because the reflected
  // form shifts right.
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kCrc64Polynomial : crc >> 1;
    tables[0][i] = crc;
  }
  // Entry i of table k is what byte i contributes once k zero bytes have followed it: each round
  // pushes one more zero byte through table 0.
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint64_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

// Built at compile time, so concurrent first use needs no guard.
constexpr Crc64Tables kCrc64Tables = MakeCrc64Tables();

// Held while the clock is copied or replaced, not while its functions run, so a long wait blocks
// no other thread and a replacement function may call back into this code.
std::mutex clock_mutex;
DroverClock& Clock() {
  // Never destroyed, so threads still running at process exit can use it.
  static auto* const clock = new DroverClock;
  return *clock;
}

}  // namespace

void SetDroverClock(DroverClock clock) {
  const std::lock_guard lock(clock_mutex);
  Clock() = std::move(clock);
}

int64_t NowMillis() {
  std::function<int64_t()> now;
  {
    const std::lock_guard lock(clock_mutex);
    now = Clock().now_ms;
  }
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SleepMillis(int64_t ms) {
  std::function<void(int64_t)> sleep;
  {
    const std::lock_guard lock(clock_mutex);
    sleep = Clock().sleep_ms;
  }
  if (sleep) return sleep(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t DroverCrc64(uint64_t crc, const void* data, size_t length) {
  const auto& t = kCrc64Tables;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Undoes the final inversion of the previous call so that a sum can continue; a start of 0
  // becomes all ones. With no data the two inversions cancel and `crc` comes back unchanged.
  crc = ~crc;
  // Single bytes up to an address divisible by 8: an address with remainder 5 takes three, unless
  // the data ends first. Where this split falls does not change the result.
  while (length > 0 && reinterpret_cast<uintptr_t>(bytes) % 8 != 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *bytes++) & 0xFF];
    --length;
  }
  for (; length >= 8; length -= 8, bytes += 8) {
    uint64_t word = 0;
    // Puts the first byte into the lowest 8 bits whatever the machine's byte order.
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
    crc ^= word;
    // The first byte has seven more behind it, hence table 7; the last sits in the top bits, has
    // none behind it and uses table 0.
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
          t[4][(crc >> 24) & 0xFF] ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^
          t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *bytes++) & 0xFF];
  return ~crc;
}

std::string Crc64OfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return "0";
  std::vector<char> block(kCrcFileBlock);
  uint64_t crc = 0;
  // A short last read ends the loop, yet its `gcount` bytes still enter the sum. An empty file
  // sums no bytes and so also gives "0".
  while (file.good()) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    crc = DroverCrc64(crc, block.data(), static_cast<size_t>(file.gcount()));
  }
  return std::to_string(crc);
}

std::string HexUpper(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

std::string Md5Hex(std::string_view text) {
  const auto digest =
      avbase::Md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!digest) return {};
  return HexUpper(digest->data(), digest->size());
}

std::string RandomId() {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> byte(0, 255);
  uint8_t bytes[16];
  // Drawn as int because the standard distribution does not admit 8-bit types.
  for (auto& value : bytes) value = static_cast<uint8_t>(byte(generator));
  return HexUpper(bytes, sizeof bytes);
}

std::string UtcTimestamp() {
  const std::time_t seconds = static_cast<std::time_t>(NowMillis() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  // `tm` counts years from 1900 and months from 0: 126 and 11 print as 2026_12.
  std::snprintf(text, sizeof text, "%04d_%02d_%02dT%02d_%02d_%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

int64_t ThreadTag() {
  return static_cast<int64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty() || FileExists(path)) return;
  os::MakeDirectories(path, mode);
}

bool DeletePath(const std::string& path, bool remove_itself) {
  bool all_removed = true;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info {};
      // `lstat` does not follow links, so a link to a directory is never descended into and its
      // target's contents stay.
      if (::lstat(child.c_str(), &info) != 0) {
        all_removed = false;
      } else if (S_ISDIR(info.st_mode)) {
        // The removal stands before the `&&` so that it still runs after an earlier failure.
        all_removed = DeletePath(child, true) && all_removed;
      } else if (S_ISREG(info.st_mode)) {
        all_removed = ::unlink(child.c_str()) == 0 && all_removed;
      }
    }
    ::closedir(dir);
  }
  if (remove_itself) {
    std::string target = path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // Comes after the contents, since a directory must be empty to go. `remove` also takes plain
    // files, for which `opendir` above simply fails.
    all_removed = std::remove(target.c_str()) == 0 && all_removed;
  }
  return all_removed;
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    const std::string name = entry->d_name;
    // `stat` follows links, so a link to a regular file is listed; "." and ".." drop out as
    // directories.
    if (::stat((directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

std::string ReadWholeFile(const std::string& path) {
  // A failed read and an empty file look the same to the caller.
  return os::ReadFile(path).value_or(std::string());
}

void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

uint32_t FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Sizes wrap at 4 GiB: a file of 4 GiB plus 5 bytes answers 5.
  return static_cast<uint32_t>(info.st_size);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace drover
