// MD5 digests of byte buffers, for integrity checks of downloaded or stored files. MD5 detects
// accidental damage; it is no defence against a crafted file. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace avbase {

using Md5Digest = std::array<uint8_t, 16>;

// The digest of `bytes`; empty only when the digest context cannot be had.
std::optional<Md5Digest> Md5(std::span<const uint8_t> bytes);

// The digest as 32 lowercase hexadecimal digits; empty when it cannot be formed.
std::string Md5Hex(std::span<const uint8_t> bytes);

}  // namespace avbase
