#pragma once

// The check that a converted network is the file the build wrote: the build puts beside each
// network file NAME the file NAME.sha256, the SHA-256 of its bytes in hexadecimal, so that a file
// damaged since (bytes flipped or overwritten in place, which keep its structure and so load and
// run) is refused instead of giving wrong answers. The digest detects damage; it does not
// authenticate. Both files are outside input. Any thread.

#include <string>

namespace nexo::networks {

inline constexpr const char* kDigestSuffix = ".sha256";

// True when `path` has no digest beside it (a network the build did not write), or matches it;
// false with the reason in `why` ("its digest file PATH.sha256 is not a SHA-256", "its bytes do
// not match its digest in PATH.sha256: the file is damaged").
bool MatchesItsDigest(const std::string& path, std::string* why);

// The SHA-256 of the file's bytes in lower-case hexadecimal; empty when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace nexo::networks
