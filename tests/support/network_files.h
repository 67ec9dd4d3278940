#pragma once

// Writes network files as the build writes them, with the digest beside each that every network
// loader requires, so that a test's own network reaches the checks the test is about.

#include <cstdint>
#include <filesystem>
#include <span>

namespace nexo::test {

// Writes `bytes` to `path` and their digest to PATH.sha256; throws when either cannot be written.
void WriteNetwork(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Copies the network file `from`, with the digest beside it, to `to`; throws when either fails.
void CopyNetwork(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nexo::test
