// The Windows build's source protection through the write filter: the start builds the
// temporary file, the bitmap and the enable request and talks to VolGuard, which then freezes
// the volume; the stop flushes it. The driver runs in this process's device-stack model.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/ewf_service.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/volume_probes.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace {

using coretest::MachineScope;
using coretest::TestDisk;

// A version-resource node: length, value length, type, key, value, children, 4-aligned.
std::vector<uint8_t> Node(const std::string &key, uint16_t type, std::vector<uint8_t> value,
                          uint16_t valueLength, const std::vector<std::vector<uint8_t>> &children) {
  auto pad = [](std::vector<uint8_t> &v) {
    while (v.size() % 4)
      v.push_back(0);
  };
  std::vector<uint8_t> out(6, 0);
  const auto name = plat::text::utf8_to_utf16le(key);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), {0, 0});
  pad(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto &child : children) {
    pad(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  plat::put_le16(&out[0], uint16_t(out.size()));
  plat::put_le16(&out[2], valueLength);
  plat::put_le16(&out[4], type);
  return out;
}

// The driver file with a version resource whose Comments is `comments`.
std::vector<uint8_t> DriverFile(const std::string &comments) {
  std::vector<uint8_t> fixed(52, 0);
  plat::put_le32(&fixed[0], 0xFEEF04BD);
  std::vector<uint8_t> text = plat::text::utf8_to_utf16le(comments);
  text.insert(text.end(), {0, 0});
  auto strings = Node(
      "StringFileInfo", 1, {}, 0,
      {Node("041104b0", 1, {}, 0, {Node("Comments", 1, text, uint16_t(text.size() / 2), {})})});
  std::vector<uint8_t> translation(4);
  plat::put_le32(translation.data(), 0x04B00411);
  auto vars = Node("VarFileInfo", 1, {}, 0, {Node("Translation", 0, translation, 4, {})});
  return Node("VS_VERSION_INFO", 0, fixed, 52, {strings, vars});
}

std::vector<TestDisk> Disks() {
  TestDisk disk;
  disk.bytes = 64 << 20;
  return {disk, disk};
}

class EwfServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<MachineScope>(
        std::string("ewf_service_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        Disks(), 0.0);
    GetSettings()->EwfProtection = 1;
    for (int disk = 0; disk < 2; ++disk) {
      fixture::DiskImageSpec spec;
      spec.size_mib = 64;
      fixture::PartitionSpec part;
      part.size_mib = 40;
      spec.partitions = {part};
      auto placed = fixture::make_disk_image(machine_->Image(disk), spec);
      ASSERT_TRUE(placed.ok()) << placed.error().text();
      fixture::VolumeContent content;
      // The temporary file's volume is NTFS, whose records name it in full.
      content.kind = disk == 0 ? fixture::FsKind::Fat32 : fixture::FsKind::Ntfs;
      content.entries = {fixture::sized_file("data.bin", 256 << 10, 7 + disk)};
      auto made = fixture::make_volume(machine_->Image(disk), 512, placed->front(), content);
      ASSERT_TRUE(made.ok()) << made.error().text();
      offsets_[disk] = placed->front().offset;
    }
    plat::reset_machine();
    // The letters Windows gives the two volumes by itself.
    auto listed = plat::letters::volumes();
    ASSERT_TRUE(listed.ok());
    for (const auto &v : *listed)
      if (v.kind == plat::letters::VolumeEntry::Kind::Partition && v.disk >= 0 && v.disk < 2)
        letters_[v.disk] = v.letter;
    ASSERT_NE(letters_[0], 0);
    ASSERT_NE(letters_[1], 0);
    std::filesystem::create_directories(machine_->dir() / "sysroot/Windows/System32/drivers");
    auto file = DriverFile("VolGuard B01.0 C01.0");
    std::ofstream(machine_->dir() / "sysroot/Windows/System32/drivers/volguard.sys",
                  std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    auto classes = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                               plat::device::kDiskClassKey);
    ASSERT_TRUE(classes && classes->set_multi_string("UpperFilters", {"volguard"}).ok());
    InstallSourceProtection([] {
      if (!plat::kernel::find_device(volguard::kControlDeviceName))
        plat::kernel::load_filter(volguard::kServiceName, [](plat::kernel::DriverObject &d) {
          return volguard::DriverEntry(d, "");
        });
    });
  }
  void TearDown() override {
    plat::kernel::unload_filter(volguard::kServiceName);
    SetSourceProtectionService(nullptr);
    GetSettings()->EwfProtection = 0;
    machine_.reset();
  }

  std::vector<uint8_t> Image(int disk, uint64_t offset, size_t bytes) {
    std::ifstream in(machine_->Image(disk), std::ios::binary);
    std::vector<uint8_t> out(bytes);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(bytes));
    return out;
  }

  std::unique_ptr<MachineScope> machine_;
  uint64_t offsets_[2] = {};
  char letters_[2] = {};
};

TEST_F(EwfServiceTest, StartFreezesTheVolumeAndStopWritesItsChangesBack) {
  const char P = letters_[0], T = letters_[1];
  if (!plat::fs::mounting_available())
    GTEST_SKIP() << "the temporary file needs a mount";
  const SourceProtectionService *service = GetSourceProtectionService();
  ASSERT_NE(service, nullptr);
  const int started = service->Start(P, T, 4, offsets_[0] / 512, 1);
  for (const auto &shown : plat::recorded())
    ADD_FAILURE() << "message: " << shown.question.text;
  ASSERT_EQ(started, 1);
  EXPECT_EQ(IsDriveProtected(P), 1);
  EXPECT_EQ(service->IsProtected(P), 1);

  // A write of the running system to the start of the volume's FAT: a used area.
  auto volume = plat::storage::Volume::open(P, {.write = true});
  ASSERT_TRUE(volume.ok());
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(volume->read(0, boot).ok());
  const uint64_t fat = uint64_t(plat::le16(boot.data() + 14)) * 512;
  const auto before = Image(0, offsets_[0] + fat, 4096);
  std::vector<uint8_t> changed(4096, 0x5C);
  ASSERT_TRUE(volume->write(fat, changed).ok());
  std::vector<uint8_t> now(4096);
  ASSERT_TRUE(volume->read(fat, now).ok());
  EXPECT_EQ(now, changed) << "the volume reads its own writes";
  EXPECT_EQ(Image(0, offsets_[0] + fat, 4096), before) << "the disk keeps the frozen view";

  ASSERT_EQ(service->Stop(P), 1);
  EXPECT_EQ(IsDriveProtected(P), 0);
  EXPECT_EQ(Image(0, offsets_[0] + fat, 4096), changed) << "the stop wrote the change back";
  EXPECT_EQ(g_ProtectBitmap, nullptr);
}

// Whether a volume's protection could start is told without starting it: with the write filter
// in the volume's device stack it could; without (the filter listed nowhere, so nothing answers
// its state request) it could not, and the log says why. Neither protects the volume nor makes
// the temporary file.
TEST_F(EwfServiceTest, WhetherProtectionCouldStartIsToldWithoutStartingIt) {
  const char P = letters_[0];
  for (bool filterListed : {true, false}) {
    SCOPED_TRACE(filterListed ? "filter listed" : "no filter");
    if (!filterListed) {
      plat::kernel::unload_filter(volguard::kServiceName);
      auto classes = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                                 plat::device::kDiskClassKey);
      ASSERT_TRUE(classes && classes->set_multi_string("UpperFilters", {}).ok());
      InstallSourceProtection();
    }
    const SourceProtectionService *service = GetSourceProtectionService();
    ASSERT_NE(service, nullptr);
    ASSERT_NE(service->CanStart, nullptr);
    EXPECT_EQ(service->CanStart(P, 256 << 10), filterListed ? 1 : 0);
    EXPECT_EQ(IsDriveProtected(P), 0);
    EXPECT_EQ(g_ProtectBitmap, nullptr);
    EXPECT_EQ(machine_->CountLog("デバイスドライバが応答しないため、保護を開始できません。"),
              filterListed ? 0 : 1);
  }
}

TEST_F(EwfServiceTest, ADriverOfAnotherVersionIsRefused) {
  const char P = letters_[0], T = letters_[1];
  auto file = DriverFile("VolGuard C01.1");
  std::ofstream(machine_->dir() / "sysroot/Windows/System32/drivers/volguard.sys",
                std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
  uint32_t major = 9, minor = 9;
  ASSERT_EQ(ReadDriverVersionTag(
                (machine_->dir() / "sysroot/Windows/System32/drivers/volguard.sys").string(), major,
                minor),
            1);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(CheckDriverVersion(), 0);
  EXPECT_EQ(StartEwfService(P, T, 4, offsets_[0] / 512, 1), 0);
  EXPECT_EQ(IsDriveProtected(P), 0);
}

TEST_F(EwfServiceTest, TheConversationRefusedByTheDriverEndsWithTheFlush) {
  const char P = letters_[0], T = letters_[1];
  // No bitmap of the volume: the driver refuses the enable with its error byte.
  const SourceProtectionService *service = GetSourceProtectionService();
  service->IsProtected(P); // loads nothing by itself
  plat::kernel::load_filter(volguard::kServiceName, [](plat::kernel::DriverObject &d) {
    return volguard::DriverEntry(d, "");
  });
  std::vector<uint8_t> request(23 + 10 + 12, 0);
  request[21] = 9; // not a file system the driver protects
  const uint8_t bitmap[4] = {0xFF, 0, 0, 0};
  EXPECT_EQ(SetProtectDriver(P, T, bitmap, 4, request.data(), uint32_t(request.size())), 0);
  EXPECT_EQ(IsDriveProtected(P), 0);
}

} // namespace
