// Bounded text formatting and stream output for the trace and the reconstruction dump. Any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace h264 {

// As snprintf and vsnprintf.
[[gnu::format(printf, 3, 4)]] int ZuziFormatString(char* buffer, int size, const char* format, ...);
[[gnu::format(printf, 3, 0)]] int ZuziFormatStringV(char* buffer, int size, const char* format,
                                                    va_list arguments);

// Copies what fits into `size` bytes and fills the rest with zeros; the last byte is always zero.
char* ZuziCopyString(char* destination, int size, const char* source);
// Appends what fits; a destination whose text already fills `size` bytes is left alone.
void ZuziAppendString(char* destination, int size, const char* source);

// Null on failure.
std::FILE* ZuziOpenFile(const char* path, const char* mode);
// Flushes and closes; null is ignored.
void ZuziCloseFile(std::FILE* file);
// Returns the number of elements written.
int ZuziWriteFile(const void* data, int element_size, int count, std::FILE* file);
// Returns 0 on success.
int ZuziSeekFile(std::FILE* file, int32_t offset, int origin);

}  // namespace h264
