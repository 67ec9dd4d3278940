#include "inference/networks/network_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include "os/file_descriptor.h"

namespace nexo::networks {
namespace {

constexpr size_t kSha256Hex = 64;
// Room for the digest, a file name after it and the line end; a longer file is no digest.
constexpr size_t kMaxDigestFileBytes = 4096;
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

// What opening a file of outside input met.
enum class Opened { kRegular, kMissing, kFolder, kNotRegular, kUnreadable };

// Opens `path` once and judges the opened file, so that what is judged is what is read: a FIFO
// swapped in after a look by name would wait for a writer for ever. Opened without blocking, then
// made blocking again once it is known to be a regular file.
Opened OpenRegular(const std::string& path, os::FileDescriptor* file) {
  file->Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file->valid()) {
    return errno == ENOENT || errno == ENOTDIR ? Opened::kMissing : Opened::kUnreadable;
  }
  struct stat info {};
  if (fstat(file->get(), &info) != 0) return Opened::kUnreadable;
  if (S_ISDIR(info.st_mode)) return Opened::kFolder;
  if (!S_ISREG(info.st_mode)) return Opened::kNotRegular;
  const int flags = fcntl(file->get(), F_GETFL);
  if (flags < 0 || fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Opened::kUnreadable;
  }
  return Opened::kRegular;
}

// Reads up to `size` bytes into `data`; fewer only at the end of the file. -1 on a read error.
ssize_t ReadUpTo(int file, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t count = read(file, data + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

// The first word of an opened digest file, when it is 64 hexadecimal digits; empty otherwise.
std::string DigestOf(int file) {
  std::string text(kMaxDigestFileBytes, '\0');
  const ssize_t count = ReadUpTo(file, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (count < 0 || static_cast<size_t>(count) == kMaxDigestFileBytes) return {};
  text.resize(static_cast<size_t>(count));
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
  os::FileDescriptor file;
  const Opened opened = OpenRegular(path, &file);
  if (opened == Opened::kMissing) return fail("missing");
  if (opened == Opened::kFolder) return fail("a folder, not a network file");
  if (opened == Opened::kNotRegular) return fail("not a regular file");

  const std::string digest_path = path + kDigestSuffix;
  os::FileDescriptor digest_file;
  switch (OpenRegular(digest_path, &digest_file)) {
    case Opened::kRegular:
      break;
    case Opened::kMissing:
      return fail("it has no digest beside it: " + digest_path + " is missing");
    case Opened::kFolder:
    case Opened::kNotRegular:
      return fail("its digest " + digest_path + " is not a regular file");
    case Opened::kUnreadable:
      return fail("its digest file " + digest_path + " holds no SHA-256");
  }
  const std::string expected = DigestOf(digest_file.get());
  if (expected.empty()) return fail("its digest file " + digest_path + " holds no SHA-256");

  // The bytes hashed are the bytes kept: the file is read once, so that what is loaded is what
  // was checked, whatever happens to the file meanwhile.
  const Context context = NewSha256();
  if (opened != Opened::kRegular || context == nullptr) {
    return fail("it cannot be read to check its digest");
  }
  struct stat info {};
  if (fstat(file.get(), &info) == 0 && info.st_size > 0) {
    bytes->reserve(static_cast<size_t>(
        std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), kMaxNetworkBytes)));
  }
  while (true) {
    const size_t start = bytes->size();
    if (start >= kMaxNetworkBytes) return fail("larger than a network file can be");
    const size_t want = std::min(kReadBytes, kMaxNetworkBytes - start);
    bytes->resize(start + want);
    const ssize_t count = ReadUpTo(file.get(), bytes->data() + start, want);
    if (count < 0) return fail("it cannot be read to check its digest");
    const auto got = static_cast<size_t>(count);
    bytes->resize(start + got);
    if (got > 0 && EVP_DigestUpdate(context.get(), bytes->data() + start, got) != 1) {
      return fail("it cannot be read to check its digest");
    }
    if (got < want) break;
  }
  const std::string actual = Finish(context.get());
  if (actual.empty()) return fail("it cannot be read to check its digest");
  if (actual != expected) {
    return fail("its bytes do not match its digest in " + digest_path + ": the file is damaged");
  }
  return true;
}

}  // namespace nexo::networks
