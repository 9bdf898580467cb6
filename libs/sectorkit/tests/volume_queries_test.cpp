// Drive letters, volume extents, sizes, file-system names, letter changes, the Explorer hide
// policy, volume flags, boot-sector recognition, BPB checksums and disk refresh.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "platform/registry.h"
#include "sk_test_machine.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace {

using sktest::part;
using sktest::read_bytes;
using sktest::TestMachine;
using sktest::write_bytes;

// A machine with formatted volumes on an MBR disk, a removable disk and a GPT disk.
//   disk 0 (fixed, MBR):  C: FAT32 40 MiB (active), E: NTFS 16 MiB, G: exFAT 16 MiB,
//                         L: a logical drive with no file system
//   disk 1 (removable):   R: FAT32 48 MiB
//   disk 2 (GPT):         P: basic data, no file system
//   disk 3:               blank
class Volumes : public ::testing::Test {
protected:
  // Builds the disks and letters but does not activate the machine. Each test calls activate()
  // itself, so it can first format partitions or add folder volumes and have them included when
  // machine.json is written.
  void SetUp() override {
    fixture::DiskImageSpec mbr;
    mbr.style = fixture::TableStyle::Mbr;
    mbr.size_mib = 128;
    mbr.partitions = {part(40, "0c"), part(16, "07"), part(16, "07"), part(0, "0f"),
                      part(8, "07", true)};
    mbr.partitions[0].active = true;
    d0 = m.add_image(mbr);
    // The copy keeps the table style and the 128 MiB size. Its new partition list comes from
    // part(), so the active flag set on disk 0's first partition is not carried over.
    fixture::DiskImageSpec usb = mbr;
    usb.partitions = {part(48, "0c")};
    usb.mbr_signature = 0x0BADF00D;
    d1 = m.add_image(usb);
    d2 = m.add_image(sktest::windows_gpt());
    d3 = m.add_blank(1 << 20);
    // add_image() returns -1 when no image could be made. A fatal failure in SetUp keeps gtest
    // from running the test body on a half-built machine.
    ASSERT_GE(d2, 0);
    // These edits go to the in-memory spec, so they must come before activate(), which writes that
    // spec out and has the machine loaded from it.
    m.disk(d1).removable = true;
    m.disk(d1).bus = plat::BusType::Usb;
    // The third value is a partition number counted from 1, whereas placed() is indexed from 0. L:
    // is therefore partition 5 here and m.placed(d0)[4] in the tests, and P: is partition 3 and
    // m.placed(d2)[2].
    for (auto [letter, disk, number] : {std::tuple{'C', d0, 1},
                                        {'E', d0, 2},
                                        {'G', d0, 3},
                                        {'L', d0, 5},
                                        {'R', d1, 1},
                                        {'P', d2, 3}})
      m.volume(letter, disk, number);
  }

  // Formats partition `index` (as placed) of disk `disk`.
  void format(int disk, size_t index, fixture::FsKind kind) {
    // `index` is one less than the partition number given to volume(): format(d0, 0, ...) fills
    // C:, which is partition 1. The mkfs programs may be absent, so the tests that call this check
    // for them and skip first.
    fixture::VolumeContent content;
    content.kind = kind;
    content.label = "SKTEST";
    DUPLORA_ASSERT_FIXTURE(
        fixture::make_volume(m.image(disk), 512, m.placed(disk)[index], content));
  }

  // gtest constructs a new fixture object for each test, so the folder, the images and the letters
  // start afresh and one test's letter changes or dirty flags cannot reach the next.
  TestMachine m{"sk_volumes"};
  int d0 = -1, d1 = -1, d2 = -1, d3 = -1;
};

// Looks letters up in both directions. Lower case must match upper case, and a free letter, a
// digit and the null character must all give -1 rather than disk 0, which is a valid answer.
TEST_F(Volumes, LettersAndDisks) {
  m.activate();
  struct Case {
    char letter;
    int disk;
  };
  const Case cases[] = {{'C', d0}, {'c', d0}, {'E', d0}, {'L', d0}, {'R', d1},
                        {'P', d2}, {'Q', -1}, {'1', -1}, {'\0', -1}};
  for (const Case &c : cases)
    EXPECT_EQ(GetDiskNumberFromDriveLetter(c.letter), c.disk) << c.letter;

  // Room for 26 letters and a terminator. The buffer is cleared before the next call so that the
  // string comparison sees no letters left from the previous one.
  char letters[27] = {};
  EXPECT_EQ(GetDriveLetterFromDiskNumber(d0, letters), 4);
  EXPECT_STREQ(letters, "CEGL");
  std::memset(letters, 0, sizeof letters);
  EXPECT_EQ(GetDriveLetterFromDiskNumber(d2, letters), 1);
  EXPECT_STREQ(letters, "P");
  // Filling 26 of the 27 bytes leaves the terminator in place. The dashes would show a write even
  // if it were just an empty string.
  std::memset(letters, '-', 26);
  EXPECT_EQ(GetDriveLetterFromDiskNumber(d3, letters), 0);
  EXPECT_EQ(letters[0], '-') << "nothing written";
  // 256 more than a real disk number becomes that same number if cut to eight bits, so this fails
  // if the lookup narrows its argument.
  EXPECT_EQ(GetDriveLetterFromDiskNumber(d0 + 256, letters), 0);
  // With no buffer the call still returns the count, so a caller can ask for the count alone.
  EXPECT_EQ(GetDriveLetterFromDiskNumber(d0, nullptr), 4);
}

// placed() records bytes while GetDriveSectors() answers in sectors, hence the multiplication by
// 512. Either output pointer may be null, and the call then still reports success.
TEST_F(Volumes, ExtentsInTheDisksOwnSectors) {
  m.activate();
  uint64_t start = 0, length = 0;
  ASSERT_EQ(GetDriveSectors('L', &start, &length), 1);
  EXPECT_EQ(start * 512, m.placed(d0)[4].offset);
  EXPECT_EQ(length * 512, m.placed(d0)[4].length);
  ASSERT_EQ(GetDriveSectors('p', &start, nullptr), 1);
  EXPECT_EQ(start * 512, m.placed(d2)[2].offset);
  EXPECT_EQ(GetDriveSectors('C', nullptr, nullptr), 1);
  EXPECT_EQ(GetDriveSectors('Q', &start, &length), 0);
  EXPECT_EQ(GetDriveSectors('!', &start, &length), 0);
}

// With 4096-byte sectors, an extent counted in 512-byte units would come out eight times too
// large, an error that the 512-byte disks of the other tests cannot reveal.
TEST(VolumeExtents, FourKibSectorDisk) {
  TestMachine m("sk_extents_4k");
  const int disk = m.add_image(sktest::windows_gpt(4096));
  ASSERT_GE(disk, 0);
  m.volume('W', disk, 3);
  m.folder_volume('X', "sysroot");
  m.activate();
  uint64_t start = 0, length = 0;
  ASSERT_EQ(GetDriveSectors('W', &start, &length), 1);
  EXPECT_EQ(start * 4096, m.placed(disk)[2].offset);
  EXPECT_EQ(length * 4096, m.placed(disk)[2].length);
  EXPECT_EQ(GetDriveSectors('X', &start, &length), 0) << "a folder lies on no disk";
  EXPECT_EQ(GetDiskNumberFromDriveLetter('X'), -1);
}

// The boot disk is found through a volume that holds a Windows folder. A folder volume has no disk
// of its own, so the answer comes from system_disk.
TEST(BootDisk, DiskOfTheWindowsFolder) {
  TestMachine m("sk_boot_disk");
  m.add_blank(1 << 20);
  m.add_blank(1 << 20);
  m.folder_volume('X', "sysroot");
  std::filesystem::create_directories(m.dir() / "sysroot" / "Windows" / "System32");
  // Disk 1 is chosen because an answer of 0 could also come from a default or an uninitialised
  // value.
  m.machine().system_disk = 1;
  m.activate();
  EXPECT_EQ(GetBootDiskNumber(), 1);

  // The second machine replaces the first when it is activated, since activate() repoints the
  // environment variable and drops both loaded copies. Its different name gives it a separate
  // folder within the same test.
  TestMachine bare("sk_boot_disk_none");
  bare.add_blank(1 << 20);
  bare.folder_volume('X', "empty");
  bare.activate();
  EXPECT_EQ(GetBootDiskNumber(), -1) << "no volume holds a Windows folder";
}

// Checks names and sizes on real file systems, then compares the FAT figures with an independent
// tool. A folder volume has no boot sector to read, yet it must report NTFS.
TEST_F(Volumes, SizeAndFileSystemNames) {
  if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("mkntfs") ||
      !fixture::have_tool("mkfs.exfat"))
    GTEST_SKIP() << "mkfs.fat, mkntfs and mkfs.exfat are needed";
  format(d0, 0, fixture::FsKind::Fat32);
  format(d0, 1, fixture::FsKind::Ntfs);
  format(d0, 2, fixture::FsKind::Exfat);
  m.folder_volume('X', "sysroot");
  m.activate();
  struct Case {
    char letter;
    const char *name;
  };
  for (const Case &c : {Case{'C', "FAT32"}, {'E', "NTFS"}, {'G', "exFAT"}, {'X', "NTFS"}}) {
    char name[32];
    // The buffer starts with no zero byte in it, so the later check of name[31] proves that the
    // call wrote to the last of the 32 bytes and not just the name and its terminator.
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(GetDriveFileSystem(c.letter, name), 1) << c.letter;
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(name[31], '\0');
  }
  char name[32] = "keep";
  EXPECT_EQ(GetDriveFileSystem('L', name), 0) << "no file system on it";
  EXPECT_EQ(GetDriveFileSystem('Q', name), 0);
  EXPECT_STREQ(name, "keep");
  EXPECT_EQ(GetDriveFileSystem('C', nullptr), 0);

  // FAT sizes as fsck.fat counts the clusters.
  const auto extracted = m.dir() / "c.part";
  // fsck.fat expects the file system to begin at byte 0 of its input, so the partition is copied
  // out of the disk image first.
  ASSERT_TRUE(fixture::extract_partition(m.image(d0), m.placed(d0)[0], extracted).ok());
  auto run = fixture::run_tool({"fsck.fat", "-n", "-v", extracted.string()});
  std::smatch cs, cl;
  ASSERT_TRUE(std::regex_search(run.output, cs, std::regex(R"((\d+) bytes per cluster)")))
      << run.output;
  // The tool prints used clusters before total clusters. With 512-byte clusters and "10/100
  // clusters", the expected total is 51200 bytes and the expected free space 90 * 512 = 46080.
  ASSERT_TRUE(std::regex_search(run.output, cl, std::regex(R"((\d+)/(\d+) clusters)")));
  const uint64_t cluster = std::stoull(cs[1]);
  const uint64_t used = std::stoull(cl[1]), total_clusters = std::stoull(cl[2]);
  uint64_t total = 0, free = 0;
  ASSERT_EQ(GetDriveSize('C', &total, &free), 1);
  EXPECT_EQ(total, total_clusters * cluster);
  EXPECT_EQ(free, (total_clusters - used) * cluster);
  EXPECT_EQ(GetDriveSize('C', nullptr, nullptr), 1);
  // Any non-zero start value works here: the failed calls must leave both outputs untouched, and a
  // zero would hide a call that clears them.
  uint64_t t = 7, f = 7;
  EXPECT_EQ(GetDriveSize('L', &t, &f), 0);
  EXPECT_EQ(GetDriveSize('1', &t, &f), 0);
  EXPECT_EQ(t, 7u);
  EXPECT_EQ(f, 7u);
}

// The three flags select fixed, removable and network drives, in that order. The unformatted
// volumes give no size and drop out, which leaves C: and the larger R: to compare.
TEST_F(Volumes, MostFreeDriveByKind) {
  if (!fixture::have_tool("mkfs.fat"))
    GTEST_SKIP() << "mkfs.fat is needed";
  format(d0, 0, fixture::FsKind::Fat32); // C: fixed, 40 MiB
  format(d1, 0, fixture::FsKind::Fat32); // R: removable, 48 MiB
  m.activate();
  EXPECT_EQ(GetMostFreeDrive(1, 0, 0), 'C');
  EXPECT_EQ(GetMostFreeDrive(0, 1, 0), 'R');
  EXPECT_EQ(GetMostFreeDrive(1, 1, 0), 'R');
  EXPECT_EQ(GetMostFreeDrive(0, 0, 1), 0) << "no network drives";
  EXPECT_EQ(GetMostFreeDrive(0, 0, 0), 0);
  EXPECT_EQ(GetMostFreeDrive(2, 2, 2), 0) << "a flag counts only when it is 1";
}

// Fixed letters do exist here, so the 0 shows that volumes without a readable size are passed over
// and not returned as drives with nothing free.
TEST_F(Volumes, NoFixedDriveAnswersItsSize) {
  m.activate(); // nothing formatted: no volume answers the size query
  EXPECT_EQ(GetMostFreeDrive(1, 0, 0), 0);
}

// The start sector serves as the volume's identity: if it is the same before and after, the letter
// moved and the volume did not.
TEST_F(Volumes, ChangeAndRemoveLetters) {
  m.activate();
  uint64_t start = 0;
  ASSERT_EQ(GetDriveSectors('L', &start, nullptr), 1);

  EXPECT_EQ(ChangeDriveLetter('L', 'M'), 1);
  EXPECT_EQ(GetDiskNumberFromDriveLetter('L'), -1);
  uint64_t moved = 0;
  ASSERT_EQ(GetDriveSectors('M', &moved, nullptr), 1);
  EXPECT_EQ(moved, start);

  // The new letter is taken: the volume keeps its old one.
  EXPECT_EQ(ChangeDriveLetter('M', 'C'), 0);
  EXPECT_EQ(GetDriveSectors('M', &moved, nullptr), 1);
  EXPECT_EQ(moved, start);
  // The refused change must also leave the holder of the wanted letter alone, so C: has to start
  // where its own partition was placed.
  uint64_t c_start = 0;
  ASSERT_EQ(GetDriveSectors('C', &c_start, nullptr), 1);
  EXPECT_EQ(c_start * 512, m.placed(d0)[0].offset);

  EXPECT_EQ(ChangeDriveLetter('Q', 'S'), 0) << "no volume has Q:";
  // Removing a letter is not repeatable: the first call succeeds, and the second finds no volume
  // with that letter and returns 0.
  EXPECT_EQ(UnMountDriveLetter('M'), 1);
  EXPECT_EQ(GetDiskNumberFromDriveLetter('M'), -1);
  EXPECT_EQ(UnMountDriveLetter('M'), 0);
}

// The letter of a volume backed by a folder can be neither changed nor removed, and the refused
// calls must leave X: usable.
TEST(LetterChanges, FolderLettersAreFixed) {
  TestMachine m("sk_letters_folder");
  m.add_blank(1 << 20);
  m.folder_volume('X', "sysroot");
  m.activate();
  EXPECT_EQ(ChangeDriveLetter('X', 'Y'), 0);
  EXPECT_EQ(UnMountDriveLetter('X'), 0);
  char name[32] = {};
  EXPECT_EQ(GetDriveFileSystem('X', name), 1) << "X: still there";
}

// The bit is the letter's distance from A: D is bit 3 (0x08) and Z is bit 25 (0x02000000). Setting
// D, then Z, then clearing D checks that a change keeps the other bits.
TEST(HidePolicy, OneBitPerLetterInNoDrives) {
  TestMachine m("sk_hide_policy");
  m.add_blank(1 << 20);
  m.activate();
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('d'), 0);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('D'), 0);
  ASSERT_EQ(SetDriveLetterHidePolicyOnExplorer('d', 1), 1);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('D'), 1);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('d'), 1);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('E'), 0);
  ASSERT_EQ(SetDriveLetterHidePolicyOnExplorer('Z', 1), 1);
  ASSERT_EQ(SetDriveLetterHidePolicyOnExplorer('D', 0), 1);

  using namespace plat::registry;
  auto key = Key::open(Root::CurrentUser,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer");
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto value = key->query_value("NoDrives");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->type, kRegDword);
  // A DWORD is stored low byte first, so 0x02000000 appears as 0, 0, 0, 2.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 0, 0, 0x02})) << "only Z: (bit 25) is left";

  EXPECT_EQ(SetDriveLetterHidePolicyOnExplorer('1', 1), 0);
  // '[' is the character straight after 'Z', so it catches an upper bound that is off by one.
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('['), 0);
  auto again = key->query_value("NoDrives");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data, value->data) << "a non-letter changes nothing";
}

// All bits are set in a value of the wrong type and size. Reading just its first four bytes would
// report C: as hidden, so the 0 shows the value was rejected.
TEST(HidePolicy, AnUnreadableValueIsAFailure) {
  TestMachine m("sk_hide_policy_bad");
  m.add_blank(1 << 20);
  m.activate();
  using namespace plat::registry;
  auto key = Key::create(Root::CurrentUser,
                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer");
  ASSERT_TRUE(key.ok()) << key.error().text();
  const std::vector<uint8_t> eight(8, 0xFF);
  ASSERT_TRUE(key->set_value("NoDrives", kRegQword, eight).ok());
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('C'), 0);
  // Clearing bit 2 in a truncated value would store 0xFFFFFFFB and lose the other four bytes. The
  // setter must refuse instead of rewriting data it cannot interpret.
  EXPECT_EQ(SetDriveLetterHidePolicyOnExplorer('C', 0), 0);
  EXPECT_EQ(key->query_value("NoDrives")->data, eight) << "left as it was";
}

// Only C: has the boot indicator, set in SetUp. A logical drive, a GPT partition and an unused
// letter all answer 0, the same as an inactive primary.
TEST_F(Volumes, ActiveFlagOfMbrPrimaries) {
  m.activate();
  EXPECT_EQ(IsDriveActive('C'), 1);
  EXPECT_EQ(IsDriveActive('E'), 0);
  EXPECT_EQ(IsDriveActive('L'), 0);
  EXPECT_EQ(IsDriveActive('P'), 0) << "GPT partitions have no boot indicator";
  EXPECT_EQ(IsDriveActive('Q'), 0);
}

// Marks three file systems through the library, then has other programs read the result. The
// partitions are extracted after the marking, because the copies do not follow later changes to
// the image.
TEST_F(Volumes, DirtyFlagsThatIndependentToolsSee) {
  if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("mkntfs") ||
      !fixture::have_tool("mkfs.exfat"))
    GTEST_SKIP() << "mkfs.fat, mkntfs and mkfs.exfat are needed";
  format(d0, 0, fixture::FsKind::Fat32);
  format(d0, 1, fixture::FsKind::Ntfs);
  format(d0, 2, fixture::FsKind::Exfat);
  m.activate();
  for (char letter : {'C', 'E', 'G'}) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(IsDriveDirty(letter), 0);
    EXPECT_EQ(SetDirtyFlag(letter), 1);
    EXPECT_EQ(IsDriveDirty(letter), 1);
    EXPECT_EQ(SetDirtyFlag(letter), 1) << "marking twice is fine";
  }
  EXPECT_EQ(SetDirtyFlag('L'), 0) << "no file system";
  EXPECT_EQ(IsDriveDirty('L'), 0);
  EXPECT_EQ(SetDirtyFlag('Q'), 0);

  const auto fat = m.dir() / "c.part";
  ASSERT_TRUE(fixture::extract_partition(m.image(d0), m.placed(d0)[0], fat).ok());
  auto run = fixture::run_tool({"fsck.fat", "-n", fat.string()});
  EXPECT_NE(run.output.find("Dirty bit is set"), std::string::npos) << run.output;

  // ntfsinfo and fsck.exfat are looked up separately from the mkfs programs, so when one is
  // missing its check is left out and the rest of the test still counts.
  if (fixture::have_tool("ntfsinfo")) {
    const auto ntfs = m.dir() / "e.part";
    ASSERT_TRUE(fixture::extract_partition(m.image(d0), m.placed(d0)[1], ntfs).ok());
    run = fixture::run_tool({"ntfsinfo", "-m", "-f", ntfs.string()});
    EXPECT_NE(run.output.find("Volume Flags: 0x0001"), std::string::npos) << run.output;
    // $MFTMirr was kept in step: ntfs-3g's tools refuse a volume whose mirror differs.
    EXPECT_EQ(run.output.find("MFTMirr does not match"), std::string::npos) << run.output;
  }
  if (fixture::have_tool("fsck.exfat")) {
    const auto exfat = m.dir() / "g.part";
    ASSERT_TRUE(fixture::extract_partition(m.image(d0), m.placed(d0)[2], exfat).ok());
    const auto boot = read_bytes(exfat, 0, 512);
    // Byte 106 is the low byte of exFAT's volume flags, and bit 1 means dirty. The mask ignores
    // the other flags in that byte.
    EXPECT_EQ(boot[106] & 0x02, 0x02);
    // The flag lies outside the boot checksum: the volume still checks out.
    run = fixture::run_tool({"fsck.exfat", "-n", exfat.string()});
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

// A boot sector with the given bytes placed over zeros.
std::vector<uint8_t> boot_sector(std::vector<std::pair<size_t, std::string>> texts,
                                 std::vector<std::pair<size_t, uint64_t>> numbers = {}) {
  std::vector<uint8_t> s(512, 0);
  // Copies the characters without a terminator. Nothing checks the offset, so a text must fit
  // within the 512 bytes.
  for (auto &[at, text] : texts)
    std::memcpy(s.data() + at, text.data(), text.size());
  // Each number is stored as eight bytes, low byte first, even for a narrower field, so it also
  // clears the bytes after it. Fields must therefore be listed by rising offset: {28, 63} fills
  // bytes 28 to 35, and {32, 70000} then overwrites from 32. In the opposite order the total would
  // be wiped.
  for (auto &[at, value] : numbers)
    for (int i = 0; i < 8 && at + static_cast<size_t>(i) < 512; ++i)
      s[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  // Written last, so that no text or number can replace the boot signature.
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(BootSector, FileSystemSizesAndBitLocker) {
  const std::string fve = "\x2D\x46\x56\x45\x2D\x46\x53\x2D";
  // {4967D63B-2E29-4AD8-8399-F6A339E3D000} / ...D001 in their on-disk byte order.
  const std::string to_go0("\x3B\xD6\x67\x49\x29\x2E\xD8\x4A\x83\x99\xF6\xA3\x39\xE3\xD0\x00", 16);
  // The length is passed because the first GUID ends in a zero byte, where the constructor without
  // a length would stop and keep 15 bytes. This one follows the same form.
  const std::string to_go1("\x3B\xD6\x67\x49\x29\x2E\xD8\x4A\x83\x99\xF6\xA3\x39\xE3\xD0\x01", 16);
  // `code` is the expected return value: 1 NTFS, 2 FAT32, 3 FAT16, 4 FAT12, 5 exFAT, 6 ReFS and 0
  // for unknown.
  struct Case {
    const char *what;
    std::vector<uint8_t> sector;
    int code;
    uint64_t start, length; // ~0: not written
    int bitlocker;
  };
  const uint64_t kNot = ~0ull;
  // FAT keeps a small total in 16 bits at offset 19 and a larger one at 32: 20000 fits the first,
  // 70000 does not. ReFS is recognised but its extent is given as zeros, even with 99 at offset
  // 28. The BitLocker answer is separate from the code: a sector can be unknown and still be
  // BitLocker, and the To Go GUID counts only together with MSWIN4.1.
  const Case cases[] = {
      {"NTFS", boot_sector({{3, "NTFS    "}}, {{28, 2048}, {40, 0x123456789ull}}), 1, 2048,
       0x123456789ull, 0},
      {"FAT16, 32-bit total", boot_sector({{54, "FAT16   "}}, {{28, 63}, {32, 70000}}), 3, 63,
       70000, 0},
      {"FAT16, small volume", boot_sector({{54, "FAT16   "}}, {{19, 20000}, {28, 63}}), 3, 63,
       20000, 0},
      {"FAT12", boot_sector({{54, "FAT12   "}}, {{19, 2880}}), 4, 0, 2880, 0},
      {"FAT32", boot_sector({{82, "FAT32   "}, {3, "MSWIN4.1"}}, {{28, 2048}, {32, 1000000}}), 2,
       2048, 1000000, 0},
      {"exFAT", boot_sector({{3, "EXFAT   "}}, {{64, 4096}, {72, 0x200000000ull}}), 5, 4096,
       0x200000000ull, 0},
      {"ReFS", boot_sector({{3, "ReFS"}}, {{28, 99}}), 6, 0, 0, 0},
      {"unknown", boot_sector({{3, "mkfs.ext"}}), 0, kNot, kNot, 0},
      {"EXFA without T", boot_sector({{3, "EXFAX"}}), 0, kNot, kNot, 0},
      {"BitLocker", boot_sector({{3, fve}, {82, "FAT32   "}}, {{28, 2048}, {32, 5}}), 2, 2048, 5,
       1},
      {"BitLocker To Go at 160", boot_sector({{3, "MSWIN4.1"}, {54, "FAT16   "}, {160, to_go0}}), 3,
       0, 0, 1},
      {"BitLocker To Go at 424", boot_sector({{3, "MSWIN4.1"}, {424, to_go1}}), 0, kNot, kNot, 1},
      {"To Go GUID without MSWIN4.1", boot_sector({{3, "MSDOS5.0"}, {160, to_go0}}), 0, kNot, kNot,
       0},
  };
  TestMachine m("sk_boot_sectors");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    // The cases go to consecutive sectors from 10 on, so none overwrites another. They are written
    // after activate(), so the library has to read the image as it is now.
    write_bytes(m.image(disk), (10 + i) * 512, c.sector);
    // These start values cannot be mistaken for an answer from the table, so an output the call
    // skipped is told apart from one set to zero.
    uint64_t start = kNot, length = kNot;
    int bitlocker = -1;
    EXPECT_EQ(GetDrivefileSystemFromStartSec(disk, 10 + i, &start, &length, &bitlocker), c.code);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(bitlocker, c.bitlocker);
    EXPECT_EQ(GetDrivefileSystemFromStartSec(disk, 10 + i, nullptr, nullptr, nullptr), c.code);
  }
  uint64_t start = kNot;
  int bitlocker = -1;
  // The 1 MiB disk has 2048 sectors of 512 bytes, so sector 5000 lies past its end.
  EXPECT_EQ(GetDrivefileSystemFromStartSec(disk, 5000, &start, nullptr, &bitlocker), 0);
  EXPECT_EQ(start, kNot) << "an unreadable sector writes nothing";
  EXPECT_EQ(bitlocker, -1);
}

TEST_F(Volumes, RealBootSectorsAreRecognised) {
  if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("mkntfs") ||
      !fixture::have_tool("mkfs.exfat"))
    GTEST_SKIP() << "mkfs.fat, mkntfs and mkfs.exfat are needed";
  format(d0, 0, fixture::FsKind::Fat32);
  format(d0, 1, fixture::FsKind::Ntfs);
  format(d0, 2, fixture::FsKind::Exfat);
  m.activate();
  // In partition order: FAT32, NTFS, exFAT.
  const int expected[] = {2, 1, 5};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto &p = m.placed(d0)[i];
    uint64_t start = 0, length = 0;
    int bitlocker = -1;
    EXPECT_EQ(GetDrivefileSystemFromStartSec(d0, p.offset / 512, &start, &length, &bitlocker),
              expected[i]);
    EXPECT_EQ(start, p.offset / 512) << "the volume records where it starts";
    EXPECT_LE(length, p.length / 512);
    // A file system may be a little smaller than its partition, so the length may fall short by
    // fewer than 4096 sectors, which is 2 MiB.
    EXPECT_GT(length, p.length / 512 - 4096);
    EXPECT_EQ(bitlocker, 0);
  }
  EXPECT_EQ(IsBitLockerDrive('C'), 0);
  EXPECT_NE(GetBPBChecksum('C'), 0);
  // The lookup by letter and the one by disk and sector must reach the same boot sector and so the
  // same sum.
  EXPECT_EQ(GetBPBChecksum('C'), GetBPBChecksumFromStartSec(d0, m.placed(d0)[0].offset / 512));
}

TEST_F(Volumes, BitLockerVolumeByLetter) {
  m.activate();
  auto sector = boot_sector({{3, "\x2D\x46\x56\x45\x2D\x46\x53\x2D"}});
  // L: is never formatted, so this one sector is all the volume holds. Detection by letter must
  // work from the boot sector alone, without a file system.
  write_bytes(m.image(d0), m.placed(d0)[4].offset, sector);
  EXPECT_EQ(IsBitLockerDrive('L'), 1);
  EXPECT_EQ(IsBitLockerDrive('l'), 1);
  EXPECT_EQ(IsBitLockerDrive('E'), 0);
  EXPECT_EQ(IsBitLockerDrive('Q'), 0);
  EXPECT_EQ(IsBitLockerDrive('7'), 0);
}

// The sum is 16 bits wide and is rotated right by one before each byte is added. The number of
// bytes to sum is read from bytes 20 and 21 of the sector itself, low byte first.
TEST(BpbChecksum, RotatingSumOverTheGivenLength) {
  TestMachine m("sk_bpb");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  std::vector<uint8_t> s(512, 0);
  // Starting with an odd byte makes the first rotation carry bit 0 round to bit 15, which a plain
  // shift would lose: 1 becomes 0x8000, and adding 2 gives 0x8002.
  s[0] = 1;
  s[1] = 2;
  s[2] = 3;
  s[20] = 3; // N = 3
  write_bytes(m.image(disk), 0, s);
  // 0 -> 0+1 = 1 -> ror(1)+2 = 0x8002 -> ror(0x8002)+3 = 0x4004
  EXPECT_EQ(GetBPBChecksumFromStartSec(disk, 0), 0x4004);

  s[20] = 0;
  write_bytes(m.image(disk), 0, s);
  EXPECT_EQ(GetBPBChecksumFromStartSec(disk, 0), 0) << "bytes 20-21 zero: nothing summed";

  // Bytes 22 and 23 are left out of the sum.
  std::vector<uint8_t> a(512, 0x11), b(512, 0x11);
  // A length of 30 covers bytes 0 to 29, so bytes 22 to 24 are in range. The high byte must be
  // cleared, because the 0x11 fill would otherwise make the length 0x111E, or 4382.
  a[20] = b[20] = 30;
  a[21] = b[21] = 0;
  b[22] = 0xFE;
  b[23] = 0x01;
  write_bytes(m.image(disk), 512, a);
  write_bytes(m.image(disk), 1024, b);
  EXPECT_EQ(GetBPBChecksumFromStartSec(disk, 1), GetBPBChecksumFromStartSec(disk, 2));
  // Byte 24 is the first after the skipped pair. Changing it must change the sum, which shows that
  // the gap is two bytes wide and no more.
  b[24] = 0x12;
  write_bytes(m.image(disk), 1024, b);
  EXPECT_NE(GetBPBChecksumFromStartSec(disk, 1), GetBPBChecksumFromStartSec(disk, 2));

  // A length beyond the sector sums the one sector read and nothing past it.
  std::vector<uint8_t> big(512, 0x22);
  big[20] = 0xFF;
  big[21] = 0xFF;
  write_bytes(m.image(disk), 1536, big);
  std::vector<uint8_t> same = big;
  write_bytes(m.image(disk), 2048, same);
  write_bytes(m.image(disk), 2560, std::vector<uint8_t>(512, 0x00));
  write_bytes(m.image(disk), 2048 + 512, std::vector<uint8_t>(512, 0x77));
  // Sector 3 is followed by sector 4, mostly 0x22, while sector 4 is followed by a sector of 0x77.
  // A sum running on towards 65535 bytes would meet different data and the two would differ.
  EXPECT_EQ(GetBPBChecksumFromStartSec(disk, 3), GetBPBChecksumFromStartSec(disk, 4));
  // Sector 9999 is past the end of the disk. A failed read gives 0, which is also the sum for a
  // zero length, so the result alone does not tell the two apart.
  EXPECT_EQ(GetBPBChecksumFromStartSec(disk, 9999), 0);
  EXPECT_EQ(GetBPBChecksum('Q'), 0);
}

// The machine has disk 0 alone, so 5 is a number with no disk behind it and -1 is the value the
// letter lookups return for "none". Both must fail cleanly with 0.
TEST(Refresh, ExistingDiskRefreshesMissingOneFails) {
  TestMachine m("sk_refresh");
  const int disk = m.add_image(sktest::windows_gpt());
  ASSERT_GE(disk, 0);
  m.activate();
  EXPECT_EQ(RefreshDisk(disk), 1);
  EXPECT_EQ(RefreshDisk(5), 0);
  EXPECT_EQ(RefreshDisk(-1), 0);
}

} // namespace
