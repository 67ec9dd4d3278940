// The small routines the downloader is built from: its clock, the CRC-64 of the object store,
// record keys, runnable ids, time stamps, thread tags and file-system helpers. None of them throws
// or logs; each answers empty, 0 or false as stated. Any thread.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drover {

// The wall clock in milliseconds since 1970 and the wait between retries. Tests replace both;
// empty functions restore the system's. Set before the first download.
struct DroverClock {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t)> sleep_ms;
};
void SetDroverClock(DroverClock clock);
int64_t NowMillis();
void SleepMillis(int64_t ms);

// CRC-64 with the ECMA-182 polynomial, reflected, all-ones start and final inversion. A result
// passed back in as `crc` continues over further data; start from 0.
uint64_t DroverCrc64(uint64_t crc, const void* data, size_t length);

// The CRC-64 of the file's bytes in decimal; "0" when it cannot be opened.
std::string Crc64OfFile(const std::string& path);

std::string HexUpper(const uint8_t* bytes, size_t count);
// 32 uppercase hexadecimal digits of the MD5 of the text's bytes.
std::string Md5Hex(std::string_view text);
// 32 uppercase hexadecimal digits of 16 random bytes.
std::string RandomId();
// The current time in UTC as 2026_12_10T17_42_48Z.
std::string UtcTimestamp();
// The standard hash of the calling thread's id.
int64_t ThreadTag();

// The mode of the directories the downloader creates.
inline constexpr mode_t kDroverDirMode = 0774;

// Creates the path and its ancestors; nothing for an empty or existing path.
void MakeDirs(const std::string& path, mode_t mode);
// Deletes a directory's contents recursively and, when asked, the path itself; true when every
// removal succeeded.
bool DeletePath(const std::string& path, bool remove_itself);
// The names of the regular files in the directory.
std::vector<std::string> ListFiles(const std::string& directory);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& text);
// The low 32 bits of the size; 0 when the path cannot be examined.
uint32_t FileSize(const std::string& path);
bool IsDirectory(const std::string& path);
// True when the path can be opened for reading; a directory counts.
bool FileExists(const std::string& path);

}  // namespace drover
