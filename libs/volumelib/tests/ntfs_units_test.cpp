// Parsing units of the NTFS engine on hand-made bytes: boot sector values, update
// sequences, run lists, LZNT1, free-bit scans and name conversion.
#include <cstring>

#include "libs/volumelib/lznt1.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_fixup.h"
#include "libs/volumelib/ntfs_layout.h"
#include <gtest/gtest.h>

#include <algorithm>

#include "image_host.h"

namespace voltest {
namespace {

std::vector<uint8_t> boot_sector(int8_t mft_cpr, uint64_t mft_cluster) {
  std::vector<uint8_t> b(512, 0);
  memcpy(b.data() + 3, "NTFS    ", 8);
  ntfs_put16(b.data(), 11, 512);
  b[13] = 8;
  ntfs_put64(b.data(), 40, 1u << 20);
  ntfs_put64(b.data(), 48, mft_cluster);
  b[64] = static_cast<uint8_t>(mft_cpr);
  b[68] = 1;
  return b;
}

TEST(NtfsBoot, ClustersPerRecordValues) {
  HostScope host;
  struct Case {
    int8_t value;
    uint32_t record_size; // 0: refused
  } cases[] = {{-10, 1024}, {-9, 512}, {-11, 2048}, {-8, 0}, {0, 0}, {-32, 0}, {1, 4096}};
  for (const auto &c : cases) {
    ntfs_vol vol{};
    auto b = boot_sector(c.value, 4);
    int err = ntfs_check_boot_block(&vol, b.data());
    if (c.record_size) {
      EXPECT_EQ(err, 0) << int(c.value);
      EXPECT_EQ(vol.mft_record_size, c.record_size) << int(c.value);
    } else {
      EXPECT_NE(err, 0) << int(c.value);
    }
  }
  ntfs_vol vol{};
  auto b = boot_sector(-10, 1ull << 32);
  EXPECT_NE(ntfs_check_boot_block(&vol, b.data()), 0);
  b = boot_sector(-10, 4);
  ntfs_put16(b.data(), 11, 300); // not a power of two
  EXPECT_NE(ntfs_check_boot_block(&vol, b.data()), 0);
}

// A record of `size` bytes with `strides` update sequence entries and the number in place.
std::vector<uint8_t> protected_record(uint32_t size, uint32_t stride) {
  std::vector<uint8_t> r(size, 0xAB);
  ntfs_put32(r.data(), 0, kNtfsFileMagic);
  ntfs_put16(r.data(), 4, 48);
  ntfs_put16(r.data(), 6, static_cast<uint16_t>(size / stride + 1));
  ntfs_put16(r.data(), 48, 7);
  for (uint32_t i = 0; i < size / stride; ++i) {
    ntfs_put16(r.data(), 48 + 2 * (i + 1), static_cast<uint16_t>(0x1100 + i));
    ntfs_put16(r.data(), (i + 1) * stride - 2, 7);
  }
  return r;
}

TEST(NtfsFixups, StridesAndDamage) {
  ntfs_vol vol{};
  vol.sector_size = 4096;
  // 1024-byte record, three entries, on a 4096-byte-sector volume: 512-byte strides.
  auto r = protected_record(1024, 512);
  ASSERT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 1);
  EXPECT_EQ(ntfs_get16(r.data(), 510), 0x1100);
  EXPECT_EQ(ntfs_get16(r.data(), 1022), 0x1101);
  // A stride that does not end in the number.
  r = protected_record(1024, 512);
  ntfs_put16(r.data(), 1022, 8);
  EXPECT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 0);
  // An array reaching past the record, a count that fits no stride.
  r = protected_record(1024, 512);
  ntfs_put16(r.data(), 4, 1020);
  EXPECT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 0);
  r = protected_record(1024, 512);
  ntfs_put16(r.data(), 6, 4);
  EXPECT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 0);
  // Apply and undo round trip; the number moves on.
  vol.sector_size = 512;
  r = protected_record(1024, 512);
  ASSERT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 1);
  auto plain = r;
  ASSERT_EQ(ntfs_set_fixups(r.data(), 1024, 512), 0);
  EXPECT_EQ(ntfs_get16(r.data(), 48), 8);
  EXPECT_EQ(ntfs_get16(r.data(), 510), 8);
  ASSERT_EQ(ntfs_check_fixups(&vol, r.data(), kNtfsFileMagic, 1024), 1);
  EXPECT_TRUE(std::equal(r.begin() + 50, r.end(), plain.begin() + 50));
  ntfs_put16(r.data(), 48, 0xFFFD);
  ASSERT_EQ(ntfs_set_fixups(r.data(), 1024, 512), 0);
  EXPECT_EQ(ntfs_get16(r.data(), 48), 1);
}

TEST(NtfsFixups, TheSequenceNumberWrapsAsTheCallerAsks) {
  struct Case {
    uint16_t before;
    NtfsUsnWrap wrap;
    uint16_t after;
  } cases[] = {
      {7, NtfsUsnWrap::kAll16Bits, 8},         {0xFFFD, NtfsUsnWrap::kAll16Bits, 0xFFFE},
      {0xFFFF, NtfsUsnWrap::kAll16Bits, 0},    {0xFFFC, NtfsUsnWrap::kSkipReserved, 0xFFFD},
      {0xFFFD, NtfsUsnWrap::kSkipReserved, 1}, {0xFFFF, NtfsUsnWrap::kSkipReserved, 1}};
  for (const Case &c : cases) {
    auto r = protected_record(1024, 512);
    ASSERT_TRUE(ntfs_fixup_layout_ok(r.data(), 1024, 512));
    ASSERT_TRUE(ntfs_fixup_remove(r.data(), 512));
    const auto plain = r;
    ntfs_put16(r.data(), 48, c.before);
    ntfs_fixup_apply(r.data(), 512, c.wrap);
    EXPECT_EQ(ntfs_get16(r.data(), 48), c.after) << c.before;
    EXPECT_EQ(ntfs_get16(r.data(), 510), c.after) << c.before;
    EXPECT_EQ(ntfs_get16(r.data(), 1022), c.after) << c.before;
    ASSERT_TRUE(ntfs_fixup_remove(r.data(), 512)) << c.before;
    EXPECT_TRUE(std::equal(r.begin() + 50, r.end(), plain.begin() + 50)) << c.before;
  }
}

TEST(NtfsRunList, EncodeAndDecodeWithHoles) {
  HostScope host;
  ntfs_attr_desc attr{};
  ASSERT_EQ(ntfs_add_run(&attr, 0, 1000, 8), 0);
  ASSERT_EQ(ntfs_add_run(&attr, 1, -1, 16), 0);
  ASSERT_EQ(ntfs_add_run(&attr, 2, 990, 4), 0);
  uint8_t buf[64] = {};
  uint32_t used = 0;
  ASSERT_EQ(ntfs_runlist_encode(&attr, buf, sizeof buf, &used), 0);
  const uint8_t want[] = {0x21, 8, 0xE8, 0x03, 0x01, 16, 0x11, 4, 0xF6, 0};
  ASSERT_EQ(used, sizeof want);
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
  // Decode through a non-resident attribute header on a volume of 2000 clusters.
  ntfs_vol vol{};
  vol.cluster_size = 512;
  vol.cluster_count = 2000;
  ntfs_ino ino{};
  ino.vol = &vol;
  uint8_t header[128] = {};
  ntfs_put64(header, 24, 27);
  ntfs_put16(header, 32, 64);
  memcpy(header + 64, buf, used);
  ntfs_attr_desc out{};
  ASSERT_EQ(ntfs_runlist_decode(&ino, &out, header, sizeof header), 0);
  ASSERT_EQ(out.run_count, 3u);
  EXPECT_EQ(out.runs[0].cluster, 1000);
  EXPECT_EQ(out.runs[1].cluster, -1);
  EXPECT_EQ(out.runs[2].cluster, 990);
  EXPECT_EQ(out.runs[2].length, 4);
  // Past the volume: refused and marked.
  vol.cluster_count = 995;
  ntfs_attr_desc past{};
  EXPECT_NE(ntfs_runlist_decode(&ino, &past, header, sizeof header), 0);
  EXPECT_TRUE(past.damaged);
  // Cut short: the list runs off the end of the attribute.
  vol.cluster_count = 2000;
  ntfs_attr_desc cut{};
  EXPECT_NE(ntfs_runlist_decode(&ino, &cut, header, 66), 0);
  // A negative length and a bad header byte.
  uint32_t n;
  int64_t len, lcn;
  int hole;
  const uint8_t negative[] = {0x11, 0xFF, 0x10};
  EXPECT_EQ(ntfs_decode_run(negative, 3, &n, &len, &lcn, &hole), -1);
  const uint8_t bad[] = {0x90, 1};
  EXPECT_EQ(ntfs_decode_run(bad, 2, &n, &len, &lcn, &hole), -1);
  // Five-byte deltas decode (volumes beyond 2^31 clusters).
  const uint8_t wide[] = {0x51, 2, 0, 0, 0, 0, 1};
  ASSERT_EQ(ntfs_decode_run(wide, 7, &n, &len, &lcn, &hole), 0);
  EXPECT_EQ(lcn, int64_t{1} << 32);
  ntfs_free(attr.runs);
  ntfs_free(out.runs);
  ntfs_free(past.runs);
  ntfs_free(cut.runs);
}

TEST(Lznt1, LiteralsReferencesAndDamage) {
  // "abcabcabc" + plain chunk: literals a b c, then a reference of length 6 at distance 3.
  std::vector<uint8_t> in = {0, 0, 0x08, 'a', 'b', 'c', 0, 0};
  uint16_t ref = static_cast<uint16_t>(((3 - 1) << 12) | (6 - 3));
  in[6] = static_cast<uint8_t>(ref);
  in[7] = static_cast<uint8_t>(ref >> 8);
  uint16_t header = static_cast<uint16_t>(0xB000 | (in.size() - 2 - 1));
  in[0] = static_cast<uint8_t>(header);
  in[1] = static_cast<uint8_t>(header >> 8);
  std::vector<uint8_t> plain(4096, 'z');
  in.push_back(static_cast<uint8_t>(0xFFF));
  in.push_back(static_cast<uint8_t>(0x3F)); // stored chunk of 4096 bytes
  in.insert(in.end(), plain.begin(), plain.end());
  in.push_back(0);
  in.push_back(0);
  std::vector<uint8_t> out(8192, 0);
  ASSERT_EQ(lznt1_decompress(out.data(), out.size(), in.data(), in.size()), 8192);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), std::string("abcabcabc\0", 10));
  EXPECT_EQ(out[4096], 'z');
  EXPECT_EQ(out[8191], 'z');
  // A reference before anything was produced, and one reaching before the chunk.
  std::vector<uint8_t> first = {0x02, 0xB0, 0x01, 0x00, 0x10};
  EXPECT_EQ(lznt1_decompress(out.data(), out.size(), first.data(), first.size()), -1);
  std::vector<uint8_t> far = {0x03, 0xB0, 0x02, 'a', 0x00, 0x70};
  EXPECT_EQ(lznt1_decompress(out.data(), out.size(), far.data(), far.size()), -1);
  // A chunk header that promises more than there is.
  std::vector<uint8_t> cut = {0x10, 0xB0, 0x00, 'a'};
  EXPECT_EQ(lznt1_decompress(out.data(), out.size(), cut.data(), cut.size()), -1);
}

TEST(NtfsScan, FreeBitRuns) {
  uint8_t window[16];
  memset(window, 0xFF, sizeof window);
  // Clear bits 20-59 (40 clusters) and 70.
  for (int b = 20; b < 60; ++b)
    window[b / 8] &= static_cast<uint8_t>(~(1 << (b % 8)));
  window[70 / 8] &= static_cast<uint8_t>(~(1 << (70 % 8)));
  int64_t pos = 0, count = 1;
  ASSERT_EQ(ntfs_scan_free_bits(window, &pos, &count, sizeof window), 0);
  EXPECT_EQ(pos, 20);
  count = 64;
  ASSERT_EQ(ntfs_scan_free_bits(window, &pos, &count, sizeof window), 0);
  EXPECT_EQ(pos, 20);
  EXPECT_EQ(count, 40); // the longest run, shorter than wanted
  count = 10;
  ASSERT_EQ(ntfs_scan_free_bits(window, &pos, &count, sizeof window), 0);
  EXPECT_EQ(count, 10);
  memset(window, 0xFF, sizeof window);
  count = 1;
  EXPECT_EQ(ntfs_scan_free_bits(window, &pos, &count, sizeof window), NTFS_ENOSPC);
}

TEST(NtfsNames, Utf8Conversion) {
  HostScope host;
  char16_t *out;
  int n;
  ASSERT_EQ(utf8_to_utf16("\xC3\x9C\xE2\x82\xAC\xF0\x9F\x98\x80", 9, &out, &n), 0);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(out[0], 0x00DC);
  EXPECT_EQ(out[1], 0x20AC);
  EXPECT_EQ(out[2], 0xD83D); // a character beyond the BMP as NTFS stores it
  EXPECT_EQ(out[3], 0xDE00);
  ntfs_free(out);
  EXPECT_EQ(utf8_to_utf16("\xC3", 1, &out, &n), 42);
  EXPECT_EQ(utf8_to_utf16("\xC3\x41", 2, &out, &n), 42);
  EXPECT_EQ(utf8_to_utf16("\xFF", 1, &out, &n), 42);
  ntfs_vol vol{};
  vol.name_conversion = 0;
  EXPECT_EQ(ntfs_name_to_utf16(&vol, "a", 1, &out, &n), 22);
  vol.name_conversion = 2;
  ASSERT_EQ(ntfs_name_to_utf16(&vol, "\xE9", 1, &out, &n), 0);
  EXPECT_EQ(out[0], 0xE9);
  ntfs_free(out);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(VolumeHost, AllocationAndStringHelpers) {
  HostScope host;
  EXPECT_EQ(ntfs_malloc(-1), nullptr);
  auto *p = static_cast<uint8_t *>(ntfs_malloc(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + 4096, 0), 4096);
  ntfs_free(p);
  ntfs_free(nullptr);
  EXPECT_EQ(lib_strcspn("a/b", "/"), 1u);
  EXPECT_EQ(lib_strpbrk("abc", "/\\"), nullptr);
  // Without a context nothing reaches a host.
  VolumeLibContext *saved = volumelib_install(nullptr);
  EXPECT_EQ(ntfs_malloc(16), nullptr);
  EXPECT_EQ(LibReadSectors(nullptr, 0, 0, 1, nullptr), 0);
  volumelib_install(saved);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

} // namespace
} // namespace voltest
