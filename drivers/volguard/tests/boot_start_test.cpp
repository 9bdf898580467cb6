// The boot-time start: a disk left by an earlier session is found as it arrives and its volume
// protected before any enable, the overlay of an earlier boot is taken over (unless it is
// enciphered), every failure leaves the disk unprotected with its requests served, and the
// start runs once. Also the end of protection after a background flush and the all-memory
// memory kept for the next enable.
#include <ctime>
#include <mutex>
#include <utility>

#include "drivers/volguard/tests/boot_rig.h"
#include "drivers/volguard/tests/volguard_rig.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/kernel_clock.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace vgtest {
namespace {

using namespace volguard;
using namespace boottest;
using fixture::FilterRig;
using fixture::RigFilled;
using fixture::RigPatternRun;

constexpr uint32_t kMarkerProtect = 0x55555555u, kMarkerStopped = 0x66666666u;

// A rig of `disks` small disks with the session of kSmall on every one of them, each marked
// for protection unless `marked` is false.
std::unique_ptr<FilterRig> SmallRig(const std::string &name, int disks, const Head &head = {},
                                    bool marked = true,
                                    FilterRig::Entry entry = volguard::DriverEntry) {
  auto rig = std::make_unique<FilterRig>(name, "volguard", entry, disks, kSmallDiskSectors);
  EXPECT_TRUE(rig->ready());
  for (int d = 0; d < disks; ++d) {
    Session(*rig, d, kSmall, head);
    if (marked)
      Marker(*rig, d, 0, 0x55555555u);
  }
  return rig;
}

plat::storage::Disk OpenDisk(int disk) {
  auto opened = plat::storage::Disk::open(disk, {.write = true});
  EXPECT_TRUE(opened.ok());
  return std::move(opened.value());
}

// Writes a cluster of the small volume through the filter; whether it succeeded.
bool WriteCluster(int disk, uint64_t c, uint8_t value) {
  return OpenDisk(disk)
      .write(kSmall.ClusterSector(c) * kSector, RigFilled(kSmall.cluster, value))
      .ok();
}

// Whether a cluster written through the filter reached the disk below it.
bool Reached(const FilterRig &rig, int disk, uint64_t c, uint8_t value) {
  return rig.image(disk, kSmall.ClusterSector(c), kSmall.cluster) ==
         RigFilled(kSmall.cluster, value);
}

// The state query, asked after the usage query: that one waits for the driver's engine, so the
// answer comes after the worker's turn that served the last request.
uint8_t State(int disk) {
  auto opened = plat::storage::Disk::open(disk);
  uint8_t usage[8];
  (void)opened->control(IOCTL_GET_EWF_USAGE, {}, usage);
  uint8_t byte = 0xEE;
  auto got = opened->control(IOCTL_GET_EWF_STATE, {}, std::span(&byte, 1));
  return got ? byte : 0xFF;
}

plat::Result<uint32_t> FlushOwned(int disk) {
  return OpenDisk(disk).control(IOCTL_FLUSH_EWF_OWNED, {}, std::span<uint8_t>());
}

// Loads VolGuard through HeldEntry and lets disk 0 be found while the test holds the driver's
// engine, so the boot-time start cannot run yet; then queues a write of bytes at offset behind
// the find. The engine stays held in `engine` until the caller lets it go.
void FindAndQueue(FilterRig &rig, std::shared_ptr<Driver> &driver,
                  std::unique_lock<std::recursive_mutex> &engine, uint64_t offset,
                  const std::vector<uint8_t> &bytes, std::unique_ptr<Irp> &write) {
  ASSERT_EQ(rig.load(), kStatusSuccess);
  driver = std::exchange(HeldDriver(), nullptr);
  ASSERT_TRUE(driver);
  engine = std::unique_lock<std::recursive_mutex>(driver->engine_);
  auto stack = disk_stack(0);
  ASSERT_TRUE(stack.ok());
  write = StartWrite(stack.value()->top(), offset, bytes);
  ASSERT_TRUE(write && write->pending_returned()) << "queued behind the find";
}

// The small volume: used clusters go to the overlay, free and bad ones to the disk, the slots
// lie where the file's layout puts them, and the owned flush writes everything back.
TEST(VolGuardBootStart, TheVolumeIsProtectedBeforeAnyEnable) {
  auto rig = SmallRig("vg_boot_small", 1);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  ASSERT_EQ(rig->load(), kStatusSuccess);
  // The first write builds the disk's stack: the disk arrives, is found and protected, and the
  // write that waited meanwhile lands in the overlay.
  ASSERT_TRUE(WriteCluster(0, 5, 0xA5));
  EXPECT_EQ(State(0), 1);
  EXPECT_EQ(rig->image(0, kSmall.ClusterSector(5), kSmall.cluster),
            RigPatternRun(0, kSmall.ClusterSector(5), kSmall.cluster));
  EXPECT_EQ(rig->image(0, kSmall.SlotSector(0), kSmall.cluster), RigFilled(kSmall.cluster, 0xA5))
      << "the first slot, after the head, the pre-data copy and the file index";
  ASSERT_TRUE(WriteCluster(0, 7, 0xA7));
  EXPECT_EQ(rig->image(0, kSmall.SlotSector(1), kSmall.cluster), RigFilled(kSmall.cluster, 0xA7));
  ASSERT_TRUE(WriteCluster(0, kBadCluster, 0xB0));
  ASSERT_TRUE(WriteCluster(0, 300, 0xF0));
  EXPECT_TRUE(Reached(*rig, 0, kBadCluster, 0xB0)) << "a bad cluster is not in use";
  EXPECT_TRUE(Reached(*rig, 0, 300, 0xF0)) << "a free cluster";
  std::vector<uint8_t> back(kSmall.cluster * kSector);
  ASSERT_TRUE(OpenDisk(0).read(kSmall.ClusterSector(5) * kSector, back).ok());
  EXPECT_EQ(back, RigFilled(kSmall.cluster, 0xA5));
  // Mode 3 marks the overlay as used by a boot.
  EXPECT_EQ(rig->image(0, kSmall.temp_a, 1)[106], 1);

  // The protection is the boot's own: the plain flush is refused, the owned one writes back.
  EXPECT_FALSE(OpenDisk(0).control(IOCTL_FLUSH_EWF, {}, std::span<uint8_t>()).ok());
  ASSERT_TRUE(FlushOwned(0).ok());
  EXPECT_EQ(State(0), 0);
  EXPECT_TRUE(Reached(*rig, 0, 5, 0xA5));
  EXPECT_TRUE(Reached(*rig, 0, 7, 0xA7));
  EXPECT_EQ(rig->image(0, kSmall.temp_a, 1)[106], 0);
  // The start ran once: rebuilt stacks find nothing to start.
  ASSERT_NO_FATAL_FAILURE(Machine(*rig, 1, {}));
  ASSERT_TRUE(WriteCluster(0, 6, 0xC6));
  EXPECT_TRUE(Reached(*rig, 0, 6, 0xC6));
  EXPECT_EQ(State(0), 0);
}

// The overlay of an earlier boot is taken over: what was written before the restart (here an
// unload and a new load) is seen again, the disk unchanged, and new slots follow the old ones.
TEST(VolGuardBootStart, TheOverlayOfAnEarlierBootIsTakenOver) {
  auto rig = SmallRig("vg_boot_takeover", 1);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  ASSERT_EQ(rig->load(), kStatusSuccess);
  ASSERT_TRUE(WriteCluster(0, 5, 0x51));
  ASSERT_TRUE(WriteCluster(0, 9, 0x59));
  ASSERT_TRUE(rig->unload());
  const auto before = RigPatternRun(0, kSmall.ClusterSector(5), kSmall.cluster);
  EXPECT_EQ(rig->image(0, kSmall.ClusterSector(5), kSmall.cluster), before);

  ASSERT_EQ(rig->load(), kStatusSuccess);
  std::vector<uint8_t> back(kSmall.cluster * kSector);
  ASSERT_TRUE(OpenDisk(0).read(kSmall.ClusterSector(5) * kSector, back).ok());
  EXPECT_EQ(back, RigFilled(kSmall.cluster, 0x51));
  ASSERT_TRUE(OpenDisk(0).read(kSmall.ClusterSector(9) * kSector, back).ok());
  EXPECT_EQ(back, RigFilled(kSmall.cluster, 0x59));
  EXPECT_EQ(rig->image(0, kSmall.ClusterSector(5), kSmall.cluster), before);
  // A new cluster takes the third slot, not one of the earlier boot's.
  ASSERT_TRUE(WriteCluster(0, 11, 0x5B));
  EXPECT_EQ(rig->image(0, kSmall.SlotSector(2), kSmall.cluster), RigFilled(kSmall.cluster, 0x5B));
  EXPECT_EQ(rig->image(0, kSmall.SlotSector(0), kSmall.cluster), RigFilled(kSmall.cluster, 0x51));
  ASSERT_TRUE(FlushOwned(0).ok());
  EXPECT_TRUE(Reached(*rig, 0, 5, 0x51));
  EXPECT_TRUE(Reached(*rig, 0, 9, 0x59));
  EXPECT_TRUE(Reached(*rig, 0, 11, 0x5B));
}

// An overlay an earlier boot enciphered is not taken over: its keys went with that boot, so its
// data could only be served as noise. The overlay here is a real one (a boot-time protection
// with the encipherment on, written through, then a restart with the boot-used flag set); the
// next boot goes on unprotected, serves the disk's own data and leaves the temporary file as it
// was. That overlay's file index is enciphered too and would read as damaged under new keys,
// so the log line tells which check refused it.
TEST(VolGuardBootStart, AnEncipheredOverlayOfAnEarlierBootIsNotTakenOver) {
  for (const uint8_t kind : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(kind));
    Head head;
    head.kind = kind;
    auto rig = SmallRig("vg_boot_enciphered_" + std::to_string(kind), 1, head);
    ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
    ASSERT_EQ(rig->load(), kStatusSuccess);
    ASSERT_TRUE(WriteCluster(0, 5, 0x51));
    ASSERT_TRUE(WriteCluster(0, 9, 0x59));
    EXPECT_EQ(State(0), 1);
    ASSERT_TRUE(rig->unload());
    const std::vector<uint8_t> store = rig->image(0, kSmall.temp_a, uint32_t(kSmall.temp_a_length));
    ASSERT_EQ(store[106], 1) << "the overlay is marked as used by a boot";
    const auto slot = [&](uint32_t k) {
      const size_t at = size_t(kSmall.SlotSector(k) - kSmall.temp_a) * kSector;
      return std::vector<uint8_t>(store.begin() + long(at),
                                  store.begin() + long(at + kSmall.cluster * kSector));
    };
    ASSERT_NE(slot(0), RigFilled(kSmall.cluster, 0x51)) << "the slot holds it enciphered";
    ASSERT_NE(slot(0), RigPatternRun(0, kSmall.SlotSector(0), kSmall.cluster)) << "written";

    ASSERT_NO_FATAL_FAILURE(LogOn());
    LogCapture log;
    ASSERT_EQ(rig->load(), kStatusSuccess);
    std::vector<uint8_t> back(kSmall.cluster * kSector);
    ASSERT_TRUE(OpenDisk(0).read(kSmall.ClusterSector(5) * kSector, back).ok());
    EXPECT_EQ(back, RigPatternRun(0, kSmall.ClusterSector(5), kSmall.cluster))
        << "the disk's own data, not the earlier boot's";
    EXPECT_EQ(State(0), 0);
    ASSERT_TRUE(WriteCluster(0, 9, 0x69));
    EXPECT_TRUE(Reached(*rig, 0, 9, 0x69));
    const std::string lines = log.take();
    EXPECT_NE(lines.find("[VolGuard] : the overlay of the earlier boot is enciphered: not taken "
                         "over\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(rig->image(0, kSmall.temp_a, uint32_t(kSmall.temp_a_length)), store)
        << "the temporary file as the earlier boot left it";
    ASSERT_TRUE(rig->unload());
  }
}

// A session whose start must not protect: the disk stays unprotected, the request that waited
// for the start reaches the disk, and the disk can be enabled by the sender afterwards.
struct Refused {
  const char *name;
  Head head;
  std::string faults; // disk 0's
  bool damaged_index = false;
};

TEST(VolGuardBootStart, AStartThatCannotProtectLeavesTheDiskServed) {
  Head enciphered;
  enciphered.boot_used = 1;
  enciphered.kind = 2;
  Head bad_text, bad_sum, none, two, memory_mode, other_type;
  bad_text.bad_text = true;
  bad_sum.bad_sum = true;
  none.volumes = 0;
  two.volumes = 2;
  memory_mode.mode = kModeMemory;
  other_type.type = 1;
  Head damaged;
  damaged.boot_used = 1;
  const std::string sector49 = R"([{"op": "read", "first_lba": 49, "last_lba": 49, "error": 23}])";
  const std::string list = R"([{"op": "read", "first_lba": 53, "last_lba": 53, "error": 23}])";
  const Refused rows[] = {
      {"enciphered overlay of an earlier boot", enciphered, ""},
      {"record text", bad_text, ""},
      {"record checksum", bad_sum, ""},
      {"no volume", none, ""},
      {"two volumes", two, ""},
      {"memory mode", memory_mode, ""},
      {"head of another type", other_type, ""},
      {"sector 49 unreadable", {}, sector49},
      {"extent list unreadable", {}, list},
      {"file index naming no slot", damaged, "", true},
  };
  for (const Refused &row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = SmallRig(std::string("vg_boot_refused_") + std::to_string(&row - rows), 1, row.head);
    if (row.damaged_index) {
      // Cluster 3's entry names a position inside the file index itself.
      std::vector<uint8_t> index((kSmall.IndexAreaSectors() - 8) * kSector, 0);
      PutLe32(index, 12, kSmall.data_start + 2 + 9);
      WriteImage(*rig, 0, kSmall.temp_a + 8 + kSmall.data_start, index);
    }
    ASSERT_NO_FATAL_FAILURE(Machine(*rig, 1, {}, row.faults));
    ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
    ASSERT_EQ(rig->load(), kStatusSuccess);
    ASSERT_TRUE(WriteCluster(0, 5, 0x66));
    EXPECT_TRUE(Reached(*rig, 0, 5, 0x66));
    EXPECT_EQ(State(0), 0);
    EXPECT_EQ(rig->image(0, kSmall.temp_a, 1)[106], row.head.boot_used) << "the record untouched";
    // The sender's protection is still possible on the disk.
    auto disk = OpenDisk(0);
    uint8_t none_out[1];
    ASSERT_TRUE(disk.control(IOCTL_SET_EWFFILE_DISK, {}, std::span(none_out, 0)).ok());
    std::vector<uint8_t> page(256), bitmap(64, 0xFF);
    ASSERT_TRUE(disk.control(IOCTL_GET_BITMAP, bitmap, page).ok());
    std::vector<uint8_t> request(23 + 10 + 12);
    PutLe64(request, 0, kSmall.start);
    PutLe64(request, 8, kSmall.length);
    PutLe32(request, 16, kSmall.data_start);
    request[20] = kSmall.cluster;
    request[21] = 2;
    request[22] = kModeMemory;
    PutLe32(request, 23, 100);
    request[27] = 1;
    PutLe32(request, 29, 0);
    PutLe32(request, 33, uint32_t(kSmall.temp_b_length));
    PutLe64(request, 37, kSmall.temp_b);
    std::vector<uint8_t> answer(28);
    EXPECT_TRUE(disk.control(IOCTL_ENABLE_EWF_NEW, request, answer).ok());
    EXPECT_EQ(State(0), 1);
    ASSERT_TRUE(disk.control(IOCTL_FLUSH_EWF, {}, std::span<uint8_t>()).ok());
    ASSERT_TRUE(rig->unload());
    EXPECT_EQ(pool().usage(kPoolTag).blocks, 0u);
  }
}

// Every allocation of the start (and of the search) that fails leaves the disk unprotected and
// its requests served; the one after the last makes no difference.
TEST(VolGuardBootStart, EachFailedAllocationLeavesTheDiskServed) {
  bool protected_once = false;
  for (uint64_t nth = 1; nth < 40 && !protected_once; ++nth) {
    SCOPED_TRACE(nth);
    auto rig = SmallRig("vg_boot_alloc_" + std::to_string(nth), 1);
    ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
    ASSERT_EQ(rig->load(), kStatusSuccess);
    pool().fail_nth(kPoolTag, nth);
    ASSERT_TRUE(WriteCluster(0, 5, 0x77));
    pool().fail_nth(kPoolTag, 0);
    protected_once = State(0) == 1;
    EXPECT_NE(Reached(*rig, 0, 5, 0x77), protected_once);
    ASSERT_TRUE(rig->unload());
    EXPECT_EQ(pool().usage(kPoolTag).blocks, 0u);
  }
  EXPECT_TRUE(protected_once) << "the allocations ran out before the start protected";
}

// Which disk the search takes: by state word alone without a configured identifier, by
// identifier and state with one; the stop value abandons the search; removable disks are
// never looked at.
struct Search {
  const char *name;
  uint32_t config_id;
  std::vector<std::pair<uint32_t, uint32_t>> markers; // per disk: identifier, state
  std::set<int> removable;
  int protected_disk; // -1 none
};

TEST(VolGuardBootStart, TheSearchTakesTheDiskItsConfigurationNames) {
  const Search rows[] = {
      {"first with the state", 0, {{0, 0}, {7, kMarkerProtect}, {9, kMarkerProtect}}, {}, 1},
      {"identifier counts", 9, {{0, 0}, {7, kMarkerProtect}, {9, kMarkerProtect}}, {}, 2},
      {"stop value", 9, {{0, 0}, {9, kMarkerStopped}, {9, kMarkerProtect}}, {}, -1},
      {"stop ignored without id", 0, {{0, 0}, {9, kMarkerStopped}, {9, kMarkerProtect}}, {}, 2},
      {"other identifier", 9, {{0, 0}, {7, kMarkerProtect}, {8, kMarkerProtect}}, {}, -1},
      {"removable skipped", 0, {{0, kMarkerProtect}, {0, 0}, {0, kMarkerProtect}}, {0}, 2},
  };
  for (const Search &row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = SmallRig(std::string("vg_boot_search_") + std::to_string(&row - rows), 3);
    for (int d = 0; d < 3; ++d)
      Marker(*rig, d, row.markers[size_t(d)].first, row.markers[size_t(d)].second);
    ASSERT_NO_FATAL_FAILURE(Machine(*rig, 3, row.removable));
    ASSERT_NO_FATAL_FAILURE(Configure(1, row.config_id));
    ASSERT_EQ(rig->load(), kStatusSuccess);
    // The disks arrive in order as each is first written.
    for (int d = 0; d < 3; ++d)
      ASSERT_TRUE(WriteCluster(d, 5, uint8_t(0x30 + d))) << d;
    for (int d = 0; d < 3; ++d)
      EXPECT_EQ(Reached(*rig, d, 5, uint8_t(0x30 + d)), d != row.protected_disk) << d;
    ASSERT_TRUE(rig->unload());
  }
}

// A 41st disk takes the 40th place of the list: it is still found; the disk it displaced was
// looked at when it arrived.
TEST(VolGuardBootStart, AFortyFirstDiskTakesTheFortiethPlace) {
  constexpr int kDisks = 41;
  auto rig = SmallRig("vg_boot_41", kDisks, {}, false);
  Marker(*rig, kDisks - 1, 0, kMarkerProtect);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  ASSERT_EQ(rig->load(), kStatusSuccess);
  for (int d = 0; d < kDisks; ++d)
    ASSERT_TRUE(WriteCluster(d, 5, 0x41)) << d;
  for (int d = 0; d < kDisks - 1; ++d)
    EXPECT_TRUE(Reached(*rig, d, 5, 0x41)) << d;
  EXPECT_FALSE(Reached(*rig, kDisks - 1, 5, 0x41));
  EXPECT_EQ(State(kDisks - 1), 1);
}

// With the record's boot-area flag the boot track is held privately and the extended partition
// chain is walked: a chain longer than the list, or one that comes back to a table it listed,
// ends there; a table that cannot be read fails the start.
TEST(VolGuardBootStart, TheBootAreaIsHeldAndTheChainWalkEnds) {
  struct Chain {
    const char *name;
    uint32_t tables;
    bool loops;
    std::string faults;
    bool protects;
  };
  const Chain rows[] = {
      {"loops back", 3, true, "", true},
      {"longer than the list", 30, false, "", true},
      {"a table unreadable", 3, false,
       R"([{"op": "read", "first_lba": 62, "last_lba": 62, "error": 23}])", false},
  };
  for (const Chain &row : rows) {
    SCOPED_TRACE(row.name);
    Head head;
    head.boot_area = 1;
    auto rig = SmallRig(std::string("vg_boot_chain_") + std::to_string(&row - rows), 1, head);
    // The MBR's extended entry at sector 60; table i there + i, each naming the next.
    constexpr uint64_t kBase = 60;
    std::vector<uint8_t> mbr(kSector, 0);
    mbr[446 + 4] = 0x0F;
    PutLe32(mbr, 446 + 8, kBase);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    WriteImage(*rig, 0, 0, mbr);
    for (uint32_t i = 0; i < row.tables; ++i) {
      std::vector<uint8_t> table(kSector, 0);
      const bool last = i + 1 == row.tables;
      if (!last || row.loops) {
        table[462 + 4] = 0x05;
        PutLe32(table, 462 + 8, last ? 0 : i + 1);
      }
      WriteImage(*rig, 0, kBase + i, table);
    }
    ASSERT_NO_FATAL_FAILURE(Machine(*rig, 1, {}, row.faults));
    ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
    ASSERT_EQ(rig->load(), kStatusSuccess);
    ASSERT_TRUE(WriteCluster(0, 5, 0x12));
    EXPECT_EQ(State(0), row.protects ? 1 : 0);
    // The MBR written through the filter: held privately while protected.
    std::vector<uint8_t> changed = mbr;
    changed[0] = 0xEB;
    ASSERT_TRUE(OpenDisk(0).write(0, changed).ok());
    std::vector<uint8_t> back(kSector);
    ASSERT_TRUE(OpenDisk(0).read(0, back).ok());
    EXPECT_EQ(back, changed);
    EXPECT_EQ(rig->image(0, 0, 1), row.protects ? mbr : changed);
    if (row.protects) {
      ASSERT_TRUE(FlushOwned(0).ok());
      EXPECT_EQ(rig->image(0, 0, 1), changed);
    }
    ASSERT_TRUE(rig->unload());
  }
}

// A disk of 4,096-byte sectors is not served at boot, though its sector 49 is marked: the
// search goes on to the next disk. Such a disk refuses a 512-byte transfer anyway, as a real one
// does, so the log line shows that the disk was passed over by its sector size, not read.
TEST(VolGuardBootStart, ADiskOfLargeSectorsIsNotServedAtBoot) {
  auto rig = SmallRig("vg_boot_4k", 2);
  ASSERT_NO_FATAL_FAILURE(Machine(*rig, 2, {}, "", {0}));
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  ASSERT_NO_FATAL_FAILURE(LogOn());
  LogCapture log;
  ASSERT_EQ(rig->load(), kStatusSuccess);
  const std::vector<uint8_t> block(4096, 0x4C);
  ASSERT_TRUE(OpenDisk(0).write(4096 * 30, block).ok());
  EXPECT_EQ(rig->image(0, 240, 8), block);
  ASSERT_TRUE(WriteCluster(1, 5, 0x4D));
  EXPECT_FALSE(Reached(*rig, 1, 5, 0x4D)) << "the next disk is protected";
  EXPECT_EQ(State(1), 1);
  ASSERT_TRUE(OpenDisk(0).write(4096 * 31, block).ok());
  EXPECT_EQ(rig->image(0, 248, 8), block);
  const std::string lines = log.take();
  EXPECT_NE(lines.find("[VolGuard] : disk 0 has 4096-byte sectors: not served at boot\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("[VolGuard] : read err2\n"), std::string::npos) << lines;
}

// A write that arrives after the disk was found and before the start has protected it waits
// for the start and then goes into the overlay: neither the worker's turn nor a drain of the
// queue from another engine path lets it reach the disk first. The test holds the engine, as
// the start needs it, so the start cannot run; the disk is found as its stack is built, the
// write is queued, and the test takes the worker's turn and a drain itself.
TEST(VolGuardBootStart, AWriteBeforeTheStartHasRunWaitsForTheOverlay) {
  // Declared first, so that a request still queued when the test stops ends with the unload.
  const std::vector<uint8_t> data = RigFilled(kSmall.cluster, 0x3D);
  std::unique_ptr<Irp> write;
  auto rig = SmallRig("vg_boot_held", 1, {}, true, HeldEntry);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  std::shared_ptr<Driver> driver;
  std::unique_lock<std::recursive_mutex> engine;
  ASSERT_NO_FATAL_FAILURE(
      FindAndQueue(*rig, driver, engine, kSmall.ClusterSector(5) * kSector, data, write));
  driver->WorkerLoop();
  driver->DrainQueue(0);
  EXPECT_FALSE(write->completed()) << "served before the start";
  EXPECT_FALSE(Reached(*rig, 0, 5, 0x3D));
  engine.unlock();
  driver.reset();
  ASSERT_TRUE(write->wait(kUnloadWaitMs));
  EXPECT_EQ(write->io_status.status, kStatusSuccess);
  EXPECT_EQ(State(0), 1);
  EXPECT_EQ(rig->image(0, kSmall.ClusterSector(5), kSmall.cluster),
            RigPatternRun(0, kSmall.ClusterSector(5), kSmall.cluster));
  EXPECT_EQ(rig->image(0, kSmall.SlotSector(0), kSmall.cluster), data) << "the first slot";
  ASSERT_TRUE(FlushOwned(0).ok());
  EXPECT_TRUE(Reached(*rig, 0, 5, 0x3D));
}

// The start runs once a boot, and from the moment it runs no disk that arrives looks for the
// disk again, even while the start is still ending: a disk found again then would hold every
// request of every disk for a start that never comes. Here the start finds nothing to protect
// (the head is of another type) and, as it ends, serves a write that waited for it; a filter
// below VolGuard keeps that write, so the start stays in its last steps, until the filter
// above VolGuard is added to a new disk, which by then has met VolGuard's arrival handling.
TEST(VolGuardBootStart, ADiskArrivingAsTheStartEndsDoesNotStartTheSearchAgain) {
  Head other_type;
  other_type.type = 1;
  auto rig = SmallRig("vg_boot_once", 2, other_type, false, HeldEntry);
  Marker(*rig, 0, 0, kMarkerProtect);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  const uint64_t held_at = kSmall.ClusterSector(5) * kSector;
  Event entered(Event::Kind::Notification), release(Event::Kind::Notification);
  auto below = SideFilter("vg_below", {.on_write = [&](int disk, uint64_t offset) {
                            if (disk != 0 || offset != held_at)
                              return;
                            entered.set();
                            release.wait(kUnloadWaitMs);
                          }});
  auto above = SideFilter("vg_above", {.on_add = [&](int disk) {
                            if (disk == 1)
                              release.set();
                          }});
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(classes &&
              classes->set_multi_string("UpperFilters", {"vg_below", "volguard", "vg_above"}).ok());
  load_filter(below);
  load_filter(above);
  const std::vector<uint8_t> data = RigFilled(kSmall.cluster, 0x5E);
  std::unique_ptr<Irp> waited;
  struct Unloads {
    ~Unloads() {
      unload_filter("volguard");
      unload_filter("vg_below");
      unload_filter("vg_above");
    }
  } unloads;
  std::shared_ptr<Driver> driver;
  std::unique_lock<std::recursive_mutex> engine;
  ASSERT_NO_FATAL_FAILURE(FindAndQueue(*rig, driver, engine, held_at, data, waited));
  engine.unlock();
  driver.reset();
  ASSERT_TRUE(entered.wait(kUnloadWaitMs)) << "the start passes the write down";
  ASSERT_TRUE(disk_stack(1).ok());
  ASSERT_TRUE(waited->wait(kUnloadWaitMs));
  EXPECT_EQ(waited->io_status.status, kStatusSuccess);
  EXPECT_TRUE(Reached(*rig, 0, 5, 0x5E));

  // Requests are served from now on, on both disks.
  const std::vector<uint8_t> later = RigFilled(kSmall.cluster, 0x6E);
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    auto found = disk_stack(d);
    ASSERT_TRUE(found.ok());
    std::shared_ptr<DiskStack> stack = found.value();
    auto irp = StartWrite(stack->top(), kSmall.ClusterSector(7) * kSector, later);
    ASSERT_TRUE(irp);
    EXPECT_TRUE(irp->wait(kUnloadWaitMs)) << "held for a start that never comes";
    EXPECT_TRUE(Reached(*rig, d, 7, 0x6E));
    if (!irp->completed()) {
      stack.reset();
      unload_filter("volguard"); // its unload ends the request before the request goes
    }
  }
  EXPECT_EQ(State(0), 0);
}

// The disk-arrival registration that each filter device makes while the search looks goes
// with the device: a removal (here the stacks dropped and built again, as the model does when
// a filter loads) or a surprise removal ends it, so the registrations never outnumber the
// disks however often they come and go.
TEST(VolGuardBootStart, ARegistrationEndsWithItsFilterDevice) {
  auto rig = SmallRig("vg_boot_registrations", 2, {}, false); // no disk marked: it keeps looking
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  const uint64_t before = pool().usage(kNotificationTag).blocks;
  auto registrations = [&] { return pool().usage(kNotificationTag).blocks - before; };
  ASSERT_EQ(rig->load(), kStatusSuccess);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(Machine(*rig, 2, {}));
    }
    for (int d = 0; d < 2; ++d)
      ASSERT_TRUE(WriteCluster(d, 5, uint8_t(0x20 + round)));
    EXPECT_EQ(registrations(), 2u);
    EXPECT_TRUE(Reached(*rig, 1, 5, uint8_t(0x20 + round)));
  }
  {
    auto stack = disk_stack(1);
    ASSERT_TRUE(stack.ok());
    (void)send_simple(stack.value()->top(), Major::Pnp, kPnpSurpriseRemoval);
  }
  EXPECT_EQ(registrations(), 1u) << "disk 1's ended at once";
  ASSERT_TRUE(rig->unload());
  EXPECT_EQ(registrations(), 0u);
}

// The search looks only with no Windows update running or being configured (state 0 or 3) and
// no update hold: otherwise no disk is looked at, nothing registers for arrivals and the marked
// disk stays unprotected. The clock is set inside the record's window (every day from 11:30 for
// an hour) where a row needs it.
TEST(VolGuardBootStart, AnUpdateStateOrHoldKeepsTheSearchOff) {
  struct Row {
    const char *name;
    Update update;
    uint8_t state, hold;
    bool protects;
  };
  constexpr Update kWindow{.hour = 11, .minute = 30, .length = 5};
  auto in_window = [&](Update u) {
    u.hour = kWindow.hour;
    u.minute = kWindow.minute;
    u.length = kWindow.length;
    return u;
  };
  const Row rows[] = {
      {"no update", {}, 0, 0, true},
      {"update running", {.progress = 1}, 1, 0, false},
      {"update being configured", {.progress = 2}, 2, 0, false},
      {"update finished", in_window({.schedule = 1, .progress = 3}), 3, 0, true},
      {"hold code kept in the window", in_window({.hold = 2, .schedule = 1, .progress = 3}), 3, 2,
       false},
      {"hold raised by the trigger", in_window({.trigger = 1}), 0, 1, false},
  };
  // Local noon of a Tuesday.
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 11;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const int64_t ticks = int64_t(std::mktime(&noon)) * kTicksPerSecond + kTicksTo1970;
  struct ClockAt {
    const int64_t was = plat::kernel::clock().now();
    explicit ClockAt(int64_t at) { plat::kernel::clock().set(at); }
    ~ClockAt() { plat::kernel::clock().set(was); }
  } at_noon(ticks);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = SmallRig(std::string("vg_boot_update_") + std::to_string(&row - rows), 1);
    ASSERT_NO_FATAL_FAILURE(Configure(1, 0, 2, row.update));
    const uint64_t before = pool().usage(kNotificationTag).blocks;
    ASSERT_EQ(rig->load(), kStatusSuccess);
    uint8_t state = 0xEE, hold = 0xEE;
    ASSERT_TRUE(OpenDisk(0).control(IOCTL_GET_WINUPDATE_STATE, {}, std::span(&state, 1)).ok());
    ASSERT_TRUE(OpenDisk(0).control(IOCTL_GET_UPDATE_HOLD, {}, std::span(&hold, 1)).ok());
    EXPECT_EQ(state, row.state);
    EXPECT_EQ(hold, row.hold);
    ASSERT_TRUE(WriteCluster(0, 5, 0x44));
    EXPECT_EQ(State(0), row.protects ? 1 : 0);
    EXPECT_NE(Reached(*rig, 0, 5, 0x44), row.protects);
    EXPECT_EQ(pool().usage(kNotificationTag).blocks - before, row.protects ? 1u : 0u)
        << "registered for arrivals";
    ASSERT_TRUE(rig->unload());
  }
}

// A boot-time thread that cannot be created fails the load and leaves nothing behind.
TEST(VolGuardBootStart, AFailedThreadFailsTheLoad) {
  auto rig = SmallRig("vg_boot_thread", 1);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  SystemThread::fail_next(1, 1); // the worker starts, the boot-time thread does not
  EXPECT_EQ(rig->load(), kStatusInsufficientResources);
  SystemThread::fail_next(0);
  EXPECT_EQ(pool().usage(kPoolTag).blocks, 0u);
  ASSERT_TRUE(WriteCluster(0, 5, 0x42));
  EXPECT_TRUE(Reached(*rig, 0, 5, 0x42));
}

// A session on disk 0 of the rig for a volume made by its file system's tool, the boot-time
// start, then: cluster 0 (always in use) goes to the first slot and the disk keeps it, the free
// cluster given goes to the disk.
void ProtectsFromItsBitmap(FilterRig &rig, const Layout &l, uint64_t free_cluster, uint8_t value) {
  Session(rig, 0, l, {});
  Marker(rig, 0, 0, kMarkerProtect);
  ASSERT_NO_FATAL_FAILURE(Configure(1, 0));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto disk = OpenDisk(0);
  const auto first = rig.image(0, l.ClusterSector(0), l.cluster);
  const auto used = RigFilled(l.cluster, value), free = RigFilled(l.cluster, uint8_t(value + 1));
  ASSERT_NE(rig.image(0, l.ClusterSector(free_cluster), l.cluster), free);
  ASSERT_TRUE(disk.write(l.ClusterSector(0) * kSector, used).ok());
  ASSERT_TRUE(disk.write(l.ClusterSector(free_cluster) * kSector, free).ok());
  EXPECT_EQ(State(0), 1);
  EXPECT_EQ(rig.image(0, l.ClusterSector(0), l.cluster), first);
  EXPECT_EQ(rig.image(0, l.SlotSector(0), l.cluster), used);
  EXPECT_EQ(rig.image(0, l.ClusterSector(free_cluster), l.cluster), free)
      << "a free cluster goes to the disk";
  std::vector<uint8_t> back(l.cluster * kSector);
  ASSERT_TRUE(disk.read(l.ClusterSector(0) * kSector, back).ok());
  EXPECT_EQ(back, used);
}

// An NTFS volume made by mkntfs: its $Bitmap, read through the volume library below the
// overlay, decides what is redirected.
TEST(VolGuardBootStart, AnNtfsVolumeIsProtectedFromItsBitmap) {
  constexpr Layout kNtfs{2048, 16384, 0, 8, 5, 20000, 4000, 25000, 7000, 1000};
  Rig rig("vg_boot_ntfs");
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Ntfs;
  content.cluster_size = kNtfs.cluster * kSector;
  content.entries = {fixture::sized_file("data.bin", 2 << 20, 7)};
  const fs::path volume = rig.dir() / "volume.img";
  auto made =
      fixture::make_volume_file(volume, kNtfs.length * kSector, kSector, kNtfs.start, content);
  if (!made.ok()) {
    if (made.error().code == plat::kNotSupported)
      GTEST_SKIP() << made.error().text();
    FAIL() << made.error().text();
  }
  ASSERT_TRUE(fixture::copy_into(volume, rig.dir() / "d0.img", kNtfs.start * kSector,
                                 kNtfs.length * kSector)
                  .ok());
  // The last cluster $Bitmap has clear, as ntfs-3g's ntfscat reads it.
  auto bitmap = fixture::run_tool({"ntfscat", volume.string(), "$Bitmap"});
  ASSERT_EQ(bitmap.status, 0) << bitmap.output;
  uint64_t last = 0;
  for (uint64_t c = 1; c < kNtfs.length / kNtfs.cluster && c / 8 < bitmap.output.size(); ++c)
    if (!((uint8_t(bitmap.output[c / 8]) >> (c % 8)) & 1))
      last = c;
  ASSERT_NE(last, 0u);
  ASSERT_NO_FATAL_FAILURE(ProtectsFromItsBitmap(rig, kNtfs, last, 0x3C));
  // Below the overlay the volume is still what mkntfs made: ntfs-3g's tools read it whole.
  const fs::path below = rig.dir() / "below.img";
  ASSERT_TRUE(fixture::extract_partition(rig.dir() / "d0.img",
                                         {1, kNtfs.start * kSector, kNtfs.length * kSector}, below)
                  .ok());
  auto listed = fixture::run_tool({"ntfsls", below.string()});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("data.bin"), std::string::npos) << listed.output;
  ASSERT_TRUE(FlushOwned(0).ok());
  EXPECT_EQ(rig.image(0, kNtfs.ClusterSector(0), kNtfs.cluster), RigFilled(kNtfs.cluster, 0x3C));
}

// A FAT32 volume made by mkfs.fat: its FAT, read from the disk, decides what is redirected,
// and below the overlay the volume stays one fsck.fat finds clean.
TEST(VolGuardBootStart, AFat32VolumeIsProtectedFromItsFat) {
  constexpr uint64_t kDiskSectors = 80000, kStartSector = 2048, kLengthSectors = 70000;
  FilterRig rig("vg_boot_fat32", "volguard", volguard::DriverEntry, 1, kDiskSectors);
  ASSERT_TRUE(rig.ready());
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Fat32;
  content.entries = {fixture::sized_file("DATA.BIN", 1 << 20, 11)};
  const fs::path volume = rig.dir() / "volume.img";
  auto made =
      fixture::make_volume_file(volume, kLengthSectors * kSector, kSector, kStartSector, content);
  if (!made.ok()) {
    if (made.error().code == plat::kNotSupported)
      GTEST_SKIP() << made.error().text();
    FAIL() << made.error().text();
  }
  ASSERT_TRUE(fixture::copy_into(volume, rig.dir() / "d0.img", kStartSector * kSector,
                                 kLengthSectors * kSector)
                  .ok());
  // The layout from the boot sector mkfs.fat wrote; the last cluster the FAT has free.
  std::vector<uint8_t> boot = rig.image(0, kStartSector, 1);
  const uint32_t reserved = boot[14] | boot[15] << 8, per_fat = plat::le32(&boot[36]);
  const Layout fat32{kStartSector,
                     kLengthSectors,
                     reserved + boot[16] * per_fat,
                     boot[13],
                     2,
                     72500,
                     3000,
                     76000,
                     3500,
                     1000};
  const std::vector<uint8_t> fat = rig.image(0, kStartSector + reserved, per_fat);
  const uint64_t clusters = (fat32.length - fat32.data_start) / fat32.cluster;
  uint64_t free_cluster = 0;
  for (uint64_t c = 1; c < clusters && (c + 2) * 4 + 4 <= fat.size(); ++c)
    if ((plat::le32(&fat[(c + 2) * 4]) & 0x0FFFFFFF) == 0)
      free_cluster = c;
  ASSERT_NE(free_cluster, 0u);
  ASSERT_NO_FATAL_FAILURE(ProtectsFromItsBitmap(rig, fat32, free_cluster, 0x2F));
  const fs::path below = rig.dir() / "below.img";
  ASSERT_TRUE(fixture::extract_partition(rig.dir() / "d0.img",
                                         {1, kStartSector * kSector, kLengthSectors * kSector},
                                         below)
                  .ok());
  auto checked = fixture::run_tool({"fsck.fat", "-n", below.string()});
  EXPECT_EQ(checked.status, 0) << checked.output;
  ASSERT_TRUE(FlushOwned(0).ok());
  EXPECT_EQ(rig.image(0, fat32.ClusterSector(0), fat32.cluster), RigFilled(fat32.cluster, 0x2F));
}

// --- The end of protection after a background flush ---

constexpr uint32_t kMemoryClusters = (2048 - kDataStart) / kCluster;

// The clusters the rig's bitmap marks used, in order.
std::vector<uint64_t> UsedClusters() {
  const std::vector<uint8_t> bits = Rig::Bitmap();
  std::vector<uint64_t> used;
  for (uint64_t c = 0; c < bits.size() * 8; ++c)
    if ((bits[c / 8] >> (c % 8)) & 1)
      used.push_back(c);
  return used;
}

void SetParameter(const char *name, uint32_t value) {
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params && params->set_dword(name, value).ok());
}

// The background flush raised under NoForceShutdown 1 meets NoForceShutdown 0 when it has
// emptied the overlay (a refused enable read the settings again meanwhile): protection ends,
// the disk holds every write, and the memory goes with the protection.
TEST(VolGuardEndProtection, TheBackgroundFlushEndsProtectionWithoutNoForceShutdown) {
  Rig rig("vg_end_protection");
  ASSERT_NO_FATAL_FAILURE(SetParameter("AllocSize", 1));
  ASSERT_NO_FATAL_FAILURE(SetParameter("NoForceShutdown", 1));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  std::vector<uint8_t> percent(4), none;
  PutLe32(percent, 0, 10);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_SET_FLUSH_PERCENT_YXEN, percent, none).ok());
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
  const std::vector<uint64_t> used = UsedClusters();
  const uint32_t tenth = (kMemoryClusters + 9) / 10;
  // The first pass cannot write cluster used[0] back and stops.
  rig.write_machine(R"([{"op": "write", "first_lba": )" + std::to_string(ClusterSector(used[0])) +
                    R"(, "last_lba": )" + std::to_string(ClusterSector(used[0])) +
                    R"(, "error": 29}])");
  for (uint32_t i = 0; i <= tenth; ++i)
    ASSERT_TRUE(
        Rig::Open(0)
            .write(ClusterSector(used[i]) * kSector, Filled(kCluster, uint8_t(0x90 + i % 16)))
            .ok())
        << i;
  EXPECT_EQ(rig.usage().first, 1u) << "the slot that could not be written back";
  // The sender asks again with NoForceShutdown 0: refused (the disk is protected), but the
  // settings are read again.
  ASSERT_NO_FATAL_FAILURE(SetParameter("NoForceShutdown", 0));
  std::vector<uint8_t> answer(28);
  EXPECT_FALSE(
      Rig::Open(0).control(IOCTL_ENABLE_EWF_NEW, Rig::AllMemoryRequest(1, false), answer).ok());
  rig.write_machine("");
  std::vector<uint8_t> back(kCluster * kSector);
  ASSERT_TRUE(Rig::Open(0).read(ClusterSector(used[1]) * kSector, back).ok()); // a worker turn
  EXPECT_EQ(State(0), 0) << "protection ended";
  for (uint32_t i = 0; i <= tenth; ++i)
    EXPECT_EQ(rig.image(0, ClusterSector(used[i]), kCluster),
              Filled(kCluster, uint8_t(0x90 + i % 16)))
        << i;
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
  // Writes reach the disk now, and a new protection can be had.
  ASSERT_TRUE(Rig::Open(0).write(ClusterSector(used[50]) * kSector, Filled(kCluster, 0xEE)).ok());
  EXPECT_EQ(rig.image(0, ClusterSector(used[50]), kCluster), Filled(kCluster, 0xEE));
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
  ASSERT_TRUE(rig.flush().ok());
}

// With NoForceShutdown 1 the memory of an all-memory protection outlives it and serves the next
// enable: no unit is taken again, and the new protection starts with an empty overlay.
TEST(VolGuardEndProtection, TheMemoryIsKeptForTheNextEnable) {
  Rig rig("vg_kept_memory");
  ASSERT_NO_FATAL_FAILURE(SetParameter("AllocSize", 1));
  ASSERT_NO_FATAL_FAILURE(SetParameter("NoForceShutdown", 1));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const std::vector<uint64_t> used = UsedClusters();
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
  for (uint32_t i = 0; i < 20; ++i)
    ASSERT_TRUE(Rig::Open(0)
                    .write(ClusterSector(used[i]) * kSector, Filled(kCluster, uint8_t(i + 1)))
                    .ok());
  ASSERT_TRUE(rig.flush().ok());
  const uint64_t units = pool().usage(kUnitTag).blocks;
  EXPECT_GT(units, 0u) << "kept";
  const uint64_t taken = pool().attempts(kUnitTag);

  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
  EXPECT_EQ(pool().attempts(kUnitTag), taken) << "no unit taken again";
  EXPECT_EQ(rig.usage().first, 0u);
  std::vector<uint8_t> back(kCluster * kSector);
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(Rig::Open(0).read(ClusterSector(used[i]) * kSector, back).ok());
    EXPECT_EQ(back, Filled(kCluster, uint8_t(i + 1))) << "from the disk: " << i;
  }
  for (uint32_t i = 10; i < 30; ++i)
    ASSERT_TRUE(Rig::Open(0)
                    .write(ClusterSector(used[i]) * kSector, Filled(kCluster, uint8_t(i + 0x40)))
                    .ok());
  EXPECT_EQ(rig.usage().first, 20u);
  EXPECT_EQ(rig.image(0, ClusterSector(used[25]), kCluster),
            PatternRun(0, ClusterSector(used[25]), kCluster));
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(Rig::Open(0).read(ClusterSector(used[i]) * kSector, back).ok());
    EXPECT_EQ(back, Filled(kCluster, uint8_t(i < 10 ? i + 1 : i + 0x40))) << i;
  }
  // Units of another size are not used again.
  ASSERT_TRUE(rig.flush().ok());
  ASSERT_NO_FATAL_FAILURE(SetParameter("AllocSize", 2));
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(2, false)).ok());
  EXPECT_GT(pool().attempts(kUnitTag), taken);
  ASSERT_TRUE(Rig::Open(0).write(ClusterSector(used[40]) * kSector, Filled(kCluster, 0x99)).ok());
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(used[40]), kCluster), Filled(kCluster, 0x99));
  ASSERT_TRUE(rig.unload());
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
}

} // namespace
} // namespace vgtest
