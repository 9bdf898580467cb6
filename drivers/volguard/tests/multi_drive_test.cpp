// Several volumes of one disk protected together: the frozen view of each, one overlay shared
// in one sequence of slots, requests that run from one volume into the next, the boot track and
// partition-table sectors, the flush of the whole table, the background flush, a full overlay,
// failed write-backs and allocations, the request checks, and the disk going away.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "drivers/volguard/tests/boot_rig.h"
#include "drivers/volguard/tests/volguard_rig.h"
#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/kernel_pool.h"
#include "platform/kernel_sync.h"

namespace vgtest {
namespace {

using namespace volguard;

// Three volumes of disk 0: the first two back to back, the third after a gap that holds a
// partition-table sector. Different pre-data areas and cluster sizes, so that positions of the
// shared overlay show which volume took them.
struct Volume {
  uint64_t start, length;
  uint32_t data_start;
  uint8_t cluster;
  uint64_t clusters() const { return (length - data_start) / cluster; }
  uint64_t sector(uint64_t c) const { return start + data_start + c * cluster; }
};
constexpr std::array<Volume, 3> kVolumes = {{
    {2048, 4096, 32, 8},
    {6144, 4096, 16, 4},
    {12288, 4096, 0, 8},
}};
constexpr uint32_t kPreData = 32 + 16 + 0;
constexpr uint64_t kTableSector = 12287; // a listed partition-table sector before volume 3
constexpr uint32_t kCapacity = 1000;     // clusters of the largest size

// Used clusters: all but 300 to 349, which the tests write as free ones.
constexpr uint64_t kFreeCluster = 300;
std::vector<uint8_t> VolumeBitmap(const Volume &v) {
  std::vector<uint8_t> bits((v.clusters() + 7) / 8, 0xFF);
  for (uint64_t c = 300; c < 350; ++c)
    bits[c / 8] &= uint8_t(~(1u << (c % 8)));
  return bits;
}

std::vector<uint8_t> ListBytes(uint32_t capacity) {
  std::vector<uint8_t> list(10 + 24);
  PutLe32(list, 0, capacity);
  list[4] = 2;
  PutLe32(list, 6, 1);
  PutLe32(list, 10, uint32_t(kExtentALength));
  PutLe64(list, 14, kExtentA);
  PutLe32(list, 22, uint32_t(kExtentBLength));
  PutLe64(list, 26, kExtentB);
  return list;
}

struct Options {
  uint8_t mode = kModeMemory;
  size_t volumes = kVolumes.size();
  bool wide = true; // 23-byte records; else 19
  uint32_t capacity = kCapacity;
  uint32_t memory_mib = 1;
  bool memory_list = true; // the all-memory mode: a temporary file after the memory head
  std::vector<size_t> order = {0, 1, 2}; // the volumes of the records, in record order
};

std::vector<uint8_t> MultiRequest(const Options &o) {
  const size_t record = o.wide ? 23 : 19;
  std::vector<uint8_t> r(4 + o.volumes * record);
  PutLe32(r, 0, uint32_t(o.volumes));
  for (size_t i = 0; i < o.volumes; ++i) {
    const Volume &v = kVolumes[o.order[i]];
    const size_t at = 4 + i * record;
    PutLe64(r, at, v.start);
    if (o.wide) {
      PutLe64(r, at + 8, v.length);
      PutLe32(r, at + 16, v.data_start);
    } else {
      PutLe32(r, at + 8, uint32_t(v.length));
      PutLe32(r, at + 12, v.data_start);
    }
    r[at + record - 3] = v.cluster;
    r[at + record - 2] = 5;
    r[at + record - 1] = o.mode;
  }
  if (o.mode == kModeAllMemory) {
    std::vector<uint8_t> head(5);
    PutLe32(head, 0, o.memory_mib);
    head[4] = o.memory_list ? 1 : 0;
    r.insert(r.end(), head.begin(), head.end());
    if (!o.memory_list)
      return r;
  }
  std::vector<uint8_t> list = ListBytes(o.capacity);
  r.insert(r.end(), list.begin(), list.end());
  return r;
}

// The preparing requests for the first volumes of the next table: the temporary file's disk
// and the bitmaps.
void PrepareBitmaps(const std::vector<std::vector<uint8_t>> &each) {
  auto temp = Rig::Open(1);
  std::vector<uint8_t> count(4);
  PutLe32(count, 0, uint32_t(each.size()));
  ASSERT_TRUE(temp.control(IOCTL_SET_MULTDRIVER_EWFFILE_DISK, count, {}).ok());
  std::vector<uint8_t> bitmaps(4 + 4 * each.size());
  PutLe32(bitmaps, 0, uint32_t(each.size()));
  for (size_t i = 0; i < each.size(); ++i) {
    PutLe32(bitmaps, 4 + 4 * i, uint32_t(each[i].size()));
    bitmaps.insert(bitmaps.end(), each[i].begin(), each[i].end());
  }
  std::vector<uint8_t> page(256);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_GET_MULTDRIVER_BITMAP, bitmaps, page).ok());
}
void Prepare(size_t volumes, const std::vector<size_t> &order = {0, 1, 2}) {
  std::vector<std::vector<uint8_t>> each;
  for (size_t i = 0; i < volumes; ++i)
    each.push_back(VolumeBitmap(kVolumes[order[i]]));
  PrepareBitmaps(each);
}

plat::Result<uint32_t> EnableRequest(const std::vector<uint8_t> &request, bool wide = true,
                                     std::vector<uint8_t> *answer = nullptr) {
  std::vector<uint8_t> room(28, 0);
  auto got = Rig::Open(0).control(wide ? IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW
                                       : IOCTL_MULTDRIVER_ENABLE_EWF_YXEN,
                                  request, room);
  if (answer)
    *answer = room;
  return got;
}

void Enable(const Options &o = {}) {
  ASSERT_NO_FATAL_FAILURE(Prepare(o.volumes, o.order));
  std::vector<uint8_t> answer;
  auto got = EnableRequest(MultiRequest(o), o.wide, &answer);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), kEwfEnableAnswer.begin()));
}

plat::Result<uint32_t> Flush() {
  return Rig::Open(0).control(IOCTL_MULTDRIVER_FLUSH_EWF_YXEN, {}, std::span<uint8_t>());
}

// Used and total overlay sectors of the table.
std::pair<uint32_t, uint32_t> Info() {
  uint8_t out[8] = {};
  auto got = Rig::Open(0, false).control(IOCTL_EWF_INFO, {}, out);
  if (!got)
    return {0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t used, total;
  std::memcpy(&used, out, 4);
  std::memcpy(&total, out + 4, 4);
  return {used, total};
}

std::string WriteFault(uint64_t first, uint64_t last) {
  return R"([{"op": "write", "first_lba": )" + std::to_string(first) + R"(, "last_lba": )" +
         std::to_string(last) + R"(, "error": 1117}])";
}

bool Write(uint64_t sector, const std::vector<uint8_t> &data) {
  return Rig::Open(0).write(sector * kSector, data).ok();
}
std::vector<uint8_t> Read(uint64_t sector, uint32_t count) {
  std::vector<uint8_t> out(size_t(count) * kSector);
  EXPECT_TRUE(Rig::Open(0).read(sector * kSector, out).ok()) << sector;
  return out;
}

// A driver's raw write of data into cluster c of volume v below the overlay, naming the volume
// by start.
NtStatus InternalWrite(const Volume &v, uint64_t c, const std::vector<uint8_t> &data,
                       uint64_t start) {
  DeviceObject *control = find_device(kControlDeviceName);
  EXPECT_NE(control, nullptr);
  if (!control)
    return kStatusUnsuccessful;
  std::vector<uint8_t> in(28, 0);
  PutLe32(in, 0, uint32_t(data.size()));
  PutLe64(in, 4, (v.data_start + c * v.cluster) * kSector);
  PutLe64(in, 12, uint64_t(reinterpret_cast<uintptr_t>(data.data())));
  PutLe64(in, 20, start);
  return send_control(*control, IOCTL_DISK_WRITE, in, {}, Mode::Kernel, true).status;
}

// What each test writes: a cluster of every volume, the pre-data of the two that have one, a
// free cluster, and the free cluster's neighbour in the same request.
struct Change {
  uint64_t sector;
  std::vector<uint8_t> data;
};
std::vector<Change> Changes() {
  std::vector<Change> changes;
  for (size_t i = 0; i < kVolumes.size(); ++i) {
    const Volume &v = kVolumes[i];
    changes.push_back({v.sector(3), Filled(v.cluster, uint8_t(0x30 + i))});
    changes.push_back({v.sector(9) + 1, Filled(2, uint8_t(0x40 + i))}); // part of a cluster
    if (v.data_start)
      changes.push_back({v.start + 5, Filled(1, uint8_t(0x50 + i))});
  }
  // Free cluster 300 and used cluster 299 of volume 1 in one request.
  changes.push_back({kVolumes[0].sector(kFreeCluster - 1), Filled(16, 0x61)});
  return changes;
}

TEST(VolGuardMultiDrive, EachVolumeKeepsItsFrozenViewAndTheFlushWritesEveryVolumeBack) {
  for (uint8_t mode : {kModeMemory, kModeHardDisk, kModeAllMemory}) {
    SCOPED_TRACE(int(mode));
    Rig rig("vg_multi_view");
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    ASSERT_TRUE(params && params->set_dword("AllocSize", 1).ok());
    ASSERT_EQ(rig.load(), kStatusSuccess);
    ASSERT_NO_FATAL_FAILURE(Enable({.mode = mode}));
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
    const std::vector<Change> changes = Changes();
    for (const Change &c : changes)
      ASSERT_TRUE(Write(c.sector, c.data)) << c.sector;
    // Every change reads back; below the overlay the used clusters and pre-data are as they
    // were, and only the free cluster went to the disk.
    for (const Change &c : changes)
      EXPECT_EQ(Read(c.sector, uint32_t(c.data.size() / kSector)), c.data) << c.sector;
    const Volume &v1 = kVolumes[0];
    for (const Change &c : changes) {
      const uint32_t n = uint32_t(c.data.size() / kSector);
      if (c.sector == v1.sector(kFreeCluster - 1)) {
        EXPECT_EQ(rig.image(0, c.sector, 8), PatternRun(0, c.sector, 8));
        EXPECT_EQ(rig.image(0, c.sector + 8, 8), Filled(8, 0x61)) << "free cluster";
      } else {
        EXPECT_EQ(rig.image(0, c.sector, n), PatternRun(0, c.sector, n)) << c.sector;
      }
    }
    // A cluster read whole: the part written, the rest as it was.
    std::vector<uint8_t> cluster = Read(v1.sector(9), 8);
    EXPECT_EQ(cluster[0], Pattern(0, v1.sector(9)));
    EXPECT_EQ(cluster[kSector], 0x40);
    // The slots of 3 clusters of each volume (the free one takes none).
    uint32_t used = 0;
    for (const Volume &v : kVolumes)
      used += 2 * v.cluster;
    EXPECT_EQ(Info().first, used + 8);

    ASSERT_TRUE(Flush().ok());
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
    for (const Change &c : changes)
      EXPECT_EQ(rig.image(0, c.sector, uint32_t(c.data.size() / kSector)), c.data) << c.sector;
    EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
    // The table is free again: a new protection of the disk starts and keeps its own view.
    ASSERT_NO_FATAL_FAILURE(Enable({.mode = mode}));
    ASSERT_TRUE(Write(kVolumes[1].sector(3), Filled(4, 0x77)));
    EXPECT_EQ(rig.image(0, kVolumes[1].sector(3), 4), Filled(4, 0x31));
    ASSERT_TRUE(Flush().ok());
    EXPECT_EQ(rig.image(0, kVolumes[1].sector(3), 4), Filled(4, 0x77));
  }
}

// The records may come in any order: each sector still belongs to the volume that holds it.
TEST(VolGuardMultiDrive, RecordsInAnyOrderProtectEveryVolume) {
  Rig rig("vg_multi_order");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk, .order = {2, 0, 1}}));
  const std::vector<Change> changes = Changes();
  for (const Change &c : changes)
    ASSERT_TRUE(Write(c.sector, c.data)) << c.sector;
  for (const Change &c : changes)
    EXPECT_EQ(Read(c.sector, uint32_t(c.data.size() / kSector)), c.data) << c.sector;
  EXPECT_EQ(rig.image(0, kVolumes[1].start + 5, 1), PatternRun(0, kVolumes[1].start + 5, 1));
  EXPECT_EQ(rig.image(0, kVolumes[2].sector(3), 8), PatternRun(0, kVolumes[2].sector(3), 8));
  // The first record's volume takes the first index sectors: volume 3's cluster 3 first.
  const uint64_t file = kExtentA + 8;
  std::vector<uint8_t> index = rig.image(1, file + kPreData, 1);
  EXPECT_NE(plat::le32(index.data() + 3 * 4), 0u);
  ASSERT_TRUE(Flush().ok());
  for (const Change &c : changes)
    EXPECT_EQ(rig.image(0, c.sector, uint32_t(c.data.size() / kSector)), c.data) << c.sector;
}

// Requests that arrive while the table is written back are served between its clusters; the
// disk then holds the last write of every cluster.
TEST(VolGuardMultiDrive, WritesDuringTheFlushAreServedAndKept) {
  Rig rig("vg_multi_flush_busy");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
  for (size_t i = 0; i < kVolumes.size(); ++i)
    for (uint64_t c = 100; c < 200; ++c)
      ASSERT_TRUE(Write(kVolumes[i].sector(c), Filled(kVolumes[i].cluster, 0x0F)));
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, 3> last{};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kVolumes.size(); ++w) {
    last[w].store(-1);
    writers.emplace_back([&, w] {
      const Volume &v = kVolumes[w];
      for (int round = 0; round < 250 && !stop.load(); ++round) {
        if (!Write(v.sector(150), Filled(v.cluster, uint8_t(round))))
          return;
        last[w].store(round);
      }
    });
  }
  ASSERT_TRUE(Flush().ok());
  stop.store(true);
  for (auto &t : writers)
    t.join();
  for (size_t w = 0; w < kVolumes.size(); ++w) {
    const Volume &v = kVolumes[w];
    ASSERT_GE(last[w].load(), 0) << w;
    EXPECT_EQ(rig.image(0, v.sector(150), v.cluster), Filled(v.cluster, uint8_t(last[w].load())))
        << w;
    EXPECT_EQ(rig.image(0, v.sector(151), v.cluster), Filled(v.cluster, 0x0F)) << w;
  }
}

// Sends a request while a flush of the table writes a later volume back: a filter below VolGuard
// sees the writes of a sector outside every volume that a sender keeps sending; served by the
// flush once the second volume's first slot is back on the disk and the third volume's slots
// still wait, one of them calls send, whose requests that same flush serves next. Returns those
// requests, ended, once the flush has ended.
using Sent = std::vector<std::unique_ptr<Irp>>;
Sent DuringALaterWriteBack(Rig &rig, const Options &options, const std::function<void()> &before,
                           const std::function<Sent(DeviceObject &top)> &send) {
  const Volume &second = kVolumes[1], &third = kVolumes[2];
  constexpr uint64_t kOutside = 11000; // between the second and third volumes
  Sent sent;
  std::atomic<bool> sending{true}, during{false};
  auto on_write = [&](int disk, uint64_t offset) {
    if (disk != 0 || offset != kOutside * kSector || !sent.empty() ||
        rig.image(0, second.sector(100), second.cluster) != Filled(second.cluster, 0x22))
      return;
    during.store(rig.image(0, third.sector(199), 1) != Filled(1, 0x23));
    if (auto stack = disk_stack(0))
      sent = send(stack.value()->top());
    sending.store(false);
  };
  auto below = boottest::SideFilter("vg_below", {.on_write = on_write});
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  EXPECT_TRUE(classes && classes->set_multi_string("UpperFilters", {"vg_below", "volguard"}).ok());
  load_filter(below);
  struct Unloads {
    ~Unloads() {
      unload_filter("volguard");
      unload_filter("vg_below");
    }
  } unloads;
  EXPECT_EQ(rig.load(), kStatusSuccess);
  Enable(options);
  before();
  for (uint64_t c = 100; c < 200; ++c) {
    EXPECT_TRUE(Write(second.sector(c), Filled(second.cluster, 0x22)));
    EXPECT_TRUE(Write(third.sector(c), Filled(third.cluster, 0x23)));
  }
  std::thread sender([&] {
    while (sending.load() && Write(kOutside, Filled(1, 0x11))) {
    }
  });
  EXPECT_TRUE(Flush().ok());
  sending.store(false);
  sender.join();
  EXPECT_TRUE(!sent.empty() && during.load()) << "sent while the third volume still waited";
  for (auto &irp : sent) {
    EXPECT_TRUE(irp && irp->wait(kUnloadWaitMs));
    EXPECT_EQ(irp ? irp->io_status.status : kStatusUnsuccessful, kStatusSuccess);
  }
  EXPECT_EQ(rig.image(0, third.sector(199), third.cluster), Filled(third.cluster, 0x23));
  return sent;
}

// A write of a volume's pre-data served while a later volume of the table is written back
// reaches the disk: the earlier volume's pre-data has gone back already, and what the overlay
// still holds of it is dropped with the table.
TEST(VolGuardMultiDrive, APreDataWriteDuringALaterVolumesWriteBackIsKept) {
  for (uint8_t mode : {kModeMemory, kModeHardDisk}) {
    SCOPED_TRACE(int(mode));
    Rig rig("vg_multi_predata_flush");
    const uint64_t sector = kVolumes[0].start + 5;
    const std::vector<uint8_t> late = Filled(1, 0x5A);
    Sent sent = DuringALaterWriteBack(
        rig, {.mode = mode}, [] {},
        [&](DeviceObject &top) {
          Sent one;
          one.push_back(boottest::StartWrite(top, sector * kSector, late));
          return one;
        });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rig.image(0, sector, 1), late);
    EXPECT_EQ(Read(sector, 1), late);
  }
}

// The boot track written while the table is written back, after the first volume has put the
// private copies back: a read served next finds the new sectors, not the disk's older ones, and
// the last volume's write-back takes them to the disk.
TEST(VolGuardMultiDrive, TheBootTrackWrittenDuringTheFlushReadsBackAndIsKept) {
  Rig rig("vg_multi_mbr_flush");
  const std::vector<uint8_t> late = Filled(2, 0x34);
  std::vector<uint8_t> got(2 * kSector, 0xEE);
  auto protect = [] {
    EXPECT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_PROTECT_MBR, {}, {}).ok());
    EXPECT_TRUE(Write(0, Filled(2, 0x12)));
  };
  Sent sent = DuringALaterWriteBack(rig, {.mode = kModeHardDisk}, protect, [&](DeviceObject &top) {
    Sent two;
    two.push_back(boottest::StartWrite(top, 0, late));
    two.push_back(boottest::StartRead(top, 0, got));
    return two;
  });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(got, late);
  EXPECT_EQ(rig.image(0, 0, 2), late);
}

// Slots are taken in one sequence over the volumes, after the pre-data copies and the file
// index, as the temporary file shows: its index entries name them.
TEST(VolGuardMultiDrive, TheVolumesTakeTheirSlotsFromOneSequence) {
  Rig rig("vg_multi_slots");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
  const Volume &v1 = kVolumes[0], &v2 = kVolumes[1];
  ASSERT_TRUE(Write(v1.sector(0), Filled(8, 0xA0)));
  ASSERT_TRUE(Write(v2.sector(0), Filled(4, 0xB0)));
  ASSERT_TRUE(Write(v1.sector(1), Filled(8, 0xA1)));
  // Index sectors: 4 of volume 1 ((508 + 1) × 4 bytes), 8 of volume 2, 5 of volume 3.
  const uint64_t index_sectors = 4 + 8 + 5;
  const uint64_t file = kExtentA + 8; // the store's position 0
  const uint64_t first_slot = kPreData + index_sectors;
  // The write window still holds the last index sector written; a read of the file through the
  // filter writes it out first and finds the index as the overlay has it.
  std::vector<uint8_t> through(size_t(index_sectors) * kSector);
  ASSERT_TRUE(Rig::Open(1).read((file + kPreData) * kSector, through).ok());
  EXPECT_EQ(through, rig.image(1, file + kPreData, uint32_t(index_sectors)));
  EXPECT_EQ(rig.image(1, file + first_slot, 8), Filled(8, 0xA0));
  EXPECT_EQ(rig.image(1, file + first_slot + 8, 4), Filled(4, 0xB0)) << "right after volume 1's";
  EXPECT_EQ(rig.image(1, file + first_slot + 12, 8), Filled(8, 0xA1));
  // An entry is 1 + the slot's sector in the file; each volume's index after the one before.
  auto entry = [&](uint64_t index_sector, size_t at) {
    std::vector<uint8_t> sector = rig.image(1, file + kPreData + index_sector, 1);
    return plat::le32(sector.data() + at * 4);
  };
  EXPECT_EQ(entry(0, 0), 8 + first_slot + 1);
  EXPECT_EQ(entry(0, 1), 8 + first_slot + 12 + 1);
  EXPECT_EQ(entry(4, 0), 8 + first_slot + 8 + 1);
  // The pre-data copies lie one after the other before the index.
  EXPECT_EQ(rig.image(1, file + 32, 16), PatternRun(0, v2.start, 16));
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, v2.sector(0), 4), Filled(4, 0xB0));
}

// A write from the last cluster of one volume into the pre-data area of the next is split
// between the two; a request can also hold a partition-table sector and the volume after it.
TEST(VolGuardMultiDrive, RequestsRunFromOneVolumeIntoTheNext) {
  for (uint8_t mode : {kModeMemory, kModeAllMemory}) {
    SCOPED_TRACE(int(mode));
    Rig rig("vg_multi_span");
    ASSERT_EQ(rig.load(), kStatusSuccess);
    ASSERT_NO_FATAL_FAILURE(Enable({.mode = mode}));
    std::vector<uint8_t> table(8);
    PutLe64(table, 0, kTableSector);
    ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE, table, {}).ok());
    const Volume &v1 = kVolumes[0], &v2 = kVolumes[1], &v3 = kVolumes[2];
    const uint64_t last = v1.sector(v1.clusters() - 1);
    ASSERT_EQ(last + 8, v2.start);
    std::vector<uint8_t> data = Filled(12, 0x5A);
    ASSERT_TRUE(Write(last + 4, data));
    std::vector<uint8_t> across = Filled(1 + 8, 0x6B);
    ASSERT_TRUE(Write(kTableSector, across));
    // Three volumes in one read: the changes of each, the rest as it was.
    const uint64_t from = last, to = v3.start + 8;
    std::vector<uint8_t> all = Read(from, uint32_t(to - from));
    auto at = [&](uint64_t sector) { return all[(sector - from) * kSector]; };
    EXPECT_EQ(at(last), Pattern(0, last));
    EXPECT_EQ(at(last + 4), 0x5A);
    EXPECT_EQ(at(v2.start + 7), 0x5A);
    EXPECT_EQ(at(v2.start + 8), Pattern(0, v2.start + 8));
    EXPECT_EQ(at(kTableSector - 1), Pattern(0, kTableSector - 1));
    EXPECT_EQ(at(kTableSector), 0x6B);
    EXPECT_EQ(at(v3.start + 7), 0x6B);
    EXPECT_EQ(rig.image(0, last + 4, 12), PatternRun(0, last + 4, 12));
    EXPECT_EQ(rig.image(0, kTableSector, 9), PatternRun(0, kTableSector, 9));
    ASSERT_TRUE(Flush().ok());
    EXPECT_EQ(rig.image(0, last + 4, 12), data);
    EXPECT_EQ(rig.image(0, kTableSector, 9), across);
    EXPECT_EQ(rig.image(0, last, 4), PatternRun(0, last, 4));
  }
}

// The boot track is kept privately for the whole table: reads see the last write, the flush
// writes the last one back whichever volume's copy it goes through.
TEST(VolGuardMultiDrive, TheBootTrackIsKeptForTheWholeTable) {
  Rig rig("vg_multi_mbr");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_PROTECT_MBR, {}, {}).ok());
  ASSERT_TRUE(Write(0, Filled(1, 0x11)));
  ASSERT_TRUE(Write(0, Filled(2, 0x12)));
  ASSERT_TRUE(Write(40, Filled(1, 0x13)));
  EXPECT_EQ(Read(0, 2), Filled(2, 0x12));
  EXPECT_EQ(Read(40, 1), Filled(1, 0x13));
  EXPECT_EQ(rig.image(0, 0, 2), PatternRun(0, 0, 2));
  // The last sector of the first 32 KiB and what follows are not kept.
  ASSERT_TRUE(Write(63, Filled(1, 0x14)));
  EXPECT_EQ(rig.image(0, 63, 1), Filled(1, 0x14));
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, 0, 2), Filled(2, 0x12));
  EXPECT_EQ(rig.image(0, 40, 1), Filled(1, 0x13));
}

// A write that fails part-way through the boot track still leaves every volume's private copy
// equal: what reads showed afterwards is what the flush writes back, whichever volume goes last.
TEST(VolGuardMultiDrive, AFailedBootTrackWriteKeepsTheCopiesEqual) {
  Rig rig("vg_multi_mbr_fail");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_PROTECT_MBR, {}, {}).ok());
  ASSERT_TRUE(Write(0, Filled(2, 0x12)));
  // Sector 63 lies past the kept sectors and goes to the disk, which refuses it.
  rig.write_machine(WriteFault(63, 63));
  EXPECT_FALSE(Write(0, Filled(64, 0x44)));
  rig.write_machine("");
  const std::vector<uint8_t> shown = Read(0, 2);
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, 0, 2), shown);
}

void SmallUnitsAndBackgroundFlush(uint32_t percent) {
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params && params->set_dword("AllocSize", 1).ok());
  ASSERT_TRUE(params->set_dword("NoForceShutdown", 1).ok());
  std::vector<uint8_t> value(4);
  PutLe32(value, 0, percent);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_SET_FLUSH_PERCENT_YXEN, value, {}).ok());
}

// With NoForceShutdown 1 the all-memory overlay of a table is emptied by the worker once it is
// half used; protection goes on and slots start again from the beginning.
TEST(VolGuardMultiDrive, TheBackgroundFlushEmptiesEveryVolumeAndProtectionGoesOn) {
  Rig rig("vg_multi_background");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(SmallUnitsAndBackgroundFlush(50));
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeAllMemory, .memory_list = false}));
  const uint32_t total = Info().second;
  ASSERT_EQ(total, 2048 - kPreData);
  // Clusters of volumes 1 and 2 in turn: 12 sectors a pair, so that the first volume's
  // cluster of pair 83 takes the overlay past half used, and the next write asks for the flush
  // and goes to the disk. The worker then empties the overlay once its queue is empty.
  std::vector<std::pair<uint64_t, uint8_t>> written;
  for (uint64_t c = 0; c < 84; ++c) {
    for (size_t i = 0; i < 2; ++i) {
      const Volume &v = kVolumes[i];
      const uint8_t value = uint8_t(c * 2 + i + 1);
      ASSERT_TRUE(Write(v.sector(c), Filled(v.cluster, value))) << c;
      written.push_back({v.sector(c), value});
    }
  }
  for (int wait = 0; wait < 20000 && Info().first != 0; ++wait)
    std::this_thread::yield();
  ASSERT_EQ(Info().first, 0u);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  for (auto [sector, value] : written) {
    EXPECT_EQ(rig.image(0, sector, 1), Filled(1, value)) << sector;
    EXPECT_EQ(Read(sector, 1), Filled(1, value)) << sector;
  }
  // Redirected again from the start of the slots.
  ASSERT_TRUE(Write(kVolumes[1].sector(500), Filled(4, 0x99)));
  EXPECT_EQ(Info().first, 4u);
  EXPECT_EQ(rig.image(0, kVolumes[1].sector(500), 4), PatternRun(0, kVolumes[1].sector(500), 4));
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, kVolumes[1].sector(500), 4), Filled(4, 0x99));
}

// A background write-back that fails leaves the rest in the overlay and says so; the worker
// tries again on a later turn and then empties it.
TEST(VolGuardMultiDrive, AFailedBackgroundWriteBackIsTriedAgain) {
  Rig rig("vg_multi_background_fail");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(SmallUnitsAndBackgroundFlush(50));
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeAllMemory, .memory_list = false}));
  const Volume &v1 = kVolumes[0], &v2 = kVolumes[1];
  rig.write_machine(WriteFault(v1.sector(5), v1.sector(5)));
  for (uint64_t c = 0; c < 84; ++c) {
    ASSERT_TRUE(Write(v1.sector(c), Filled(8, uint8_t(c + 1)))) << c;
    ASSERT_TRUE(Write(v2.sector(c), Filled(4, uint8_t(c + 101)))) << c;
  }
  for (int wait = 0; wait < 20000 && rig.query(IOCTL_GET_EWF_ERROR) != kEwfErrorFlush; ++wait)
    std::this_thread::yield();
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorFlush);
  EXPECT_NE(Info().first, 0u);
  EXPECT_EQ(Read(v1.sector(5), 8), Filled(8, 6)) << "still served from the overlay";
  EXPECT_EQ(Read(v2.sector(5), 4), Filled(4, 106));
  rig.write_machine("");
  // Any request wakes the worker, which takes the flush up again.
  for (int wait = 0; wait < 20000 && Info().first != 0; ++wait)
    (void)Read(v1.sector(0), 1);
  ASSERT_EQ(Info().first, 0u);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorNone);
  for (uint64_t c = 0; c < 84; ++c) {
    EXPECT_EQ(rig.image(0, v1.sector(c), 8), Filled(8, uint8_t(c + 1))) << c;
    EXPECT_EQ(rig.image(0, v2.sector(c), 4), Filled(4, uint8_t(c + 101))) << c;
  }
  ASSERT_TRUE(Flush().ok());
}

// The background flush raised under NoForceShutdown 1 meets NoForceShutdown 0 once it has
// emptied the overlay (a refused enable read the settings again while a failed pass waited):
// the table's protection ends, the disk holds every write of every volume, the private copies
// and pre-data included, the memory goes with it and the table takes a new enable.
TEST(VolGuardMultiDrive, TheBackgroundFlushEndsTheTableWithoutNoForceShutdown) {
  Rig rig("vg_multi_end");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(SmallUnitsAndBackgroundFlush(50));
  std::vector<uint8_t> count(4);
  PutLe32(count, 0, 3);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO, count, {}).ok());
  const Options options{.mode = kModeAllMemory, .memory_list = false};
  ASSERT_NO_FATAL_FAILURE(Enable(options));
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_PROTECT_MBR, {}, {}).ok());
  const Volume &v1 = kVolumes[0], &v2 = kVolumes[1], &v3 = kVolumes[2];
  std::vector<Change> written = {
      {0, Filled(1, 0xB0)},
      {v1.start + 5, Filled(1, 0xB1)},
      {v2.start + 3, Filled(2, 0xB2)},
      {v3.sector(9), Filled(8, 0xB3)},
  };
  for (const Change &c : written)
    ASSERT_TRUE(Write(c.sector, c.data)) << c.sector;
  // The first pass cannot write volume 1's cluster 5 back and stops there.
  rig.write_machine(WriteFault(v1.sector(5), v1.sector(5)));
  for (uint64_t c = 0; c < 84; ++c) {
    written.push_back({v1.sector(c), Filled(8, uint8_t(c + 1))});
    written.push_back({v2.sector(c), Filled(4, uint8_t(c + 101))});
    ASSERT_TRUE(Write(v1.sector(c), written[written.size() - 2].data)) << c;
    ASSERT_TRUE(Write(v2.sector(c), written.back().data)) << c;
  }
  for (int wait = 0; wait < 20000 && rig.query(IOCTL_GET_EWF_ERROR) != kEwfErrorFlush; ++wait)
    std::this_thread::yield();
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorFlush);
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params && params->set_dword("NoForceShutdown", 0).ok());
  EXPECT_FALSE(EnableRequest(MultiRequest(options)).ok()) << "the disk is protected";
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorAlreadyProtected);
  // The next pass fails too and says so; the one after the fault is gone ends the protection.
  for (int wait = 0; wait < 20000 && rig.query(IOCTL_GET_EWF_ERROR) != kEwfErrorFlush; ++wait)
    (void)Read(v3.sector(0), 1);
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorFlush);
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  rig.write_machine("");
  // Any request wakes the worker, which finishes the flush and ends the protection.
  for (int wait = 0; wait < 20000 && rig.query(IOCTL_GET_EWF_STATE) != 0; ++wait)
    (void)Read(v3.sector(0), 1);
  ASSERT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorNone);
  for (const Change &c : written)
    EXPECT_EQ(rig.image(0, c.sector, uint32_t(c.data.size() / kSector)), c.data) << c.sector;
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u) << "the memory goes with the protection";
  EXPECT_EQ(Info().first, 0xFFFFFFFFu) << "no table answers";
  // Writes reach the disk straight away again.
  ASSERT_TRUE(Write(v2.sector(400), Filled(4, 0xC0)));
  EXPECT_EQ(rig.image(0, v2.sector(400), 4), Filled(4, 0xC0));
  ASSERT_TRUE(Write(0, Filled(1, 0xC1)));
  EXPECT_EQ(rig.image(0, 0, 1), Filled(1, 0xC1));
  // The table takes a new enable, its volumes still allowed internal requests.
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeMemory}));
  ASSERT_TRUE(Write(v2.sector(401), Filled(4, 0xC2)));
  EXPECT_EQ(rig.image(0, v2.sector(401), 4), PatternRun(0, v2.sector(401), 4));
  EXPECT_EQ(InternalWrite(v2, 402, Filled(4, 0xC3), v2.start), kStatusSuccess);
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, v2.sector(401), 4), Filled(4, 0xC2));
}

// A full overlay never resets anything: writes needing a slot fail, the state stays full and
// is reported, clusters that have their slot still take writes, and the flush keeps it all.
TEST(VolGuardMultiDrive, AFullOverlayFailsNewSlotsAndStaysFull) {
  Rig rig("vg_multi_full");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // 3 clusters of 8 sectors: 24 sectors for slots of 8 and 4.
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeMemory, .capacity = 3}));
  const Volume &v1 = kVolumes[0], &v2 = kVolumes[1];
  ASSERT_TRUE(Write(v1.sector(0), Filled(8, 0x10)));
  ASSERT_TRUE(Write(v2.sector(0), Filled(4, 0x20)));
  ASSERT_TRUE(Write(v1.sector(1), Filled(8, 0x11)));
  ASSERT_TRUE(Write(v2.sector(1), Filled(4, 0x21)));
  EXPECT_EQ(Info(), std::make_pair(24u, 24u));
  EXPECT_FALSE(Write(v2.sector(2), Filled(4, 0x22)));
  EXPECT_EQ(rig.image(0, v2.sector(2), 4), PatternRun(0, v2.sector(2), 4));
  EXPECT_EQ(Read(v2.sector(2), 4), PatternRun(0, v2.sector(2), 4));
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorOverlayFull);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1) << "protection goes on";
  EXPECT_TRUE(Write(v1.sector(0), Filled(8, 0x12)));
  EXPECT_TRUE(Write(v1.sector(kFreeCluster), Filled(8, 0x13)));
  EXPECT_FALSE(Write(kVolumes[2].sector(0), Filled(1, 0x30))) << "still full";
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorOverlayFull);
  EXPECT_EQ(Read(v1.sector(0), 8), Filled(8, 0x12));
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, v1.sector(0), 8), Filled(8, 0x12));
  EXPECT_EQ(rig.image(0, v2.sector(1), 4), Filled(4, 0x21));
  EXPECT_EQ(rig.image(0, kVolumes[2].sector(0), 1), PatternRun(0, kVolumes[2].sector(0), 1));
}

// A write-back that fails stops the flush with its error; every volume stays protected and
// keeps its changes, and the flush sent again writes them all.
TEST(VolGuardMultiDrive, AFailedWriteBackKeepsTheTableAndTheFlushCanBeSentAgain) {
  for (uint8_t mode : {kModeHardDisk, kModeAllMemory}) {
    SCOPED_TRACE(int(mode));
    Rig rig("vg_multi_flush_fail");
    ASSERT_EQ(rig.load(), kStatusSuccess);
    ASSERT_NO_FATAL_FAILURE(Enable({.mode = mode}));
    for (size_t i = 0; i < kVolumes.size(); ++i)
      ASSERT_TRUE(Write(kVolumes[i].sector(2), Filled(kVolumes[i].cluster, uint8_t(0x70 + i))));
    rig.write_machine(WriteFault(kVolumes[1].sector(2), kVolumes[1].sector(2)));
    auto failed = Flush();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorFlush);
    for (size_t i = 0; i < kVolumes.size(); ++i)
      EXPECT_EQ(Read(kVolumes[i].sector(2), 1), Filled(1, uint8_t(0x70 + i))) << i;
    EXPECT_EQ(rig.image(0, kVolumes[2].sector(2), 1), PatternRun(0, kVolumes[2].sector(2), 1))
        << "the volume after the failure is not written back";
    // Writes still land in the overlay of the volumes not yet written back.
    ASSERT_TRUE(Write(kVolumes[2].sector(4), Filled(8, 0x7F)));
    EXPECT_EQ(rig.image(0, kVolumes[2].sector(4), 8), PatternRun(0, kVolumes[2].sector(4), 8));
    rig.write_machine("");
    ASSERT_TRUE(Flush().ok());
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
    for (size_t i = 0; i < kVolumes.size(); ++i)
      EXPECT_EQ(rig.image(0, kVolumes[i].sector(2), kVolumes[i].cluster),
                Filled(kVolumes[i].cluster, uint8_t(0x70 + i)))
          << i;
    EXPECT_EQ(rig.image(0, kVolumes[2].sector(4), 8), Filled(8, 0x7F));
  }
}

// Every allocation of the enable that fails refuses it (except the flush's list of slots,
// which only costs speed) and gives back everything: the pool holds what it held before.
TEST(VolGuardMultiDrive, EveryFailedAllocationOfTheEnableGivesBackWhatItTook) {
  for (uint8_t mode : {kModeMemory, kModeHardDisk, kModeAllMemory}) {
    SCOPED_TRACE(int(mode));
    Rig rig("vg_multi_alloc");
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    ASSERT_TRUE(params && params->set_dword("AllocSize", 1).ok());
    ASSERT_EQ(rig.load(), kStatusSuccess);
    const Options options{.mode = mode, .volumes = 2};
    for (uint32_t tag : {kPoolTag, kUnitTag}) {
      SCOPED_TRACE(tag);
      if (tag == kUnitTag && mode == kModeHardDisk)
        continue; // its index is in the temporary file
      const auto idle = pool().usage(tag);
      ASSERT_NO_FATAL_FAILURE(Prepare(options.volumes));
      const uint64_t start = pool().attempts(tag);
      ASSERT_TRUE(EnableRequest(MultiRequest(options)).ok());
      const uint64_t sites = pool().attempts(tag) - start;
      ASSERT_TRUE(Flush().ok());
      ASSERT_EQ(pool().usage(tag).blocks, idle.blocks);
      ASSERT_GT(sites, 0u);
      for (uint64_t nth = 1; nth <= sites; ++nth) {
        ASSERT_NO_FATAL_FAILURE(Prepare(options.volumes));
        pool().fail_nth(tag, nth);
        auto enabled = EnableRequest(MultiRequest(options));
        pool().fail_nth(tag, 0);
        // The last sites are the lists of slots of the volumes.
        if (tag == kPoolTag && nth + options.volumes > sites) {
          EXPECT_TRUE(enabled.ok()) << nth;
        } else {
          EXPECT_FALSE(enabled.ok()) << nth;
          EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorResources) << nth;
          EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0) << nth;
          EXPECT_TRUE(Write(kVolumes[0].sector(0), Filled(1, uint8_t(nth))));
          EXPECT_EQ(rig.image(0, kVolumes[0].sector(0), 1), Filled(1, uint8_t(nth)))
              << "nothing redirected";
        }
        ASSERT_TRUE(Flush().ok());
        EXPECT_EQ(pool().usage(tag).blocks, idle.blocks) << nth;
      }
    }
    // The thread that takes the memory cannot be started: refused, nothing kept.
    if (mode == kModeAllMemory) {
      ASSERT_NO_FATAL_FAILURE(Prepare(options.volumes));
      SystemThread::fail_next(1);
      EXPECT_FALSE(EnableRequest(MultiRequest(options)).ok());
      SystemThread::fail_next(0);
      EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
      EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
    }
  }
}

// Every count and length of the two enables and of the flush is checked; a refused enable says
// why and protects nothing.
TEST(VolGuardMultiDrive, EveryRequestChecksItsCountsAndLengths) {
  Rig rig("vg_multi_lengths");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  using R = std::vector<uint8_t>;
  const R good = MultiRequest({});
  const R all_memory = MultiRequest({.mode = kModeAllMemory});
  auto with_count = [&](uint32_t n) {
    R r = good;
    PutLe32(r, 0, n);
    return r;
  };
  auto cut = [](R r, size_t by) {
    r.resize(r.size() - by);
    return r;
  };
  struct Case {
    const char *name;
    R input;
    bool wide;
  };
  const size_t records = 4 + 3 * 23;
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"count alone", {3, 0, 0}, true},
      {"no volume", with_count(0), true},
      {"27 volumes", with_count(27), true},
      {"records cut", R(good.begin(), good.begin() + records - 1), true},
      {"no list", R(good.begin(), good.begin() + records), true},
      {"list head cut", R(good.begin(), good.begin() + records + 9), true},
      {"extents cut", cut(good, 1), true},
      {"no extent",
       [&] {
         R r = good;
         r[records + 4] = 0;
         return r;
       }(),
       true},
      {"memory head cut", R(all_memory.begin(), all_memory.begin() + records + 4), true},
      {"short records cut", cut(MultiRequest({.wide = false}), 13), false},
      {"short records read as long ones", MultiRequest({.wide = false}), true},
      {"modes differ",
       [&] {
         R r = good;
         r[4 + 23 + 22] = kModeHardDisk;
         return r;
       }(),
       true},
      {"volumes overlap",
       [&] {
         R r = good;
         PutLe64(r, 4 + 23, kVolumes[0].start + 100);
         return r;
       }(),
       true},
      {"exFAT",
       [&] {
         R r = good;
         r[4 + 21] = 7;
         return r;
       }(),
       true},
      {"past the disk",
       [&] {
         R r = good;
         PutLe64(r, 4 + 2 * 23 + 8, Rig::kDiskSectors);
         return r;
       }(),
       true},
      {"capacity beyond the file",
       [&] {
         R r = good;
         PutLe32(r, records, 5000);
         return r;
       }(),
       true},
  };
  for (const Case &c : cases) {
    ASSERT_NO_FATAL_FAILURE(Prepare(3));
    auto got = EnableRequest(c.input, c.wide);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().code, plat::kInvalidFunction) << c.name;
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorResources) << c.name;
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0) << c.name;
    ASSERT_TRUE(Write(kVolumes[0].sector(0), Filled(1, 0x01))) << c.name;
    EXPECT_EQ(rig.image(0, kVolumes[0].sector(0), 1), Filled(1, 0x01)) << c.name;
  }
  // The short records and 25 volumes in memory are served.
  ASSERT_NO_FATAL_FAILURE(Enable({.wide = false}));
  ASSERT_TRUE(Write(kVolumes[2].sector(1), Filled(8, 0x02)));
  EXPECT_EQ(rig.image(0, kVolumes[2].sector(1), 1), PatternRun(0, kVolumes[2].sector(1), 1));
  // The table's usage: its sectors, added to what the caller hands in; the one-volume query
  // has no volume to answer for.
  {
    auto disk = Rig::Open(0, false);
    uint8_t out[8] = {};
    R base(8, 0);
    PutLe32(base, 0, 100);
    std::memcpy(out, base.data(), 8);
    ASSERT_TRUE(disk.control(IOCTL_EWF_INFO, base, out).ok());
    EXPECT_EQ(plat::le32(out), 100u + 8);
    EXPECT_EQ(plat::le32(out + 4), 8u * kCapacity);
    uint8_t seven[7];
    EXPECT_FALSE(disk.control(IOCTL_EWF_INFO, {}, seven).ok());
    EXPECT_FALSE(disk.control(IOCTL_EWF_INFO, R(4, 0), out).ok());
    EXPECT_FALSE(disk.control(IOCTL_GET_EWF_USAGE, {}, out).ok());
  }
  // A second enable of the protected disk, and the single flush, leave the table running.
  ASSERT_NO_FATAL_FAILURE(Prepare(3));
  EXPECT_FALSE(EnableRequest(good).ok());
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorAlreadyProtected);
  EXPECT_TRUE(rig.flush().ok());
  EXPECT_FALSE(rig.enable(kModeMemory).ok()) << "no single protection beside the table";
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  // The flush takes an optional byte; a flush of a disk without a table does nothing.
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_FLUSH_EWF_YXEN, R{1}, {}).ok());
  EXPECT_EQ(rig.image(0, kVolumes[2].sector(1), 8), Filled(8, 0x02));
  EXPECT_TRUE(Flush().ok());
  EXPECT_TRUE(Rig::Open(1).control(IOCTL_MULTDRIVER_FLUSH_EWF_YXEN, {}, {}).ok());
}

// The all-memory mode keeps an entry for the table's memory: 25 volumes at most.
TEST(VolGuardMultiDrive, TheAllMemoryModeTakesAtMost25Volumes) {
  Rig rig("vg_multi_25");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto request = [](uint32_t n) {
    std::vector<uint8_t> r(4 + n * 23);
    PutLe32(r, 0, n);
    for (uint32_t i = 0; i < n; ++i) {
      const size_t at = 4 + i * 23;
      PutLe64(r, at, 2048 + uint64_t(i) * 512);
      PutLe64(r, at + 8, 512);
      r[at + 20] = 8;
      r[at + 21] = 5;
      r[at + 22] = kModeAllMemory;
    }
    std::vector<uint8_t> head(5);
    PutLe32(head, 0, 8);
    r.insert(r.end(), head.begin(), head.end());
    return r;
  };
  for (uint32_t n : {26u, 25u}) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(PrepareBitmaps(std::vector<std::vector<uint8_t>>(n, {0xFF, 0xFF})));
    auto got = EnableRequest(request(n));
    EXPECT_EQ(got.ok(), n == 25);
  }
  // Every volume protected, the last one too.
  const uint64_t last = 2048 + 24 * 512;
  ASSERT_TRUE(Write(last + 8, Filled(8, 0x25)));
  EXPECT_EQ(rig.image(0, last + 8, 8), PatternRun(0, last + 8, 8));
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, last + 8, 8), Filled(8, 0x25));
}

// In hard-disk mode a table's write window gathers overlay writes past the end of each request:
// small writes of clusters that have their slots leave the temporary file's disk untouched
// while reads see them. A write that does not fit the window, a read of the file, the
// shutdown, the flush and the unload each write it out, so nothing is lost or read stale.
TEST(VolGuardMultiDrive, AHardDiskTableKeepsItsWriteWindowUntilItMustGo) {
  enum class Then { NewSlot, ReadOfTheFile, RawReadOfTheFile, Shutdown, Flush, Unload };
  for (Then then : {Then::NewSlot, Then::ReadOfTheFile, Then::RawReadOfTheFile, Then::Shutdown,
                    Then::Flush, Then::Unload}) {
    SCOPED_TRACE(int(then));
    Rig rig("vg_multi_window");
    ASSERT_EQ(rig.load(), kStatusSuccess);
    ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
    const Volume &v1 = kVolumes[0];
    // Clusters 0 to 3 of volume 1 take the first four slots, then one small write of each
    // goes into its slot.
    std::vector<uint8_t> expected = Filled(32, 0x10);
    ASSERT_TRUE(Write(v1.sector(0), expected));
    auto small = [&](uint32_t at, uint8_t value) {
      std::fill_n(expected.begin() + size_t(at) * kSector, kSector, value);
      return Write(v1.sector(0) + at, Filled(1, value));
    };
    ASSERT_TRUE(small(0, 0x20));
    const std::vector<uint8_t> file = rig.image(1, kExtentA, uint32_t(kExtentALength));
    // Each one overwrites what the window holds or follows right after it.
    for (uint32_t at :
         {1u,  2u,  1u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,  0u,  10u, 11u, 12u, 13u, 14u,
          15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u})
      ASSERT_TRUE(small(at, uint8_t(0x40 + at))) << at;
    EXPECT_EQ(rig.image(1, kExtentA, uint32_t(kExtentALength)), file)
        << "the temporary file's disk not written yet";
    EXPECT_EQ(Read(v1.sector(0), 32), expected);
    EXPECT_EQ(rig.image(0, v1.sector(0), 32), PatternRun(0, v1.sector(0), 32));
    // Where the four slots lie in the file (index sectors: 4 + 8 + 5).
    const uint64_t slots = kExtentA + 8 + kPreData + 4 + 8 + 5;
    switch (then) {
    case Then::NewSlot:
      // The next slot follows the fourth, one sector past what the window holds.
      ASSERT_TRUE(Write(kVolumes[2].sector(100), Filled(8, 0x30)));
      EXPECT_EQ(rig.image(1, slots, 32), expected);
      EXPECT_EQ(rig.image(0, kVolumes[2].sector(100), 8),
                PatternRun(0, kVolumes[2].sector(100), 8));
      break;
    case Then::ReadOfTheFile: {
      std::vector<uint8_t> through(32 * kSector);
      ASSERT_TRUE(Rig::Open(1).read(slots * kSector, through).ok());
      EXPECT_EQ(through, expected);
      EXPECT_EQ(rig.image(1, slots, 32), expected);
      break;
    }
    case Then::RawReadOfTheFile: {
      // The private read below the filter, of the temporary file's disk.
      std::vector<uint8_t> request(12), through(32 * kSector);
      PutLe64(request, 0, slots);
      PutLe32(request, 8, 32);
      ASSERT_TRUE(Rig::Open(1).control(IOCTL_READ_EWF, request, through).ok());
      EXPECT_EQ(through, expected);
      break;
    }
    case Then::Shutdown: {
      auto stack = disk_stack(0);
      ASSERT_TRUE(stack.ok());
      EXPECT_TRUE(succeeded(send_simple((*stack)->top(), Major::Shutdown).status));
      EXPECT_EQ(rig.image(1, slots, 32), expected);
      EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
      break;
    }
    case Then::Flush:
      ASSERT_TRUE(Flush().ok());
      break;
    case Then::Unload:
      ASSERT_TRUE(rig.unload());
      break;
    }
    if (then != Then::Unload) {
      EXPECT_EQ(Read(v1.sector(0), 32), expected);
    }
    if (then != Then::Unload && then != Then::Flush) {
      ASSERT_TRUE(Flush().ok());
    }
    EXPECT_EQ(rig.image(0, v1.sector(0), 32), expected);
  }
}

// A driver's raw write below the overlay names its volume by its start; the volume's used
// clusters are saved into the shared overlay first.
TEST(VolGuardMultiDrive, InternalWritesChooseTheirVolumeByItsStart) {
  Rig rig("vg_multi_internal");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  std::vector<uint8_t> count(4);
  PutLe32(count, 0, 3);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO, count, {}).ok());
  ASSERT_NO_FATAL_FAILURE(Enable());
  const Volume &v2 = kVolumes[1];
  std::vector<uint8_t> data = Filled(4, 0x71);
  ASSERT_EQ(InternalWrite(v2, 5, data, v2.start), kStatusSuccess);
  EXPECT_EQ(rig.image(0, v2.sector(5), 4), data);
  EXPECT_EQ(Read(v2.sector(5), 4), PatternRun(0, v2.sector(5), 4)) << "saved before the write";
  EXPECT_EQ(InternalWrite(v2, 5, data, v2.start + 1), kStatusInvalidDeviceRequest)
      << "no volume starts there";
  ASSERT_TRUE(Flush().ok());
  EXPECT_EQ(rig.image(0, v2.sector(5), 4), PatternRun(0, v2.sector(5), 4))
      << "the flush brings back the protected view";
}

// The volume library's transfers below the overlay reach a volume of the table only when named
// by its start, and only its own sectors.
TEST(VolGuardMultiDrive, TheLibraryReachesOnlyTheVolumeItNames) {
  fixture::FilterRig rig("vg_multi_library", "volguard", boottest::HeldEntry, 2, Rig::kDiskSectors);
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable());
  Driver &driver = *boottest::HeldDriver();
  const Volume &v2 = kVolumes[1], &v3 = kVolumes[2];
  ASSERT_TRUE(Write(v2.start, Filled(1, 0x44)));
  std::vector<uint8_t> sector(kSector);
  ASSERT_TRUE(driver.LibTransfer(v2.start, 0, 1, sector.data(), false));
  EXPECT_EQ(sector, PatternRun(0, v2.start, 1)) << "below the overlay";
  for (const Volume &v : kVolumes) {
    EXPECT_TRUE(driver.LibTransfer(v.start, v.length - 1, 1, sector.data(), false)) << v.start;
    EXPECT_FALSE(driver.LibTransfer(v.start, v.length, 1, sector.data(), false)) << v.start;
    EXPECT_FALSE(driver.LibTransfer(v.start, v.length - 1, 2, sector.data(), false)) << v.start;
    EXPECT_FALSE(driver.LibTransfer(v.start + 1, 0, 1, sector.data(), false)) << v.start;
  }
  EXPECT_FALSE(driver.LibTransfer(kTableSector, 0, 1, sector.data(), false)) << "no volume";
  std::vector<uint8_t> data = Filled(1, 0x45);
  ASSERT_TRUE(driver.LibTransfer(v3.start, 3, 1, data.data(), true));
  EXPECT_EQ(rig.image(0, v3.start + 3, 1), data);
  ASSERT_TRUE(Flush().ok());
  EXPECT_FALSE(driver.LibTransfer(v3.start, 3, 1, sector.data(), false)) << "nothing protected";
  ASSERT_TRUE(rig.unload());
  boottest::HeldDriver().reset();
}

// A disk with a table refuses to be stopped or removed; when it goes anyway, the table is let
// go and the disk's requests pass straight down again.
TEST(VolGuardMultiDrive, ARemovedDiskLetsItsTableGo) {
  Rig rig("vg_multi_removal");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeHardDisk}));
  ASSERT_TRUE(Write(kVolumes[0].sector(0), Filled(8, 0x21)));
  auto stack = disk_stack(0);
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(send_simple((*stack)->top(), Major::Pnp, 0x01).status, kStatusUnsuccessful);
  EXPECT_EQ(send_simple((*stack)->top(), Major::Pnp, 0x05).status, kStatusUnsuccessful);
  EXPECT_TRUE(succeeded(send_simple((*stack)->top(), Major::Pnp, kPnpSurpriseRemoval).status));
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
  ASSERT_TRUE(Write(kVolumes[0].sector(0), Filled(8, 0x22)));
  EXPECT_EQ(rig.image(0, kVolumes[0].sector(0), 8), Filled(8, 0x22));
  EXPECT_TRUE(Flush().ok()) << "nothing left to flush";
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
}

// An unload while a table protects writes its overlay back first: no write is lost.
TEST(VolGuardMultiDrive, AnUnloadWritesTheTableBack) {
  Rig rig("vg_multi_unload");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_NO_FATAL_FAILURE(Enable({.mode = kModeAllMemory}));
  for (size_t i = 0; i < kVolumes.size(); ++i)
    ASSERT_TRUE(Write(kVolumes[i].sector(7), Filled(kVolumes[i].cluster, uint8_t(0x90 + i))));
  ASSERT_TRUE(rig.unload());
  for (size_t i = 0; i < kVolumes.size(); ++i)
    EXPECT_EQ(rig.image(0, kVolumes[i].sector(7), kVolumes[i].cluster),
              Filled(kVolumes[i].cluster, uint8_t(0x90 + i)));
  EXPECT_EQ(pool().usage(kPoolTag).blocks, 0u);
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u);
}

} // namespace
} // namespace vgtest
