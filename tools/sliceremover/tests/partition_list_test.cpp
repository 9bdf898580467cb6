// Tests of the survey, the disk choices and the partition rows on test machines.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace fs = std::filesystem;
using fixture::FsKind;
using slice_test::Part;

namespace {

struct Row {
  std::string name, fileSystem, size, freeSpace;
  int number;
  bool operator==(const Row &) const = default;
};

std::vector<Row> rows_of(const SliceRemoverModel &m) {
  std::vector<Row> out;
  for (const auto &r : m.rows)
    out.push_back({r.name, r.fileSystem, r.size, r.freeSpace, r.partitionNumber});
  return out;
}

void PrintTo(const Row &r, std::ostream *os) {
  *os << "{" << r.name << " | " << r.fileSystem << " | " << r.size << " | " << r.freeSpace << " | "
      << r.number << "}";
}

// A GPT system disk with every special partition, and an MBR disk on the USB bus with an
// active primary, an extended partition and two logical drives.
slice_test::TestDisk system_disk() {
  slice_test::TestDisk gpt;
  gpt.partitions = {Part("ef00", 8),
                    Part("0c01", 8),
                    Part("0700", 16, FsKind::Ntfs, "DATA"),
                    Part("2700", 8),
                    Part("0700", 8, FsKind::Ntfs),
                    Part("0700", 4)};
  gpt.partitions[0].spec.name = "EFI system partition";
  gpt.partitions[1].spec.name = "Microsoft reserved partition";
  gpt.partitions[4].spec.gpt_attributes = 1ull << 63; // no drive letter
  return gpt;
}

slice_test::TestDisk usb_mbr_disk() {
  slice_test::TestDisk mbr;
  mbr.style = fixture::TableStyle::Mbr;
  mbr.attributes = R"("bus": "usb")";
  mbr.partitions = {Part("07", 16, FsKind::Ntfs), Part("05", 0), Part("07", 16, FsKind::Ntfs),
                    Part("0c", 8)};
  mbr.partitions[0].spec.active = true;
  mbr.partitions[2].spec.logical = true;
  mbr.partitions[3].spec.logical = true;
  return mbr;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace

// Every kind of row: named by its drive's display name or its special kind, file system and
// style texts, sizes, and the rows of empty and tiny entries left out.
TEST(SlicePartitionList, RowsNameAndClassifyEveryPartition) {
  fs::path dir = fixture::fresh_dir("slice_list_rows");
  slice_test::MachineOptions options;
  options.system_disk = 0;
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {system_disk(), usb_mbr_disk()}, options));
  fixture::OnMachine on(dir);
  SliceRemoverModel m(dir);
  m.SetUp();
  ASSERT_EQ(m.comboItems.size(), 1u); // USB disks only, as the window starts
  m.ToggleUsbOnly();
  ASSERT_EQ(m.comboItems.size(), 2u);

  m.SelectDiskItem(0);
  EXPECT_EQ(rows_of(m),
            (std::vector<Row>{
                {"EFIシステムパーティション", "EFIシステムパーティション", "0.01 GB", "0.01 GB", 1},
                {"マイクロソフト予約パーティション", "マイクロソフト予約パーティション", "0.01 GB",
                 "0.01 GB", 2},
                {"DATA (D:)", "NTFS [基本][GPTディスク]", "0.02 GB", "0.01 GB", 3},
                {"回復パーティション", "回復パーティション", "0.01 GB", "0.01 GB", 4},
                {"", "[基本][GPTディスク]", "0.01 GB", "0.01 GB", 5}, // hidden, no letter
            })); // the 4 MiB partition reads 0.00 GB twice and is left out
  m.SelectDiskItem(1);
  EXPECT_EQ(rows_of(m),
            (std::vector<Row>{
                {" (E:)*", "NTFS アクティブ, [基本][MBRディスク]", "0.02 GB", "0.01 GB", 1},
                {"", "拡張領域[基本][MBRディスク]", "0.05 GB", "0.05 GB", 0},
                {" (F:)", "NTFS [論理][MBRディスク]", "0.02 GB", "0.01 GB", 5},
                {"", "拡張領域", "0.01 GB", "0.01 GB", 0}, // the chain's link to the next drive
                {" ", "FAT32", "0.01 GB", "0.01 GB", 6},
            })); // the MBR's two empty entries are left out
  EXPECT_EQ(m.capacityText, "0.06 GB");
  EXPECT_EQ(m.sectorsText, "131072");

  const auto log = slice_test::ReadLog(slice_test::TodaysLog(dir));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].ends_with(" プログラムを起動しました。")) << log[0];
  // The check box's survey writes no section: the log switch is off after start-up.
  EXPECT_EQ(count_of(log, "=========== ディスク情報の取得 ==========="), 1u);
  EXPECT_EQ(count_of(log, "[ドライブレター] E"), 1u); // the survey's details only at start
  EXPECT_EQ(count_of(log, "[アクティブパーティション] 〇"), 1u);
  EXPECT_EQ(count_of(log, "[パーティションのタイプ] 論理"), 2u); // D: (GPT) and F:
  // One banner per listing: disk 1 at start, disk 0 after the check box, and the two above.
  EXPECT_EQ(count_of(log, "========= その他のパーティション ========="), 4u);
  auto recovery = std::find(log.begin(), log.end(), "[ファイルシステム] 回復パーティション");
  ASSERT_NE(recovery, log.end());
  EXPECT_EQ(*(recovery - 1), "[ディスク番号] 0");
  EXPECT_EQ(*(recovery + 4), "[開始セクタ] 67584");
  EXPECT_EQ(*(recovery + 5), "[終了セクタ] 83967");
  EXPECT_EQ(*(recovery + 6), "[セクタ数] 16384");
}

// The disk choices: USB disks only at first; without any the box is empty and disabled and
// the capacity reads "--".
TEST(SlicePartitionList, UsbOnlyChoosesTheDisks) {
  fs::path dir = fixture::fresh_dir("slice_list_usb");
  slice_test::TestDisk plain;
  plain.partitions = {Part("0700", 16)};
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {plain, plain}));
  fixture::OnMachine on(dir);
  SliceRemoverModel m(dir);
  m.SetUp();
  EXPECT_TRUE(m.comboItems.empty());
  EXPECT_FALSE(m.comboEnabled);
  EXPECT_EQ(m.capacityText, "-- GB");
  EXPECT_EQ(m.sectorsText, "--");
  EXPECT_TRUE(m.rows.empty());
  m.ToggleUsbOnly();
  ASSERT_EQ(m.comboItems.size(), 2u);
  EXPECT_EQ(m.comboItems[1].label, "ディスク 1 Disk 1");
  EXPECT_EQ(m.comboItems[1].diskNumber, 1);
  EXPECT_TRUE(m.comboEnabled);
  EXPECT_EQ(m.comboSelection, 0);
  EXPECT_EQ(m.rows.size(), 1u);
  m.ToggleUsbOnly();
  EXPECT_TRUE(m.comboItems.empty());
  EXPECT_TRUE(m.rows.empty());
}

// One tick at a time by click or space; "select all" ticks every row and locks the list.
TEST(SlicePartitionList, TicksFollowClicksAndSelectAll) {
  SliceRemoverModel m("/nonexistent");
  m.rows.resize(4);
  m.ClickRow(1);
  m.ClickRow(3);
  auto ticked = [&] {
    std::vector<int> out;
    for (size_t i = 0; i < m.rows.size(); ++i)
      if (m.rows[i].checked)
        out.push_back(static_cast<int>(i));
    return out;
  };
  EXPECT_EQ(ticked(), std::vector<int>{3});
  m.ClickRow(7); // beside the rows
  EXPECT_EQ(ticked(), std::vector<int>{3});
  m.rows[3].checked = false; // unticked by its own box
  m.rows[0].checked = true;
  m.PressSpace(); // the selected row is ticked alone again
  EXPECT_EQ(ticked(), std::vector<int>{3});
  m.SetSelectAllPartitions(true);
  EXPECT_EQ(ticked(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(m.listEnabled);
  EXPECT_FALSE(m.activeButtonEnabled);
  m.SetSelectAllPartitions(false);
  EXPECT_TRUE(ticked().empty());
  EXPECT_TRUE(m.listEnabled);
  EXPECT_TRUE(m.activeButtonEnabled);
}

// The suite's USB boot media: the partition before "ZELKPEDATA" is its hidden boot partition.
TEST(SlicePartitionList, BootMediaNamesItsHiddenPartition) {
  fs::path dir = fixture::fresh_dir("slice_list_zelk");
  slice_test::TestDisk stick;
  stick.style = fixture::TableStyle::Mbr;
  stick.attributes = R"("bus": "usb", "removable": true)";
  stick.partitions = {Part("1c", 8), Part("07", 16, FsKind::Ntfs, "ZELKPEDATA")};
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {stick}));
  fixture::OnMachine on(dir);
  SliceRemoverModel m(dir);
  m.SetUp();
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].name, "隠しパーティション");
  EXPECT_EQ(m.rows[0].fileSystem, "FAT32 [基本][MBRディスク]");
  EXPECT_EQ(m.rows[1].name, "ZELKPEDATA (D:)");
}

// A lettered primary MBR recovery partition: named by its kind, and under Windows PE shown
// without file system and free space.
TEST(SlicePartitionList, RecoveryPartitionUnderWindowsPe) {
  for (bool pe : {false, true}) {
    SCOPED_TRACE(pe ? "pe" : "windows");
    fs::path dir = fixture::fresh_dir(pe ? "slice_list_pe" : "slice_list_windows");
    slice_test::TestDisk disk;
    disk.style = fixture::TableStyle::Mbr;
    disk.partitions = {Part("07", 16, FsKind::Ntfs), Part("27", 16, FsKind::Ntfs)};
    slice_test::MachineOptions options;
    options.pe = pe;
    options.volumes = R"({"letter": "R", "disk": 0, "partition": 2})";
    DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {disk}, options));
    fixture::OnMachine on(dir);
    SliceRemoverModel m(dir);
    m.usbOnly = 0;
    m.SetUp();
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_EQ(m.rows[1].name, "回復パーティション");
    EXPECT_EQ(m.rows[1].fileSystem, pe ? "" : "回復パーティション[基本][MBRディスク]");
    EXPECT_EQ(m.rows[1].freeSpace.empty(), pe);
    EXPECT_EQ(m.rows[1].size, "0.02 GB");
  }
}

TEST(SlicePartitionList, LayoutSortKeepsEntriesAtZeroInPlace) {
  struct Case {
    std::vector<int64_t> before, after;
  } cases[] = {
      {{0, 300, 100, 0, 50, 20}, {0, 100, 300, 0, 20, 50}},
      {{400, 300, 200, 100}, {100, 200, 300, 400}},
      {{300, 0, 100}, {300, 0, 100}}, // nothing passes the empty entry
      {{}, {}},
  };
  for (const auto &c : cases) {
    std::vector<SK_PARTITION_INFORMATION_EX> entries(c.before.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].StartingOffset = c.before[i];
      entries[i].PartitionNumber = static_cast<uint32_t>(i + 1);
    }
    SortLayoutEntries(entries);
    std::vector<int64_t> got;
    for (const auto &e : entries)
      got.push_back(e.StartingOffset);
    EXPECT_EQ(got, c.after);
  }
}
