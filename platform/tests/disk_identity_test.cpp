// Tests of the device a disk number reaches: one image under two numbers (a link, a second
// name), distinct images, block devices by device number, and disks that do not exist.
#include "platform/disk_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;
using plat::storage::disk_identity;
using plat::storage::same_device;

// Makes an empty file and then sets its length to 1 MiB. The stream has to be closed first, as
// resize_file works on the path and needs the file to exist.
void MakeImage(const fs::path &path) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, 1 << 20);
}

TEST(DiskIdentityTest, NumbersReachingOneImageAreOneDevice) {
  const fs::path dir = fixture::fresh_dir("disk_identity_images");
  MakeImage(dir / "a.img");
  MakeImage(dir / "b.img");
  // The link's target is relative and is resolved from the link's own folder, so it reaches a.img
  // beside it. The hard link below is a second name for the same inode.
  fs::create_symlink("a.img", dir / "link.img");
  fs::create_hard_link(dir / "a.img", dir / "second-name.img");
  plat::Machine machine;
  // A disk's number is its place in this list: 0 is a.img, 1 b.img, 2 the symbolic link and 3 the
  // hard link. The cases below use these numbers.
  for (const char *name : {"a.img", "b.img", "link.img", "second-name.img"})
    machine.disks.push_back(fixture::machine_disk(dir / name, "Disk", name, plat::BusType::Sata));
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  struct Case {
    int first, second;
    bool same;
  } cases[] = {{0, 0, true}, {0, 1, false}, {0, 2, true},
               {2, 0, true}, {0, 3, true},  {1, 3, false}};
  // Disks 0, 2 and 3 are one inode, and 1 stands alone. The pair 0 and 2 is tried both ways round,
  // because the answer must not depend on the order.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    auto same = same_device(c.first, c.second);
    ASSERT_TRUE(same.ok()) << same.error().text();
    EXPECT_EQ(*same, c.same);
  }
  auto identity = disk_identity(1);
  ASSERT_TRUE(identity.ok());
  // A plain image file is told apart by its inode, not by a device number.
  EXPECT_FALSE(identity->block_device);
  EXPECT_NE(identity->inode, 0u);
}

TEST(DiskIdentityTest, BlockDevicesAreTheirDeviceNumbers) {
  const fs::path dir = fixture::fresh_dir("disk_identity_devices");
  // Device nodes only: none of them is opened, so no device of this computer is reached.
  const struct {
    const char *name;
    unsigned minor;
  } nodes[] = {{"one", 250}, {"one-again", 250}, {"other", 251}};
  // Making device nodes needs privileges that an ordinary user or a container may lack, so a
  // refusal skips the test instead of failing it.
  for (const auto &node : nodes)
    if (::mknod((dir / node.name).c_str(), S_IFBLK | 0600, makedev(7, node.minor)) != 0)
      GTEST_SKIP() << "device nodes cannot be made here";
  plat::Machine machine;
  for (const auto &node : nodes)
    machine.disks.push_back(
        fixture::machine_disk(dir / node.name, "Disk", node.name, plat::BusType::Sata));
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  auto identity = disk_identity(0);
  ASSERT_TRUE(identity.ok()) << identity.error().text();
  EXPECT_TRUE(identity->block_device);
  // The identity holds the number the node stands for, major 7 and minor 250, not the number of
  // the file system the node lies on. Two nodes with different inodes are therefore one device
  // when their numbers agree.
  EXPECT_EQ(identity->device, static_cast<uint64_t>(makedev(7, 250)));
  // Each fallback is the opposite of the expected value, so an error fails the check instead of
  // passing for an answer.
  EXPECT_TRUE(same_device(0, 1).value_or(false));
  EXPECT_FALSE(same_device(0, 2).value_or(true));
}

TEST(DiskIdentityTest, DisksThatDoNotExistAreErrors) {
  const fs::path dir = fixture::fresh_dir("disk_identity_missing");
  MakeImage(dir / "a.img");
  plat::Machine machine;
  machine.disks.push_back(fixture::machine_disk(dir / "a.img", "Disk", "A", plat::BusType::Sata));
  machine.disks.push_back(
      fixture::machine_disk(dir / "gone.img", "Disk", "B", plat::BusType::Sata));
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  // Numbers outside the valid range, such as -1 and 256, are a bad parameter. Number 2 is in
  // range, but the machine has only disks 0 and 1, so that disk is not found.
  EXPECT_EQ(disk_identity(-1).error().code, plat::kInvalidParameter);
  EXPECT_EQ(disk_identity(256).error().code, plat::kInvalidParameter);
  EXPECT_EQ(disk_identity(2).error().code, plat::kFileNotFound);
  // Disk 1 is listed but has no file behind it. The comparison must report this as an error that
  // names the path, not answer that the devices differ.
  auto gone = same_device(0, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, plat::kFileNotFound);
  EXPECT_NE(gone.error().what.find("gone.img"), std::string::npos);
}

} // namespace
