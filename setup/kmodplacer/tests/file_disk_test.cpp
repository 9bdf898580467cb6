// Tests of the file-disk bus requests and of the "BootDvd.par" extent list of an image file.
#include "setup/kmodplacer/file_disk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

// The bus driver as a test stands it in: it records each request and answers with `answer`.
struct RecordingBus : plat::device::Driver {
  // Holds the control code and input bytes in order of arrival. The checks below index it by
  // position, so the order of the calls matters.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests;
  uint32_t answer = 0; // 0: success, else the Windows error it fails with
  std::optional<plat::device::Answer> control(const plat::device::Target &target, uint32_t code,
                                              std::span<const uint8_t> input,
                                              std::span<uint8_t>) override {
    // A request to a target that is not a named device gets nullopt and leaves no record, so it
    // cannot shift the positions in `requests`.
    if (target.kind != plat::device::Target::Kind::Named)
      return std::nullopt;
    requests.emplace_back(code, std::vector<uint8_t>(input.begin(), input.end()));
    // The request is stored before the answer is chosen, so one that is refused still counts as
    // having arrived.
    if (answer)
      return plat::device::Answer(plat::Error{answer, "bus"});
    return plat::device::Answer(0u);
  }
};

TEST(FileDisk, BusRequestsCarryTheHardwareIdAndSerialNumber) {
  const auto plug = FileDiskPlugRequest(7);
  // The first 32-bit word is the size, the second the serial number, and the hardware id starts at
  // byte 8.
  EXPECT_EQ(plat::le32(plug.data()), 56u);
  EXPECT_EQ(plat::le32(plug.data() + 4), 7u);
  std::u16string id;
  // Reads 16-bit units up to the first zero. Testing `at + 1` keeps the last read inside the
  // request even when no zero follows.
  for (size_t at = 8; at + 1 < plug.size() && plat::le16(plug.data() + at); at += 2)
    id += static_cast<char16_t>(plat::le16(plug.data() + at));
  EXPECT_EQ(id, u"ZELKBUS\\ZELKFILEDISK");
  // The id has 20 units, or 40 bytes, so it fills bytes 8 to 47 and the zero check starts at byte
  // 48.
  for (size_t at = 8 + 2 * id.size(); at < plug.size(); ++at)
    EXPECT_EQ(plug[at], 0) << "the id's terminators and the fill at " << at;
  // The unplug request has no id: size 16, serial number 7, then eight zero bytes, with numbers
  // stored low byte first.
  const auto unplug = FileDiskUnplugRequest(7);
  EXPECT_EQ(std::vector<uint8_t>(unplug.begin(), unplug.end()),
            (std::vector<uint8_t>{16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const fs::path dir = fixture::fresh_dir("kmod_file_disk_bus");
  plat::Machine machine;
  machine.time_scale = 0;
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);
  // This call has to come before load_driver, as it checks the error given when nothing answers
  // for the bus.
  auto absent = PlugFileDisk(7);
  ASSERT_FALSE(absent.ok()) << "no bus driver";
  EXPECT_EQ(absent.error().code, plat::kFileNotFound);

  // The test keeps its own shared pointer, so it can change `answer` while the driver is loaded
  // and read `requests` after it is unloaded.
  auto bus = std::make_shared<RecordingBus>();
  plat::device::load_driver("ZelkBus", bus);
  EXPECT_TRUE(PlugFileDisk(7).ok());
  EXPECT_TRUE(UnplugFileDisk(7).ok());
  bus->answer = plat::kAccessDenied;
  auto refused = UnplugFileDisk(8);
  // Unloading comes before the ASSERT lines, since a failed ASSERT returns from the test at once
  // and would leave the driver loaded for later tests.
  plat::device::unload_driver("ZelkBus");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kAccessDenied);
  // Three requests arrived: plug 7, unplug 7 and the refused unplug 8. The first PlugFileDisk(7)
  // ran without a driver and is not among them.
  ASSERT_EQ(bus->requests.size(), 3u);
  EXPECT_EQ(bus->requests[0].first, 0x2A0400u);
  EXPECT_EQ(bus->requests[0].second, std::vector<uint8_t>(plug.begin(), plug.end()));
  EXPECT_EQ(bus->requests[1].first, 0x2A0404u);
  EXPECT_EQ(bus->requests[1].second, std::vector<uint8_t>(unplug.begin(), unplug.end()));
  // Serial number 8 at offset 4 shows that the refused request was sent with its own number.
  EXPECT_EQ(plat::le32(bus->requests[2].second.data() + 4), 8u);
}

TEST(FileDisk, ParameterFileLayout) {
  // The head takes 10 bytes: 4 for the total size, 2 for the extent count, 2 for the first
  // argument and 2 zero bytes. An extent adds 12, a 4-byte sector count and an 8-byte start, so
  // two give 10 + 2 * 12 = 34. The second start needs more than 32 bits, which proves the wide
  // field.
  auto bytes = BootDvdParameters(3, {{8, 2048}, {0xFFFFFFFFu, 0x123456789ull}});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            (std::vector<uint8_t>{34,   0,    0,    0,    2,    0,    3,    0, 0, 0, 8,    0,
                                  0,    0,    0,    8,    0,    0,    0,    0, 0, 0, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}));
  EXPECT_EQ(BootDvdParameters(0, {})->size(), 10u);
  // The extent count is stored in 16 bits, so 65535 is the largest it can hold and 65536 must be
  // refused instead of wrapping to 0.
  auto tooMany = BootDvdParameters(0, std::vector<BootDvdExtent>(65536));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().code, plat::kInvalidParameter);
}

// An image file on a FAT32 volume of a file-backed disk: its extents name the disk sectors
// that hold its bytes, checked by reading them from the disk image. Where the file system of
// the mounted volume does not tell where a file lies (FUSE), the list is refused as such.
TEST(FileDisk, ImageFileExtentsOnAFileBackedDisk) {
  const fs::path dir = fixture::fresh_dir("kmod_file_disk_extents");
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 42;
  fixture::PartitionSpec fat;
  fat.size_mib = 40;
  // In an MBR table, type 0c marks a FAT32 partition with LBA addressing.
  fat.type = "0c";
  spec.partitions.push_back(fat);
  auto placed = fixture::make_disk_image(dir / "disk0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Fat32;
  // The size is 307300 bytes, which is 600 sectors of 512 and 100 bytes more, so the last sector
  // is only partly filled. Size and seed 26 must match the pattern_bytes call below.
  content.entries = {fixture::folder_entry("images"),
                     fixture::sized_file("images/boot.iso", 300 * 1024 + 100, 26)};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "disk0.img", 512, (*placed)[0], content));
  fs::create_directories(dir / "sysroot/Windows/System32");
  plat::Machine machine;
  machine.time_scale = 0;
  machine.disks.push_back(
      fixture::machine_disk(dir / "disk0.img", "Disk", "S0", plat::BusType::Sata));
  // C: is a plain folder and has no sectors to name, which the second refused case relies on.
  plat::VolumeSpec system;
  system.letter = 'C';
  system.folder = dir / "sysroot";
  machine.volumes.push_back(system);
  plat::VolumeSpec image;
  image.letter = 'D';
  // Disk 0 is the entry pushed above, and partition 1 is the one whose place is `(*placed)[0]`.
  image.disk = 0;
  image.partition = 1;
  machine.volumes.push_back(image);
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  struct Refused {
    const char *path;
    uint32_t code;
  };
  // The cases cover a path without a drive letter, a folder drive, an unknown drive and a missing
  // file. Passing nullptr shows that the disk number is optional.
  for (const Refused &r : {Refused{"images\\boot.iso", plat::kInvalidParameter},
                           Refused{"C:\\boot.iso", plat::kInvalidFunction}, // a folder drive
                           Refused{"Q:\\boot.iso", plat::kNotSupported}, // no FAT32 or NTFS volume
                           Refused{"D:\\images\\none.iso", plat::kFileNotFound}}) {
    auto extents = ImageFileExtents(r.path, nullptr);
    ASSERT_FALSE(extents.ok()) << r.path;
    EXPECT_EQ(extents.error().code, r.code) << r.path << ": " << extents.error().text();
  }
  // Asking for extents must not write the file itself. This makes the same check after the next
  // call speak for WriteBootDvdParameters alone.
  EXPECT_FALSE(fs::exists(dir / "BootDvd.par"));
  EXPECT_FALSE(WriteBootDvdParameters("D:\\images\\none.iso", dir / "BootDvd.par").ok());
  EXPECT_FALSE(fs::exists(dir / "BootDvd.par")) << "nothing is written for a missing image";

  // No disk here has number 99, so reading 0 afterwards proves that the call stored it.
  uint32_t diskNumber = 99;
  auto extents = ImageFileExtents("D:\\images\\boot.iso", &diskNumber);
  if (!extents.ok() && extents.error().code == plat::kNotSupported)
    GTEST_SKIP() << "the mounted volume does not tell where its files lie: "
                 << extents.error().text();
  ASSERT_TRUE(extents.ok()) << extents.error().text();
  EXPECT_EQ(diskNumber, 0u);
  const std::string expected = fixture::pattern_bytes(300 * 1024 + 100, 26);
  std::ifstream disk(dir / "disk0.img", std::ios::binary);
  std::string found;
  for (const BootDvdExtent &e : *extents) {
    // Widening the count to 64 bits before multiplying by 512 keeps a large extent from
    // overflowing.
    std::string piece(uint64_t{e.sectorCount} * 512, '\0');
    // The start counts from the beginning of the disk, not of the partition, so it can be used
    // directly as an offset into the image.
    disk.seekg(static_cast<std::streamoff>(e.startSector * 512));
    disk.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    found += piece;
  }
  // Extents cover whole sectors, so at least 601 of them, or 307712 bytes, are read back. The
  // bytes behind the file's end are left out of the comparison.
  ASSERT_GE(found.size(), expected.size());
  EXPECT_EQ(found.substr(0, expected.size()), expected);

  ASSERT_TRUE(WriteBootDvdParameters("D:\\images\\boot.iso", dir / "BootDvd.par").ok());
  std::ifstream par(dir / "BootDvd.par", std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(par)), {});
  // The written file must equal the bytes built for disk 0 from the extents just checked against
  // the disk image.
  EXPECT_EQ(written, *BootDvdParameters(0, *extents));
}

} // namespace
