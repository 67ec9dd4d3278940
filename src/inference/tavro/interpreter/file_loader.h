#pragma once

// Reads a whole file into a 64-byte aligned buffer in 4096-byte chunks (its size need not be
// known beforehand) and writes the cache file. read and merge belong to one thread; write holds
// the loader's own lock.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "inference/tavro/core/aligned_memory.h"

namespace Tavro {

class FileLoader {
 public:
  // Opens the file for reading; the path is not copied and must outlive the loader.
  explicit FileLoader(const char* path);
  ~FileLoader();
  FileLoader(const FileLoader&) = delete;
  FileLoader& operator=(const FileLoader&) = delete;

  bool valid() const { return mFile != nullptr; }
  // Reads the rest of the file into chunks. False on a read error, a refused allocation, or when
  // the file holds more than it did when it was opened.
  bool read();
  // Copies the chunks into `target`, sized to the bytes read. False when the size does not fit or
  // the heap refuses.
  bool merge(AlignedStorage<uint8_t>& target);
  // Writes prefix then blob to the path (replacing the file). False on any failure.
  bool write(const void* prefix, size_t prefixSize, const void* blob, size_t blobSize);

  size_t size() const { return mTotalSize; }

 private:
  static constexpr size_t kChunkBytes = 4096;

  std::vector<std::pair<size_t, uint8_t*>> mChunks;
  FILE* mFile = nullptr;
  size_t mTotalSize = 0;
  size_t mOpenedSize = 0;  // The file's size when it was opened.
  const char* mPath;
  std::mutex mLock;
};

}  // namespace Tavro
