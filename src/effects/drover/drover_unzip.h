// Unpacks the zip archives the downloader fetched. Archives are outside input: an entry whose
// name is absolute, climbs out with "..", or is too long, and any entry that cannot be read or
// written in full, fails the whole archive and removes what was unpacked. Any thread.

#pragma once

#include <string>

namespace drover {

// The longest entry name accepted, in bytes.
inline constexpr size_t kMaxZipEntryName = 258;

// Unpacks every entry below `destination`, which is created (one level) when missing. True when
// every entry was unpacked; on failure the destination is removed.
bool UnzipFile(const std::string& archive, const std::string& destination);

// Unpacks target_path/file_name into target_path/folder_name, where an empty folder name becomes
// the file name up to its last "." followed by "_" and the UTC time stamp. Answers the folder name
// when the folder exists afterwards, else empty. The archive stays in place.
std::string UnzipDownloadedPackage(const std::string& target_path, const std::string& file_name,
                                   std::string folder_name);

}  // namespace drover
