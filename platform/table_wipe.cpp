// Clearing a disk's partition tables and checking that none is left.
#include "platform/table_wipe.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace plat::storage {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// A GPT entry array is at most this long in any header a tool writes (128 entries of 128
// bytes is usual); a header that claims more names no array worth following.
constexpr uint64_t kMaxEntryBytes = kMiB;

// GPT header fields (little-endian): 0 signature "EFI PART", 24 this LBA, 32 alternate LBA,
// 72 entries LBA, 80 entry count, 84 entry size.
bool has_gpt_signature(const std::vector<uint8_t> &sector) {
  return sector.size() >= 92 && std::memcmp(sector.data(), "EFI PART", 8) == 0;
}

struct HeaderPlaces {
  uint64_t alternate_lba = 0;
  std::optional<std::pair<uint64_t, uint64_t>> entries; // byte offset, length
};

// What a header sector (valid checksum or not: a repair tool would still use it) says about
// where its entry array and its other copy lie, kept inside the disk.
std::optional<HeaderPlaces> header_places(const Disk &disk, uint64_t lba) {
  const uint64_t ss = disk.sector_size();
  if (lba >= disk.sector_count())
    return std::nullopt;
  std::vector<uint8_t> sector(ss);
  if (!disk.read(lba * ss, sector) || !has_gpt_signature(sector))
    return std::nullopt;
  HeaderPlaces h;
  h.alternate_lba = le64(sector.data() + 32);
  const uint64_t entries_lba = le64(sector.data() + 72);
  const uint64_t bytes = uint64_t{le32(sector.data() + 80)} * le32(sector.data() + 84);
  if (bytes > 0 && bytes <= kMaxEntryBytes && entries_lba < disk.sector_count()) {
    const uint64_t offset = entries_lba * ss;
    const uint64_t length = std::min((bytes + ss - 1) / ss * ss, disk.size() - offset);
    h.entries = std::pair{offset, length};
  }
  return h;
}

// Ranges sorted and joined where they touch or overlap.
std::vector<std::pair<uint64_t, uint64_t>> merged(std::vector<std::pair<uint64_t, uint64_t>> r) {
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto &[offset, length] : r) {
    if (length == 0)
      continue;
    if (!out.empty() && offset <= out.back().first + out.back().second) {
      auto &last = out.back();
      last.second = std::max(last.first + last.second, offset + length) - last.first;
    } else {
      out.emplace_back(offset, length);
    }
  }
  return out;
}

Error left(const Disk &disk, const std::string &what) {
  return fail(kWriteFault, "disk " + std::to_string(disk.number()) + ": " + what +
                               " is still there after the partition tables were cleared");
}

} // namespace

Status clear_partition_tables(Disk &disk) {
  const uint64_t ss = disk.sector_size();
  const uint64_t size = disk.sector_count() * ss;
  if (size == 0)
    return check_tables_cleared(disk);
  const uint64_t last_lba = size / ss - 1;

  // Every place is worked out before the first write, while the headers can still be read.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t head = std::min(kMiB, size);
  ranges.emplace_back(0, head);
  const uint64_t tail = std::min(kMiB / ss * ss, size);
  ranges.emplace_back(size - tail, tail);
  std::vector<uint64_t> header_lbas = {1, last_lba};
  if (auto primary = header_places(disk, 1))
    header_lbas.push_back(primary->alternate_lba);
  for (uint64_t lba : header_lbas) {
    if (lba >= size / ss)
      continue;
    ranges.emplace_back(lba * ss, ss);
    if (auto h = header_places(disk, lba); h && h->entries)
      ranges.push_back(*h->entries);
  }

  std::vector<uint8_t> zeros(static_cast<size_t>(std::min(kMiB, size)), 0);
  for (const auto &[offset, length] : merged(std::move(ranges))) {
    for (uint64_t done = 0; done < length;) {
      const uint64_t n = std::min<uint64_t>(zeros.size(), length - done);
      if (auto st = disk.write(offset + done, std::span<const uint8_t>(zeros.data(), n)); !st)
        return st;
      done += n;
    }
  }
  if (auto st = disk.flush(); !st)
    return st;
  return check_tables_cleared(disk);
}

Status check_tables_cleared(const Disk &disk) {
  const uint64_t ss = disk.sector_size();
  const uint64_t count = disk.sector_count();
  std::vector<uint8_t> sector(ss);
  if (count > 0) {
    if (auto st = disk.read(0, sector); !st)
      return st;
    if (ss >= 512 && sector[510] == 0x55 && sector[511] == 0xAA)
      return left(disk, "the boot signature of sector 0");
  }
  for (uint64_t lba : {uint64_t{1}, count - 1}) {
    if (count < 2)
      break;
    if (auto st = disk.read(lba * ss, sector); !st)
      return st;
    if (has_gpt_signature(sector))
      return left(disk, "a GPT header at LBA " + std::to_string(lba));
  }
  auto layout = disk.layout();
  if (!layout)
    return layout.error();
  if (layout->style != PartitionStyle::Raw || !layout->partitions.empty())
    return left(disk, "a partition table");
  return {};
}

} // namespace plat::storage
