// The USB target inspection on test machines: an empty disk, a disk of another partition
// style, another program's partitions, a medium of this program (hidden) accepted or declined,
// and a labelled partition without the boot image, whose own attribute word comes back.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/letters.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "rescueforge/app/usb_media_writer.h"
#include "rescueforge/app/usb_target.h"

namespace {

namespace fs = std::filesystem;

// Runs the USB target checks against disk images and looks at three things: the result, the drive
// letter handed back, and what happened to the disk. Start has to come first, since it creates the
// machine, the images and the media folder that WriteMedium copies from. Tests that expect a
// refusal compare the image's hash or its partition attributes before and after. Mounts are
// released before the machine is torn down.
class RfTargetTest : public rftest::RfMachineTest {
protected:
  void Start(const fixture::DiskImageSpec &usb, bool gptSystem) {
    std::string why;
    if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkfs.fat") ||
        !fixture::have_tool("mdir"))
      GTEST_SKIP() << "mounts, mkfs.fat and mtools are needed: " << why;
    // The USB image is disk 0 in both variants; the optional second disk is named as the system
    // disk by its index, 1.
    UseMachine(std::string(R"({"time_scale": 0, "disks": [
        {"image": "usb.img", "model": "USB HDD", "serial": "H-1", "bus": "usb"})") +
               (gptSystem ? R"(, {"image": "sys.img", "model": "System", "bus": "sata"}],
                   "system_disk": 1,)"
                          : "],") +
               R"( "volumes": [{"letter": "C", "folder": "sys"}]})");
    fs::create_directories(dir_ / "sys/Windows/System32");
    ASSERT_TRUE(fixture::make_disk_image(dir_ / "usb.img", usb));
    if (gptSystem) {
      fixture::DiskImageSpec sys;
      sys.size_mib = 8;
      sys.partitions = {rftest::Part(4)};
      ASSERT_TRUE(fixture::make_disk_image(dir_ / "sys.img", sys));
    }
    ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "media"));
  }
  // Makes the USB disk a two-partition medium of this program, hidden afterwards.
  void WriteMedium(int removableMedium) {
    THREAD_PARAM job;
    job.diskNumber = 0;
    job.mediaFolder = (dir_ / "media").string();
    job.volumeLabel = kBootLabel;
    job.bootPartitionMB = 64;
    job.hidePartitions = 1;
    job.mbrOnly = job.removableMedium = removableMedium;
    // Read from the disk right before the write, so the job carries the identity of the disk it is
    // about to change.
    job.identity = *ReadUsbDiskIdentity(0);
    ASSERT_EQ(WriteUsbMedia(&job), 1);
    // Releases the mounts left by the write, so the inspection that follows starts with nothing
    // mounted.
    plat::fs::unmount_all();
  }
  void TearDown() override {
    // Must run before the base class lets the machine go, as the mounts belong to that machine's
    // disks.
    plat::fs::unmount_all();
    RfMachineTest::TearDown();
  }
  fixture::DiskImageSpec Blank(fixture::TableStyle style) {
    fixture::DiskImageSpec spec;
    spec.style = style;
    spec.size_mib = 160;
    return spec;
  }
};

TEST_F(RfTargetTest, ReservedPartitionOnlyCountsAsEmpty) {
  auto spec = Blank(fixture::TableStyle::Gpt);
  spec.partitions = {rftest::Part(16, "0c01")};
  Start(spec, false);
  Answers(R"([{"match": "ドライブを作成します", "answer": "yes"}])");
  // A letter that is no valid outcome here, so finding 0 afterwards proves the check cleared it
  // instead of leaving it alone.
  char letter = 'Q';
  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 1);
  EXPECT_EQ(letter, 0);
  EXPECT_TRUE(Asked("ドライブを作成します"));
}

TEST_F(RfTargetTest, OtherPartitionStyleIsRefusedUntouched) {
  auto spec = Blank(fixture::TableStyle::Gpt);
  spec.partitions = {rftest::Part(16)};
  Start(spec, false);
  // Taken after all setup writes; an equal hash later shows that the refusal changed no byte of
  // the image.
  const std::string before = rftest::FileSha256(dir_ / "usb.img");
  char letter = 'Q';
  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 0);
  EXPECT_EQ(letter, 0);
  EXPECT_TRUE(Asked("形式が異なるため"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
}

TEST_F(RfTargetTest, AnotherProgramsPartitionsAreRefusedUntouched) {
  auto spec = Blank(fixture::TableStyle::Mbr);
  spec.partitions = {rftest::Part(64, "0c")};
  Start(spec, false);
  // The partition's offset is read back from the disk because formatting addresses it by offset,
  // not by number.
  auto layout = plat::storage::read_layout(0);
  ASSERT_TRUE(FormatUsbPartition(0, layout->partitions[0].offset, "fat32", "OTHER"));
  const std::string before = rftest::FileSha256(dir_ / "usb.img");
  char letter = 'Q';
  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 0);
  EXPECT_TRUE(Asked("作成されたパーティションが存在しません"));
  // A foreign label must lead straight to the refusal, without the question that is kept for this
  // program's own media.
  EXPECT_FALSE(Asked("本ツールで作成した起動用メディアです"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
}

TEST_F(RfTargetTest, HiddenMediumIsShownOnlyAfterTheUserAcceptsIt) {
  Start(Blank(fixture::TableStyle::None), false);
  WriteMedium(1); // the boot partition's type carries the hidden bit
  auto layout = plat::storage::read_layout(0);
  // Type 0x0C with the hidden bit 0x10 added gives 0x1C.
  ASSERT_EQ(layout->partitions[0].mbr_type, 0x1C);
  // The boot image is found while the partition is still hidden, and the hash taken next is the
  // baseline for the declined pass.
  EXPECT_EQ(HasZelkPEToolBootWim(0), 1);
  const std::string before = rftest::FileSha256(dir_ / "usb.img");

  // Two answers to the same question, used in order: the first check is declined, the second
  // accepted.
  Answers(R"([{"match": "本ツールで作成した起動用メディアです", "answer": "no"},
              {"match": "本ツールで作成した起動用メディアです", "answer": "yes"}])");
  char letter = 'Q';
  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 0);
  EXPECT_EQ(letter, 0);
  EXPECT_FALSE(Asked("作成されたパーティションが存在しません")); // declined: no further message
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
  EXPECT_EQ(plat::letters::volume_at(0, layout->partitions[0].offset)->letter, 0);

  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 1);
  ASSERT_NE(letter, 0);
  // Accepting clears the hidden bit, 0x1C back to 0x0C, and the volume now holds the letter that
  // was returned.
  EXPECT_EQ(plat::storage::read_layout(0)->partitions[0].mbr_type, 0x0C);
  EXPECT_EQ(plat::letters::volume_at(0, layout->partitions[0].offset)->letter, letter);
}

TEST_F(RfTargetTest, LabelWithoutBootImageGetsItsOwnAttributesBack) {
  auto spec = Blank(fixture::TableStyle::Gpt);
  spec.partitions = {rftest::Part(64), rftest::Part(64)};
  Start(spec, true);
  auto layout = plat::storage::read_layout(0);
  ASSERT_TRUE(FormatUsbPartition(0, layout->partitions[1].offset, "fat32", kBootLabel));
  // The lowest bit tells a true restore from one that merely sets the usual hidden and no-letter
  // bits again.
  const uint64_t own = 0xC000000000000001ull; // hidden, no letter, and a bit of its own
  // Partition numbers count from 1 here, while the layout's list counts from 0: number 2 is
  // partitions[1] below.
  ASSERT_TRUE(SetGptPartitionAttributes(0, 1, 0x8000000000000000ull));
  ASSERT_TRUE(SetGptPartitionAttributes(0, 2, own));
  // The format gave the volume a letter before it was hidden; a hidden volume has none.
  if (auto v = plat::letters::volume_at(0, layout->partitions[1].offset); v && v->letter) {
    ASSERT_TRUE(plat::letters::remove_letter(v->letter));
  }
  // With yes given, the refusal comes from the absent boot image and not from the user declining.
  Answers(R"([{"match": "本ツールで作成した起動用メディアです", "answer": "yes"}])");
  char letter = 'Q';
  EXPECT_EQ(CheckUsbHardDisk(0, &letter), 0);
  EXPECT_EQ(letter, 0);
  EXPECT_TRUE(Asked("作成されたパーティションが存在しません"));
  auto after = plat::storage::read_layout(0);
  EXPECT_EQ(after->partitions[1].attributes, own);
  // The neighbouring partition had a different attribute word, so this also catches one value
  // being written to both.
  EXPECT_EQ(after->partitions[0].attributes, 0x8000000000000000ull);
  EXPECT_EQ(plat::letters::volume_at(0, after->partitions[1].offset)->letter, 0);
}

// No answers are scripted for this case. The letter starts at 0, so a non-zero value must come
// from the check, and the label read through it shows that it leads to the medium's boot
// partition.
TEST_F(RfTargetTest, MemoryWithAMediumIsUpdatedInPlace) {
  Start(Blank(fixture::TableStyle::None), false);
  WriteMedium(1);
  char letter = 0;
  CheckUsbMemory(0, &letter);
  ASSERT_NE(letter, 0);
  EXPECT_EQ(plat::letters::volume_information(letter)->label, kBootLabel);
}

} // namespace
