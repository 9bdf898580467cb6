// Quick NTFS formats from a template image, checked by ntfsinfo, ntfsresize, ntfsls and a
// file written with ntfscp; templates that do not fit and volumes too small are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "fat_test_util.h"
#include "image_host.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/fat_format.h"
#include "libs/volumelib/ntfs_format.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"

namespace {

namespace fs = std::filesystem;
using fatvol::get16;
using fatvol::get32;
using fatvol::get64;

// A template in the layout the format expects, made from a fresh mkntfs volume: its boot
// region and MFT records, with the system files' data moved to the template's clusters
// (root security descriptor 10-11, root index 12, $AttrDef 13, $SDS 14-78, $UpCase 79-110).
// The run lists are left as mkntfs wrote them: the format rewrites them.
std::string make_template(const fs::path &dir, std::vector<uint8_t> *out) {
  // The "skip:" prefix is what NEED_TEMPLATE looks for to tell a missing tool from a real failure.
  if (!fixture::have_tool("mkntfs"))
    return "skip: mkntfs is not installed";
  fs::path scratch = dir / "mkntfs.img";
  std::error_code ec;
  fs::remove(scratch, ec);
  {
    std::ofstream(scratch).close();
    fs::resize_file(scratch, 16 << 20);
  }
  auto made = fixture::run_tool({"mkntfs", "-q", "-F", "-Q", "-c", "4096", "-s", "512", "-p", "0",
                                 "-H", "255", "-S", "63", scratch.string()});
  if (made.status != 0)
    return "mkntfs: " + made.output;
  auto source = fattest::read_bytes(scratch, 0, 16 << 20);
  const uint8_t *src = source.data();
  // Boot sector offset 48 holds the cluster number of the MFT; clusters are 4096 bytes, as passed
  // to mkntfs.
  const uint64_t mft = get64(src + 48) * 4096;
  std::vector<uint8_t> &t = *out;
  // Starts out zeroed, so clusters that nothing is copied into stay zero.
  t.assign(uint64_t{kNtfsTemplateSectors} * 512, 0);
  std::copy(src, src + 8192, t.begin()); // boot sector and boot code ($Boot, clusters 0-1)
  for (int r = 0; r < 32; ++r) {
    int from = r < 27 ? r : 16; // mkntfs writes 27 records; the rest are unused ones
    // Record r lands at 8192 + r * 1024, right behind the two boot clusters. Records 27 to 31 are
    // copies of record 16, so each then gets its own number at offset 44; otherwise all five would
    // claim to be 16.
    std::copy(src + mft + from * 1024, src + mft + from * 1024 + 1024, t.begin() + 8192 + r * 1024);
    if (r >= 27)
      fatvol::put32(t.data() + 8192 + r * 1024 + 44, r);
  }
  // Where one system attribute is found (record and byte offset within it) and which clusters of
  // the template take its data. Here clusters is the room available, not the exact length.
  struct Slot {
    int record, offset;
    uint64_t cluster, clusters;
  };
  const Slot slots[] = {
      {5, 224, 10, 2}, {5, 384, 12, 1}, {4, 368, 13, 1}, {9, 256, 14, 65}, {10, 256, 79, 32}};
  for (const Slot &s : slots) {
    const uint8_t *attr = src + mft + s.record * 1024 + s.offset;
    const uint8_t *run = attr + get16(attr + 32);
    // Decodes the first run only. The bytes 21 41 00 01, for example, mean one length byte and two
    // location bytes: 65 clusters starting at cluster 256.
    int nl = run[0] & 15, nc = run[0] >> 4;
    uint64_t length = 0, lcn = 0;
    for (int i = 0; i < nl; ++i)
      length |= uint64_t{run[1 + i]} << (8 * i);
    for (int i = 0; i < nc; ++i)
      lcn |= uint64_t{run[1 + nl + i]} << (8 * i);
    // Holds the assumptions of the table: the attribute is non-resident, its data fits the slot,
    // and a zero after the first run shows there is no second one.
    if (attr[8] != 1 || length > s.clusters || run[1 + nl + nc] != 0)
      return "unexpected mkntfs layout in record " + std::to_string(s.record);
    std::copy(src + lcn * 4096, src + (lcn + length) * 4096, t.begin() + s.cluster * 4096);
  }
  return {};
}

// Builds the template once per process and answers null with the reason if that failed. The tests
// share the result, so one that needs a damaged template changes a copy.
const std::vector<uint8_t> *shared_template(std::string *why) {
  // Must be declared before reason, whose initializer fills this vector.
  static std::vector<uint8_t> image;
  static std::string reason = make_template(fixture::fresh_dir("ntfsformat_template"), &image);
  *why = reason;
  return reason.empty() ? &image : nullptr;
}

// Declares why_ as well as the variable, so it can be used only once in a scope.
#define NEED_TEMPLATE(var)                                                                         \
  std::string why_;                                                                                \
  const std::vector<uint8_t> *var = shared_template(&why_);                                        \
  DUPLORA_NEED(var, why_, why_.rfind("skip:", 0) == 0)

// One volume size with its label and the log size expected for it. The label given and the label
// read back differ where the label is not taken.
struct FormatCase {
  const char *name;
  uint64_t mib;
  const char *label;
  const char *expected_label; // what ntfslabel reads back
  uint64_t log_bytes;
};

class NtfsFormat : public ::testing::TestWithParam<FormatCase> {};

// Formats a partition inside a larger image, then has the ntfs-3g tools examine the volume, write
// a file to it and read that file back.
TEST_P(NtfsFormat, VolumePassesNtfsToolsAndTakesAFile) {
  const FormatCase c = GetParam();
  NEED_TEMPLATE(tmpl);
  fs::path dir = fixture::fresh_dir(std::string("ntfsformat_") + c.name);
  fs::path image = dir / "disk.img";
  // One MiB before and after the volume, checked later to show that the format stays inside its
  // partition.
  const uint64_t guard = 1 << 20, size = c.mib << 20;
  ASSERT_TRUE(fattest::make_target(image, guard, size, guard).ok());
  // A copy to compare with afterwards, since every test uses the same template and the format must
  // leave it alone.
  const std::vector<uint8_t> before = *tmpl;
  {
    voltest::HostScope host;
    voltest::ImageDisk disk(image);
    ASSERT_EQ(volume_format(disk.handle(), 1, guard / 512, size / 512, 8, c.label, tmpl->data()),
              1);
    EXPECT_EQ(voltest::HostScope::live_blocks, 0);
    ASSERT_FALSE(voltest::HostScope::progress.empty());
  }
  EXPECT_EQ(*tmpl, before) << "the template was written";
  EXPECT_TRUE(fattest::guards_intact(image, guard, size, guard));
  auto boot = fattest::read_bytes(image, guard, 512);
  // One sector fewer than the partition, as NTFS keeps the backup boot sector in the last one: 64
  // MiB gives 131072 - 1 = 131071.
  EXPECT_EQ(get64(boot.data() + 40), size / 512 - 1);
  // The hidden sectors field holds the partition's start, here 1 MiB / 512 = 2048.
  EXPECT_EQ(get32(boot.data() + 28), guard / 512);
  EXPECT_EQ(ntfs_format_log_size(size / 512 - 1), c.log_bytes);
  // Every record goes out under a raised update sequence number.
  auto mft0 = fattest::read_bytes(image, guard + 8192, 1024);
  // Offset 4 of a record says where its update sequence starts, and the first word there is the
  // sequence number.
  const uint16_t usa = get16(mft0.data() + 4);
  // The sum is cut to 16 bits because the number on the disk wraps as well, from 0xFFFF to 0.
  EXPECT_EQ(get16(mft0.data() + usa), static_cast<uint16_t>(get16(tmpl->data() + 8192 + usa) + 1));

  fs::path volume = dir / "volume.ntfs";
  // The tools expect a volume to start at byte 0, so it is cut out of the disk image first.
  ASSERT_TRUE(fattest::extract(image, guard, size, volume).ok());
  auto info = fixture::run_tool({"ntfsinfo", "-m", volume.string()});
  EXPECT_EQ(info.status, 0) << info.output;
  auto resize = fixture::run_tool({"ntfsresize", "-i", "-f", volume.string()});
  EXPECT_EQ(resize.status, 0) << resize.output;
  // This line appears once ntfsresize has worked out the space in use, so it shows more than an
  // exit status.
  EXPECT_NE(resize.output.find("You might resize at"), std::string::npos) << resize.output;
  auto label = fixture::run_tool({"ntfslabel", volume.string()});
  EXPECT_EQ(label.output, std::string(c.expected_label) + "\n");
  auto root = fixture::run_tool({"ntfsls", "-a", "-s", volume.string()});
  EXPECT_EQ(root.status, 0) << root.output;
  EXPECT_NE(root.output.find("$MFT"), std::string::npos) << root.output;

  // A file written by ntfs-3g's own tools reads back.
  const std::string content = fixture::pattern_bytes(200 * 1000, 5);
  fs::path staged = dir / "payload.bin";
  std::ofstream(staged, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  auto cp = fixture::run_tool({"ntfscp", "-f", volume.string(), staged.string(), "payload.bin"});
  ASSERT_EQ(cp.status, 0) << cp.output;
  auto cat = fixture::run_tool({"ntfscat", volume.string(), "payload.bin"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.output == content) << cat.output.size() << " bytes read back";
  // Checked again because the write has changed the bitmap, the MFT and the root index.
  auto after = fixture::run_tool({"ntfsresize", "-i", "-f", volume.string()});
  EXPECT_EQ(after.status, 0) << after.output;
}

// Eleven characters are taken as a label, while twelve leave the volume without one. For 300 MiB
// the log is (314572800 - 512) / 100 = 3145722, rounded down to a multiple of 4096: 3141632.
INSTANTIATE_TEST_SUITE_P(
    NtfsFormatVolumes, NtfsFormat,
    ::testing::Values(FormatCase{"small", 3, "DATA", "DATA", 512 * 1024},
                      FormatCase{"medium", 64, "ELEVENCHARS", "ELEVENCHARS", 2 << 20},
                      // Above 200 MiB the log takes one percent of the volume.
                      FormatCase{"large", 300, "TWELVE CHARS", "",
                                 ((300ull << 20) - 512) / 100 & ~uint64_t{0xFFF}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NtfsFormatRefuse, BadArgumentsTemplatesAndSmallVolumesWriteNothing) {
  NEED_TEMPLATE(tmpl);
  fs::path dir = fixture::fresh_dir("ntfsformat_refuse");
  fs::path image = dir / "disk.img";
  // 8 MiB is 16384 sectors, the count most of the refusals pass, so those cases fail for their
  // named reason and not for lack of room.
  ASSERT_TRUE(fattest::make_target(image, 0, 8 << 20, 0).ok());
  std::vector<uint8_t> wrong_cluster = *tmpl;
  wrong_cluster[13] = 1; // 512-byte clusters: not the layout the format patches
  std::vector<uint8_t> no_record = *tmpl;
  // Clears MFT record 3 entirely, so the slot no longer holds a record at all.
  std::fill(no_record.begin() + 8192 + 3 * 1024, no_record.begin() + 8192 + 4 * 1024, 0);
  std::vector<uint8_t> torn = *tmpl;
  // Byte 510 is in the last two bytes of the first 512-byte stride of record 6, where the sequence
  // number must stand.
  torn[8192 + 6 * 1024 + 510] ^= 0xFF; // an update sequence that does not match
  voltest::HostScope host;
  voltest::ImageDisk disk(image);
  const char16_t label[] = u"X";
  struct Refusal {
    const char *what;
    void *handle;
    uint64_t sectors;
    const uint8_t *image;
  };
  const Refusal refusals[] = {
      {"null handle", nullptr, 16384, tmpl->data()},
      {"handle -1", reinterpret_cast<void *>(-1), 16384, tmpl->data()},
      {"no sectors", disk.handle(), 0, tmpl->data()},
      {"no template", disk.handle(), 16384, nullptr},
      {"other cluster size", disk.handle(), 16384, wrong_cluster.data()},
      {"record missing", disk.handle(), 16384, no_record.data()},
      {"torn record", disk.handle(), 16384, torn.data()},
      // 600 KiB: the log file alone reaches past the end.
      {"too small", disk.handle(), 1200, tmpl->data()},
  };
  // All checks have to come before the first write. The count is tested in every round, so the
  // trace names the case that wrote.
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ntfs_format_from_template(r.handle, 0, r.sectors, 8, label, r.image), 0);
    EXPECT_EQ(disk.writes, 0u);
  }
  // The outer call must refuse too: first with zero sectors, then with 2 as the second argument,
  // where the passing test gives 1.
  EXPECT_EQ(volume_format(disk.handle(), 1, 0, 0, 8, "X", tmpl->data()), 0);
  EXPECT_EQ(volume_format(disk.handle(), 2, 0, 16384, 8, "X", tmpl->data()), 0);
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

// The rows sit on both sides of each step. One sector below 2 MiB gives 256 KiB and 2 MiB gives
// 512 KiB; from 4000256 bytes on it is 2 MiB. Above 200 MiB it is one percent rounded down to
// 4096, and from 12 GiB a flat 64 MiB, less than the nearly 123 MiB just below that size.
TEST(NtfsFormatUnits, LogSizeByVolumeSize) {
  struct Row {
    uint64_t bytes, log;
  };
  const Row rows[] = {
      {0x1FFE00, 256 * 1024},           {0x200000, 512 * 1024},
      {4000256 - 512, 512 * 1024},      {4000256, 2 << 20},
      {200ull << 20, 2 << 20},          {(200ull << 20) + 512, 2097152},
      {1ull << 30, 10737418 & ~0xFFFu}, {(12ull << 30) - 512, 128849018 & ~0xFFFu},
      {12ull << 30, 64 << 20},
  };
  // The function takes sectors, so each row's size must be a multiple of 512; 4000256 is 7813
  // sectors.
  for (const Row &r : rows)
    EXPECT_EQ(ntfs_format_log_size(r.bytes / 512), r.log) << r.bytes;
}

} // namespace
