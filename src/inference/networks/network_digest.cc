#include "inference/networks/network_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace nexo::networks {
namespace {

constexpr size_t kSha256Hex = 64;
// Room for the digest, a file name after it and the line end; a longer file is no digest.
constexpr std::streamsize kMaxDigestFileBytes = 4096;
constexpr size_t kReadBytes = size_t{1} << 20;

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

std::string Hex(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

// The digest of what `context` took in, in hexadecimal; empty when it cannot be finished.
std::string Finish(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return {};
  return Hex(std::span(digest.data(), length));
}

Context NewSha256() {
  Context context(EVP_MD_CTX_new());
  if (context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    context.reset();
  }
  return context;
}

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

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  const Context context = NewSha256();
  if (context == nullptr || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
    return {};
  }
  return Finish(context.get());
}

std::string DigestFileText(std::span<const uint8_t> bytes, const std::string& name) {
  return Sha256Hex(bytes) + "  " + name + "\n";
}

bool ReadCheckedNetwork(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
  bytes->clear();
  const auto fail = [bytes, why](std::string reason) {
    bytes->clear();
    bytes->shrink_to_fit();
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  // Anything but a regular file is refused before it is read: a FIFO would wait for ever, a
  // device give endless bytes.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return fail("missing");
  if (std::filesystem::is_directory(status)) return fail("a folder, not a network file");
  if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");

  const std::string digest_path = path + kDigestSuffix;
  const std::filesystem::file_status digest_status = std::filesystem::status(digest_path, error);
  if (!std::filesystem::exists(digest_status)) {
    return fail("it has no digest beside it: " + digest_path + " is missing");
  }
  if (!std::filesystem::is_regular_file(digest_status)) {
    return fail("its digest " + digest_path + " is not a regular file");
  }
  const std::string expected = DigestOf(digest_path);
  if (expected.empty()) return fail("its digest file " + digest_path + " holds no SHA-256");

  // The bytes hashed are the bytes kept: the file is read once, so that what is loaded is what
  // was checked, whatever happens to the file meanwhile.
  std::ifstream file(path, std::ios::binary);
  const Context context = NewSha256();
  if (!file || context == nullptr) return fail("it cannot be read to check its digest");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error) bytes->reserve(static_cast<size_t>(std::min<std::uintmax_t>(size, kMaxNetworkBytes)));
  while (file) {
    const size_t start = bytes->size();
    if (start >= kMaxNetworkBytes) return fail("larger than a network file can be");
    const size_t want = std::min(kReadBytes, kMaxNetworkBytes - start);
    bytes->resize(start + want);
    file.read(reinterpret_cast<char*>(bytes->data() + start), static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(file.gcount());
    bytes->resize(start + got);
    if (got > 0 && EVP_DigestUpdate(context.get(), bytes->data() + start, got) != 1) {
      return fail("it cannot be read to check its digest");
    }
  }
  if (!file.eof()) return fail("it cannot be read to check its digest");
  const std::string actual = Finish(context.get());
  if (actual.empty()) return fail("it cannot be read to check its digest");
  if (actual != expected) {
    return fail("its bytes do not match its digest in " + digest_path + ": the file is damaged");
  }
  return true;
}

}  // namespace nexo::networks
