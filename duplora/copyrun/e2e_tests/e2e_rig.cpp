// Rig of the copy run's end-to-end tests: source disks, test machines, the wizard's plan, checks.
#include "duplora/copyrun/e2e_tests/e2e_rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "duplora/base/log.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "libs/volumelib/tests/fat_test_util.h"
#include "platform/fs.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "testing/file_contents.h"
#include "testing/file_digest.h"
#include "testing/ntfs_rich_volume.h"

namespace e2e {

namespace {

// Two lowercase digits per byte, the high half first: the byte 0x4f gives "4f", so a 32-byte
// digest becomes 64 characters.
std::string Hex(const unsigned char *digest, unsigned length) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// The first variable turns off the boot sector checks of mtools, the second makes it take file
// names as UTF-8.
fixture::ToolOptions MtoolsEnv() {
  fixture::ToolOptions options;
  options.env = {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}};
  return options;
}

// Writes bytes into a file at an offset.
bool PutBytes(const fs::path &file, uint64_t offset, const std::string &bytes) {
  // Opening for both reading and writing keeps the file's other bytes, where opening for writing
  // alone would empty it. The file must exist already. A failed open leaves the stream failed, so
  // the one test at the end covers it too.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Anything the file held is dropped first, and growing it from empty makes it read as zeros over
// its whole length.
bool MakeSparse(const fs::path &file, uint64_t bytes) {
  std::ofstream(file, std::ios::binary).close();
  std::error_code ec;
  fs::resize_file(file, bytes, ec);
  return !ec;
}

// A FAT16 volume made by mkfs.fat and filled by mtools, put into the image at the partition.
plat::Status MakeFat16(const fs::path &image, const fixture::PlacedPartition &part,
                       const PartPlan &plan, const fs::path &work) {
  const fs::path scratch = work / "fat16.img";
  if (!MakeSparse(scratch, part.length))
    return plat::fail(plat::kWriteFault, "scratch file");
  // The volume is made in a scratch file of the partition's exact length, so mkfs.fat can't know
  // where it will lie and is told through -h: a partition at byte 1048576 gets 1048576 / 512 =
  // 2048 hidden sectors.
  auto made = fixture::run_tool({"mkfs.fat", "-F", "16", "-h", std::to_string(part.offset / 512),
                                 "-n", plan.label, scratch.string()});
  if (made.status != 0)
    return plat::fail(plat::kGenFailure, "mkfs.fat: " + made.output);
  const fixture::ToolOptions env = MtoolsEnv();
  for (const fixture::TreeEntry &entry : plan.entries) {
    const std::string path = "::/" + fixture::slash_path(entry.path);
    if (entry.folder) {
      // The status isn't looked at, because the folder may exist already as the parent of an
      // earlier file.
      fixture::run_tool({"mmd", "-i", scratch.string(), path}, env);
      continue;
    }
    // Parent folders first.
    std::string parent = fixture::slash_path(entry.path);
    std::vector<std::string> parents;
    // Cuts the path at each slash, outermost folder first, since mmd needs the parent to be there:
    // "data/deep/er/leaf.txt" gives "data", "data/deep" and "data/deep/er". Folders made for
    // earlier entries come up again, and "-D s" lets mmd skip them.
    for (size_t at = parent.find('/'); at != std::string::npos; at = parent.find('/', at + 1))
      parents.push_back(parent.substr(0, at));
    for (const std::string &p : parents)
      fixture::run_tool({"mmd", "-D", "s", "-i", scratch.string(), "::/" + p}, env);
    const fs::path content = work / "entry.bin";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // mcopy reads them. Each entry overwrites the same file.
    std::ofstream(content, std::ios::binary) << fixture::entry_bytes(entry);
    auto copied = fixture::run_tool({"mcopy", "-i", scratch.string(), content.string(), path}, env);
    if (copied.status != 0)
      return plat::fail(plat::kGenFailure, "mcopy: " + copied.output);
  }
  return fixture::copy_into(scratch, image, part.offset, part.length);
}

// The result is left in the disk itself: an empty why means it was built. The name, style, size
// and parts must be filled in before the call.
void Build(SourceDisk &s) {
  // The basic tools are asked for whatever the parts hold, so a disk without exFAT is skipped as
  // well when mkfs.exfat is not installed.
  std::vector<const char *> tools = {"sgdisk",     "sfdisk",     "mkntfs",     "ntfscat",
                                     "mkfs.fat",   "mcopy",      "mkfs.exfat", "fsck.fat",
                                     "fsck.exfat", "ntfsresize", "ntfsfix",    "hivexregedit"};
  for (const PartPlan &p : s.parts)
    if (p.rich)
      tools.insert(tools.end(), {"ntfs-3g", "ntfsinfo", "getfattr"});
  for (const char *tool : tools)
    if (!fixture::have_tool(tool)) {
      s.why = std::string(tool) + " is not installed";
      s.skip = true;
      return;
    }
  const fs::path dir = fixture::fresh_dir("e2e_source_" + s.name);
  s.image = dir / "source.img";
  fixture::DiskImageSpec spec;
  spec.style = s.style;
  spec.size_mib = s.sizeMib;
  for (const PartPlan &p : s.parts)
    spec.partitions.push_back(p.spec);
  auto placed = fixture::make_disk_image(s.image, spec);
  if (!placed) {
    s.why = placed.error().text();
    return;
  }
  // Entry i of placed belongs to entry i of parts; the loop below, the volume letters and the
  // planned parts all rely on this pairing.
  s.placed = placed.value();
  for (size_t i = 0; i < s.parts.size(); ++i) {
    const PartPlan &p = s.parts[i];
    const fixture::PlacedPartition &at = s.placed[i];
    // Raw content and a pattern that was written leave this status as it is, so a default one has
    // to count as success.
    plat::Status made;
    switch (p.content) {
    case Content::Raw:
      break;
    case Content::Pattern:
      // The number given with the length depends on the part's index, 701 for the part at index 1,
      // so it differs between the parts of one disk.
      if (!PutBytes(s.image, at.offset, fixture::pattern_bytes(at.length, 700 + i)))
        made = plat::fail(plat::kWriteFault, "pattern");
      break;
    case Content::Fat16:
      made = MakeFat16(s.image, at, p, dir);
      break;
    case Content::Ntfs:
      if (p.rich) {
        // The plan shares its specification as a constant, so a copy takes the part's entries and
        // label, replacing those it came with.
        fixture::RichNtfsSpec rich = *p.rich;
        rich.entries = p.entries;
        rich.label = p.label;
        made = fixture::make_rich_ntfs(s.image, at, rich);
        break;
      }
      // Ordinary NTFS is made by the same call as FAT32 and exFAT; only a rich volume has a maker
      // of its own.
      [[fallthrough]];
    case Content::Fat32:
    case Content::Exfat: {
      fixture::VolumeContent content;
      content.kind = p.content == Content::Ntfs    ? fixture::FsKind::Ntfs
                     : p.content == Content::Fat32 ? fixture::FsKind::Fat32
                                                   : fixture::FsKind::Exfat;
      content.label = p.label;
      // Each volume of a disk gets its own serial: 0x1000 for the first part, 0x1001 for the
      // second.
      content.serial = 0x1000 + i;
      content.entries = p.entries;
      made = fixture::make_volume(s.image, 512, at, content);
      break;
    }
    }
    if (!made.ok()) {
      s.why = p.label + ": " + made.error().text();
      s.skip = made.error().code == plat::kNotSupported;
      return;
    }
  }
  // Taken last, once every volume is in the image. A build that stopped early leaves it empty.
  s.sha = Sha256File(s.image);
}

// The BCD store of the Windows tree, for the boot partition of an MBR disk.
std::string BcdOf(const std::vector<fixture::TreeEntry> &tree) {
  for (const auto &entry : tree)
    if (fixture::slash_path(entry.path) == "EFI/Microsoft/Boot/BCD")
      return fixture::entry_bytes(entry);
  // Also the way out when the tree could not be made and is empty; why is set by then, and the
  // disk is not built.
  return {};
}

// The lock is held through the whole build, so a second caller waits instead of building the same
// disk again. The disks sit behind pointers in a static map, so a returned reference stays valid
// when others are added. A failed disk is kept too and is not tried again.
const SourceDisk &Cached(const char *name, SourceDisk (*make)(std::string *why)) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SourceDisk>> built;
  std::lock_guard<std::mutex> lock(mutex);
  auto &slot = built[name];
  if (!slot) {
    std::string why;
    slot = std::make_unique<SourceDisk>(make(&why));
    // Set before Build, which names the disk's folder after it.
    slot->name = name;
    // A reason here means the trees for the parts are missing, so nothing is built. As skip stays
    // false, tests that need the disk fail rather than skip.
    if (!why.empty())
      slot->why = why;
    else
      Build(*slot);
  }
  return *slot;
}

SourceDisk MakeGpt(std::string *why) {
  SourceDisk s;
  s.style = fixture::TableStyle::Gpt;
  // The parts take 40 + 16 + 48 + 24 = 128 MiB; the other 8 leave room for alignment and the two
  // partition tables.
  s.sizeMib = 136;
  const auto windows = Trees("windows", why);
  const auto esp = Trees("esp", why);
  s.parts = {
      Part(40, "ef00", Content::Fat32, 0, "SYSTEM", esp),
      Part(16, "0c01", Content::Pattern, 0, "MSR"),
      Part(48, "0700", Content::Ntfs, 'C', "WINDOWS", windows),
      Part(24, "2700", Content::Ntfs, 0, "RECOVERY",
           {fixture::sized_file("Recovery\\WindowsRE\\Winre.wim", 2 << 20, 21),
            fixture::file_entry("Recovery\\WindowsRE\\ReAgent.xml", "<?xml version='1.0'?>\r\n")}),
  };
  return s;
}

SourceDisk MakeMbr(std::string *why) {
  SourceDisk s;
  s.style = fixture::TableStyle::Mbr;
  s.sizeMib = 160;
  const auto windows = Trees("windows", why);
  PartPlan boot = Part(24, "07", Content::Ntfs, 0, "SYSTEMRES",
                       {fixture::file_entry("Boot\\BCD", BcdOf(windows)),
                        fixture::sized_file("bootmgr", 400 * 1024 + 5, 31)});
  boot.spec.active = true;
  // The container is a part like the others, with nothing written into it, so that parts and
  // placed keep the same order and count.
  PartPlan extended = Part(80, "05", Content::Raw, 0, "EXT");
  PartPlan fat32 = Part(40, "0c", Content::Fat32, 'D', "DATA",
                        {fixture::sized_file("data\\archive.bin", 2 << 20, 41),
                         fixture::file_entry("readme.txt", "FAT32 logical drive\r\n"),
                         fixture::file_entry("data\\deep\\er\\leaf.txt", "leaf\r\n")});
  fat32.spec.logical = true;
  fat32.spec.start_mib = 74; // 1 MiB inside the container, which starts at 73 MiB
  PartPlan exfat = Part(32, "07", Content::Exfat, 'E', "MEDIA",
                        {fixture::sized_file("media\\clip.bin", 3 << 20, 51),
                         fixture::file_entry("notes.txt", "exFAT logical drive\r\n")});
  exfat.spec.logical = true;
  // The FAT32 drive ends at 74 + 40 = 114 MiB, which leaves 1 MiB before this one for its table
  // sector. This one ends at 147 MiB, inside the container's 73 to 153 MiB.
  exfat.spec.start_mib = 115;
  s.parts = {boot, Part(48, "07", Content::Ntfs, 'C', "WINDOWS", windows), extended, fat32, exfat};
  return s;
}

// The parameter is unused, as these parts need none of the shared trees; it is there to fit the
// function type Cached takes.
SourceDisk MakeSmall(std::string *) {
  SourceDisk s;
  s.style = fixture::TableStyle::Mbr;
  s.sizeMib = 48;
  s.parts = {
      Part(32, "06", Content::Fat16, 'F', "OLDDATA",
           {fixture::sized_file("big.bin", 3 << 20, 61),
            fixture::file_entry("hello.txt", "FAT16 volume\r\n"),
            fixture::sized_file("docs\\note.txt", 5000, 62)}),
      Part(8, "83", Content::Pattern, 0, "RAW"),
  };
  return s;
}

// Splits every file of the folder at CR LF. A folder that can't be opened gives no lines. Files
// come in the order the directory lists them, which need not be the order of writing.
std::vector<std::string> LogLinesIn(const fs::path &folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      // A last line without an ending is kept: "a\r\nb" gives "a", then "b" with end at 4, and
      // start becomes 6, past the text, which ends the loop.
      if (end == std::string::npos)
        end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
  }
  return lines;
}

} // namespace

// Nothing is cached here, so each call builds anew, in a folder named after the disk.
void BuildSourceDisk(SourceDisk &s) { Build(s); }

PartPlan Part(uint64_t mib, const char *type, Content content, char letter, const char *label,
              std::vector<fixture::TreeEntry> entries) {
  PartPlan p;
  p.spec.size_mib = mib;
  p.spec.type = type;
  p.content = content;
  p.letter = letter;
  p.label = label;
  p.entries = std::move(entries);
  return p;
}

std::vector<fixture::TreeEntry> Trees(const char *which, std::string *why) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // Both trees are stored together and only once both were made, so a filled windows means esp is
  // filled too. After a failure neither is set, and the next call tries again.
  static std::optional<std::vector<fixture::TreeEntry>> windows, esp;
  if (!windows) {
    const fs::path work = fixture::fresh_dir("e2e_trees");
    auto w = fixture::windows_like_tree(work);
    auto e = fixture::esp_tree(work);
    if (!w || !e) {
      *why = !w ? w.error().text() : e.error().text();
      return {};
    }
    windows = w.value();
    esp = e.value();
  }
  // Anything but "esp" gives the Windows tree. The caller gets a copy it may change.
  return std::string(which) == "esp" ? *esp : *windows;
}

const SourceDisk &GptSource() { return Cached("gpt", MakeGpt); }
const SourceDisk &MbrSource() { return Cached("mbr", MakeMbr); }
const SourceDisk &SmallSource() { return Cached("small", MakeSmall); }

// ---- Machine ---------------------------------------------------------------------------------

CopyMachine::CopyMachine(const std::string &name, const SourceDisk &source, const MachinePlan &plan)
    : source_(source), plan_(plan), dir_(fixture::fresh_dir("e2e_" + name)) {
  // Failures are reported through why, not thrown. The constructor then returns early with on_
  // still empty, which the destructor has to cope with.
  if (!source.why.empty()) {
    why = source.why;
    skip = source.skip;
    return;
  }
  auto copied =
      fixture::run_tool({"cp", "--sparse=always", source.image.string(), SourceImage().string()});
  if (copied.status != 0 || !MakeSparse(TargetImage(), plan.targetMib << 20)) {
    why = "the machine's disks could not be made: " + copied.output;
    return;
  }
  fs::create_directories(dir_ / "pe" / "Windows" / "System32");
  fs::create_directories(dir_ / "log");

  plat::Machine machine;
  machine.pe = plan.pe;
  machine.time_scale = 0;
  machine.firmware =
      source.style == fixture::TableStyle::Gpt ? plat::Firmware::Uefi : plat::Firmware::Bios;
  auto disk0 =
      fixture::machine_disk(SourceImage(), "Source Disk", "SRC-0001", plat::BusType::Sata, 512);
  disk0.faults = plan.sourceFaults;
  // The source is write-protected: a write of the copy to it fails (and shows in the run)
  // instead of changing it, and file-level mounts of its volumes are read-only.
  disk0.read_only = true;
  auto disk1 = fixture::machine_disk(TargetImage(), "Target Disk", "TGT-0001", plat::BusType::Sata,
                                     plan.targetSectorSize);
  disk1.faults = plan.targetFaults;
  machine.disks = {disk0, disk1};
  // Gives each lettered part a volume on the disk with this index in machine.disks. The partition
  // number comes from the placement, since it need not follow from the part's position.
  const auto letters = [&](const SourceDisk &disk, int number) {
    for (size_t i = 0; i < disk.parts.size(); ++i) {
      if (disk.parts[i].letter == 0)
        continue;
      plat::VolumeSpec volume;
      volume.letter = disk.parts[i].letter;
      volume.disk = number;
      volume.partition = disk.placed[i].number;
      machine.volumes.push_back(volume);
    }
  };
  if (plan.systemDisk != nullptr) {
    if (!plan.systemDisk->why.empty()) {
      why = plan.systemDisk->why;
      skip = plan.systemDisk->skip;
      return;
    }
    const fs::path image = dir_ / "disk2.img";
    auto placed = fixture::run_tool(
        {"cp", "--sparse=always", plan.systemDisk->image.string(), image.string()});
    if (placed.status != 0) {
      why = "the system disk could not be made: " + placed.output;
      return;
    }
    // The third disk in the list, hence index 2 for system_disk and for its letters below.
    machine.disks.push_back(
        fixture::machine_disk(image, "System Disk", "SYS-0001", plat::BusType::Sata, 512));
    machine.system_disk = 2;
    letters(*plan.systemDisk, 2);
  } else {
    plat::VolumeSpec system;
    system.letter = 'X';
    system.folder = dir_ / "pe";
    machine.volumes.push_back(system);
  }
  letters(source, 0);
  // The folder's description and the answers have to be on file before OnMachine is set up on the
  // folder below.
  if (auto written = fixture::write_machine_folder(dir_, machine); !written.ok()) {
    why = written.error().text();
    return;
  }
  if (!plan.answersJson.empty())
    std::ofstream(dir_ / "answers.json") << plan.answersJson;

  // From here on the state of the whole process changes: admin override, prompt handler, transfer
  // hook and log globals. What an earlier test left is cleared first. Only one machine can be in
  // use at a time, as the end of one would clear the settings of another.
  on_ = std::make_unique<fixture::OnMachine>(dir_);
  plat::registry::set_admin_override(true);
  plat::clear_recorded();
  plat::set_handler({});
  SetSectorTransferHook({});
  g_LogEnabled = 1;
  g_LogLevel = 0;
  g_LogFolder = (dir_ / "log").string();
}

CopyMachine::~CopyMachine() {
  SetSectorTransferHook({});
  plat::registry::set_admin_override(std::nullopt);
  on_.reset();
  g_LogFolder.clear();
}

// The list must have room for kMaxLogicDrives records. All of them are zeroed, so those behind the
// returned count are empty.
int ReadSourcePartitions(LogicDRIVE *list, std::string *why) {
  if (!EnumerateDisks() || !RebuildDriveTables()) {
    *why = "the disk model could not be read";
    return 0;
  }
  std::memset(list, 0, sizeof(LogicDRIVE) * kMaxLogicDrives);
  const int count = GetDiskPartitions(0, list);
  if (count <= 0) {
    *why = "the disk model lists no partition of the source";
    return 0;
  }
  return count;
}

// The globals outlive a test, so the ones with a fixed value are written each time too; otherwise
// a choice of an earlier run in the same program would carry over.
void SetRunGlobals(const RunStyle &style, const LogicDRIVE *source, int count) {
  g_SourceIsGpt = style.sourceGpt ? 1 : 0;
  g_TargetIsGpt = style.targetGpt ? 1 : 0;
  g_KeepPartitionStyle = style.keepStyle ? 1 : 0;
  g_ResizeToTarget = 0;
  g_DeadCopy = 0;
  g_CommandLineMode = 0;
  g_SettingsFileMode = 0;
  g_SourceDiskNumber = 0;
  g_TargetDiskNumber = 1;
  g_IgnoreIoErrors = style.ignoreIoErrors ? 1 : 0;
  g_DroppedPartitionCount = 0;
  std::memset(g_SourceWorkList, 0, sizeof g_SourceWorkList);
  std::copy_n(source, std::min(count, kMaxLogicDrives), g_SourceWorkList);
  g_SourceWorkCount = count;
}

void FinishPlan(bool targetGpt) {
  CompareDiskGeometry(0, 1);
  SetEraseSourceDisk(0);
  EraseTargetDisk(1, 0);
  // Comes after the erase, so that the signature goes onto the emptied disk.
  if (!targetGpt)
    EnsureDiskSignature(1);
}

bool CopyMachine::Plan(const PlanEdit &edit) {
  // This list stays as it was read. It becomes the run's work list, and its Ids later tie layout
  // records back to the source; the letters are cleared in a copy of it.
  LogicDRIVE sourceList[kMaxLogicDrives] = {};
  const int count = ReadSourcePartitions(sourceList, &why);
  if (count <= 0)
    return false;
  const bool gpt = source_.style == fixture::TableStyle::Gpt;
  SetRunGlobals({gpt, gpt, true, plan_.ignoreIoErrors}, sourceList, count);

  LogicDRIVE list[kMaxLogicDrives] = {};
  std::memcpy(list, sourceList, sizeof list);
  ClearBootOnlyLetters(list, count);
  LogicDRIVE layout[kMaxLogicDrives] = {};
  int length = FitPartitionsToDisk(0, 1, count, list, layout);
  if (length <= 0) {
    why = "the source does not fit the target (FitPartitionsToDisk " + std::to_string(length) + ")";
    return false;
  }

  // Sectors of the target, not of the source: 2048 per MiB with 512-byte sectors, 256 with
  // 4096-byte ones.
  const uint64_t perMib = (1u << 20) / plan_.targetSectorSize;
  // Letter 0 finds nothing, so a default PlanEdit leaves the fitted layout unchanged.
  auto indexOf = [&](char letter) {
    for (int i = 0; i < length; ++i)
      if (letter != 0 && layout[i].DriveLetter == static_cast<uint8_t>(letter))
        return i;
    return -1;
  };
  if (const int i = indexOf(edit.growLetter); i >= 0) {
    const uint64_t grow = edit.growMib * perMib;
    layout[i].SectorCount += grow;
    layout[i].NewSectorCount = layout[i].SectorCount;
    // All records behind the grown one move by the same distance, so their gaps stay the same.
    // Growing by 8 MiB at 512 bytes per sector adds 16384 to each start. A logical drive's table
    // sector moves with it; 0 means the record has none.
    for (int j = i + 1; j < length; ++j) {
      layout[j].StartSector += grow;
      if (layout[j].EbrSector != 0)
        layout[j].EbrSector += grow;
    }
  }
  // The new length is set outright, 40 MiB being 81920 sectors of 512 bytes. The partitions behind
  // stay where they are, and the room given up is turned into free space below.
  if (const int i = indexOf(edit.shrinkLetter); i >= 0) {
    layout[i].SectorCount = edit.shrinkMib * perMib;
    layout[i].NewSectorCount = layout[i].SectorCount;
  }
  // The user's deletions on the layout page: the partition's place becomes free space.
  for (int p : edit.leaveOut) {
    if (p < 0 || p >= count)
      continue;
    // Positions count in the source's list, while the layout may hold other records and gets
    // shorter with each deletion, so the record is looked up by its Id each time.
    const int i = FindDriveById(layout, length, sourceList[p].Id);
    if (i < 0)
      continue;
    // Closes the gap and clears the slot left over at the end: with 5 records and i = 2, records 3
    // and 4 move down, record 4 is zeroed and the length becomes 4.
    std::memmove(&layout[i], &layout[i + 1], sizeof(LogicDRIVE) * (length - i - 1));
    std::memset(&layout[--length], 0, sizeof(LogicDRIVE));
  }
  // Has to follow the edits and deletions, whose gaps it records. It may change the number of
  // records, so the loops below use the new length.
  RebuildFreeSpaceEntries(layout, &length, GetDiskSectorCount(1, gpt ? 1 : 0), gpt ? 1 : 0);
  if (gpt) {
    for (int i = 0; i < length; ++i) {
      // A record without a type GUID is left alone. The others get a new unique GUID, so that
      // source and target, both in one machine, don't carry the same partition identities.
      if (std::all_of(layout[i].TypeGuid, layout[i].TypeGuid + 16, [](uint8_t b) { return !b; }))
        continue;
      plat::Guid guid;
      GenerateGuid(&guid);
      std::memcpy(layout[i].UniqueGuid, guid.bytes.data(), 16);
    }
  } else if (!AdjustLogicalTableSectors(layout, &length)) {
    why = "the logical drives' table sectors could not be placed";
    return false;
  }
  std::memcpy(g_TargetLayout, layout, sizeof layout);
  g_TargetLayoutCount = length;
  FinishPlan(gpt);

  // Emptied first so that planning again doesn't add to an older plan. Each layout record is then
  // traced by Id to its source record, and from there by its start to the part it was built from.
  // Free space and the extended container have no contents to check and are left out.
  planned_.clear();
  for (int i = 0; i < length; ++i) {
    const int s = FindDriveById(sourceList, count, layout[i].Id);
    if (s < 0 || IsFreeSpaceDrive(layout[i]) || IsExtendedDrive(layout[i]))
      continue;
    // The source disk has 512-byte sectors whatever the target has, so start sector 2048 matches
    // the part placed at byte 1048576. The planned start and length stay in target sectors and
    // need the target's sector size to become bytes.
    for (size_t p = 0; p < source_.placed.size(); ++p)
      if (source_.placed[p].offset == sourceList[s].StartSector * 512)
        planned_.push_back({p, layout[i].StartSector, layout[i].SectorCount});
  }
  return true;
}

// Plan must have succeeded first, since the job works from the globals it sets.
CopyRunResult CopyMachine::Run(CopyRunHost *host) {
  HeadlessCopyRunHost own;
  StartCopyJob(0, 1, host != nullptr ? host : &own);
  // File-level mounts of the machine's volumes are taken away before the images are checked.
  plat::fs::unmount_all();
  SetSectorTransferHook({});
  if (host == nullptr)
    return own.result();
  // Only a headless host can hand over a result. For other hosts an empty one is returned, and the
  // caller has to ask its own host.
  if (auto *headless = dynamic_cast<HeadlessCopyRunHost *>(host))
    return headless->result();
  return {};
}

// Counts lines, not occurrences: a line with the fragment twice counts once.
int CopyMachine::CountLog(const std::string &fragment) const {
  int n = 0;
  for (const auto &line : LogLinesIn(dir_ / "log"))
    if (line.find(fragment) != std::string::npos)
      ++n;
  return n;
}

std::string CopyMachine::LogText() const {
  std::string all;
  for (const auto &line : LogLinesIn(dir_ / "log"))
    all += line + "\n";
  return all;
}

std::string CopyMachine::PromptsLog() const {
  return fixture::file_contents(dir_ / "run" / "prompts.log");
}

// ---- Checks ----------------------------------------------------------------------------------

std::string Sha256(const std::string &bytes) {
  // The buffer fits the longest digest OpenSSL has; length comes back as 32 for SHA-256, and only
  // those bytes are turned into text.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string Sha256File(const fs::path &file) {
  // Images are sparse and large: their holes are hashed without being read.
  return fixture::sha256_file(file);
}

std::vector<uint8_t> ReadBytes(const fs::path &file, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(length));
  // Near the end of the file the result is shorter than asked for: 16 bytes requested with 10 left
  // give 10. A file that can't be opened gives none, so callers should compare sizes as well.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

namespace {

// The volume as a file of its own, beside the image.
fs::path Extract(const fs::path &image, uint64_t offset, uint64_t length) {
  // The offset in the name keeps the volumes of one image apart, as in "disk1.img.1048576.vol".
  // The path is returned even when extraction failed; no file is there then, and the tool run on
  // it reports the error. The caller removes the file.
  const fs::path out = image.string() + "." + std::to_string(offset) + ".vol";
  if (!fixture::extract_partition(image, {0, offset, length}, out).ok())
    fs::remove(out);
  return out;
}

} // namespace

std::optional<std::map<std::string, std::string>> VolumeFiles(const fs::path &image,
                                                              uint64_t offset, uint64_t length,
                                                              const PartPlan &part,
                                                              std::string *why) {
  std::map<std::string, std::string> files;
  if (part.content == Content::Fat16 || part.content == Content::Fat32) {
    // FAT is read straight from the image at the offset, so nothing is extracted on this path.
    for (const auto &[path, bytes] : fattest::fat_files(image, offset))
      files[path] = bytes;
    // No files counts as a failure, so that an unreadable volume isn't taken for an empty one.
    if (files.empty()) {
      *why = "mtools read no file";
      return std::nullopt;
    }
    return files;
  }
  const fs::path volume = Extract(image, offset, length);
  if (part.content == Content::Exfat) {
    auto read = fattest::exfat_files(volume);
    fs::remove(volume);
    if (!read) {
      *why = read.error().text();
      return std::nullopt;
    }
    return read.value();
  }
  // Only the files the source was made with are asked for, so an additional file on an NTFS copy
  // goes unnoticed here.
  for (const fixture::TreeEntry &entry : part.entries) {
    if (entry.folder)
      continue;
    const std::string path = fixture::slash_path(entry.path);
    const fs::path out = volume.string() + ".file";
    // The word after the script becomes $0, so the volume is $1, the path $2 and the output $3. As
    // arguments they keep spaces and quotes in names intact. The redirection sends the contents to
    // a file, which leaves the captured output for error messages.
    auto cat = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                                  volume.string(), path, out.string()});
    if (cat.status != 0) {
      *why = "ntfscat " + path + ": " + cat.output;
      fs::remove(volume);
      return std::nullopt;
    }
    files[path] = fixture::file_contents(out);
    fs::remove(out);
  }
  fs::remove(volume);
  return files;
}

// The tools work on an extracted file, so the image itself stays as the copy left it.
std::string CheckVolume(const fs::path &image, uint64_t offset, uint64_t length, Content kind) {
  const fs::path volume = Extract(image, offset, length);
  std::string problems;
  std::string output;
  switch (kind) {
  case Content::Fat16:
  case Content::Fat32:
    if (!fattest::fsck_fat(volume, &output))
      problems = "fsck.fat -n: " + output;
    break;
  case Content::Exfat:
    if (!fattest::fsck_exfat(volume, &output))
      problems = "fsck.exfat -n: " + output;
    break;
  case Content::Ntfs: {
    // Both NTFS tools run even if the first one complains, and their messages are joined.
    auto info = fixture::run_tool({"ntfsresize", "-i", "-f", volume.string()});
    if (info.status != 0)
      problems += "ntfsresize -i -f: " + info.output;
    auto fix = fixture::run_tool({"ntfsfix", "-n", volume.string()});
    if (fix.status != 0)
      problems += "ntfsfix -n: " + fix.output;
    break;
  }
  // Raw and Pattern parts hold no file system, so there is nothing to report.
  default:
    break;
  }
  fs::remove(volume);
  return problems;
}

uint64_t NtfsVolumeBytes(const fs::path &image, uint64_t offset, uint64_t length) {
  const fs::path volume = Extract(image, offset, length);
  auto info = fixture::run_tool({"ntfsresize", "-i", "-f", volume.string()});
  fs::remove(volume);
  std::smatch m;
  // Takes the digits from the tool's text: "Current volume size: 50327552 bytes" gives 50327552.
  // The exit status isn't used; output without this line gives 0.
  static const std::regex size("Current volume size: ([0-9]+) bytes");
  if (!std::regex_search(info.output, m, size))
    return 0;
  return std::stoull(m[1].str());
}

} // namespace e2e
