// The disk survey: which disks are kept, their records, sorted layouts and letter tables.
#include <gtest/gtest.h>

#include "di_test_util.h"
#include "libs/sectorkit/tests/identify_blobs.h"
#include "tools/diskinspector/disk_survey.h"

namespace {

using sktest::part;
using sktest::TestMachine;

// The middle disk drops out of the survey, so from there on a position in s.disks is no longer the
// disk number: disks[1] is disk 2. Code that needs a disk by number has to go through FindDisk.
TEST(DiskSurvey, KeepsAnsweringDisksWithTheirRecords) {
  TestMachine m("di_survey");
  const int d0 = m.add_image(sktest::mbr_with_logicals());
  const int d1 = m.add_blank(4 << 20);
  const int d2 = m.add_image(sktest::windows_gpt(4096));
  ASSERT_EQ(d2, 2);
  m.disk(d1).geometry_fails = true;
  m.disk(d2).model = "Gpt<Disk>";
  m.volume('C', d0, 1);
  m.volume('D', d0, 5);
  m.volume('P', d2, 3);
  m.activate();

  const DiskSurvey s = SurveyDisks();
  ASSERT_EQ(s.disks.size(), 2u) << "disk 1 answers no geometry";
  const DiskInfoRecord &mbr = s.disks[0];
  const DiskInfoRecord &gpt = s.disks[1];
  EXPECT_EQ(mbr.diskNumber, 0);
  EXPECT_EQ(gpt.diskNumber, 2);
  EXPECT_EQ(s.FindDisk(1), nullptr);
  // Compares addresses: FindDisk points into s.disks itself, so its result lives no longer than
  // the survey.
  EXPECT_EQ(s.FindDisk(2), &gpt);

  EXPECT_EQ(mbr.bytesPerSector, 512u);
  // 64 MiB in sectors of 512 bytes is 131072.
  EXPECT_EQ(mbr.totalSectors, (64ull << 20) / 512);
  EXPECT_EQ(mbr.partitionStyle, 1);
  EXPECT_EQ(mbr.diskSignature, 0x1234ABCDu);
  EXPECT_EQ(gpt.bytesPerSector, 4096u);
  EXPECT_EQ(gpt.partitionStyle, 3);
  EXPECT_EQ(DiskHeading(gpt), "ディスク 2 " + gpt.modelText);
  EXPECT_NE(gpt.modelText.find("Gpt<Disk>"), std::string::npos);

  // Non-zero offsets ascend; slots at offset 0 stay where the table has them.
  ASSERT_TRUE(mbr.layout.has_value());
  int64_t previous = 0;
  size_t used = 0;
  for (const SK_PARTITION_INFORMATION_EX &e : mbr.layout->entries) {
    // An empty slot restarts the comparison, so ascending order is checked only within a run of
    // used entries. The count of used entries below keeps the loop from passing on a layout of
    // empty slots.
    if (e.StartingOffset == 0) {
      previous = 0;
      continue;
    }
    EXPECT_GT(e.StartingOffset, previous);
    previous = e.StartingOffset;
    ++used;
  }
  EXPECT_GE(used, 6u) << "primaries, container, logicals and links";

  // Letters of a disk lie together, in start-sector order.
  ASSERT_EQ(s.letters.size(), 3u);
  EXPECT_EQ(s.letters[0].letter, 'C');
  EXPECT_EQ(s.letters[1].letter, 'D');
  EXPECT_LT(s.letters[0].startSector, s.letters[1].startSector);
  EXPECT_EQ(s.letters[2].letter, 'P');
  // Letter records count in the disk's own sectors, here 4096 bytes, so the byte offset comes back
  // only with that factor. Index 2 of the placed partitions is the one given to P: as partition 3,
  // because volume numbers start at 1.
  EXPECT_EQ(s.letters[2].startSector * 4096, m.placed(d2)[2].offset);
  EXPECT_EQ(s.LetterAt(2, s.letters[2].startSector), &s.letters[2]);
  // The same start sector on another disk finds nothing, as a letter is looked up by disk and
  // sector together.
  EXPECT_EQ(s.LetterAt(0, s.letters[2].startSector), nullptr);
  EXPECT_EQ(s.FirstLetterOf(0)->letter, 'C');
}

TEST(DiskSurvey, DeviceKindAndIdentifyModel) {
  TestMachine m("di_survey_kind");
  const int ssd = m.add_blank(1 << 20);
  const int usb = m.add_blank(1 << 20);
  const int hdd = m.add_blank(1 << 20);
  sktest::AtaIdentity id;
  id.model = "FLASHY SSD 1TB";
  m.disk(ssd).ata_identify = sktest::ata_identify_blob(id);
  m.disk(ssd).ssd = true;
  m.disk(usb).removable = true;
  m.disk(usb).bus = plat::BusType::Usb;
  // A copy that differs in three things: the model, a rotation rate of 7200 in word 217, and a
  // zero word 169, which withdraws TRIM support. The last is why this disk's feature flags are
  // expected to be 0.
  sktest::AtaIdentity spinning = id;
  spinning.model = "SPINNER 2TB";
  spinning.word217 = 7200;
  spinning.word169 = 0;
  m.disk(hdd).ata_identify = sktest::ata_identify_blob(spinning);
  m.activate();

  const DiskSurvey s = SurveyDisks();
  ASSERT_EQ(s.disks.size(), 3u);
  EXPECT_EQ(s.disks[0].deviceKind, kDeviceSsd);
  // The ATA model field is 40 characters wide and padded with blanks, which the survey keeps: 14
  // characters of name and 26 blanks. Code that shows or compares the model has to allow for them.
  EXPECT_EQ(s.disks[0].identifyModel, "FLASHY SSD 1TB" + std::string(26, ' '));
  EXPECT_EQ(s.disks[0].featureFlags, kFeatureTrim);
  EXPECT_EQ(s.disks[1].deviceKind, kDeviceRemovable);
  EXPECT_EQ(s.disks[1].removable, 1);
  EXPECT_EQ(s.disks[1].identifyModel, "") << "a failed identity query leaves it empty";
  EXPECT_EQ(s.disks[2].deviceKind, kDeviceHdd);
  EXPECT_EQ(s.disks[2].identifyModel.substr(0, 11), "SPINNER 2TB");
  EXPECT_EQ(s.disks[2].featureFlags, 0u);
}

TEST(DiskSurvey, EntryFacts) {
  SK_PARTITION_INFORMATION_EX e{};
  e.PartitionStyle = SK_PARTITION_STYLE_GPT;
  e.StartingOffset = 2048 * 512;
  e.PartitionLength = 100 * 512;
  // The characters are copied without a terminator; the zero-initialised entry already supplies
  // it.
  const std::u16string name = u"microsoft RESERVED partition";
  for (size_t i = 0; i < name.size(); ++i)
    e.Gpt.Name[i] = name[i];
  EXPECT_EQ(EntryStartSector(e, 512), 2048u);
  // The end sector is inclusive: 2048 + 100 - 1 = 2147.
  EXPECT_EQ(EntryEndSector(e, 512), 2147u);
  EXPECT_EQ(EntryLengthSectors(e, 512), 100u);
  EXPECT_TRUE(GptNameIs(e, kMsrName));
  EXPECT_FALSE(GptNameIs(e, kEspName));
  EXPECT_FALSE(IsExtendedEntry(e));
  // Only the type GUID changes and the reserved partition's name stays, so the entry is recognised
  // as recovery by its type.
  e.Gpt.PartitionType = {
      0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
  EXPECT_TRUE(IsRecoveryEntry(e));
  // Only the style and the type are set, offset and length stay 0. Such an entry is still extended
  // by its type 0x0F, yet it does not count as used.
  SK_PARTITION_INFORMATION_EX m{};
  m.PartitionStyle = SK_PARTITION_STYLE_MBR;
  m.Mbr.PartitionType = 0x0F;
  EXPECT_TRUE(IsExtendedEntry(m));
  EXPECT_FALSE(EntryIsUsed(m));
  EXPECT_FALSE(GptNameIs(m, kMsrName));
}

} // namespace
