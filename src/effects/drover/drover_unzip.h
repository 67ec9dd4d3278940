// Unpacks the zip archives the downloader fetched. Archives are outside input: an entry whose
// name is absolute, climbs out with "..", or is too long, any entry that cannot be read or
// written in full, and an archive that would unpack to more than its size cap (a small archive
// that inflates to fill the disk), fail the whole archive and remove what was unpacked. Any
// thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace drover {

// The longest entry name accepted, in bytes.
inline constexpr size_t kMaxZipEntryName = 258;

// The most bytes one archive may unpack to, over all its entries.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{256} << 20;

// Unpacks every entry below `destination`, which is created (one level) when missing. True when
// every entry was unpacked; on failure the destination is removed. The cap holds both for the
// sizes the archive announces, checked before anything is written, and for the bytes its entries
// actually inflate to.
bool UnzipFile(const std::string& archive, const std::string& destination,
               uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

// Unpacks target_path/file_name into target_path/folder_name, where an empty folder name becomes
// the file name up to its last "." followed by "_" and the UTC time stamp. Answers the folder name
// when the folder exists afterwards, else empty. The archive stays in place.
std::string UnzipDownloadedPackage(const std::string& target_path, const std::string& file_name,
                                   std::string folder_name);

}  // namespace drover
