/*
 * Writes or copies a network file together with its digest, which lies beside it at the same path
 * plus networks::kDigestSuffix.
 */
#include "support/network_files.h"

#include <string>

#include "inference/networks/network_digest.h"
#include "support/files.h"

namespace nexo::test {

void WriteNetwork(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  WriteBytes(path, bytes);
  WriteText(path.string() + networks::kDigestSuffix,
            networks::DigestFileText(bytes, path.filename().string()));
}

void CopyNetwork(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to);
  // Without options, copy_file throws when its target exists, so neither copy overwrites.
  std::filesystem::copy_file(from.string() + networks::kDigestSuffix,
                             to.string() + networks::kDigestSuffix);
}

}  // namespace nexo::test
