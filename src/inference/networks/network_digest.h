#pragma once

// The check that a network file is the one the build wrote: the build puts beside each network
// file NAME it writes (the converted public networks and the stand-ins) the file NAME.sha256, the
// SHA-256 of its bytes in hexadecimal and the file's name, so that a file damaged since (bytes
// flipped or overwritten in place, which keep its structure and so load and run) is refused
// instead of giving wrong answers, and so is one that has lost its digest. The digest detects
// damage; it does not authenticate. Both files are outside input. Any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nexo::networks {

inline constexpr const char* kDigestSuffix = ".sha256";
// The model format's own bound: a network file is smaller than 2 GiB.
inline constexpr size_t kMaxNetworkBytes = 0x7fffffff;

// Reads the network file at `path` whole, once, into `bytes`, and checks what was read against
// the digest beside it. Each of the two files is opened once and judged as opened, so that a FIFO
// or a device put in its place is never waited on. False, with `bytes` emptied and the reason in
// `why`, when the path is missing, a folder or not a regular file, when the digest is missing ("it
// has no digest beside it: PATH.sha256 is missing"), is not a regular file or holds no SHA-256,
// when the file cannot be read or is larger than kMaxNetworkBytes, and when the bytes do not match
// ("its bytes do not match its digest in PATH.sha256: the file is damaged"). The digest is refused
// before the network is read.
bool ReadCheckedNetwork(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string Sha256Hex(std::span<const uint8_t> bytes);

// The text of the digest file of a network of these bytes named `name`: "HEX  NAME\n".
std::string DigestFileText(std::span<const uint8_t> bytes, const std::string& name);

}  // namespace nexo::networks
