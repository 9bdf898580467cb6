// Tests of the diskpart stand-in, run as the suite runs it ("DiskPart.exe /s script"), with
// the results checked by sfdisk, sgdisk and ntfsresize.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using fixture::FsKind;

namespace {

constexpr uint32_t kNotEnoughSpace = 0x8004240F;

class OnMachine {
public:
  explicit OnMachine(const fs::path &dir) {
    ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
    // Run by hand, the programs are beside the tests' folder.
    if (!std::getenv("DUPLORA_BIN_DIR")) {
      fs::path self = fs::read_symlink("/proc/self/exe");
      ::setenv("DUPLORA_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
    }
    plat::reset_machine();
  }
  ~OnMachine() {
    plat::fs::unmount_all();
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
};

struct DiskPartRun {
  uint32_t code = 0;
  std::string output;
};

// Writes the script beside the machine and runs DiskPart on it, as the suite does.
DiskPartRun diskpart(const fs::path &dir, const std::string &script) {
  fs::path file = dir / "DiskPartTempScript";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
  plat::ProcessOptions opts;
  opts.hidden = true;
  opts.merge_stderr = true;
  auto r = plat::run("DiskPart.exe", {"/s", file.string()}, opts);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  plat::reset_machine();
  return r.ok() ? DiskPartRun{r->exit_code, r->output} : DiskPartRun{~0u, ""};
}

struct Part {
  std::string type;
  uint64_t mib;
  std::optional<FsKind> fs;
  uint64_t attributes = 0;
  bool logical = false;
  std::optional<uint64_t> start_mib;
};

plat::Result<std::vector<fixture::PlacedPartition>> build(const fs::path &image,
                                                          fixture::TableStyle style,
                                                          uint64_t disk_mib,
                                                          const std::vector<Part> &parts) {
  fixture::DiskImageSpec spec;
  spec.style = style;
  spec.size_mib = disk_mib;
  for (const auto &p : parts) {
    fixture::PartitionSpec ps;
    ps.type = p.type;
    ps.size_mib = p.mib;
    ps.gpt_attributes = p.attributes;
    ps.logical = p.logical;
    ps.start_mib = p.start_mib;
    spec.partitions.push_back(ps);
  }
  auto placed = fixture::make_disk_image(image, spec);
  if (!placed)
    return placed;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].fs) {
      fixture::VolumeContent c;
      c.kind = *parts[i].fs;
      c.entries = {fixture::file_entry("keep.txt", "kept across the extension")};
      if (auto st = fixture::make_volume(image, 512, (*placed)[i], c); !st)
        return st.error();
    }
  return placed;
}

Part P(std::string type, uint64_t mib, std::optional<FsKind> fs = std::nullopt,
       uint64_t attributes = 0, bool logical = false, std::optional<uint64_t> start = {}) {
  return Part{std::move(type), mib, fs, attributes, logical, start};
}

void machine_json(const fs::path &dir, const std::string &extra = "") {
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}])" << extra << "}";
}

// Partitions as sfdisk reads the table: number -> (start, size) in sectors.
std::map<int, std::pair<uint64_t, uint64_t>> sfdisk_table(const fs::path &image) {
  std::map<int, std::pair<uint64_t, uint64_t>> out;
  auto r = fixture::run_tool({"sfdisk", "--json", image.string()});
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_object())
    return out;
  for (const auto &p : j["partitiontable"]["partitions"]) {
    std::string node = p["node"].get<std::string>();
    int n = std::stoi(node.substr(node.find_last_not_of("0123456789") + 1));
    out[n] = {p["start"].get<uint64_t>(), p["size"].get<uint64_t>()};
  }
  return out;
}

// NTFS' own idea of its size (ntfsresize -i -f on the partition's bytes).
uint64_t ntfs_volume_size(const fs::path &image, uint64_t offset, uint64_t length) {
  fixture::PlacedPartition part{0, offset, length};
  fs::path file = image.parent_path() / "ntfs.part";
  if (!fixture::extract_partition(image, part, file).ok())
    return 0;
  auto r = fixture::run_tool({"ntfsresize", "-i", "-f", file.string()});
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex(R"(Current volume size: (\d+) bytes)")))
    return 0;
  return std::stoull(m[1].str());
}

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// The extension scripts the copy writes: by letter, by number on MBR (also a logical drive),
// and with GPT attributes cleared around the extension; the partition and its NTFS grow,
// the attributes come back, the files stay.
TEST(DiskPart, ExtendGrowsPartitionAndNtfs) {
  if (!fixture::have_tool("ntfsresize"))
    GTEST_SKIP() << "ntfsresize is not installed";
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "growing NTFS needs a loop device: " << why;
  struct Case {
    const char *name;
    fixture::TableStyle style;
    std::vector<Part> parts;
    int index;  // the partition to grow, in `parts`
    int number; // its table number
    const char *script;
    uint64_t grow_mib;
    uint64_t attributes_after;
  } cases[] = {
      {"gpt_letter",
       fixture::TableStyle::Gpt,
       {P("0700", 16, FsKind::Ntfs), P("0700", 8, std::nullopt, 0, false, 40)},
       0,
       1,
       "Select Volume=C\r\nExtend Size=12\r\nexit",
       12,
       0},
      {"gpt_readonly",
       fixture::TableStyle::Gpt,
       {P("0700", 16, FsKind::Ntfs, 1ull << 60)},
       0,
       1,
       "Select disk 0\r\nSelect partition 1\r\nGPT ATTRIBUTES=0x0000000000000000\r\nExtend "
       "Size=20\r\nGPT ATTRIBUTES=0x1000000000000000\r\nexit",
       20,
       1ull << 60},
      {"mbr_primary_rest",
       fixture::TableStyle::Mbr,
       {P("07", 16, FsKind::Ntfs), P("07", 8, std::nullopt, 0, false, 30)},
       0,
       1,
       "select disk 0\r\nselect partition 1\r\nextend\r\nexit",
       13,
       0},
      {"mbr_logical",
       fixture::TableStyle::Mbr,
       {P("07", 8), P("05", 0), P("07", 16, FsKind::Ntfs, 0, true)},
       2,
       5,
       "Select disk 0\r\nSelect partition 5\r\nExtend Size=10\r\nexit",
       10,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fixture::fresh_dir(std::string("diskpart_extend_") + c.name);
    auto placed = build(dir / "d0.img", c.style, 64, c.parts);
    DUPLORA_ASSERT_FIXTURE(placed);
    machine_json(dir);
    OnMachine on(dir);
    const auto before = sfdisk_table(dir / "d0.img");
    const auto &target = (*placed)[static_cast<size_t>(c.index)];
    ASSERT_EQ(before.at(c.number).second * 512, target.length);

    DiskPartRun r = diskpart(dir, c.script);
    ASSERT_EQ(r.code, 0u) << r.output;
    const auto after = sfdisk_table(dir / "d0.img");
    EXPECT_EQ(after.at(c.number).first, before.at(c.number).first);
    const uint64_t length = after.at(c.number).second * 512;
    EXPECT_EQ(length, target.length + (c.grow_mib << 20));
    for (const auto &[n, place] : before) {
      if (n != c.number) {
        EXPECT_EQ(after.at(n), place) << "partition " << n << " moved";
      }
    }
    if (c.style == fixture::TableStyle::Gpt) {
      auto verify = fixture::run_tool({"sgdisk", "-v", (dir / "d0.img").string()});
      EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
      auto info =
          fixture::run_tool({"sgdisk", "-i", std::to_string(c.number), (dir / "d0.img").string()});
      char flags[32];
      std::snprintf(flags, sizeof flags, "%016llX",
                    static_cast<unsigned long long>(c.attributes_after));
      EXPECT_NE(info.output.find(std::string("Attribute flags: ") + flags), std::string::npos)
          << info.output;
    } else {
      auto verify = fixture::run_tool({"sfdisk", "--verify", (dir / "d0.img").string()});
      EXPECT_EQ(verify.status, 0) << verify.output;
    }
    // NTFS fills the partition but its last sector (the backup boot sector), and is clean.
    uint64_t ntfs = ntfs_volume_size(dir / "d0.img", target.offset, length);
    EXPECT_GT(ntfs, length - (1 << 20));
    EXPECT_LE(ntfs, length);
    auto vol = plat::letters::volume_at(0, target.offset);
    ASSERT_TRUE(vol.ok());
    auto v = plat::storage::Volume::open_partition(0, target.offset);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(*v->is_dirty());
    auto cat = fixture::run_tool({"ntfscat", (dir / "ntfs.part").string(), "/keep.txt"});
    EXPECT_EQ(cat.output, "kept across the extension");
  }
}

// Not enough room: the copy's special exit code, and nothing changes.
TEST(DiskPart, NotEnoughSpaceChangesNothing) {
  fs::path dir = fixture::fresh_dir("diskpart_nospace");
  auto placed = build(dir / "d0.img", fixture::TableStyle::Gpt, 40,
                      {P("0700", 16, FsKind::Ntfs), P("0700", 8)});
  DUPLORA_ASSERT_FIXTURE(placed);
  machine_json(dir);
  OnMachine on(dir);
  const auto before = sfdisk_table(dir / "d0.img");
  struct Case {
    const char *script;
  } cases[] = {
      {"Select Volume=C\r\nExtend Size=1\r\nexit"}, // the next partition follows at once
      {"select disk 0\r\nselect partition 2\r\nextend size=100\r\n"},
      {"select disk 0\r\nselect partition 1\r\nextend\r\n"},
  };
  for (const auto &c : cases) {
    DiskPartRun r = diskpart(dir, c.script);
    EXPECT_EQ(r.code, kNotEnoughSpace) << c.script << "\n" << r.output;
    EXPECT_EQ(sfdisk_table(dir / "d0.img"), before) << c.script;
  }
  // A growth below 1 MiB is written as size 0: a success that changes nothing.
  DiskPartRun zero = diskpart(dir, "Select Volume=C\r\nExtend Size=0\r\nexit");
  EXPECT_EQ(zero.code, 0u) << zero.output;
  EXPECT_EQ(sfdisk_table(dir / "d0.img"), before);
}

// A bad script is refused as a whole: the good commands before the bad line do not run.
TEST(DiskPart, BadScriptsChangeNothing) {
  fs::path dir = fixture::fresh_dir("diskpart_bad");
  auto placed = build(dir / "d0.img", fixture::TableStyle::Gpt, 64,
                      {P("0700", 16, FsKind::Ntfs), P("0700", 8), P("ef00", 8)});
  DUPLORA_ASSERT_FIXTURE(placed);
  fs::create_directories(dir / "sys");
  machine_json(dir, R"(, "volumes": [{"letter": "X", "folder": "sys"}])");
  OnMachine on(dir);
  const std::string letters = plat::letters::logical_drive_letters();
  ASSERT_EQ(letters, "CX");
  const auto before = sfdisk_table(dir / "d0.img");
  const std::string assign = "select disk 0\r\nselect partition 2\r\nassign letter=Q\r\n";
  struct Case {
    std::string script;
    uint32_t code;
  } cases[] = {
      {assign + "frobnicate\r\n", 5},                            // unknown command
      {assign + "select disk\r\n", 5},                           // missing number
      {assign + "select partition 9\r\n", 5},                    // no such partition
      {assign + "select disk 7\r\n", 5},                         // no such disk
      {assign + "select volume=X\r\nextend\r\n", 5},             // a folder is no disk volume
      {assign + "select volume=Z\r\n", 5},                       // no such volume
      {assign + "select partition 1\r\nassign letter=D\r\n", 5}, // already lettered
      {"select disk 0\r\nselect partition 3\r\nassign letter=X\r\n", 5}, // letter taken
      {assign + "select partition 2\r\nremove letter=C\r\n", 5},         // not its letter
      {assign + "extend size=1000\r\n", kNotEnoughSpace},
      {"assign\r\n", 5}, // nothing selected
      {"list partition\r\n", 5},
      {assign + "select volume=c\r\ngpt attributes=12\r\n", 5}, // needs hex with 0x
  };
  for (const auto &c : cases) {
    DiskPartRun r = diskpart(dir, c.script);
    EXPECT_EQ(r.code, c.code) << c.script << "\n" << r.output;
    EXPECT_EQ(plat::letters::logical_drive_letters(), letters) << c.script;
    EXPECT_EQ(sfdisk_table(dir / "d0.img"), before) << c.script;
  }
  // Arguments and script files.
  plat::ProcessOptions opts;
  opts.capture_output = true;
  EXPECT_EQ(plat::run("diskpart", {"/x"}, opts)->exit_code, 2u);
  EXPECT_EQ(plat::run("diskpart", {"/s", (dir / "missing").string()}, opts)->exit_code, 3u);
  // noerr lets a script go on past a failing command.
  DiskPartRun r =
      diskpart(dir, "select disk 0\r\nselect partition 9 noerr\r\nselect partition 2\r\n"
                    "assign letter=q\r\n");
  EXPECT_EQ(r.code, 0u) << r.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CQX");
}

// Letters given and taken away by the scripts the suite writes, with the GPT attributes kept
// as the unattended assignment writes them back.
TEST(DiskPart, LettersAndAttributes) {
  fs::path dir = fixture::fresh_dir("diskpart_letters");
  const uint64_t kNoLetter = 1ull << 63;
  auto placed = build(dir / "d0.img", fixture::TableStyle::Gpt, 64,
                      {P("0700", 16, FsKind::Ntfs), P("0700", 16, FsKind::Ntfs, kNoLetter)});
  DUPLORA_ASSERT_FIXTURE(placed);
  machine_json(dir);
  OnMachine on(dir);
  ASSERT_EQ(plat::letters::logical_drive_letters(), "C");

  DiskPartRun a = diskpart(dir, "Select Disk=0\r\nSelect Partition=2\r\nassign\r\ngpt "
                                "attributes=0x8000000000000000\r\nexit");
  ASSERT_EQ(a.code, 0u) << a.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CD");
  auto info = fixture::run_tool({"sgdisk", "-i", "2", (dir / "d0.img").string()});
  EXPECT_NE(info.output.find("Attribute flags: 8000000000000000"), std::string::npos)
      << info.output;

  DiskPartRun r = diskpart(dir, "SELECT VOLUME=D\r\nREMOVE LETTER=D\r\n");
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "C");
  DiskPartRun m =
      diskpart(dir, "Select Disk=0\r\nSelect volume=C\r\nremove\r\nassign letter=M\r\nexit");
  ASSERT_EQ(m.code, 0u) << m.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "M");
  EXPECT_EQ(plat::letters::volume_of_letter('M')->partition.number, 1);
}

// Clean wipes the tables of a data disk and forgets its letters; the running system's disk
// is refused.
TEST(DiskPart, CleanWipesTablesButNotTheSystemDisk) {
  fs::path dir = fixture::fresh_dir("diskpart_clean");
  DUPLORA_ASSERT_FIXTURE(
      build(dir / "d0.img", fixture::TableStyle::Gpt, 40, {P("0700", 16, FsKind::Ntfs)}));
  DUPLORA_ASSERT_FIXTURE(
      build(dir / "d1.img", fixture::TableStyle::Mbr, 40, {P("07", 16, FsKind::Ntfs)}));
  std::ofstream(dir / "machine.json")
      << R"({"system_disk": 0, "disks": [{"image": "d0.img"}, {"image": "d1.img"}]})";
  OnMachine on(dir);
  ASSERT_EQ(plat::letters::logical_drive_letters(), "CD");
  DiskPartRun refused = diskpart(dir, "Select Disk=0\r\nclean\r\nexit");
  EXPECT_EQ(refused.code, 4u) << refused.output;
  EXPECT_EQ(sfdisk_table(dir / "d0.img").size(), 1u);

  DiskPartRun r = diskpart(dir, "Select Disk=1\r\nclean\r\nexit");
  ASSERT_EQ(r.code, 0u) << r.output;
  auto dump = fixture::run_tool({"sfdisk", "--dump", (dir / "d1.img").string()});
  EXPECT_NE(dump.status, 0) << "a table is still there: " << dump.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "C");
  auto kept = read_file(dir / "letters.json");
  EXPECT_EQ(kept.find("\"disk\": 1"), std::string::npos) << kept;
}

// "list partition" output as the partition tool reads it back: the extended partition's
// line, read with "%s %d %s %d %s %d %s", gives its number first.
TEST(DiskPart, ListPartitionNamesTheExtendedPartition) {
  fs::path dir = fixture::fresh_dir("diskpart_list");
  DUPLORA_ASSERT_FIXTURE(
      build(dir / "d0.img", fixture::TableStyle::Mbr, 80,
            {P("07", 16), P("07", 16), P("05", 0), P("07", 8, std::nullopt, 0, true)}));
  machine_json(dir);
  OnMachine on(dir);
  DiskPartRun r = diskpart(dir, "Select Disk=0\r\nlist partition\r\n");
  ASSERT_EQ(r.code, 0u) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  int extended = -1, logical = -1;
  while (std::getline(lines, line)) {
    char w1[260], w2[260], w3[260], w4[260];
    int n1 = 0, n2 = 0, n3 = 0;
    if (std::sscanf(line.c_str(), "%259s %d %259s %d %259s %d %259s", w1, &n1, w2, &n2, w3, &n3,
                    w4) != 7)
      continue;
    if (line.find("拡張") != std::string::npos)
      extended = n1;
    if (line.find("論理") != std::string::npos)
      logical = n1;
  }
  EXPECT_EQ(extended, 3) << r.output;
  EXPECT_EQ(logical, 5) << r.output;
}

// An extension needs the volume to itself: with a file open on its mount it is refused and
// the table stays as it was.
TEST(DiskPart, ExtendRefusedWhileFilesAreOpen) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "needs FUSE and loop devices: " << why;
  fs::path dir = fixture::fresh_dir("diskpart_busy");
  DUPLORA_ASSERT_FIXTURE(
      build(dir / "d0.img", fixture::TableStyle::Gpt, 64, {P("0700", 16, FsKind::Ntfs)}));
  machine_json(dir);
  OnMachine on(dir);
  const auto before = sfdisk_table(dir / "d0.img");
  auto path = plat::fs::host_path("C:\\keep.txt");
  ASSERT_TRUE(path.ok()) << path.error().text();
  std::ifstream open_file(*path);
  ASSERT_TRUE(open_file.is_open());
  DiskPartRun r = diskpart(dir, "Select Volume=C\r\nExtend Size=10\r\nexit");
  EXPECT_EQ(r.code, 4u) << r.output;
  EXPECT_EQ(sfdisk_table(dir / "d0.img"), before);
}
