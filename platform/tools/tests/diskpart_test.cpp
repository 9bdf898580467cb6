// Tests of the diskpart stand-in, run as the suite runs it ("DiskPart.exe /s script"), with
// the results checked by sfdisk, sgdisk and ntfsresize.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "platform/source_guard.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/file_digest.h"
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

// The partitions of sfdisk's JSON dump of the table, by number.
std::map<int, nlohmann::json> sfdisk_partitions(const fs::path &image) {
  std::map<int, nlohmann::json> out;
  auto r = fixture::run_tool({"sfdisk", "--json", image.string()});
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_object())
    return out;
  for (const auto &p : j["partitiontable"]["partitions"]) {
    std::string node = p["node"].get<std::string>();
    out[std::stoi(node.substr(node.find_last_not_of("0123456789") + 1))] = p;
  }
  return out;
}

// Partitions as sfdisk reads the table: number -> (start, size) in sectors.
std::map<int, std::pair<uint64_t, uint64_t>> sfdisk_table(const fs::path &image) {
  std::map<int, std::pair<uint64_t, uint64_t>> out;
  for (const auto &[n, p] : sfdisk_partitions(image))
    out[n] = {p["start"].get<uint64_t>(), p["size"].get<uint64_t>()};
  return out;
}

// Partitions with their type and boot flag: number -> "type" or "type*".
std::map<int, std::string> sfdisk_types(const fs::path &image) {
  std::map<int, std::string> out;
  for (const auto &[n, p] : sfdisk_partitions(image))
    out[n] = p["type"].get<std::string>() + (p.value("bootable", false) ? "*" : "");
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

// A folder or a FIFO given as the script is unreadable, as a missing file is: exit code 3, at
// once, without an abort. A machine.json that is no file fails the script's commands the same
// way, never aborting or hanging DiskPart.
TEST(DiskPart, ScriptsAndMachinesThatAreNoFiles) {
  fs::path dir = fixture::fresh_dir("diskpart_nofile");
  DUPLORA_ASSERT_FIXTURE(build(dir / "d0.img", fixture::TableStyle::Gpt, 16, {P("0700", 8)}));
  machine_json(dir);
  ASSERT_EQ(::mkfifo((dir / "script.fifo").c_str(), 0644), 0);
  fs::create_directories(dir / "script.folder");
  OnMachine on(dir);
  plat::ProcessOptions opts;
  opts.capture_output = true;
  opts.merge_stderr = true;
  for (const char *name : {"script.folder", "script.fifo"}) {
    auto r = plat::run("diskpart", {"/s", (dir / name).string()}, opts, 20'000);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ(r->exit_code, 3u) << name << "\n" << r->output;
  }

  fs::path script = dir / "select.txt";
  std::ofstream(script) << "select disk 0\r\n";
  EXPECT_EQ(plat::run("diskpart", {"/s", script.string()}, opts, 20'000)->exit_code, 0u);
  for (const char *kind : {"folder", "fifo"}) {
    fs::path broken = dir / (std::string("machine_") + kind);
    fs::create_directories(broken);
    if (std::string(kind) == "folder")
      fs::create_directories(broken / "machine.json");
    else
      ASSERT_EQ(::mkfifo((broken / "machine.json").c_str(), 0644), 0);
    plat::ProcessOptions on_broken = opts;
    on_broken.env = {{"DUPLORA_MACHINE", broken.string()}};
    auto r = plat::run("diskpart", {"/s", script.string()}, on_broken, 20'000);
    ASSERT_TRUE(r.ok()) << kind << ": " << r.error().text();
    // Every program of the suite ends at once on a machine it cannot load, naming why.
    EXPECT_EQ(r->exit_code, static_cast<uint32_t>(plat::kMainFailed)) << kind << "\n" << r->output;
    EXPECT_NE(r->output.find("the machine cannot be loaded"), std::string::npos) << r->output;
  }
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
  auto kept = fixture::file_contents(dir / "letters.json");
  EXPECT_EQ(kept.find("\"disk\": 1"), std::string::npos) << kept;
}

// A copy's guarded source stays guarded in the DiskPart a copy starts: "clean" of it fails and
// the disk keeps every byte.
TEST(DiskPart, CleanOfAGuardedSourceChangesNothing) {
  fs::path dir = fixture::fresh_dir("diskpart_guarded");
  DUPLORA_ASSERT_FIXTURE(
      build(dir / "d0.img", fixture::TableStyle::Gpt, 40, {P("0700", 16, FsKind::Ntfs)}));
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}]})";
  OnMachine on(dir);
  const std::string before = fixture::sha256_file(dir / "d0.img");
  ASSERT_TRUE(plat::storage::guard_source(0).ok());
  DiskPartRun refused = diskpart(dir, "Select Disk=0\r\nclean\r\nexit");
  plat::storage::release_source_guards();
  EXPECT_NE(refused.code, 0u) << refused.output;
  EXPECT_EQ(fixture::sha256_file(dir / "d0.img"), before) << refused.output;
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

// Deletion by partition and by volume: the GPT entry goes and so does its letter; special
// partitions need "override"; an extended partition goes only once it is empty, and the later
// logical drives move down a number as the table numbers them.
TEST(DiskPart, DeletePartitionsAndVolumes) {
  fs::path dir = fixture::fresh_dir("diskpart_delete");
  DUPLORA_ASSERT_FIXTURE(build(dir / "d0.img", fixture::TableStyle::Gpt, 64,
                               {P("ef00", 8), P("0700", 16, FsKind::Ntfs), P("0700", 16)}));
  DUPLORA_ASSERT_FIXTURE(build(dir / "d1.img", fixture::TableStyle::Mbr, 64,
                               {P("07", 8), P("05", 0), P("07", 8, std::nullopt, 0, true),
                                P("0c", 8, std::nullopt, 0, true)}));
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}]})";
  OnMachine on(dir);
  ASSERT_EQ(plat::letters::logical_drive_letters(), "C");
  const std::string gpt = (dir / "d0.img").string(), mbr = (dir / "d1.img").string();

  DiskPartRun esp = diskpart(dir, "Select Disk=0\r\nSelect Partition=1\r\nDelete Partition\r\n");
  EXPECT_EQ(esp.code, 5u) << esp.output;
  DiskPartRun vol = diskpart(dir, "Select Volume=C\r\nDelete Volume noerr\r\nexit");
  ASSERT_EQ(vol.code, 0u) << vol.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "");
  DiskPartRun forced =
      diskpart(dir, "Select Disk=0\r\nSelect Partition=1\r\nDelete Partition override\r\nexit");
  ASSERT_EQ(forced.code, 0u) << forced.output;
  auto left = sfdisk_table(dir / "d0.img");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, 3);
  auto verify = fixture::run_tool({"sgdisk", "-v", gpt});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;

  // MBR: 1 primary, 2 extended, 5 and 6 logical.
  ASSERT_EQ(sfdisk_table(dir / "d1.img").size(), 4u);
  DiskPartRun busy = diskpart(dir, "Select Disk=1\r\nSelect Partition=2\r\nDelete Partition\r\n");
  EXPECT_EQ(busy.code, 5u) << busy.output;
  // The check run numbers as the table will: after 5 goes, the old 6 is 5, then 2 is empty.
  DiskPartRun chain = diskpart(dir, "Select Disk=1\r\nSelect Partition=5\r\nDelete Partition\r\n"
                                    "Select Partition=5\r\nDelete Partition\r\n"
                                    "Select Partition=2\r\nDelete Partition override\r\nexit");
  ASSERT_EQ(chain.code, 0u) << chain.output;
  auto types = sfdisk_types(dir / "d1.img");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types.at(1), "7");
  EXPECT_EQ(fixture::run_tool({"sfdisk", "--verify", mbr}).status, 0);
}

// "active" moves the MBR boot flag to the selected primary partition; GPT disks, logical
// drives and extended partitions are refused.
TEST(DiskPart, ActiveMovesTheBootFlag) {
  fs::path dir = fixture::fresh_dir("diskpart_active");
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 64;
  auto entry = [](uint64_t mib, const char *type, bool active, bool logical) {
    fixture::PartitionSpec ps;
    ps.size_mib = mib;
    ps.type = type;
    ps.active = active;
    ps.logical = logical;
    return ps;
  };
  spec.partitions = {entry(8, "07", true, false), entry(8, "07", false, false),
                     entry(0, "05", false, false), entry(8, "07", false, true)};
  DUPLORA_ASSERT_FIXTURE(fixture::make_disk_image(dir / "d0.img", spec));
  DUPLORA_ASSERT_FIXTURE(build(dir / "d1.img", fixture::TableStyle::Gpt, 16, {P("0700", 8)}));
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}]})";
  OnMachine on(dir);
  ASSERT_EQ(sfdisk_types(dir / "d0.img").at(1), "7*");
  DiskPartRun r = diskpart(dir, "Select Disk=0\r\n Select Partition=2\r\nactive\r\nexit");
  ASSERT_EQ(r.code, 0u) << r.output;
  auto types = sfdisk_types(dir / "d0.img");
  EXPECT_EQ(types.at(1), "7");
  EXPECT_EQ(types.at(2), "7*");
  EXPECT_EQ(types.at(5), "7");
  for (const char *refused : {"Select Disk=0\r\nSelect Partition=3\r\nactive\r\n",
                              "Select Disk=0\r\nSelect Partition=5\r\nactive\r\n",
                              "Select Disk=1\r\nSelect Partition=1\r\nactive\r\n"}) {
    DiskPartRun no = diskpart(dir, refused);
    EXPECT_EQ(no.code, 5u) << refused << no.output;
  }
  EXPECT_EQ(sfdisk_types(dir / "d0.img"), types);
}

// A quick format with the recommended file system: NTFS on a fixed disk (an MBR partition's
// type follows it), FAT on removable media; a volume with open files is refused.
TEST(DiskPart, FormatWritesTheRecommendedFileSystem) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "formatting needs a loop device: " << why;
  fs::path dir = fixture::fresh_dir("diskpart_format");
  auto gpt = build(dir / "d0.img", fixture::TableStyle::Gpt, 64, {P("0700", 16)});
  DUPLORA_ASSERT_FIXTURE(gpt);
  auto mbr = build(dir / "d1.img", fixture::TableStyle::Mbr, 64, {P("83", 20)});
  DUPLORA_ASSERT_FIXTURE(mbr);
  auto usb = build(dir / "d2.img", fixture::TableStyle::Mbr, 64, {P("07", 40, FsKind::Ntfs)});
  DUPLORA_ASSERT_FIXTURE(usb);
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"},
                       {"image": "d2.img", "bus": "usb", "removable": true}]})";
  OnMachine on(dir);
  const std::string quick = "\r\nSelect Partition=1\r\nformat recommended override quick\r\nexit";
  for (int disk : {0, 1, 2}) {
    DiskPartRun r = diskpart(dir, "Select Disk=" + std::to_string(disk) + quick);
    ASSERT_EQ(r.code, 0u) << disk << r.output;
  }
  // NTFS fills the partition but its last sector (the backup boot sector), cluster-rounded.
  for (const auto &[image, part] :
       {std::pair{dir / "d0.img", (*gpt)[0]}, {dir / "d1.img", (*mbr)[0]}}) {
    uint64_t ntfs = ntfs_volume_size(image, part.offset, part.length);
    EXPECT_GT(ntfs, part.length - (64 << 10)) << image;
    EXPECT_LT(ntfs, part.length) << image;
  }
  EXPECT_EQ(sfdisk_types(dir / "d1.img").at(1), "7");
  const auto &u = (*usb)[0];
  fs::path part = dir / "usb.part";
  ASSERT_TRUE(fixture::extract_partition(dir / "d2.img", u, part).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", part.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(sfdisk_types(dir / "d2.img").at(1), "e"); // FAT16 by its 40 MiB, LBA-addressed

  // The formatted volumes now take part in automount.
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CDE");
  auto path = plat::fs::host_path("C:\\busy.txt", plat::fs::Access::Write);
  ASSERT_TRUE(path.ok()) << path.error().text();
  std::ofstream open_file(*path);
  ASSERT_TRUE(open_file.is_open());
  DiskPartRun busy = diskpart(dir, "Select Volume=C" + quick.substr(quick.find("\r\nformat")));
  EXPECT_EQ(busy.code, 4u) << busy.output;
}

// The running system's volume and the partition its disk starts from are never deleted or
// formatted, "override" or not; under Windows PE nothing runs from the disks.
TEST(DiskPart, RunningSystemIsNeverDeletedOrFormatted) {
  fs::path dir = fixture::fresh_dir("diskpart_system");
  auto placed = build(dir / "d0.img", fixture::TableStyle::Gpt, 64,
                      {P("ef00", 8), P("0700", 24), P("0700", 8)});
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::VolumeContent windows;
  windows.entries = {fixture::file_entry("Windows/System32/kernel32.dll", "system")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, (*placed)[1], windows));
  const auto before = sfdisk_table(dir / "d0.img");
  const std::string delete_windows =
      "Select Disk=0\r\nSelect Partition=2\r\nDelete Partition override\r\n";
  {
    std::ofstream(dir / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}]})";
    OnMachine on(dir);
    ASSERT_EQ(plat::letters::system_drive().value_or('?'), 'C');
    for (const std::string &script : std::vector<std::string>{
             "Select Volume=C\r\nDelete Volume\r\n", delete_windows,
             "Select Disk=0\r\nSelect Partition=1\r\nDelete Partition override\r\n",
             "Select Volume=C\r\nformat recommended override quick\r\n"}) {
      DiskPartRun r = diskpart(dir, script);
      EXPECT_EQ(r.code, 4u) << script << r.output;
      EXPECT_EQ(sfdisk_table(dir / "d0.img"), before) << script;
    }
  }
  std::ofstream(dir / "machine.json")
      << R"({"system_disk": 0, "pe": true, "disks": [{"image": "d0.img"}]})";
  OnMachine on(dir);
  DiskPartRun r = diskpart(dir, delete_windows);
  EXPECT_EQ(r.code, 0u) << r.output;
  EXPECT_EQ(sfdisk_table(dir / "d0.img").count(2), 0u);
}
