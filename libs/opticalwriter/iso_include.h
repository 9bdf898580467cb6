// In-place append of one file to an ISO 9660 image: its data at the end of the volume and a
// directory record in the root directory, with every offset and length checked first.
#pragma once

#include <cstdint>
#include <string>

namespace opticalwriter {

// ISO 9660 facts the edit relies on (ECMA-119).
inline constexpr uint64_t kIsoSector = 2048;
inline constexpr uint64_t kPvdOffset = 16 * kIsoSector;             // primary volume descriptor
inline constexpr uint64_t kVolumeSpaceSizeOffset = kPvdOffset + 80; // both-endian 32-bit
inline constexpr uint64_t kRootRecordOffset = kPvdOffset + 156;     // 34-byte root record
inline constexpr size_t kMaxIncludedName = 222;                     // 33 + n (+1) <= 255

// Appends `filePath` to the image `isoPath`:
//  - the image's owner write permission is set first (it stays set when a later step fails);
//  - the image must hold a primary volume descriptor ("CD001", version 1, 2048-byte blocks)
//    whose both-endian fields agree, a root directory record whose extent and whole-sector
//    length lie inside the volume, a file at least as long as the volume, and root records
//    that are each whole, at least 34 bytes and inside one sector;
//  - the name is the text after the last '/' (which must not be the first character),
//    ASCII-upper-cased, 1 to 222 bytes, not yet in the root; the file is a regular file of
//    less than 4 GiB;
//  - the record (33 + n bytes, one more when n is even) must fit into the root's last sector
//    after its last record.
// Only then: the record is written after the last root record, the file's content at the old
// end of the volume (V x 2048) and zeros up to the next whole sector, the data length, the
// recording date (machine local time, GMT offset 0), and the new volume space size. The
// root's length, the path tables and the Joliet tree stay as they are, so the file is
// reachable through its ISO 9660 name only. Returns false without writing anything when a
// check fails; a failed write later leaves the steps before it done.
bool IncludeFileInIso(const std::string &isoPath, const std::string &filePath);

} // namespace opticalwriter
