// Disk handles, sector transfers, geometry, disk count and MBR signature set-up.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "libs/sectorkit/end_probe.h"
#include "libs/sectorkit/sectorkit.h"
#include "sk_test_machine.h"

namespace {

using sktest::read_bytes;
using sktest::TestMachine;
using sktest::write_bytes;

// Checks sector transfers, geometry, disk numbering and MBR signature set-up against image files.
// Many results are compared with bytes read or written directly in the image, so an error shared
// by the library's own reads and writes cannot hide. Tests describe a machine, activate it and
// then call the exports; faults and missing geometry are set before activation. pattern makes
// repeatable data: i * 7 alone repeats every 256 bytes, so the i >> 9 term is what makes
// neighbouring 512-byte blocks differ and exposes swapped or repeated sectors.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Carries no state; the parameter is the sector size in bytes, and the suite below runs each
// TEST_P with 512 and 4096.
class SectorSize : public ::testing::TestWithParam<uint32_t> {};

// Writes by handle and reads by number, then the other way round while the handle is still open,
// so both routes must turn an LBA into the same byte offset. LBA 5 is byte 2560 with 512-byte
// sectors and byte 20480 with 4096-byte ones.
TEST_P(SectorSize, HandleAndNumberTransfersMeetOnTheImage) {
  const uint32_t ss = GetParam();
  TestMachine m("sk_transfer_" + std::to_string(ss));
  const int disk = m.add_blank(8 << 20, ss);
  m.activate();

  SK_HANDLE h = OpenHardDisk(disk);
  ASSERT_NE(h, SK_INVALID_HANDLE_VALUE);
  const auto data = pattern(3 * ss, 0x31);
  ASSERT_EQ(WriteSectorByHandle(h, 5, 3, data.data(), ss), 1);
  // The bytes are on the image at LBA 5 whatever the sector size.
  EXPECT_EQ(read_bytes(m.image(disk), 5ull * ss, data.size()), data);

  std::vector<uint8_t> back(3 * ss, 0);
  ASSERT_EQ(ReadSector(disk, 5, 3, back.data(), ss), 1);
  EXPECT_EQ(back, data);

  const auto second = pattern(ss, 0x99);
  ASSERT_EQ(WriteSector(disk, 9, 1, second.data(), ss), 1);
  std::vector<uint8_t> one(ss, 0);
  ASSERT_EQ(ReadSectorByHandle(h, 9, 1, one.data(), ss), 1);
  EXPECT_EQ(one, second);
  EXPECT_EQ(CloseHardDisk(h), 1);
}

TEST_P(SectorSize, GeometryAndSizeOfAnImage) {
  const uint32_t ss = GetParam();
  TestMachine m("sk_geometry_" + std::to_string(ss));
  // 200 MiB is deliberately no whole number of cylinders. At 512 bytes a sector it holds 409600
  // sectors but only 25 full cylinders of 16065, which cover 401625, so a total worked out from
  // the cylinders would be wrong. At 4096 bytes it is 51200 sectors and 3 full cylinders.
  const uint64_t bytes = 200ull << 20;
  const int disk = m.add_blank(bytes, ss);
  m.activate();

  int cylinders = -1, heads = -1, sectors = -1;
  uint32_t bps = 0;
  uint64_t total = 0;
  ASSERT_EQ(GetDiskGeometry(disk, &cylinders, &heads, &sectors, &bps, &total, 0), 1);
  EXPECT_EQ(heads, 255);
  EXPECT_EQ(sectors, 63);
  EXPECT_EQ(bps, ss);
  EXPECT_EQ(total, bytes / ss);
  EXPECT_EQ(static_cast<uint64_t>(cylinders), bytes / (255ull * 63 * ss));

  uint32_t bps2 = 0;
  uint64_t total2 = 0;
  ASSERT_EQ(GetDiskSectorInfo(disk, &bps2, &total2), 1);
  EXPECT_EQ(bps2, ss);
  EXPECT_EQ(total2, bytes / ss);

  SK_HANDLE h = OpenHardDisk(disk);
  ASSERT_NE(h, SK_INVALID_HANDLE_VALUE);
  uint32_t bps3 = 0;
  uint64_t total3 = 0;
  EXPECT_EQ(GetDiskSectorInfoByHandle(h, &bps3, &total3), 1);
  EXPECT_EQ(bps3, ss);
  EXPECT_EQ(total3, bytes / ss);
  int c4 = 0;
  // Each output is optional on its own, and asking for the end probe must not change the cylinder
  // count of a disk that reports its size.
  EXPECT_EQ(GetDiskGeometryByHandle(h, &c4, nullptr, nullptr, nullptr, nullptr, 1), 1);
  EXPECT_EQ(c4, cylinders);
  EXPECT_EQ(CloseHardDisk(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Sectors, SectorSize, ::testing::Values(512u, 4096u));

TEST(DiskNumbers, OutsideZeroTo255AreRefusedNotWrapped) {
  TestMachine m("sk_numbers");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  const auto marker = pattern(512, 0x42);
  write_bytes(m.image(disk), 0, marker);

  // Cut to 8 bits, 256, 512 and -256 would all become 0, the one disk that exists here; -1 would
  // become 255 and 1000 would become 232.
  for (int n : {256, 512, -1, -256, 1000}) {
    SCOPED_TRACE(n);
    // The filler does two jobs: it shows any read into the buffer, and it is what a wrongly
    // wrapped write would leave on disk 0 in place of the marker.
    std::vector<uint8_t> buffer(512, 0xEE);
    EXPECT_EQ(OpenHardDisk(n), SK_INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadSector(n, 0, 1, buffer.data(), 512), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE)) << "must not read disk 0";
    EXPECT_EQ(WriteSector(n, 0, 1, buffer.data(), 512), 0);
    EXPECT_EQ(GetDiskGeometry(n, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  }
  EXPECT_EQ(read_bytes(m.image(disk), 0, 512), marker) << "disk 0 must be untouched";
}

TEST(DiskNumbers, MissingDiskFailsAndLeavesBufferAlone) {
  TestMachine m("sk_missing");
  m.add_blank(1 << 20);
  m.activate();
  std::vector<uint8_t> buffer(512, 0x5A);
  EXPECT_EQ(ReadSector(1, 0, 1, buffer.data(), 512), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x5A));
  EXPECT_EQ(OpenHardDisk(1), SK_INVALID_HANDLE_VALUE);
  // All outputs null: a presence test.
  EXPECT_EQ(GetDiskGeometry(0, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 1);
  EXPECT_EQ(GetDiskGeometry(1, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
}

TEST(Handles, NullAndInvalidHandlesFailAtOnce) {
  TestMachine m("sk_handles");
  m.add_blank(1 << 20);
  m.activate();
  std::vector<uint8_t> buffer(512, 0x11);
  uint32_t bps = 0;
  uint64_t total = 0;
  // The cast is needed because both list elements must have the same type; a bare nullptr would
  // stop the compiler from deducing the list.
  for (SK_HANDLE h : {static_cast<SK_HANDLE>(nullptr), SK_INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(ReadSectorByHandle(h, 0, 1, buffer.data(), 512), 0);
    EXPECT_EQ(WriteSectorByHandle(h, 0, 1, buffer.data(), 512), 0);
    EXPECT_EQ(GetDiskGeometryByHandle(h, nullptr, nullptr, nullptr, &bps, &total, 1), 0);
    EXPECT_EQ(GetDiskSectorInfoByHandle(h, &bps, &total), 0);
    EXPECT_EQ(CloseHardDisk(h), 0);
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x11));
}

TEST(Handles, ReadPastTheEndFailsAndTheHandleStaysUsable) {
  TestMachine m("sk_past_end");
  const int disk = m.add_blank(1 << 20); // 2048 sectors
  m.activate();
  const auto last = pattern(512, 0x77);
  // 1 MiB of 512-byte sectors ends at LBA 2047, so this is the last sector that can be read.
  write_bytes(m.image(disk), 2047ull * 512, last);

  SK_HANDLE h = OpenHardDisk(disk);
  ASSERT_NE(h, SK_INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(1024, 0xAB);
  EXPECT_EQ(ReadSectorByHandle(h, 2048, 1, buffer.data(), 512), 0);
  EXPECT_EQ(ReadSectorByHandle(h, 2047, 2, buffer.data(), 512), 0) << "straddles the end";
  EXPECT_EQ(buffer, std::vector<uint8_t>(1024, 0xAB)) << "failed reads leave the buffer";
  EXPECT_EQ(WriteSectorByHandle(h, 2048, 1, buffer.data(), 512), 0);
  // Three calls have failed on this handle by now; a correct read shows that they left it working.
  ASSERT_EQ(ReadSectorByHandle(h, 2047, 1, buffer.data(), 512), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), last);
  EXPECT_EQ(CloseHardDisk(h), 1);
}

// The fault covers LBAs 100 and 101. Sectors 98 to 101 run into it, and although the first two are
// good, nothing may reach the buffer. Sectors 96 to 99 stop just short of it and must read
// normally.
TEST(Transfers, InjectedReadFaultFailsWithoutTouchingTheBuffer) {
  TestMachine m("sk_fault");
  const int disk = m.add_blank(1 << 20);
  plat::Fault f;
  f.op = plat::Fault::Op::Read;
  f.first_lba = 100;
  f.last_lba = 101;
  m.disk(disk).faults.push_back(f);
  m.activate();
  std::vector<uint8_t> buffer(4 * 512, 0xC3);
  EXPECT_EQ(ReadSector(disk, 98, 4, buffer.data(), 512), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4 * 512, 0xC3));
  EXPECT_EQ(ReadSector(disk, 96, 4, buffer.data(), 512), 1);
}

// A length check has to come before the byte count is cut to 32 bits. If it did not, the transfer
// would shrink to one that fits both the disk and the buffer, and would report success after
// moving only a fraction of the data.
TEST(Transfers, LengthsThatDoNotFitThirtyTwoBitsAreRefused) {
  TestMachine m("sk_4gib");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  const auto before = read_bytes(m.image(disk), 0, 1024);
  std::vector<uint8_t> small(1024, 0x10);
  // 4 GiB + 512 bytes would be 512 bytes once cut to 32 bits: refused, not shortened.
  const uint64_t wrap = (0x100000000ull / 512) + 1;
  EXPECT_EQ(ReadSector(disk, 0, wrap, small.data(), 512), 0);
  EXPECT_EQ(WriteSector(disk, 0, static_cast<int>(wrap), small.data(), 512), 0);
  // A negative count must be refused as such, since turned into an unsigned number it would be a
  // huge length.
  EXPECT_EQ(WriteSector(disk, 0, -1, small.data(), 512), 0);
  SK_HANDLE h = OpenHardDisk(disk);
  ASSERT_NE(h, SK_INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadSectorByHandle(h, 0, wrap, small.data(), 512), 0);
  EXPECT_EQ(WriteSectorByHandle(h, 0, static_cast<int>(wrap), small.data(), 512), 0);
  EXPECT_EQ(CloseHardDisk(h), 1);
  EXPECT_EQ(small, std::vector<uint8_t>(1024, 0x10));
  EXPECT_EQ(read_bytes(m.image(disk), 0, 1024), before);
}

TEST(Geometry, SectorInfoWantsBothOutputs) {
  TestMachine m("sk_sector_info");
  m.add_blank(1 << 20);
  m.activate();
  uint32_t bps = 0;
  uint64_t total = 0;
  EXPECT_EQ(GetDiskSectorInfo(0, nullptr, &total), 0);
  EXPECT_EQ(GetDiskSectorInfo(0, &bps, nullptr), 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(bps, 0u);
}

// The disk exists, but its geometry query fails. The exports must report that failure even when no
// output is asked for.
TEST(Geometry, ADiskWithoutGeometryFails) {
  TestMachine m("sk_no_geometry");
  const int disk = m.add_blank(1 << 20);
  m.disk(disk).geometry_fails = true;
  m.activate();
  uint32_t bps = 0;
  uint64_t total = 0;
  EXPECT_EQ(GetDiskSectorInfo(disk, &bps, &total), 0);
  EXPECT_EQ(GetDiskGeometry(disk, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

// Runs the probe on its own with a made-up reader, as no real disk is needed to decide where
// reading stops. whole is the number of sectors in full cylinders, and the probe may look at most
// one cylinder further: with 1000 and 100 that is LBAs 1000 to 1099. A first bad sector at 1037 is
// the answer, whereas one at 5000 lies beyond the range and leaves the count at 1000.
TEST(Geometry, EndProbeFindsTheFirstUnreadableSector) {
  struct Case {
    uint64_t whole, per_cylinder, first_bad;
    uint64_t expected;
  };
  const Case cases[] = {
      {1000, 100, 1037, 1037}, // the disk ends inside the extra cylinder
      {1000, 100, 1000, 1000}, // it ends right at the last whole cylinder
      {1000, 100, 5000, 1000}, // the whole extra cylinder reads: the count stays
      {0, 16065, 0, 0},        // empty disk
  };
  for (const Case &c : cases) {
    std::vector<uint64_t> asked;
    // Stands in for reading one sector: those below first_bad succeed. The LBAs are recorded so
    // that the start and end of the search can be checked afterwards.
    uint64_t got = sectorkit::probe_readable_end(c.whole, c.per_cylinder, [&](uint64_t lba) {
      asked.push_back(lba);
      return lba < c.first_bad;
    });
    EXPECT_EQ(got, c.expected) << c.whole << " " << c.first_bad;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), c.whole);
    EXPECT_LT(asked.back(), c.whole + c.per_cylinder) << "never past one cylinder";
  }
}

TEST(DiskCount, HighestOpeningDiskBelowTheCount) {
  TestMachine m("sk_max_disk");
  for (int i = 0; i < 4; ++i)
    m.add_blank(1 << 20);
  m.activate();
  // Disk 2 disappears after the machine was described: a gap in the numbering.
  std::filesystem::remove(m.image(2));
  // The search must not stop at the gap: disk 3 still opens and is the highest. With a count of 3
  // only disks 0 to 2 are considered, which leaves 1 as the answer.
  EXPECT_EQ(GetMaxDiskNo(16), 3);
  EXPECT_EQ(GetMaxDiskNo(4), 3);
  EXPECT_EQ(GetMaxDiskNo(3), 1) << "disk 2 does not open";
  EXPECT_EQ(GetMaxDiskNo(1), 0);
  EXPECT_EQ(GetMaxDiskNo(0), -1);
  // A count far beyond the valid disk numbers is allowed and gives the same answer as a sensible
  // one.
  EXPECT_EQ(GetMaxDiskNo(100000), 3);
}

// Thread t owns LBAs t * 40 to t * 40 + 39, so no two threads touch the same sector and any
// mismatch comes from calls disturbing each other. The highest LBA is 319, well inside the 8192
// sectors of the disk.
TEST(Concurrency, ThreadsReadAndWriteTheirOwnSectorsAtOnce) {
  TestMachine m("sk_threads");
  const int disk = m.add_blank(4 << 20);
  m.activate();
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Sized before the threads start and never resized. Each thread changes only its own element, so
  // no lock is needed, and the main thread looks at them after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads go by number, half through a handle of their own.
      SK_HANDLE h = t % 2 ? OpenHardDisk(disk) : nullptr;
      for (int r = 0; r < kRounds; ++r) {
        const uint64_t lba = static_cast<uint64_t>(t) * kRounds + r;
        const auto data = pattern(512, static_cast<uint8_t>(t * 31 + r));
        std::vector<uint8_t> back(512, 0);
        const bool ok = h ? WriteSectorByHandle(h, lba, 1, data.data(), 512) &&
                                ReadSectorByHandle(h, lba, 1, back.data(), 512)
                          : WriteSector(disk, lba, 1, data.data(), 512) &&
                                ReadSector(disk, lba, 1, back.data(), 512);
        if (!ok || back != data)
          ++failures[static_cast<size_t>(t)];
      }
      if (h)
        CloseHardDisk(h);
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Samples round 7 of each thread straight from the image: thread 2, for instance, wrote LBA 87
  // with seed 69.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(read_bytes(m.image(disk), static_cast<uint64_t>(t * kRounds + 7) * 512, 512),
              pattern(512, static_cast<uint8_t>(t * 31 + 7)));
}

// Reads the four little-endian bytes at 440, so CD AB 34 12 gives 0x1234ABCD. The top byte is
// widened to unsigned before its shift, because a value of 0x80 or more would not fit a signed
// int.
uint32_t signature_of(const std::filesystem::path &image) {
  auto s = read_bytes(image, 440, 4);
  return static_cast<uint32_t>(s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24);
}

// sfdisk's view of the disk identifier, "0x1234abcd".
uint32_t sfdisk_disk_id(const std::filesystem::path &image) {
  // The conversion accepts the 0x prefix and stops at the line end. The status check cannot be an
  // ASSERT, which gtest allows only in functions that return void.
  auto run = fixture::run_tool({"sfdisk", "--disk-id", image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  return static_cast<uint32_t>(std::stoul(run.output, nullptr, 16));
}

TEST(InitializeHardDisk, KeepsAGoodSignatureUnlessForced) {
  if (!fixture::have_tool("sfdisk"))
    GTEST_SKIP() << "sfdisk is not installed";
  TestMachine m("sk_init_keep");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  const auto sector0 = read_bytes(m.image(disk), 0, 512);
  // The partition list is also compared as sfdisk reads it, so an outside tool confirms that the
  // table is still valid and unchanged.
  const auto table_before = sktest::sfdisk_json(m.image(disk))["partitiontable"]["partitions"];

  EXPECT_EQ(InitializeHardDisk(disk, 0), 1);
  EXPECT_EQ(read_bytes(m.image(disk), 0, 512), sector0) << "nothing is written";

  ASSERT_EQ(InitializeHardDisk(disk, 1), 1);
  const auto after = read_bytes(m.image(disk), 0, 512);
  const uint32_t fresh = signature_of(m.image(disk));
  EXPECT_NE(fresh, 0x1234ABCDu);
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(sfdisk_disk_id(m.image(disk)), fresh);
  // Boot code and partition entries as they were; only bytes 440-443 changed.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 440, sector0.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 444, after.end(), sector0.begin() + 444));
  EXPECT_EQ(sktest::sfdisk_json(m.image(disk))["partitiontable"]["partitions"], table_before);

  // The first forced run left a good signature of the library's own making, and force must replace
  // that one as well.
  ASSERT_EQ(InitializeHardDisk(disk, 1), 1);
  EXPECT_NE(signature_of(m.image(disk)), fresh) << "force always draws a new signature";
}

// On a blank disk both signatures are missing, so force 0 has to write. Only bytes 440-443 and
// 510-511 may change, and the boot signature stays at 510 even when the sector is 4096 bytes long.
TEST(InitializeHardDisk, BlankDiskGetsSignatureAndBootSignature) {
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    TestMachine m("sk_init_blank_" + std::to_string(ss));
    const int disk = m.add_blank(4 << 20, ss);
    m.activate();
    // Fills bytes 0 to 439, right up to the disk signature, so a write that starts even one byte
    // too early is noticed.
    const auto code = pattern(440, 0x03);
    write_bytes(m.image(disk), 0, code);
    ASSERT_EQ(InitializeHardDisk(disk, 0), 1);
    const auto s = read_bytes(m.image(disk), 0, ss);
    EXPECT_NE(signature_of(m.image(disk)), 0u);
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), s.begin()));
    // Bytes 444 to 509 hold the two bytes after the signature and the four partition entries; on a
    // blank disk they must stay zero.
    EXPECT_TRUE(std::all_of(s.begin() + 444, s.begin() + 510, [](uint8_t b) { return b == 0; }));
    if (ss == 512 && fixture::have_tool("sfdisk")) {
      EXPECT_EQ(sfdisk_disk_id(m.image(disk)), signature_of(m.image(disk)));
    }
  }
}

TEST(InitializeHardDisk, FailsOnAMissingOrUnreadableDisk) {
  TestMachine m("sk_init_fail");
  const int disk = m.add_blank(1 << 20);
  plat::Fault f;
  // Only writes to sector 0 fail, so the sector can still be read. The call gets as far as writing
  // the new signature and must pass that failure on.
  f.op = plat::Fault::Op::Write;
  f.first_lba = 0;
  f.last_lba = 0;
  m.disk(disk).faults.push_back(f);
  m.activate();
  EXPECT_EQ(InitializeHardDisk(1, 1), 0);
  EXPECT_EQ(InitializeHardDisk(disk, 1), 0) << "the write of sector 0 fails";
}

} // namespace
