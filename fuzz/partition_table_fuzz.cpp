// libFuzzer target for the MBR, EBR and GPT table readers, run on a disk image held in memory:
// the input becomes the first and the last sectors of a small disk, read in 512- and in
// 4096-byte sectors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "duplora/diskmodel/partition_tables.h"
#include "platform/bytes.h"
#include "platform/crc32.h"

namespace {

constexpr uint64_t kDiskBytes = 1 << 20;
constexpr size_t kHeadBytes = 64 * 512; // sector 0, the GPT header, its array and some EBRs

// A sparse disk of kDiskBytes: the head and the tail hold bytes of the input, the rest is zero.
struct Span {
  uint8_t *bytes = nullptr;
  size_t count = 0;
  uint8_t *data() const { return bytes; }
  size_t size() const { return count; }
};
struct SparseDisk {
  Span head, tail;

  bool Read(uint64_t offset, uint32_t bytes, uint8_t *out) const {
    if (offset > kDiskBytes || bytes > kDiskBytes - offset)
      return false;
    std::memset(out, 0, bytes);
    const uint64_t end = offset + bytes;
    if (offset < head.size()) {
      const uint64_t stop = std::min<uint64_t>(end, head.size());
      std::memcpy(out, head.data() + offset, stop - offset);
    }
    const uint64_t tailStart = kDiskBytes - tail.size();
    if (end > tailStart) {
      const uint64_t from = std::max(offset, tailStart);
      std::memcpy(out + (from - offset), tail.data() + (from - tailStart), end - from);
    }
    return true;
  }
};

// Gives the GPT header at sector `lba` (when the disk holds it in its head or tail) a matching
// array CRC and header CRC, so that inputs get past the checks to the entries behind them.
// The header's own fields say where its array lies; nothing is sealed that they place wrongly.
void SealHeader(SparseDisk &disk, uint64_t lba, bool backup, uint32_t sectorSize) {
  auto locate = [&](uint64_t offset, uint64_t bytes) -> uint8_t * {
    if (offset > kDiskBytes || bytes > kDiskBytes - offset)
      return nullptr;
    if (offset + bytes <= disk.head.size())
      return disk.head.data() + offset;
    const uint64_t tailStart = kDiskBytes - disk.tail.size();
    if (offset >= tailStart)
      return disk.tail.data() + (offset - tailStart);
    return nullptr;
  };
  if (lba > kDiskBytes / sectorSize)
    return;
  uint8_t *h = locate(lba * sectorSize, kGptHeaderBytes);
  if (h == nullptr || !IsGptHeaderUsable(h))
    return;
  const uint64_t bytes = static_cast<uint64_t>(plat::le32(h + 80)) * plat::le32(h + 84);
  const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  const uint64_t own = plat::le64(h + 24);
  if (bytes != 0 && own <= kDiskBytes / sectorSize && (!backup || own > sectors)) {
    const uint64_t first = backup ? own - sectors : own + 1;
    if (const uint8_t *array = locate(first * sectorSize, bytes))
      plat::put_le32(h + 88, plat::crc32({array, bytes}));
  }
  plat::put_le32(h + 16, 0);
  plat::put_le32(h + 16, plat::crc32({h, plat::le32(h + 12)}));
}

void Exercise(const SparseDisk &disk, uint32_t sectorSize) {
  SectorSource source;
  source.sectorSize = sectorSize;
  source.read = [&disk](uint64_t offset, uint32_t bytes, uint8_t *out) {
    return disk.Read(offset, bytes, out);
  };
  const int count = LoadPartitionTable(source);
  // Whatever was stored must lie inside the table.
  if (count > kRawPartitionEntries || count < -1)
    __builtin_trap();
  std::array<uint8_t, kGptHeaderBytes> header{};
  static std::array<uint8_t, kGptArrayBytes> entries;
  if (ReadGptHeaderFrom(source, header.data(), entries.data()) && !IsGptHeaderUsable(header.data()))
    __builtin_trap(); // an accepted header always has fields that bound its array
  std::array<uint8_t, kMaxSectorBytes> sector0{};
  if (disk.Read(0, sectorSize, sector0.data()))
    for (int slotClass = 0; slotClass < 3; ++slotClass)
      (void)FindMbrSlot(sector0.data(), slotClass);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy kept across runs, as the sealing below changes bytes and the input is read-only.
  static std::vector<uint8_t> copy(2 * kHeadBytes);
  const size_t used = std::min(size, 2 * kHeadBytes);
  if (used != 0)
    std::memcpy(copy.data(), data, used);
  SparseDisk disk;
  disk.head = {copy.data(), std::min(used, kHeadBytes)};
  // What is left lands in the last sectors, where a backup GPT lives.
  disk.tail = {copy.data() + disk.head.size(), used - disk.head.size()};
  // The first byte chooses whether the GPT checksums are made to match.
  const bool seal = size != 0 && (data[0] & 0x80) == 0 && size > 512;
  for (uint32_t sectorSize : {512u, 4096u}) {
    if (!seal) {
      Exercise(disk, sectorSize);
      continue;
    }
    // The 512-byte pass may have sealed bytes the 4096-byte pass reads: start from the input.
    if (sectorSize != 512 && used != 0)
      std::memcpy(copy.data(), data, used);
    if (disk.head.size() >= 2 * sectorSize) {
      const uint64_t alternate = plat::le64(disk.head.data() + sectorSize + 32);
      SealHeader(disk, alternate, true, sectorSize);
      SealHeader(disk, 1, false, sectorSize);
    }
    Exercise(disk, sectorSize);
  }
  return 0;
}
