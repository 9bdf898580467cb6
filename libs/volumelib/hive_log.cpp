// Replay of a dirty hive's transaction logs (.LOG1, .LOG2; "HvLE" entries or a dirty vector)
// into its primary image.
#include "platform/bytes.h"
#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/volumelib/hive_engine.h"

namespace {

using plat::le32;
using plat::le64;
using plat::put_le32;

constexpr uint64_t kLogEntrySeed = 0x82EF4D887A4E55C5ull;
constexpr uint32_t kLogEntryHeader = 40;

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

struct Page {
  uint32_t offset; // from the start of the bins
  uint32_t size;
  const uint8_t *data;
};

struct Entry {
  uint32_t sequence;
  uint32_t bins_size;
  std::vector<Page> pages;
};

bool base_block_valid(const uint8_t *b, uint32_t length) {
  return b && length >= 512 && std::memcmp(b, "regf", 4) == 0 &&
         le32(b + 0x1FC) == hive_base_checksum(b);
}

// An old-format log: one set of 512-byte pages marked in a dirty vector ("DIRT" and one bit
// per page of the bins) after the base block, the pages following from the next sector. It
// belongs to the primary only when both carry the same last-written time and it was
// written completely (equal sequence numbers).
std::vector<Entry> read_dirty_vector(const uint8_t *log, uint32_t length, const uint8_t *primary) {
  std::vector<Entry> out;
  uint32_t bins = le32(log + 0x28);
  if (le32(log + 4) != le32(log + 8) || std::memcmp(log + 0x0C, primary + 0x0C, 8) != 0 ||
      bins == 0 || (bins & 4095) != 0 || length < 1024)
    return out;
  uint64_t bitmap = bins / 512 / 8;
  uint64_t pages_at = (512 + 4 + bitmap + 511) / 512 * 512;
  if (512 + 4 + bitmap > length)
    return out;
  Entry entry{le32(log + 4), bins, {}};
  uint64_t at = pages_at;
  for (uint32_t page = 0; page < bins / 512; ++page) {
    if (!(log[516 + page / 8] & (1u << (page % 8))))
      continue;
    if (at + 512 > length)
      return {};
    entry.pages.push_back({page * 512, 512, log + at});
    at += 512;
  }
  out.push_back(std::move(entry));
  return out;
}

// The entries of one log, in file order, up to the first one that is damaged.
std::vector<Entry> read_entries(const uint8_t *log, uint32_t length, const uint8_t *primary) {
  std::vector<Entry> out;
  if (!base_block_valid(log, length))
    return out;
  if (length >= 516 && std::memcmp(log + 512, "DIRT", 4) == 0)
    return read_dirty_vector(log, length, primary);
  uint32_t at = 512;
  while (length >= kLogEntryHeader && at <= length - kLogEntryHeader) {
    const uint8_t *e = log + at;
    uint32_t size = le32(e + 4);
    if (std::memcmp(e, "HvLE", 4) != 0 || size < kLogEntryHeader || (size & 511) != 0 ||
        size > length - at)
      break;
    uint32_t count = le32(e + 20);
    if (static_cast<uint64_t>(count) * 8 > size - kLogEntryHeader)
      break;
    if (hive_marvin32(e + kLogEntryHeader, size - kLogEntryHeader, kLogEntrySeed) != le64(e + 24) ||
        hive_marvin32(e, 32, kLogEntrySeed) != le64(e + 32))
      break;
    Entry entry{le32(e + 12), le32(e + 16), {}};
    if (entry.bins_size == 0 || (entry.bins_size & 4095) != 0)
      break;
    uint64_t data = kLogEntryHeader + static_cast<uint64_t>(count) * 8;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
      uint32_t off = le32(e + kLogEntryHeader + 8 * i), len = le32(e + kLogEntryHeader + 8 * i + 4);
      if (len == 0 || data + len > size || static_cast<uint64_t>(off) + len > entry.bins_size)
        ok = false;
      else
        entry.pages.push_back({off, len, e + data});
      data += len;
    }
    if (!ok)
      break;
    out.push_back(std::move(entry));
    at += size;
  }
  return out;
}

} // namespace

extern "C" {

uint64_t hive_marvin32(const uint8_t *data, uint32_t length, uint64_t seed) {
  uint32_t s0 = static_cast<uint32_t>(seed), s1 = static_cast<uint32_t>(seed >> 32);
  auto mix = [&] {
    s1 ^= s0;
    s0 = rotl(s0, 20);
    s0 += s1;
    s1 = rotl(s1, 9);
    s1 ^= s0;
    s0 = rotl(s0, 27);
    s0 += s1;
    s1 = rotl(s1, 19);
  };
  uint32_t i = 0;
  for (; length - i >= 4; i += 4) {
    s0 += le32(data + i);
    mix();
  }
  uint32_t last = 0x80;
  switch (length - i) {
  case 1:
    last = 0x8000u | data[i];
    break;
  case 2:
    last = 0x800000u | data[i] | static_cast<uint32_t>(data[i + 1]) << 8;
    break;
  case 3:
    last = 0x80000000u | data[i] | static_cast<uint32_t>(data[i + 1]) << 8 |
           static_cast<uint32_t>(data[i + 2]) << 16;
    break;
  default:
    break;
  }
  s0 += last;
  mix();
  mix();
  return static_cast<uint64_t>(s1) << 32 | s0;
}

int hive_recover(uint8_t *image, uint32_t length, const uint8_t *log1, uint32_t log1_length,
                 const uint8_t *log2, uint32_t log2_length) {
  if (hive_base_block_clean(image, length))
    return 0;
  if (!image || length < kHiveBaseBlockSize + 4096)
    return -1;
  // The base block to continue from: the primary's, or a log's when the primary's is damaged.
  uint8_t base[512];
  if (base_block_valid(image, length)) {
    std::memcpy(base, image, 512);
  } else if (base_block_valid(log1, log1_length)) {
    std::memcpy(base, log1, 512);
  } else if (base_block_valid(log2, log2_length)) {
    std::memcpy(base, log2, 512);
  } else {
    return -1;
  }
  // Entries from .LOG1, then .LOG2; those at or after the primary sequence number are the
  // ones the primary has not seen, and they must follow one another without a gap.
  std::vector<Entry> all = read_entries(log1, log1_length, base);
  std::vector<Entry> more = read_entries(log2, log2_length, base);
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  const uint32_t from = le32(base + 4);
  std::vector<const Entry *> pending;
  for (const auto &e : all)
    if (e.sequence >= from)
      pending.push_back(&e);
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Entry *a, const Entry *b) { return a->sequence < b->sequence; });
  std::vector<const Entry *> chain;
  for (const Entry *e : pending) {
    if (chain.empty() || e->sequence == chain.back()->sequence + 1)
      chain.push_back(e);
    else if (e->sequence != chain.back()->sequence)
      break;
  }
  // The first entry must be the one the primary's own number names: an earlier start means
  // an entry is missing.
  if (chain.empty() || chain.front()->sequence != from)
    return -1;
  const uint32_t room = length - kHiveBaseBlockSize;
  for (const Entry *e : chain)
    if (e->bins_size > room)
      return -1; // the hive grew beyond the file: an in-place write cannot hold it
  // Apply to a copy, check the result's bins, then take it over.
  std::vector<uint8_t> work(image, image + length);
  std::memcpy(work.data(), base, 512);
  for (const Entry *e : chain)
    for (const Page &p : e->pages)
      std::memcpy(work.data() + kHiveBaseBlockSize + p.offset, p.data, p.size);
  const Entry *last = chain.back();
  put_le32(work.data() + 4, last->sequence);
  put_le32(work.data() + 8, last->sequence);
  put_le32(work.data() + 0x1C, 0); // a primary file
  put_le32(work.data() + 0x28, last->bins_size);
  hive_update_checksum(work.data(), length);
  hive_image *h = hive_open(work.data(), length);
  if (!h)
    return -1;
  bool whole = h->root != 0 && h->bins_end == kHiveBaseBlockSize + last->bins_size;
  hive_close(h);
  if (!whole)
    return -1;
  std::memcpy(image, work.data(), length);
  return 1;
}

} // extern "C"
