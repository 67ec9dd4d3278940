#include "inference/networks/network_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace nexo::networks {
namespace {

constexpr size_t kSha256Hex = 64;
// Room for the digest, a file name after it and the line end; a longer file is no digest.
constexpr std::streamsize kMaxDigestFileBytes = 4096;
constexpr size_t kReadBytes = size_t{1} << 20;

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The first word of a digest file, when it is 64 hexadecimal digits; empty otherwise.
std::string DigestOf(const std::string& digest_path) {
  std::ifstream file(digest_path, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxDigestFileBytes), '\0');
  file.read(text.data(), kMaxDigestFileBytes);
  text.resize(static_cast<size_t>(file.gcount()));
  if (file.gcount() == kMaxDigestFileBytes) return {};
  std::string digest;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) break;
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
    digest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return digest.size() == kSha256Hex ? digest : std::string();
}

}  // namespace

std::string FileSha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!file || context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::vector<char> buffer(kReadBytes);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(file.gcount());
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) return {};
  }
  if (!file.eof()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

bool MatchesItsDigest(const std::string& path, std::string* why) {
  const auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  const std::string digest_path = path + kDigestSuffix;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(digest_path, error);
  if (!std::filesystem::exists(status)) return true;
  if (!std::filesystem::is_regular_file(status)) {
    return fail("its digest " + digest_path + " is not a regular file");
  }
  const std::string expected = DigestOf(digest_path);
  if (expected.empty()) return fail("its digest file " + digest_path + " holds no SHA-256");
  const std::string actual = FileSha256(path);
  if (actual.empty()) return fail("it cannot be read to check its digest");
  if (actual != expected) {
    return fail("its bytes do not match its digest in " + digest_path + ": the file is damaged");
  }
  return true;
}

}  // namespace nexo::networks
