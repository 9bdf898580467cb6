// ShadowBlk's control interface: the length and number checks of every request, the caller's
// rights, the control device, the disk table's limits, pass-through requests while the snapshot
// runs and the refusal to remove a disk with registered volumes.
#include "drivers/shadowblk/tests/shadowblk_rig.h"

namespace sbtest {
namespace {

// One request and the answer it must get. RunCases looks at `answered` only when `error` is 0, so
// refused rows leave it at 0.
struct LengthCase {
  const char *name;
  int disk;
  uint32_t code;
  std::vector<uint8_t> input;
  size_t output;
  uint32_t error; // 0: answered with `answered` bytes
  uint32_t answered;
};

// Builds the view request: first sector at byte 0, sector count at byte 8, the last four bytes
// zero. The record is filled at its full 16 bytes and resized afterwards, so a size of 15 gives a
// cut record whose first and count are still intact.
std::vector<uint8_t> ReadRequest(uint64_t first, uint32_t count, size_t size = 16) {
  std::vector<uint8_t> bytes(16);
  PutLe64(bytes, 0, first);
  PutLe32(bytes, 8, count);
  bytes.resize(size);
  return bytes;
}

// Sends the rows in order to the same running driver, so a row that is accepted changes what later
// rows meet. A failed ASSERT leaves only this helper: the remaining rows are skipped, but the
// calling test goes on.
void RunCases(const std::vector<LengthCase> &cases) {
  for (const auto &c : cases) {
    std::vector<uint8_t> out(c.output, 0xEE);
    auto got = Rig::Control(c.disk, c.code, c.input, out);
    if (c.error == 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().code;
      EXPECT_EQ(*got, c.answered) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code, c.error) << c.name;
    }
  }
}

TEST(ShadowBlkControl, RegistrationAndStartCheckEveryLengthAndNumber) {
  Rig rig("sb_lengths_start");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const uint32_t bad = plat::kInvalidParameter;
  auto short_bitmap = Rig::VolumeA();
  // Volume A has (8192 - 32) / 8 = 1020 clusters, which need 128 bitmap bytes; the 127 left cover
  // only 1016.
  short_bitmap.pop_back();
  auto two_extents_one_sent = Rig::Extents();
  // A 10-byte head and two 12-byte extents make 34 bytes. The count still says two, but the second
  // extent lacks its last byte.
  two_extents_one_sent.resize(10 + 12 + 11);
  auto no_extents = Rig::Extents();
  // Byte 4 holds the number of extents; both extents stay in the record behind it.
  no_extents[4] = 0;
  auto outside = Rig::Extents();
  // Offset 26 is the second extent's first sector. 16384 - 8000 + 1 = 8385, and 8000 sectors from
  // there end at 16385, one past the disk.
  PutLe64(outside, 26, kDiskSectors - kExtentBLength + 1);
  // Most rows miss a limit by the least step: the volume past the disk ends at 16384 - 100 + 101 =
  // 16385, and the capacity beyond the extents is 501 + 8000 + 1. The order of the last two rows
  // matters: volume A has to be registered before the start whose capacity of 32 sectors is
  // measured against its pre-data.
  RunCases({
      {"volume without bitmap", 0, IOCTL_SET_VSS_VOLUME, std::vector<uint8_t>(26), 0, bad, 0},
      {"volume record cut", 0, IOCTL_SET_VSS_VOLUME, std::vector<uint8_t>(25), 0, bad, 0},
      {"bitmap shorter than the clusters", 0, IOCTL_SET_VSS_VOLUME, short_bitmap, 0, bad, 0},
      {"index mode 3", 0, IOCTL_SET_VSS_VOLUME,
       Rig::Volume(kStart, kLength, kDataStart, kCluster, Rig::Bitmap(), 7, 3), 0, bad, 0},
      {"clusters of 0 sectors", 0, IOCTL_SET_VSS_VOLUME,
       Rig::Volume(kStart, kLength, kDataStart, 0, Rig::Bitmap()), 0, bad, 0},
      {"clusters larger than the copy buffer", 0, IOCTL_SET_VSS_VOLUME,
       Rig::Volume(kStart, kLength, kDataStart, 4096, Rig::Bitmap()), 0, bad, 0},
      {"volume past the disk", 0, IOCTL_SET_VSS_VOLUME,
       Rig::Volume(kDiskSectors - 100, 101, 1, 1, std::vector<uint8_t>(13)), 0, bad, 0},
      {"pre-data past the volume", 0, IOCTL_SET_VSS_VOLUME,
       Rig::Volume(kStart, 16, 16, 1, std::vector<uint8_t>(1)), 0, bad, 0},
      {"start without input", 1, IOCTL_START_VSS_SRV, {}, 0, plat::kInvalidFunction, 0},
      {"start head cut", 1, IOCTL_START_VSS_SRV, std::vector<uint8_t>(9), 0, bad, 0},
      {"start extents cut", 1, IOCTL_START_VSS_SRV, two_extents_one_sent, 0, bad, 0},
      {"start without extents", 1, IOCTL_START_VSS_SRV, no_extents, 0, bad, 0},
      {"start extent past the disk", 1, IOCTL_START_VSS_SRV, outside, 0, bad, 0},
      {"start capacity beyond the extents", 1, IOCTL_START_VSS_SRV,
       Rig::Extents(kExtentALength + kExtentBLength + 1), 0, bad, 0},
      {"volume", 0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA(), 0, 0, 0},
      {"start capacity below the pre-data", 1, IOCTL_START_VSS_SRV, Rig::Extents(kDataStart), 0,
       bad, 0},
  });
  // The refused start forgot the volume, as every failed start does.
  uint8_t byte = 0xEE;
  // start() registers volumes A and B again before it starts, so it does not depend on what the
  // rows above left behind.
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(Rig::Control(0, IOCTL_IS_VSS_PROTECTED, {}, std::span(&byte, 1)).ok());
  // The byte began as 0xEE, so a request that succeeds without writing its answer is caught too.
  EXPECT_EQ(byte, 1);
  // The same two records were accepted a moment ago, so it is the running snapshot that refuses
  // them, and with kInvalidFunction instead of the kInvalidParameter of a bad record.
  RunCases({
      {"start while running", 1, IOCTL_START_VSS_SRV, Rig::Extents(), 0, plat::kInvalidFunction, 0},
      {"volume while running", 0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA(), 0, plat::kInvalidFunction,
       0},
  });
}

TEST(ShadowBlkControl, QueriesAndTheViewCheckTheirLengths) {
  Rig rig("sb_lengths_query");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  // Here `bad` is kInvalidFunction, not the kInvalidParameter it stands for in the test above. A
  // query with no output buffer gets it, while a buffer that is merely too small gets
  // kInsufficientBuffer.
  const uint32_t bad = plat::kInvalidFunction, small = plat::kInsufficientBuffer;
  // A view needs 512 bytes of room per sector, so 1023 bytes are too few for two. The row past the
  // disk has room enough and fails on its range alone (16383 + 2 = 16385). The huge count breaks
  // both rules and must answer kInsufficientBuffer, which fixes the order: room first, then range.
  // A count of 0 is valid and answers 0 bytes.
  RunCases({
      {"active without room", 0, IOCTL_GET_VSS_ACTIVE, {}, 0, bad, 0},
      {"active", 0, IOCTL_GET_VSS_ACTIVE, {}, 1, 0, 1},
      {"temp use without room", 0, IOCTL_GET_VSS_TEMP_USE, {}, 0, bad, 0},
      {"temp use short", 0, IOCTL_GET_VSS_TEMP_USE, {}, 7, small, 0},
      {"temp use", 0, IOCTL_GET_VSS_TEMP_USE, {}, 8, 0, 8},
      {"protected without room", 0, IOCTL_IS_VSS_PROTECTED, {}, 0, bad, 0},
      {"protected", 0, IOCTL_IS_VSS_PROTECTED, {}, 1, 0, 1},
      {"view of 15 bytes", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 1, 15), 512,
       plat::kInvalidParameter, 0},
      {"view without room", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 1), 0,
       plat::kInvalidParameter, 0},
      {"view with room for less", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 2), 1023, small,
       0},
      {"view past the disk", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kDiskSectors - 1, 2), 1024,
       plat::kInvalidParameter, 0},
      {"view of a huge count", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 0xFFFFFFFF), 1024,
       small, 0},
      {"view of nothing", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 0), 512, 0, 0},
      {"view", 0, IOCTL_READ_VSS_SECTORS, ReadRequest(kStart, 2), 1024, 0, 1024},
      {"view of a disk without volumes", 2, IOCTL_READ_VSS_SECTORS, ReadRequest(5, 2), 1024, 0,
       1024},
  });
  uint8_t byte = 0xEE;
  ASSERT_TRUE(Rig::Control(2, IOCTL_IS_VSS_PROTECTED, {}, std::span(&byte, 1)).ok());
  EXPECT_EQ(byte, 0) << "only disks with registered volumes are protected";
  ASSERT_TRUE(rig.stop().ok());
  ASSERT_TRUE(Rig::Control(0, IOCTL_GET_VSS_ACTIVE, {}, std::span(&byte, 1)).ok());
  EXPECT_EQ(byte, 0);
}

TEST(ShadowBlkControl, PrivateRequestsNeedAnAdministratorAndTheHandlesAccess) {
  Rig rig("sb_rights");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  uint8_t byte = 0;
  {
    // Holds for this block only; the requests after the closing brace run with the administrator's
    // rights again.
    CallerScope user(false);
    // Control opens the disk through Rig::Open, which expects the open to succeed, so the refusal
    // has to come from the request itself. The control device below already refuses the open.
    auto refused = Rig::Control(0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, plat::kAccessDenied);
    auto query = Rig::Control(0, IOCTL_GET_VSS_ACTIVE, {}, std::span(&byte, 1));
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().code, plat::kAccessDenied);
    EXPECT_FALSE(DeviceHandle::open("\\\\.\\ShadowBlkDevice").ok());
  }
  // The last argument opens the disk without write access. Registering a volume needs that access
  // even for an administrator, while the query below is content with a read-only handle.
  auto read_only = Rig::Control(0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA(), {}, false);
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(read_only.error().code, plat::kAccessDenied);
  EXPECT_TRUE(Rig::Control(0, IOCTL_GET_VSS_ACTIVE, {}, std::span(&byte, 1), false).ok());
  // The record refused twice above is accepted here, so the refusals were about rights and not
  // about its contents.
  EXPECT_TRUE(Rig::Control(0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA()).ok());
}

TEST(ShadowBlkControl, TheControlDeviceAnswersAndDoesNothing) {
  Rig rig("sb_control_device");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto handle = DeviceHandle::open("\\\\.\\ShadowBlkDevice");
  ASSERT_TRUE(handle.ok());
  uint8_t out[8] = {};
  IoStatus done = (*handle)->control(IOCTL_GET_VSS_ACTIVE, {}, out);
  EXPECT_EQ(done.status, kStatusSuccess);
  // The same code on a disk answers one byte; here nothing is returned although eight bytes are
  // offered.
  EXPECT_EQ(done.information, 0u);
}

TEST(ShadowBlkControl, TheDiskTableHoldsTwoDisksOf26Volumes) {
  Rig rig("sb_table");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // 26 small volumes of 64 sectors, one cluster each of 32.
  auto small = [](uint64_t i) {
    // Volume i starts at 100 + i * 64, so neighbours touch but never overlap. Number 26 would
    // cover sectors 1764 to 1827, well inside the disk, which leaves the full table as the reason
    // for its refusal.
    return Rig::Volume(100 + i * 64, 64, 32, 32, std::vector<uint8_t>(1, 1));
  };
  // The loop follows the constant, but the next volume is written as small(26): both have to
  // change together if the limit does.
  for (uint64_t i = 0; i < kMaxVolumesPerDisk; ++i)
    ASSERT_TRUE(Rig::Control(0, IOCTL_SET_VSS_VOLUME, small(i)).ok()) << i;
  auto twenty_seventh = Rig::Control(0, IOCTL_SET_VSS_VOLUME, small(26));
  ASSERT_FALSE(twenty_seventh.ok());
  EXPECT_EQ(twenty_seventh.error().code, plat::kInvalidFunction);
  // Disk 0 being full does not count against disk 1; the limits on volumes and on disks are
  // separate.
  ASSERT_TRUE(Rig::Control(1, IOCTL_SET_VSS_VOLUME, small(0)).ok());
  auto third_disk = Rig::Control(2, IOCTL_SET_VSS_VOLUME, small(0));
  ASSERT_FALSE(third_disk.ok());
  EXPECT_EQ(third_disk.error().code, plat::kInvalidFunction);
}

// A SCSI pass-through request (the native SCSI_PASS_THROUGH layout) with one command block.
std::vector<uint8_t> Scsi(std::vector<uint8_t> cdb, uint8_t data_in) {
  std::vector<uint8_t> r(kScsiPassThroughBytes);
  // Only the low byte of the 16-bit length field is set, which is enough while the structure stays
  // below 256 bytes. Fields not set here stay zero.
  r[0] = uint8_t(kScsiPassThroughBytes);
  r[kScsiCdbLengthOffset] = uint8_t(cdb.size());
  // 0 sends data to the device, 1 reads from it and 2 leaves the direction unspecified.
  r[kScsiDataInOffset] = data_in;
  std::copy(cdb.begin(), cdb.end(), r.begin() + kScsiCdbOffset);
  return r;
}

// An ATA pass-through request. Only the low byte of the flags is stored: 0x01 requires a ready
// drive, 0x02 marks data in and 0x04 data out. In the task file, register 0 is features and
// register 6 the command.
std::vector<uint8_t> Ata(uint8_t command, uint16_t flags, uint8_t features = 0) {
  std::vector<uint8_t> r(kAtaPassThroughBytes);
  r[0] = uint8_t(kAtaPassThroughBytes);
  r[kAtaFlagsOffset] = uint8_t(flags);
  r[kAtaTaskFileOffset] = features;
  r[kAtaTaskFileOffset + 6] = command;
  return r;
}

TEST(ShadowBlkControl, WhileRunningOnlyReadingPassThroughRequestsReachTheDisk) {
  Rig rig("sb_pass_through");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  struct Case {
    const char *name;
    uint32_t code;
    std::vector<uint8_t> input;
    bool reading;
  };
  // Neither the direction nor the command is enough alone. READ(10) marked as data out is refused,
  // and so are FORMAT UNIT and TRIM, which declare no data, while SMART RETURN STATUS passes
  // without any. The SAT rows wrap an ATA command in a SCSI block: 0x85 comes first, the features
  // are in byte 4 and the ATA command in byte 14, 0xB0 for SMART and 0x35 for the write.
  const std::vector<Case> cases = {
      {"SCSI READ(10)", IOCTL_SCSI_PASS_THROUGH, Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1), true},
      {"SCSI INQUIRY direct", IOCTL_SCSI_PASS_THROUGH_DIRECT, Scsi({0x12, 0, 0, 0, 36, 0}, 1),
       true},
      {"SCSI WRITE(10)", IOCTL_SCSI_PASS_THROUGH, Scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0),
       false},
      {"SCSI READ(10) marked as data out", IOCTL_SCSI_PASS_THROUGH,
       Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0), false},
      {"SCSI FORMAT UNIT without data", IOCTL_SCSI_PASS_THROUGH, Scsi({0x04, 0, 0, 0, 0, 0}, 2),
       false},
      {"SAT SMART READ DATA", IOCTL_SCSI_PASS_THROUGH,
       Scsi({0x85, 8, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}, 1), true},
      {"SAT WRITE DMA EXT", IOCTL_SCSI_PASS_THROUGH,
       Scsi({0x85, 0x0D, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x35, 0}, 0), false},
      {"ATA IDENTIFY direct", IOCTL_ATA_PASS_THROUGH_DIRECT, Ata(0xEC, 0x03), true},
      {"ATA SMART RETURN STATUS", IOCTL_ATA_PASS_THROUGH, Ata(0xB0, 0x01, 0xDA), true},
      {"ATA WRITE SECTORS direct", IOCTL_ATA_PASS_THROUGH_DIRECT, Ata(0x30, 0x05), false},
      {"ATA SECURITY ERASE UNIT", IOCTL_ATA_PASS_THROUGH, Ata(0xF4, 0x05), false},
      {"ATA TRIM without data flag", IOCTL_ATA_PASS_THROUGH_DIRECT, Ata(0x06, 0x01, 1), false},
      {"ATA cut short", IOCTL_ATA_PASS_THROUGH, std::vector<uint8_t>(20), false},
  };
  auto send = [](const Case &c) {
    std::vector<uint8_t> out(512);
    return Rig::Control(0, c.code, c.input, out);
  };
  // Before the start every request goes down (the model's disk answers none of them).
  for (const auto &c : cases) {
    auto got = send(c);
    // Only kAccessDenied counts as the filter's refusal. Any other error may come from the disk
    // below and shows that the request got there.
    EXPECT_TRUE(got.ok() || got.error().code != plat::kAccessDenied) << c.name;
  }
  ASSERT_TRUE(rig.start().ok());
  for (const auto &c : cases) {
    auto got = send(c);
    const bool refused = !got.ok() && got.error().code == plat::kAccessDenied;
    EXPECT_EQ(refused, !c.reading) << c.name;
  }
}

TEST(ShadowBlkControl, ADiskWithRegisteredVolumesCannotBeRemoved) {
  Rig rig("sb_query_remove");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // Registration alone must block the removal; the snapshot is never started here.
  ASSERT_TRUE(Rig::Control(0, IOCTL_SET_VSS_VOLUME, Rig::VolumeA()).ok());
  auto disk0 = disk_stack(0);
  auto disk2 = disk_stack(2);
  ASSERT_TRUE(disk0.ok() && disk2.ok());
  // Minor code 0x01 is the query-remove request, sent to the top of the stack so that it passes
  // the filter. Disk 2 gets the same request and agrees, so the refusal depends on the registered
  // volumes.
  EXPECT_EQ(send_simple((*disk0)->top(), Major::Pnp, 0x01).status, kStatusUnsuccessful);
  EXPECT_TRUE(succeeded(send_simple((*disk2)->top(), Major::Pnp, 0x01).status));
}

TEST(ShadowBlkControl, InternalViewReadsComeFromDriversOnly) {
  Rig rig("sb_internal");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  auto disk = Rig::Open(0);
  // Cluster 1 is in use, so its old content is saved before this write. From here on the view and
  // the live disk differ, and the read below can tell which one answered.
  ASSERT_TRUE(disk.write(ClusterSector(1) * kSector, Filled(kCluster, 0x91)).ok());
  auto stack = disk_stack(0);
  ASSERT_TRUE(stack.ok());
  const auto request = ReadRequest(ClusterSector(1), kCluster);
  std::vector<uint8_t> out(kCluster * kSector);
  IoStatus kernel =
      send_control((*stack)->top(), IOCTL_READ_VSS_SECTORS, request, out, Mode::Kernel, true);
  ASSERT_EQ(kernel.status, kStatusSuccess);
  EXPECT_EQ(kernel.information, out.size());
  EXPECT_EQ(out, PatternRun(0, ClusterSector(1), kCluster)) << "the view, not the live disk";
  // The same request differs only in the caller's mode, so that alone turns the success into a
  // refusal.
  IoStatus user =
      send_control((*stack)->top(), IOCTL_READ_VSS_SECTORS, request, out, Mode::User, true);
  EXPECT_EQ(user.status, kStatusInvalidDeviceRequest);
  // Kernel mode does not open this path to other codes: the active query, which a disk handle may
  // send, is refused here.
  IoStatus other = send_control((*stack)->top(), IOCTL_GET_VSS_ACTIVE, {}, out, Mode::Kernel, true);
  EXPECT_EQ(other.status, kStatusInvalidDeviceRequest);
}

} // namespace
} // namespace sbtest
