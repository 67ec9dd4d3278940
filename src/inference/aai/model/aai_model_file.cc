/*
 * Stores float32 weights followed by their MD5 digest, checks that digest on reading, and cuts a
 * loaded block into tensors without copying. A caller reads with the exact weight count, since the
 * file carries none, and then passes the same buffer to aai_model_attach_slices.
 */
#include "inference/aai/model/aai_model_file.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/md5.h"
#include "inference/aai/toolkit/status.h"
#include "os/files.h"

static_assert(std::endian::native == std::endian::little,
              "weight files hold little-endian float32 values read in place");

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The digest covers the weight bytes, which aai_md5 takes as a 32-bit length.
bool DigestibleCount(int32_t count) {
  // The largest count allowed is 536870911, or 2147483644 bytes; one more would be 2^31. This also
  // keeps the int32 byte counts passed to aai_md5 from overflowing.
  return count >= 0 && int64_t{count} * static_cast<int64_t>(sizeof(float)) <=
                           std::numeric_limits<int32_t>::max();
}

}  // namespace

extern "C" {

int32_t aai_read_model_file(float* buffer, int32_t count, const char* path) {
  if (buffer == nullptr || path == nullptr || !DigestibleCount(count)) return AAI_RET_ERR_PARA;
  // Model files are downloaded: a FIFO or a device in their place is never waited on.
  const os::UniqueFile file = os::OpenRegularFile(path, std::numeric_limits<uint64_t>::max());
  if (!file) return AAI_RET_ERR_PARA;
  const size_t wanted = static_cast<size_t>(count);
  // The weights land in the caller's buffer before they are verified, so its contents count only
  // after AAI_RET_OK. A count smaller than the one written takes weight bytes for the digest and
  // fails the comparison.
  if (std::fread(buffer, sizeof(float), wanted, file.get()) != wanted) return AAI_RET_ERR_PARA;
  uint8_t stored[AAI_MODEL_DIGEST_BYTES];
  if (std::fread(stored, 1, sizeof stored, file.get()) != sizeof stored) return AAI_RET_ERR_PARA;
  uint8_t computed[AAI_MODEL_DIGEST_BYTES];
  // Count 0 has no weight bytes: the digest of no data still needs a valid pointer.
  const uint8_t nothing = 0;
  const uint8_t* bytes = count > 0 ? reinterpret_cast<const uint8_t*>(buffer) : &nothing;
  const int status = aai_md5(computed, bytes, count * static_cast<int32_t>(sizeof(float)));
  if (status != AAI_RET_OK) return status;
  return std::memcmp(stored, computed, sizeof stored) == 0 ? AAI_RET_OK : AAI_RET_ERR_PARA;
}

int32_t aai_write_model_file(const float* weights, int32_t count, const char* path) {
  if (weights == nullptr || path == nullptr || !DigestibleCount(count)) return AAI_RET_ERR_PARA;
  uint8_t digest[AAI_MODEL_DIGEST_BYTES];
  // Hashing comes before the open, which truncates: a digest failure leaves an existing file as it
  // was.
  const int status = aai_md5(digest, reinterpret_cast<const uint8_t*>(weights),
                             count * static_cast<int32_t>(sizeof(float)));
  if (status != AAI_RET_OK) return status;
  File file(std::fopen(path, "wb"));
  if (!file) return AAI_RET_ERR_PARA;
  const size_t wanted = static_cast<size_t>(count);
  if (std::fwrite(weights, sizeof(float), wanted, file.get()) != wanted ||
      std::fwrite(digest, 1, sizeof digest, file.get()) != sizeof digest) {
    return AAI_RET_ERR_PARA;
  }
  // fclose flushes buffered data and can fail, so its result decides the status. Releasing first
  // stops FileCloser from closing the file twice.
  std::FILE* raw = file.release();
  return std::fclose(raw) == 0 ? AAI_RET_OK : AAI_RET_ERR_PARA;
}

int32_t aai_model_attach_slices(aai_tensor* headers, float* weights, const int32_t* lengths,
                                int32_t count) {
  if (headers == nullptr || weights == nullptr || lengths == nullptr || count < 0) {
    return AAI_RET_ERR_PARA;
  }
  // Slices follow one another without gaps: lengths 6 and 2 start at floats 0 and 6. The block
  // must hold the sum of the lengths, which is not checked here, and must outlive the headers.
  int64_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    aai_tensor* t = &headers[i];
    if (lengths[i] < 1 || aai_tensor_init(t, 1, &lengths[i], AAI_TYPE_F32) != 0 ||
        aai_tensor_attach_data(t, weights + offset, int64_t{lengths[i]} * 4) != 0) {
      return AAI_RET_ERR_PARA;
    }
    // The slice lies inside the caller's block, so the header must not count as its owner.
    aai_tensor_set_owns_data(t, 0);
    offset += lengths[i];
  }
  return AAI_RET_OK;
}

}  // extern "C"
