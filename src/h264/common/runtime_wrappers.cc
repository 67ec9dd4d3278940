/*
 * Thin layer over the C library's formatting, string and stream calls that takes sizes and counts
 * as int. ZuziAppendString is a ZuziCopyString into the space left after the present text, so the
 * rule for cutting and zero filling lives in one place.
 */
#include "h264/common/runtime_wrappers.h"

#include <cstring>

namespace h264 {

int ZuziFormatString(char* buffer, int size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = ZuziFormatStringV(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

int ZuziFormatStringV(char* buffer, int size, const char* format, va_list arguments) {
  return std::vsnprintf(buffer, size, format, arguments);
}

char* ZuziCopyString(char* destination, int size, const char* source) {
  if (size <= 0) return destination;
  // At most size - 1 characters are taken: with size 4, "abcdef" gives length 3 and one zero byte,
  // while "a" gives three zero bytes.
  const size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  std::memset(destination + length, 0, size - length);
  return destination;
}

void ZuziAppendString(char* destination, int size, const char* source) {
  if (size <= 0) return;
  // Without a zero byte in the first `size` bytes the length equals size, so ZuziCopyString is
  // given 0 and writes nothing.
  const int length = static_cast<int>(strnlen(destination, size));
  ZuziCopyString(destination + length, size - length, source);
}

std::FILE* ZuziOpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

void ZuziCloseFile(std::FILE* file) {
  if (file) std::fclose(file);
}

int ZuziWriteFile(const void* data, int element_size, int count, std::FILE* file) {
  return static_cast<int>(std::fwrite(data, element_size, count, file));
}

int ZuziSeekFile(std::FILE* file, int32_t offset, int origin) {
  return std::fseek(file, offset, origin);
}

}  // namespace h264
