// The USB writer on test machines whose USB disks are image files: a one-partition memory and a
// two-partition disk checked with sfdisk, fsck.fat, ntfsresize, the boot code and the media
// files by hash; and the fault rows: a disk replaced after the choice, a write error, a cancel
// during the copy and a media file of 4 GiB or more on a small stick.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/letters.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "rescueforge/app/usb_disk.h"
#include "rescueforge/app/usb_media_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;

// Disk 0 is the USB disk; with a GPT system, disk 1 is the system's GPT disk.
std::string UsbMachine(bool removable, const std::string &extra, bool gptSystem) {
  return std::string(R"({"time_scale": 0, "windows_version": "10.0.19045",
     "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-1", "bus": "usb",
                "removable": )") +
         (removable ? "true" : "false") + extra + "}" +
         (gptSystem ? R"(, {"image": "sys.img", "model": "System", "bus": "sata"}],
                      "system_disk": 1, )"
                    : "], ") +
         R"("volumes": [{"letter": "C", "folder": "sys"}]})";
}

class RfUsbTest : public rftest::RfMachineTest {
protected:
  void Start(uint64_t diskMiB, bool removable, const std::string &extra = "",
             uint64_t bootWim = 300000, bool gptSystem = false) {
    std::string why;
    if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkfs.fat") ||
        !fixture::have_tool("sfdisk") || !fixture::have_tool("mcopy"))
      GTEST_SKIP() << "mounts, mkfs.fat, sfdisk and mtools are needed: " << why;
    UseMachine(UsbMachine(removable, extra, gptSystem));
    if (gptSystem) {
      fixture::DiskImageSpec sys;
      sys.size_mib = 8;
      sys.partitions = {rftest::Part(4)};
      ASSERT_TRUE(fixture::make_disk_image(dir_ / "sys.img", sys));
    }
    fs::create_directories(dir_ / "sys/Windows/System32");
    { std::ofstream img(dir_ / "usb.img", std::ios::binary); }
    fs::resize_file(dir_ / "usb.img", diskMiB * kMiB);
    ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "media", bootWim));
    job_.diskNumber = 0;
    job_.mediaFolder = (dir_ / "media").string();
    job_.volumeLabel = "P10X64";
    auto id = ReadUsbDiskIdentity(0);
    ASSERT_TRUE(id);
    job_.identity = *id;
    BuildCancelRequested() = false;
    SetBuildReportSink(&steps_);
    GetPEMakerLog().Open(dir_ / "log", "rf.txt");
  }
  std::string Log() {
    GetPEMakerLog().Flush();
    std::ifstream in(dir_ / "log" / "rf.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Keeps the step texts and the log's error lines, for the failure messages.
  struct Steps : BuildReportSink {
    std::string text;
    void StepText(const std::string &line, bool) override { text += line + "\n"; }
    void StagePosition(int, int) override {}
  } steps_;
  void TearDown() override {
    BuildCancelRequested() = false;
    SetBuildReportSink(nullptr);
    plat::fs::unmount_all();
    RfMachineTest::TearDown();
  }
  // Cuts a partition out of the disk image for the file-system checkers.
  fs::path Extract(uint64_t offset, uint64_t length, const std::string &name) {
    const fs::path out = dir_ / name;
    auto r = fixture::run_tool({"dd", "if=" + (dir_ / "usb.img").string(), "of=" + out.string(),
                                "bs=1M", "skip=" + std::to_string(offset / kMiB),
                                "count=" + std::to_string(length / kMiB), "conv=sparse"});
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
  }
  std::string FatFileHash(const fs::path &part, const std::string &path) {
    const fs::path out = dir_ / "extracted.bin";
    fs::remove(out);
    auto r = fixture::run_tool({"mcopy", "-n", "-i", part.string(), "::" + path, out.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return rftest::FileSha256(out);
  }
  THREAD_PARAM job_;
};

// A machine started from its USB stick: that stick is never rewritten, whatever was chosen;
// the refusal says why and the stick keeps every byte.
TEST_F(RfUsbTest, TheStickTheSystemRunsFromIsNeverWritten) {
  Start(96, true);
  if (IsSkipped())
    return;
  UseMachine(R"({"time_scale": 0, "system_disk": 0,
     "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-1", "bus": "usb",
                "removable": true}],
     "volumes": [{"letter": "C", "folder": "sys"}]})");
  fs::create_directories(dir_ / "sys/Windows/System32");
  { std::ofstream img(dir_ / "usb.img", std::ios::binary); }
  fs::resize_file(dir_ / "usb.img", 96 * kMiB);
  ASSERT_EQ(fixture::run_tool({"sgdisk", "-n", "1:2048:+32M", (dir_ / "usb.img").string()}).status,
            0);
  ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "media"));
  job_.mediaFolder = (dir_ / "media").string();
  job_.identity = *ReadUsbDiskIdentity(0);
  GetPEMakerLog().Open(dir_ / "log", "rf.txt");
  const std::string before = rftest::FileSha256(dir_ / "usb.img");
  EXPECT_NE(WriteUsbMedia(&job_), 1);
  EXPECT_NE(job_.result, 1);
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before) << "the running system's stick changed";
  EXPECT_NE(Log().find("実行中のシステムのディスク"), std::string::npos) << Log() << steps_.text;
  EXPECT_FALSE(CreateUsbPartitions(0, false, {NewPartition{}}).ok());
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
}

TEST(RfUsbRules, FileSystemChoice) {
  struct Row {
    uint64_t partition, largest;
    const char *fs;
  };
  const uint64_t g32 = uint64_t{34359738368}, g4 = uint64_t{4} << 30;
  for (const Row &r :
       {Row{g32 - 1, 1, "fat32"}, Row{g32, 1, "ntfs"}, Row{uint64_t{32767} << 20, 0, "fat32"},
        Row{uint64_t{32768} << 20, 0, "ntfs"}, Row{uint64_t{8} << 30, g4 - 1, "fat32"},
        Row{uint64_t{8} << 30, g4, "ntfs"}})
    EXPECT_EQ(ChooseUsbFileSystem(r.partition, r.largest), r.fs) << r.partition << " " << r.largest;
  EXPECT_EQ(UsbStepWaitMs(1), 5000u);
  EXPECT_EQ(UsbStepWaitMs(2), 10000u);
  EXPECT_EQ(UsbStepWaitMs(3), 15000u);
  EXPECT_EQ(UsbStepWaitMs(4), 15000u);
}

TEST_F(RfUsbTest, OnePartitionMemoryIsBootableFat32WithTheMedia) {
  Start(96, true);
  ASSERT_EQ(WriteUsbMedia(&job_), 1) << Log();
  EXPECT_EQ(job_.result, 1);
  EXPECT_NE(job_.bootLetter, 0);

  const auto verify = fixture::run_tool({"sfdisk", "--verify", (dir_ / "usb.img").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  const auto dump = fixture::run_tool({"sfdisk", "--dump", (dir_ / "usb.img").string()});
  EXPECT_NE(dump.output.find("start=        2048"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("type=c, bootable"), std::string::npos) << dump.output;
  // The boot code and the active entry in the boot record.
  std::ifstream img(dir_ / "usb.img", std::ios::binary);
  std::vector<char> mbr(512);
  img.read(mbr.data(), 512);
  const auto &code = MbrBootCode();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), reinterpret_cast<uint8_t *>(mbr.data())));
  EXPECT_EQ(static_cast<uint8_t>(mbr[446]), 0x80);

  const fs::path part = Extract(kMiB, 95 * kMiB, "part1.img");
  const auto fsck =
      fixture::run_tool({fixture::find_tool("fsck.fat").string(), "-n", part.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto label = fixture::run_tool({"mlabel", "-s", "-i", part.string(), "::"});
  EXPECT_NE(label.output.find("P10X64"), std::string::npos) << label.output;
  for (const char *file :
       {"/bootmgr", "/Boot/boot.sdi", "/EFI/Boot/bootx64.efi", "/sources/boot.wim"})
    EXPECT_EQ(FatFileHash(part, file), rftest::FileSha256(dir_ / "media" / (file + 1))) << file;

  // The stick's drive is a USB memory by its drive; a folder drive without a disk is none.
  const std::string root = std::string(1, job_.bootLetter) + ":\\";
  EXPECT_EQ(IsUsbMemoryDrive(root), 1);
  EXPECT_NE(Log().find(root + " をUSBメモリーと判定(ドライブ単位)"), std::string::npos) << Log();
  EXPECT_EQ(IsUsbMemoryDrive("C:\\"), 0);
  EXPECT_EQ(IsUsbMemoryDrive(""), 0);
}

// A USB hard disk with fixed media is no USB memory: the one-partition memory layout refuses it
// after formatting ("作成エラー３"), where a bus test alone took it.
TEST_F(RfUsbTest, FixedUsbHardDiskIsNoUsbMemory) {
  Start(96, false);
  Answers(R"([{"match": "フォーマットをやり直しますか", "answer": "no"}])");
  EXPECT_EQ(WriteUsbMedia(&job_), 0);
  EXPECT_NE(Log().find("作成エラー３"), std::string::npos) << Log();
  ASSERT_NE(job_.bootLetter, 0);
  EXPECT_EQ(IsUsbMemoryDrive(std::string(1, job_.bootLetter) + ":\\"), 0);
  EXPECT_EQ(Log().find("USBメモリーと判定"), std::string::npos) << Log();
}

TEST_F(RfUsbTest, TwoPartitionDiskGetsBootAndDataPartitionsAndHidesTheBootOne) {
  if (!fixture::have_tool("mkntfs") || !fixture::have_tool("ntfsresize"))
    GTEST_SKIP() << "mkntfs and ntfsresize are needed";
  Start(200, false);
  job_.volumeLabel = kBootLabel;
  job_.bootPartitionMB = 64;
  job_.hidePartitions = 1;
  ASSERT_EQ(WriteUsbMedia(&job_), 1) << Log();
  EXPECT_NE(job_.dataLetter, 0);

  const auto verify = fixture::run_tool({"sfdisk", "--verify", (dir_ / "usb.img").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto layout = plat::storage::read_layout(0);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->style, plat::storage::PartitionStyle::Mbr); // the system is no GPT disk
  ASSERT_EQ(layout->partitions.size(), 2u);
  EXPECT_EQ(layout->partitions[0].length, 64 * kMiB);
  EXPECT_TRUE(layout->partitions[0].boot_indicator);
  // Hidden: the boot partition has lost its letter, the data partition keeps one.
  auto boot = plat::letters::volume_at(0, layout->partitions[0].offset);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->letter, 0);
  auto data = plat::letters::volume_at(0, layout->partitions[1].offset);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->letter, job_.dataLetter);

  const fs::path part1 = Extract(layout->partitions[0].offset, 64 * kMiB, "boot.img");
  EXPECT_EQ(
      fixture::run_tool({fixture::find_tool("fsck.fat").string(), "-n", part1.string()}).status, 0);
  EXPECT_EQ(FatFileHash(part1, "/sources/boot.wim"),
            rftest::FileSha256(dir_ / "media/sources/boot.wim"));
  const fs::path part2 =
      Extract(layout->partitions[1].offset, layout->partitions[1].length, "data.img");
  const auto ntfs =
      fixture::run_tool({fixture::find_tool("ntfsresize").string(), "-i", "-f", part2.string()});
  EXPECT_EQ(ntfs.status, 0) << ntfs.output;
  EXPECT_EQ(ProbePartitionLabel(0, layout->partitions[1].offset, layout->partitions[1].length),
            kDataLabel);
  EXPECT_EQ(ProbePartitionLabel(0, layout->partitions[0].offset, layout->partitions[0].length),
            kBootLabel);
}

TEST_F(RfUsbTest, ReplacedDiskIsRefusedAndLeftUntouched) {
  Start(96, true);
  const std::string before = rftest::FileSha256(dir_ / "usb.img");
  job_.identity.serial = "SN-CHOSEN"; // the disk under number 0 is not the chosen one
  EXPECT_EQ(WriteUsbMedia(&job_), 0);
  EXPECT_EQ(job_.result, 2);
  EXPECT_TRUE(Asked("別のディスクに替わっています"));
  EXPECT_FALSE(Asked("フォーマットをやり直しますか"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
}

TEST_F(RfUsbTest, WriteErrorAsksForAnotherTryAndFailsOnNo) {
  Start(96, true, R"(, "faults": [{"op": "write", "first_lba": 0, "last_lba": 0, "error": 1117}])");
  Answers(R"([{"match": "フォーマットをやり直しますか", "answer": "yes"},
              {"match": "フォーマットをやり直しますか", "answer": "no"}])");
  EXPECT_EQ(WriteUsbMedia(&job_), 0);
  EXPECT_EQ(job_.result, 2);
  int asked = 0;
  for (const auto &r : plat::recorded())
    asked += r.question.text.find("フォーマットをやり直しますか") != std::string::npos;
  EXPECT_EQ(asked, 2);
}

TEST_F(RfUsbTest, CancelDuringTheCopyStopsTheJob) {
  Start(96, true);
  struct CancelOnCopy : BuildReportSink {
    void StepText(const std::string &text, bool) override {
      if (text == "ファイルをコピー中...")
        BuildCancelRequested() = true;
    }
    void StagePosition(int, int) override {}
  } sink;
  SetBuildReportSink(&sink);
  EXPECT_EQ(WriteUsbMedia(&job_), 0);
  EXPECT_EQ(job_.result, 2);
  SetBuildReportSink(nullptr);
  auto root = plat::fs::root_of(job_.bootLetter);
  ASSERT_TRUE(root);
  EXPECT_FALSE(fs::exists(*root / "sources" / "boot.wim"));
}

TEST_F(RfUsbTest, FourGigabyteFileOnASmallStickIsRefusedBeforeAnyChange) {
  Start(96, true, "", (uint64_t{4} << 30) + 4096);
  const std::string before = rftest::FileSha256(dir_ / "usb.img");
  EXPECT_EQ(WriteUsbMedia(&job_), 0);
  EXPECT_TRUE(Asked("起動用ドライブの容量が不足しているため"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
}

} // namespace

namespace {

TEST_F(RfUsbTest, HardDiskOfAGptSystemGetsAGptAndItsBootPartitionLosesItsLetter) {
  if (!fixture::have_tool("mkntfs") || !fixture::have_tool("sgdisk"))
    GTEST_SKIP() << "mkntfs and sgdisk are needed";
  Start(200, false, "", 300000, true);
  job_.volumeLabel = kBootLabel;
  job_.bootPartitionMB = 64;
  job_.hidePartitions = 1;
  ASSERT_EQ(WriteUsbMedia(&job_), 1) << Log();
  const auto verify = fixture::run_tool({"sgdisk", "-v", (dir_ / "usb.img").string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  auto layout = plat::storage::read_layout(0);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->style, plat::storage::PartitionStyle::Gpt);
  ASSERT_EQ(layout->partitions.size(), 2u);
  EXPECT_EQ(layout->partitions[0].attributes, uint64_t{1} << 63); // no default letter
  EXPECT_EQ(plat::letters::volume_at(0, layout->partitions[0].offset)->letter, 0);
  EXPECT_EQ(ProbePartitionLabel(0, layout->partitions[1].offset, layout->partitions[1].length),
            kDataLabel);
}

} // namespace
