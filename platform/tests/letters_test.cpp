// Tests of the letter table (automount, fixed letters, kept changes) and the letter queries.
#include "platform/letters.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using plat::letters::DriveType;
using plat::letters::VolumeEntry;

using fixture::OnMachine;

namespace {

// A partition of a fixture disk and what is formatted on it.
struct Part {
  std::string type;
  uint64_t mib = 16;
  std::optional<fixture::FsKind> fs;
  std::string label;
  uint64_t serial = 0;
  uint64_t attributes = 0;
  bool logical = false;
};

Part P(std::string type, uint64_t mib, std::optional<fixture::FsKind> fs = std::nullopt,
       std::string label = {}, uint64_t serial = 0, uint64_t attributes = 0, bool logical = false) {
  Part p;
  p.type = std::move(type);
  p.mib = mib;
  p.fs = fs;
  p.label = std::move(label);
  p.serial = serial;
  p.attributes = attributes;
  p.logical = logical;
  return p;
}

// Builds a disk image with the partitions and their file systems.
plat::Result<std::vector<fixture::PlacedPartition>>
build_disk(const fs::path &image, fixture::TableStyle style, const std::vector<Part> &parts,
           uint32_t mbr_signature = 0x1234ABCD) {
  fixture::DiskImageSpec spec;
  spec.style = style;
  spec.mbr_signature = mbr_signature;
  spec.size_mib = 2;
  for (const Part &p : parts) {
    fixture::PartitionSpec ps;
    ps.type = p.type;
    ps.size_mib = p.mib;
    ps.gpt_attributes = p.attributes;
    ps.logical = p.logical;
    spec.partitions.push_back(ps);
    spec.size_mib += p.type == "05" ? 0 : p.mib + 1;
  }
  // An extended container spans what its logicals need.
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].type == "05") {
      uint64_t inner = 0;
      for (const Part &q : parts)
        if (q.logical)
          inner += q.mib + 1;
      spec.partitions[i].size_mib = inner + 1;
      spec.size_mib += inner + 2;
    }
  auto placed = fixture::make_disk_image(image, spec);
  if (!placed)
    return placed;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].fs)
      continue;
    fixture::VolumeContent c;
    c.kind = *parts[i].fs;
    c.label = parts[i].label;
    if (parts[i].serial)
      c.serial = parts[i].serial;
    if (auto st = fixture::make_volume(image, 512, (*placed)[i], c); !st)
      return st.error();
  }
  return placed;
}

void write_file(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The fields of a tool's output that a regular expression picks out.
uint64_t number_after(const std::string &text, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)))
    return UINT64_MAX;
  return std::stoull(m[1].str());
}

} // namespace

// GPT and MBR disks as Windows would letter them: only recognised file systems on basic-data
// partitions without the hidden or no-letter attributes, and on MBR primaries and logicals of
// mountable types, get letters, from C: in disk and table order; folders and recorders keep
// the letters the machine gives them.
TEST(LettersTest, AutomountLettersAndTheirQueries) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_automount");
  const uint64_t kHidden = 1ull << 62, kNoLetter = 1ull << 63;
  auto gpt = build_disk(dir / "gpt.img", fixture::TableStyle::Gpt,
                        {P("ef00", 40, FsKind::Fat32, "ESP"), P("0c01", 16),
                         P("0700", 24, FsKind::Ntfs, "DATA1", 0x1111222233334444ull),
                         P("2700", 16, FsKind::Ntfs, "RECOVERY"),
                         P("0700", 16, FsKind::Ntfs, "NOLETTER", 0, kNoLetter),
                         P("0700", 40, FsKind::Fat32, "FATVOL", 0x55667788ull), P("0700", 8),
                         P("0700", 16, FsKind::Ntfs, "HIDDEN", 0, kHidden)});
  DUPLORA_ASSERT_FIXTURE(gpt);
  auto mbr = build_disk(dir / "mbr.img", fixture::TableStyle::Mbr,
                        {P("07", 16, FsKind::Ntfs, "PRIM", 0xAAAABBBBCCCCDDDDull),
                         P("17", 16, FsKind::Ntfs, "HIDPRIM"), P("27", 16, FsKind::Ntfs, "MBRREC"),
                         P("05", 0), P("0c", 40, FsKind::Fat32, "LOGFAT", 0x0BADF00Dull, 0, true),
                         P("83", 16, FsKind::Ntfs, "LINUXTYPE", 0, 0, true),
                         P("07", 16, FsKind::Ntfs, "LOGNTFS", 0, 0, true)});
  DUPLORA_ASSERT_FIXTURE(mbr);
  write_file(dir / "sysroot/Windows/System32/drivers/x.sys", "x");
  write_file(dir / "disc0.iso", "");
  write_file(dir / "machine.json", R"({
    "disks": [{"image": "gpt.img"}, {"image": "mbr.img", "removable": true}],
    "recorders": [{"image": "disc0.iso", "letter": "R", "medium": false}],
    "volumes": [{"letter": "X", "folder": "sysroot"}]
  })");
  OnMachine on(dir);

  EXPECT_EQ(plat::letters::logical_drive_letters(), "CDEFGRX");
  EXPECT_EQ(plat::letters::logical_drives(), 0x0082007Cu);

  struct Expect {
    char letter;
    int disk;
    int partition; // table number
    DriveType type;
    const char *fs;
    const char *label;
    uint32_t serial;
  } expected[] = {
      {'C', 0, 3, DriveType::Fixed, "NTFS", "DATA1", 0x33334444u},
      {'D', 0, 6, DriveType::Fixed, "FAT32", "FATVOL", 0x55667788u},
      {'E', 1, 1, DriveType::Removable, "NTFS", "PRIM", 0xCCCCDDDDu},
      {'F', 1, 5, DriveType::Removable, "FAT32", "LOGFAT", 0x0BADF00Du},
      {'G', 1, 7, DriveType::Removable, "NTFS", "LOGNTFS", 0},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(std::string("letter ") + e.letter);
    auto v = plat::letters::volume_of_letter(static_cast<char>(e.letter + ('a' - 'A')));
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->kind, VolumeEntry::Kind::Partition);
    EXPECT_EQ(v->disk, e.disk);
    EXPECT_EQ(v->partition.number, e.partition);
    EXPECT_EQ(plat::letters::drive_type(e.letter), e.type);
    auto info = plat::letters::volume_information(e.letter);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->file_system, e.fs);
    EXPECT_EQ(info->label, e.label);
    if (e.serial) {
      EXPECT_EQ(info->serial, e.serial);
    }
    auto ext = plat::letters::disk_extents(e.letter);
    ASSERT_TRUE(ext.ok());
    ASSERT_EQ(ext->size(), 1u);
    const auto &placed = e.disk == 0 ? *gpt : *mbr;
    const auto &pp = placed[static_cast<size_t>(
        std::find_if(placed.begin(), placed.end(),
                     [&](const auto &p) { return p.number == e.partition; }) -
        placed.begin())];
    EXPECT_EQ((*ext)[0], (plat::storage::Extent{e.disk, pp.offset, pp.length}));
  }
  EXPECT_EQ(plat::letters::drive_type('R'), DriveType::CdRom);
  EXPECT_EQ(plat::letters::drive_type('X'), DriveType::Fixed);
  EXPECT_EQ(plat::letters::drive_type('H'), DriveType::NoRootDir);
  EXPECT_EQ(plat::letters::volume_information('R').error().code, plat::kNotReady);
  EXPECT_EQ(plat::letters::disk_extents('X').error().code, plat::kInvalidFunction);
  EXPECT_EQ(plat::letters::volume_of_letter('1').error().code, plat::kInvalidParameter);
  EXPECT_EQ(plat::letters::volume_of_letter('H').error().code, plat::kFileNotFound);

  // Every partition is a volume, lettered or not; the extended container is not.
  auto all = plat::letters::volumes();
  ASSERT_TRUE(all.ok());
  int partitions = 0;
  for (const auto &v : *all)
    if (v.kind == VolumeEntry::Kind::Partition) {
      ++partitions;
      EXPECT_FALSE(v.partition.extended);
    }
  EXPECT_EQ(partitions, 8 + 6);

  // GPT volumes are named by their partition's unique GUID; MBR names stay apart per offset.
  auto c = plat::letters::volume_of_letter('C');
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*plat::letters::volume_guid_path('C'),
            "\\\\?\\Volume" + plat::format_guid(c->partition.unique_guid, false) + "\\");
  std::string e1 = *plat::letters::volume_guid_path('E');
  std::string g1 = *plat::letters::volume_guid_path('G');
  EXPECT_TRUE(std::regex_match(e1, std::regex(R"(\\\\\?\\Volume\{[0-9a-f-]{36}\}\\)"))) << e1;
  EXPECT_NE(e1, g1);
  EXPECT_EQ(plat::letters::volume_guid_path('E').value(), e1); // stable
}

// machine.json's letters for partitions come before automount; a letter a recorder holds is
// not given twice.
TEST(LettersTest, FixedLettersComeBeforeAutomount) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_fixed");
  DUPLORA_ASSERT_FIXTURE(build_disk(dir / "d0.img", fixture::TableStyle::Gpt,
                                    {P("0700", 16, FsKind::Ntfs), P("0700", 16, FsKind::Ntfs),
                                     P("0700", 16, FsKind::Ntfs), P("ef00", 40, FsKind::Fat32)}));
  write_file(dir / "disc.iso", "");
  write_file(dir / "machine.json", R"({
    "disks": [{"image": "d0.img"}],
    "recorders": [{"image": "disc.iso", "letter": "D"}],
    "volumes": [{"letter": "S", "disk": 0, "partition": 2},
                {"letter": "D", "disk": 0, "partition": 3},
                {"letter": "T", "disk": 0, "partition": 4}]
  })");
  OnMachine on(dir);
  struct {
    char letter;
    int partition;
  } cases[] = {{'S', 2}, {'C', 1}, {'E', 3}, {'T', 4}};
  for (auto c : cases) {
    auto v = plat::letters::volume_of_letter(c.letter);
    ASSERT_TRUE(v.ok()) << c.letter << ": " << v.error().text();
    EXPECT_EQ(v->partition.number, c.partition) << c.letter;
  }
  EXPECT_EQ(plat::letters::drive_type('D'), DriveType::CdRom);
}

// An automatic letter stays with its volume, as Windows keeps it: a volume that appears on an
// earlier disk later gets the next free letter instead of taking one away.
TEST(LettersTest, AutomaticLettersStayWhenVolumesAppearEarlier) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_sticky");
  auto d0 = build_disk(dir / "d0.img", fixture::TableStyle::Gpt, {P("0700", 16)});
  DUPLORA_ASSERT_FIXTURE(d0);
  DUPLORA_ASSERT_FIXTURE(
      build_disk(dir / "d1.img", fixture::TableStyle::Gpt, {P("0700", 16, FsKind::Ntfs, "ONE")}));
  write_file(dir / "machine.json", R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}]})");
  {
    OnMachine on(dir);
    EXPECT_EQ(plat::letters::logical_drive_letters(), "C");
    EXPECT_EQ(plat::letters::volume_of_letter('C')->disk, 1);
  }
  fixture::VolumeContent c;
  c.kind = FsKind::Ntfs;
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, d0->front(), c));
  {
    OnMachine on(dir); // a new process would see the same: the letters live in the machine
    EXPECT_EQ(plat::letters::logical_drive_letters(), "CD");
    EXPECT_EQ(plat::letters::volume_of_letter('C')->disk, 1);
    EXPECT_EQ(plat::letters::volume_of_letter('D')->disk, 0);
  }
  // Without the kept letters the order would be the automount order again.
  fs::remove(dir / "letters.json");
  OnMachine on(dir);
  EXPECT_EQ(plat::letters::volume_of_letter('C')->disk, 0);
}

// Letter changes are checked, kept in the machine, and seen by the next process.
TEST(LettersTest, AssignAndRemoveAreCheckedAndKept) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_change");
  auto d0 = build_disk(dir / "d0.img", fixture::TableStyle::Gpt,
                       {P("0700", 16, FsKind::Ntfs), P("0700", 16, FsKind::Ntfs, "", 0, 1ull << 63),
                        P("0c01", 8), P("0700", 16)});
  DUPLORA_ASSERT_FIXTURE(d0);
  fs::create_directories(dir / "root");
  write_file(dir / "machine.json", R"({"disks": [{"image": "d0.img"}],
    "volumes": [{"letter": "X", "folder": "root"}]})");
  const auto &p = *d0;
  {
    OnMachine on(dir);
    EXPECT_EQ(plat::letters::logical_drive_letters(), "CX");
    EXPECT_EQ(*plat::letters::next_free_letter(), 'D');

    struct Case {
      const char *what;
      uint64_t offset;
      char letter;
      uint32_t error;
    } refused[] = {
        {"volume already lettered", p[0].offset, 'Q', plat::kAlreadyExists},
        {"letter in use by a volume", p[1].offset, 'C', plat::kFileExists},
        {"letter in use by a folder", p[1].offset, 'x', plat::kFileExists},
        {"not a letter", p[1].offset, '3', plat::kInvalidParameter},
        {"reserved partition", p[2].offset, 'Q', plat::kInvalidParameter},
        {"no partition there", p[1].offset + 512, 'Q', plat::kFileNotFound},
    };
    for (const auto &c : refused) {
      auto r = plat::letters::assign_letter(0, c.offset, c.letter);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code, c.error) << c.what;
    }
    EXPECT_EQ(plat::letters::logical_drive_letters(), "CX");

    // A no-letter partition and an unformatted one take letters when asked.
    EXPECT_EQ(*plat::letters::assign_letter(0, p[1].offset, 'q'), 'Q');
    EXPECT_EQ(*plat::letters::assign_letter(0, p[3].offset), 'D');
    EXPECT_EQ(plat::letters::remove_letter('C').ok(), true);
    EXPECT_EQ(plat::letters::remove_letter('C').error().code, plat::kFileNotFound);
    EXPECT_EQ(plat::letters::remove_letter('X').error().code, plat::kAccessDenied);
  }
  OnMachine on(dir);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "DQX");
  // The removed volume stays without a letter until it is given one.
  EXPECT_EQ(*plat::letters::assign_letter(0, p[0].offset), 'C');
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CDQX");

  // Once the disk is forgotten (its table wiped), automount decides again.
  ASSERT_TRUE(plat::letters::forget_disk(0).ok());
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CX");
}

// Letters handed out at once by several threads (each with its own lock, like processes)
// never collide and all of them are kept.
TEST(LettersTest, SimultaneousAssignmentsGetDistinctLetters) {
  fs::path dir = fixture::fresh_dir("letters_race");
  std::vector<Part> parts(8, P("0700", 2));
  auto d0 = build_disk(dir / "d0.img", fixture::TableStyle::Gpt, parts);
  DUPLORA_ASSERT_FIXTURE(d0);
  write_file(dir / "machine.json", R"({"disks": [{"image": "d0.img"}]})");
  OnMachine on(dir);
  std::vector<char> got(d0->size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < d0->size(); ++i)
    threads.emplace_back([&, i] {
      auto r = plat::letters::assign_letter(0, (*d0)[i].offset);
      got[i] = r.ok() ? *r : '?';
    });
  for (auto &t : threads)
    t.join();
  std::set<char> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(distinct.count('?'), 0u);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CDEFGHIJ");
}

// The system drive is found by its Windows\System32, whatever case the folders have.
TEST(LettersTest, SystemDriveAndWindowsFolderOfAFolderLetter) {
  fs::path dir = fixture::fresh_dir("letters_sysdrive");
  write_file(dir / "empty/readme.txt", "x");
  write_file(dir / "sys/windows/system32/config/SYSTEM", "x");
  write_file(dir / "machine.json", R"({"volumes": [{"letter": "D", "folder": "empty"},
                                                    {"letter": "X", "folder": "sys"}]})");
  OnMachine on(dir);
  auto drive = plat::letters::system_drive();
  ASSERT_TRUE(drive.ok()) << drive.error().text();
  EXPECT_EQ(*drive, 'X');
  EXPECT_EQ(*plat::letters::windows_folder(), "X:\\windows");
  auto space = plat::letters::disk_space('X');
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);

  fs::remove_all(dir / "sys/windows");
  plat::reset_machine();
  EXPECT_EQ(plat::letters::system_drive().error().code, plat::kFileNotFound);
}

// The dirty flag as each file system keeps it, set and cleared by independent tools or by
// the documented bits, and confirmed by the tools where they report it.
TEST(LettersTest, DirtyFlagOfEachFileSystem) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_dirty");
  auto d0 = build_disk(dir / "d0.img", fixture::TableStyle::Gpt,
                       {P("0700", 24, FsKind::Ntfs), P("0700", 40, FsKind::Fat32)});
  DUPLORA_ASSERT_FIXTURE(d0);
  write_file(dir / "machine.json", R"({"disks": [{"image": "d0.img"}]})");
  OnMachine on(dir);
  ASSERT_FALSE(*plat::letters::is_dirty('C'));
  ASSERT_FALSE(*plat::letters::is_dirty('D'));

  // NTFS: ntfsfix schedules a check by setting $Volume's dirty flag; -d clears it.
  fs::path ntfs = dir / "ntfs.part";
  auto ntfs_round = [&](std::vector<std::string> argv) {
    ASSERT_TRUE(fixture::extract_partition(dir / "d0.img", (*d0)[0], ntfs).ok());
    argv.push_back(ntfs.string());
    fixture::run_tool(argv);
    ASSERT_TRUE(fixture::copy_into(ntfs, dir / "d0.img", (*d0)[0].offset, (*d0)[0].length).ok());
  };
  ntfs_round({"ntfsfix"});
  auto info = fixture::run_tool({"ntfsinfo", "-f", "-m", ntfs.string()});
  ASSERT_NE(info.output.find("DIRTY"), std::string::npos) << info.output;
  EXPECT_TRUE(*plat::letters::is_dirty('C'));
  ntfs_round({"ntfsfix", "-d"});
  EXPECT_FALSE(*plat::letters::is_dirty('C'));

  // FAT32: the boot sector's dirty bit (byte 65) and FAT[1]'s clean-shutdown bit (27).
  fs::path fat = dir / "fat.part";
  const uint64_t fat_at = (*d0)[1].offset;
  auto patch = [&](uint64_t at, uint8_t value) {
    std::fstream f(dir / "d0.img", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(value));
  };
  patch(fat_at + 65, 0x01);
  ASSERT_TRUE(fixture::extract_partition(dir / "d0.img", (*d0)[1], fat).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", fat.string()});
  ASSERT_NE(fsck.output.find("Dirty bit is set"), std::string::npos) << fsck.output;
  EXPECT_TRUE(*plat::letters::is_dirty('D'));
  patch(fat_at + 65, 0x00);
  EXPECT_FALSE(*plat::letters::is_dirty('D'));
  // FAT[1] lies right after the reserved sectors; its top byte holds bit 27.
  uint16_t reserved = 0;
  {
    std::ifstream f(dir / "d0.img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fat_at + 14));
    reserved = static_cast<uint16_t>(f.get() | f.get() << 8);
  }
  patch(fat_at + reserved * 512ull + 7, 0x07);
  EXPECT_TRUE(*plat::letters::is_dirty('D'));
}

// Sizes: FAT counted from its own FAT agree with fsck.fat; a recorder reports its disc.
TEST(LettersTest, SizesOfFatVolumesFoldersAndDiscs) {
  using fixture::FsKind;
  fs::path dir = fixture::fresh_dir("letters_space");
  fixture::VolumeContent content;
  auto d0 = build_disk(dir / "d0.img", fixture::TableStyle::Mbr, {P("0c", 40)});
  DUPLORA_ASSERT_FIXTURE(d0);
  content.kind = FsKind::Fat32;
  content.entries = {fixture::sized_file("a.bin", 300000, 1),
                     fixture::sized_file("b/c.bin", 70000, 2)};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, d0->front(), content));
  write_file(dir / "disc.iso", std::string(6144, 'd'));
  write_file(dir / "machine.json", R"({"disks": [{"image": "d0.img"}],
    "recorders": [{"image": "disc.iso", "letter": "E"}]})");
  OnMachine on(dir);

  ASSERT_TRUE(fixture::extract_partition(dir / "d0.img", d0->front(), dir / "fat.part").ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", "-v", (dir / "fat.part").string()});
  uint64_t cluster = number_after(fsck.output, R"((\d+) bytes per cluster)");
  uint64_t clusters = number_after(fsck.output, R"((\d+) data clusters)");
  uint64_t used = number_after(fsck.output, R"(files, (\d+)/\d+ clusters)");
  ASSERT_NE(used, UINT64_MAX) << fsck.output;
  auto space = plat::letters::disk_space('C');
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_EQ(space->total_bytes, clusters * cluster);
  EXPECT_EQ(space->free_bytes, (clusters - used) * cluster);

  auto disc = plat::letters::disk_space('E');
  ASSERT_TRUE(disc.ok());
  EXPECT_EQ(disc->total_bytes, 6144u);
  EXPECT_EQ(disc->free_bytes, 0u);
}

// A mapped network share: a plain folder stands in for the mounted share here, as this test
// machine has no SMB client. Its letter is kept across loads, is Remote, serves its files, is
// never the system drive and goes only by the network call.
TEST(LettersTest, NetworkShareLettersAreCheckedKeptAndRemoved) {
  fs::path dir = fixture::fresh_dir("letters_network");
  write_file(dir / "sys/Windows/System32/config/SYSTEM", "x");
  const fs::path share = dir / "share";
  write_file(share / "Windows/System32/config/SYSTEM", "x");
  write_file(share / "a.txt", "shared");
  write_file(dir / "machine.json", R"({"volumes": [{"letter": "X", "folder": "sys"}]})");
  OnMachine on(dir);

  struct Case {
    const char *what;
    char letter;
    std::string remote;
    fs::path folder;
    uint32_t error;
  } refused[] = {
      {"not a letter", '1', "\\\\srv\\data", share, plat::kInvalidParameter},
      {"no share name", 'N', "", share, plat::kInvalidParameter},
      {"relative folder", 'N', "\\\\srv\\data", "share", plat::kInvalidParameter},
      {"missing folder", 'N', "\\\\srv\\data", dir / "gone", plat::kPathNotFound},
      {"letter of the machine", 'x', "\\\\srv\\data", share, plat::kFileExists},
  };
  for (const auto &c : refused) {
    auto st = plat::letters::assign_network_letter(c.letter, c.remote, c.folder);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code, c.error) << c.what;
  }
  EXPECT_EQ(plat::letters::logical_drive_letters(), "X");

  ASSERT_TRUE(plat::letters::assign_network_letter('n', "\\\\srv\\data", share).ok());
  EXPECT_EQ(plat::letters::assign_network_letter('N', "\\\\srv\\other", share).error().code,
            plat::kFileExists);
  plat::reset_machine();
  EXPECT_EQ(plat::letters::logical_drive_letters(), "NX");
  EXPECT_EQ(plat::letters::drive_type('N'), DriveType::Remote);
  EXPECT_EQ(plat::letters::drive_type('X'), DriveType::Fixed);
  auto v = plat::letters::volume_of_letter('N');
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->remote, "\\\\srv\\data");
  EXPECT_EQ(v->folder, share);
  auto file = plat::fs::host_path("N:\\a.txt");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(*file, share / "a.txt");
  EXPECT_EQ(*plat::letters::system_drive(), 'X');
  std::ifstream kept(*plat::letters::letters_file());
  const std::string keptText((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_NE(keptText.find("\"network\": \"\\\\\\\\srv\\\\data\""), std::string::npos) << keptText;

  // Only the network call takes it away, and only from a share.
  EXPECT_EQ(plat::letters::remove_letter('N').error().code, plat::kAccessDenied);
  EXPECT_EQ(plat::letters::remove_network_letter('X').error().code, plat::kAccessDenied);
  ASSERT_TRUE(plat::letters::remove_network_letter('n').ok());
  EXPECT_EQ(plat::letters::logical_drive_letters(), "X");
  EXPECT_EQ(plat::letters::remove_network_letter('N').error().code, plat::kFileNotFound);
  EXPECT_TRUE(fs::exists(share / "a.txt")); // the share's files are not the letter's to remove
}
