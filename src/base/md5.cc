/*
 * Computes MD5 in one pass through OpenSSL's EVP interface and can spell the digest as text; a
 * failing step yields an empty result, not a partial digest.
 */
#include "base/md5.h"

#include <openssl/evp.h>

#include <memory>

namespace avbase {

namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<Md5Digest> Md5(std::span<const uint8_t> bytes) {
  // Freed on every return path, failures included.
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context) return std::nullopt;
  Md5Digest digest{};
  unsigned int length = 0;
  // These functions return 1 on success, and the chain stops at the first that fails.
  if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string Md5Hex(std::span<const uint8_t> bytes) {
  const auto digest = Md5(bytes);
  if (!digest) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest->size());
  for (const uint8_t byte : *digest) {
    // High half first: 0xa7 becomes "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

}  // namespace avbase
