// Tests of the identity rewrite of a target layout: what it leaves alone.
#include "duplora/diskmodel/identity_rewrite.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"

namespace {

TEST(IdentityRewriteTest, LayoutsWithoutIdentitiesToRewriteChangeNothing) {
  coretest::TestDisk disk;
  disk.bytes = 64 << 20;
  coretest::MachineScope machine("identity_rewrite", {disk}, 0);
  // A recognisable image: every byte of the first 4 MiB set.
  machine.PutImageBytes(0, 0, std::vector<uint8_t>(4 << 20, 0xA5));
  auto d = std::make_unique<CLogicDiskInfo>();
  d->m_DiskNumber = 0;
  d->m_BytesPerSector = 512;
  d->m_DiskSize = 64 << 20;
  d->m_PartitionStyle = kStyleGpt;
  CLogicDiskInfo *raw = d.get();
  GetLogicDiskMap().m_Disks[0] = std::move(d);
  auto part = std::make_unique<CLogicPartitionInfo>();
  part->InitializeFreeSpace(raw, 2048, 4096, false);
  part->m_Content = kContentNtfs;
  std::memcpy(part->m_TypeGuid, kGuidEfiSystem.data(), 16);
  raw->m_Partitions.push_back(std::move(part));

  DiskHandle handle = OpenPhysicalDrive(0);
  ASSERT_NE(handle, nullptr);
  CProcessDiskInfo layout;
  ASSERT_EQ(layout.Initialize(raw), 1);
  layout.m_LibDiskHandle = reinterpret_cast<uintptr_t>(handle);
  // The source partition has neither a letter nor Windows: no pair to rewrite.
  EXPECT_EQ(layout.UpdateIdentityReferences(), 1);
  // An MBR layout keeps its identities; an unset handle edits nothing.
  raw->m_Partitions[0]->m_DriveLetter = 'S';
  layout.m_Partitions[0]->m_Source = raw->m_Partitions[0].get();
  layout.m_IsGpt = 0;
  EXPECT_EQ(layout.UpdateIdentityReferences(), 1);
  layout.m_IsGpt = 1;
  layout.m_LibDiskHandle = ~0ull;
  EXPECT_EQ(layout.UpdateIdentityReferences(), 1);
  ClosePhysicalDrive(handle);
  EXPECT_EQ(machine.ImageBytes(0, 0, 4 << 20), std::vector<uint8_t>(4 << 20, 0xA5));
  GetLogicDiskMap().Clear();
}

} // namespace
