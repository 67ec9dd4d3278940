#include "inference/tavro/interpreter/file_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/schema/model.h"
#include "os/files.h"

namespace Tavro {

FileLoader::FileLoader(const char* path) : mPath(path) {
  // Model files are downloaded: a FIFO or a device in their place is never waited on.
  if (path != nullptr) mFile = os::OpenRegularFile(path, kModelMaxBytes).release();
  struct stat info {};
  if (mFile != nullptr && fstat(fileno(mFile), &info) == 0) {
    mOpenedSize = static_cast<size_t>(info.st_size);
  }
}

FileLoader::~FileLoader() {
  if (mFile != nullptr) std::fclose(mFile);
  for (auto& chunk : mChunks) memoryFreeAlign(chunk.second);
}

bool FileLoader::read() {
  if (mFile == nullptr) return false;
  while (true) {
    auto* block = static_cast<uint8_t*>(memoryAllocAlign(kChunkBytes));
    if (block == nullptr) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Memory Alloc Failed");
      return false;
    }
    const size_t count = std::fread(block, 1, kChunkBytes, mFile);
    mChunks.emplace_back(count, block);
    mTotalSize += count;
    // A file that grows after it was opened is not the file that was judged: no more than a chunk
    // is read beyond what it held then.
    if (mTotalSize > mOpenedSize) {
      NEXO_LOGF(LS_ERROR, "Tavro", "%s grew while it was read", mPath);
      return false;
    }
    if (count < kChunkBytes) break;
  }
  return std::ferror(mFile) == 0;
}

bool FileLoader::merge(AlignedStorage<uint8_t>& target) {
  // Sizes are signed 32-bit, and no model may reach the verifier's limit.
  if (mTotalSize >= kModelMaxBytes) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory Alloc Failed");
    return false;
  }
  target.reset(static_cast<int>(mTotalSize));
  if (target.get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory Alloc Failed");
    return false;
  }
  size_t offset = 0;
  for (const auto& [count, block] : mChunks) {
    if (count > 0) std::memcpy(target.get() + offset, block, count);
    offset += count;
  }
  return true;
}

bool FileLoader::write(const void* prefix, size_t prefixSize, const void* blob, size_t blobSize) {
  std::lock_guard<std::mutex> guard(mLock);
  FILE* file = std::fopen(mPath, "wb");
  if (file == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Open %s error", mPath);
    return false;
  }
  bool ok = prefixSize == 0 || std::fwrite(prefix, 1, prefixSize, file) == prefixSize;
  const auto* bytes = static_cast<const uint8_t*>(blob);
  for (size_t offset = 0; ok && offset < blobSize; offset += kChunkBytes) {
    const size_t count = std::min(kChunkBytes, blobSize - offset);
    ok = std::fwrite(bytes + offset, 1, count, file) == count;
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) NEXO_LOGF(LS_ERROR, "Tavro", "Write %s error", mPath);
  return ok;
}

}  // namespace Tavro
