// Protective MBR entries, both GPT copies with their CRC-32s, and empty MBR or GPT layouts.
#include "duplora/copyengine/gpt_table_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "duplora/diskmodel/partition_tables.h"
#include "platform/bytes.h"
#include "platform/crc32.h"
#include "platform/storage.h"

namespace {

using plat::le32;
using plat::le64;
using plat::put_le32;
using plat::put_le64;

// GPT header fields, by byte offset as UEFI lays them out.
constexpr uint32_t kSignatureOff = 0;   // "EFI PART"
constexpr uint32_t kRevisionOff = 8;    // 0x00010000
constexpr uint32_t kHeaderSizeOff = 12; // 92
constexpr uint32_t kHeaderCrcOff = 16;
constexpr uint32_t kMyLbaOff = 24;
constexpr uint32_t kAlternateLbaOff = 32;
constexpr uint32_t kFirstUsableOff = 40;
constexpr uint32_t kLastUsableOff = 48;
constexpr uint32_t kDiskGuidOff = 56;
constexpr uint32_t kArrayLbaOff = 72;
constexpr uint32_t kEntryCountOff = 80;
constexpr uint32_t kEntrySizeOff = 84;
constexpr uint32_t kArrayCrcOff = 88;
constexpr uint32_t kStandardHeaderSize = 92;

// The CRC covers as many bytes as the header's own size field says, and the CRC field must read as
// zero while it is computed, hence the two writes. Sealing has to be the last change to a header,
// because a later change to a covered byte makes the stored CRC wrong.
void SealHeader(uint8_t *h) {
  put_le32(h + kHeaderCrcOff, 0);
  put_le32(h + kHeaderCrcOff, plat::crc32({h, le32(h + kHeaderSizeOff)}));
}

// The length of data must be a whole number of sectors, since the division would silently drop a
// tail.
bool WriteSectors(DiskHandle disk, uint64_t sector, const std::vector<uint8_t> &data,
                  uint32_t sectorSize) {
  return WritePhysicalDriverSector(disk, sector, data.size() / sectorSize, data.data(),
                                   sectorSize) != 0;
}

// The header chooses its own place: its my-LBA field is the sector written, so that field must be
// final before the call.
bool WriteHeaderSector(DiskHandle disk, const uint8_t *header, uint32_t sectorSize) {
  std::vector<uint8_t> sector(sectorSize, 0);
  std::memcpy(sector.data(), header, kGptHeaderKeptBytes);
  return WriteSectors(disk, le64(header + kMyLbaOff), sector, sectorSize);
}

} // namespace

void BuildProtectiveMbrEntry(uint8_t entry[16], uint64_t lastLba) {
  std::memset(entry, 0, 16);
  // Sector 0 itself is not covered, so the length equals the last sector number: with lastLba 999
  // the entry covers sectors 1 to 999, which is 999 sectors. Larger disks stop at what the 32-bit
  // field can hold.
  const uint64_t count = std::min<uint64_t>(lastLba, 0xFFFFFFFFu);
  EncodeChs(1, 63, 255, entry + 1);
  entry[4] = 0xEE;
  EncodeChs(count, 63, 255, entry + 5); // the last sector covered: 1 + count - 1
  put_le32(entry + 8, 1);
  put_le32(entry + 12, static_cast<uint32_t>(count));
}

int WriteGptCopies(DiskHandle disk, uint8_t header[kGptHeaderKeptBytes], const uint8_t *entries,
                   uint64_t lastLba) {
  if (disk == nullptr || header == nullptr || entries == nullptr)
    return 0;
  const uint32_t sectorSize = disk->sector_size();
  if (!IsGptHeaderUsable(header) || sectorSize < 512 || sectorSize > kMaxSectorBytes)
    return 0;
  const uint32_t arrayBytes = le32(header + kEntryCountOff) * le32(header + kEntrySizeOff);
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512 bytes
  // or 4 of 4096.
  const uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
  const uint64_t firstUsable = le64(header + kFirstUsableOff);
  // Room is needed for sector 0, two headers, two arrays and some usable sectors. With 32 array
  // sectors, lastLba must be at least 68 and the first usable sector at least 34.
  if (arraySectors == 0 || lastLba <= 2 * arraySectors + 3 || firstUsable < 2 + arraySectors)
    return 0;
  // The sector just before the backup array: with lastLba 999 and 32 array sectors that array
  // takes 967 to 998, so 966 is the last usable one.
  const uint64_t lastUsable = lastLba - arraySectors - 1;
  if (firstUsable > lastUsable)
    return 0;
  uint64_t arrayLba = le64(header + kArrayLbaOff);
  if (arrayLba < 2 || arrayLba + arraySectors > firstUsable)
    arrayLba = 2;

  // Padded with zeros to whole sectors for writing; the array CRC below still covers the entries'
  // own bytes only.
  std::vector<uint8_t> array(arraySectors * sectorSize, 0);
  std::memcpy(array.data(), entries, arrayBytes);
  const uint32_t arrayCrc = plat::crc32({array.data(), arrayBytes});

  // The caller's header is changed from here on. The refusals above leave it untouched, but a
  // failed write below does not restore it.
  std::memcpy(header + kSignatureOff, "EFI PART", 8);
  put_le32(header + kRevisionOff, 0x00010000);
  put_le64(header + kMyLbaOff, 1);
  put_le64(header + kAlternateLbaOff, lastLba);
  put_le64(header + kLastUsableOff, lastUsable);
  put_le64(header + kArrayLbaOff, arrayLba);
  put_le32(header + kArrayCrcOff, arrayCrc);
  // Bytes the header size leaves out are reserved and must be zero.
  const uint32_t headerSize = le32(header + kHeaderSizeOff);
  std::memset(header + headerSize, 0, kGptHeaderKeptBytes - headerSize);
  SealHeader(header);

  uint8_t backup[kGptHeaderKeptBytes];
  // The backup differs from the primary in its own position, the other header's position and its
  // array's position. Those bytes lie under the CRC, so it is sealed anew.
  std::memcpy(backup, header, sizeof backup);
  put_le64(backup + kMyLbaOff, lastLba);
  put_le64(backup + kAlternateLbaOff, 1);
  put_le64(backup + kArrayLbaOff, lastLba - arraySectors);
  SealHeader(backup);

  // Arrays first, headers after them: a header never points at an array not yet written.
  bool ok = WriteSectors(disk, arrayLba, array, sectorSize);
  // The write stands left of the && so that it is tried even after an earlier one failed.
  ok = WriteSectors(disk, lastLba - arraySectors, array, sectorSize) && ok;
  ok = WriteHeaderSector(disk, header, sectorSize) && ok;
  ok = WriteHeaderSector(disk, backup, sectorSize) && ok;
  return ok ? 1 : 0;
}

int CreateEmptyDiskLayout(DiskHandle disk, bool gpt, const uint8_t identity[16],
                          uint32_t maxPartitions) {
  (void)maxPartitions;
  if (disk == nullptr || identity == nullptr)
    return 0;
  const uint32_t sectorSize = disk->sector_size();
  if (sectorSize < 512 || sectorSize > kMaxSectorBytes || disk->sector_count() < 2)
    return 0;
  const uint64_t lastLba = disk->sector_count() - 1;
  std::vector<uint8_t> sector0(sectorSize, 0);
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
  if (!gpt) {
    // The four-byte disk signature of an MBR lies at offset 440, before the partition entries at
    // 446.
    std::memcpy(sector0.data() + 440, identity, 4);
    return WriteSectors(disk, 0, sector0, sectorSize) ? 1 : 0;
  }

  uint8_t header[kGptHeaderKeptBytes] = {};
  const uint32_t arraySectors = kGptArrayBytes / sectorSize;
  // Only what WriteGptCopies takes from its caller is set here; it fills in the signature,
  // revision, header positions and CRCs itself.
  put_le32(header + kHeaderSizeOff, kStandardHeaderSize);
  put_le64(header + kFirstUsableOff, 2 + arraySectors);
  std::memcpy(header + kDiskGuidOff, identity, 16);
  put_le64(header + kArrayLbaOff, 2);
  put_le32(header + kEntryCountOff, kGptMaxEntries);
  put_le32(header + kEntrySizeOff, kGptEntryBytes);
  std::vector<uint8_t> entries(kGptArrayBytes, 0);
  if (!WriteGptCopies(disk, header, entries.data(), lastLba))
    return 0;
  // Offset 446 is the first of the four MBR entries; the other three stay zero.
  BuildProtectiveMbrEntry(sector0.data() + 446, lastLba);
  return WriteSectors(disk, 0, sector0, sectorSize) ? 1 : 0;
}
