// The target erase, the removal of the product's firmware
// boot entries for the target, and the mounted-device name of a partition.
#include "duplora/copyrun/target_erase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/gpt_table_writer.h"
#include "duplora/copyengine/volume_locks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/firmware_entries.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "platform/bytes.h"
#include "platform/firmware.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/source_guard.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/text.h"
#include "platform/volume.h"

// Clears a copy's target disk and gives it an empty partition layout, after checks that keep the
// copy source and the running system's disk out of reach. An erase goes from the refusal check and
// the user's question through the caller's last hook and the firmware clean-up to the wipe, and
// ends by putting the old disk signature back into sector 0. The old layout and partition records
// are read before anything is cleared, because the locks, the registry clean-up and the new
// identity depend on them. The wipe shares the global volume locks with the rest of the program
// and adds its own for volumes those do not cover.
std::string g_EraseStartTime;

namespace {

using plat::storage::Volume;

// Counted in sectors, not bytes: 1 MiB on a disk with 512-byte sectors, 8 MiB with 4096-byte ones.
constexpr uint64_t kEraseSectors = 2048;
constexpr const char *kMountedDevicesKey = "SYSTEM\\MountedDevices";
constexpr const char *kGlobalVariableGuid = "{8BE4DF61-93CA-11d2-AA0D-00E098032B8C}";
// Limits both the boot order, to 1024 two-byte numbers, and the size of a boot option that is
// examined.
constexpr size_t kMaxVariableBytes = 2048;

// Whether a held lock (or one of `extra`) covers the partition at (disk, offset).
bool IsHeld(int disk, uint64_t offset, const std::vector<std::unique_ptr<Volume>> &extra) {
  // Compares disk and byte offset rather than letters, so a volume without a letter is recognised
  // too. Empty slots and volumes that are open but not locked do not count.
  auto covers = [&](const std::unique_ptr<Volume> &v) {
    return v && v->locked() && v->disk_number() == disk && v->disk_offset() == offset;
  };
  return std::any_of(std::begin(g_VolumeLocks), std::end(g_VolumeLocks), covers) ||
         std::any_of(extra.begin(), extra.end(), covers);
}

// The text of a disk's current identity for the mounted-device clean-up.
struct OldIdentity {
  // Raw, the default, matches neither style test in ForgetMountedDevicesOfDisk, so for such a disk
  // only the values named by letter are removed.
  plat::storage::PartitionStyle style = plat::storage::PartitionStyle::Raw;
  uint32_t signature = 0;
  std::vector<plat::Guid> partitions;
};

OldIdentity IdentityOf(const plat::storage::Layout &layout) {
  OldIdentity id;
  id.style = layout.style;
  id.signature = layout.mbr_signature;
  // Null GUIDs are left out, since one would match a registry value whose GUID bytes are all zero.
  for (const auto &p : layout.partitions)
    if (!p.unique_guid.is_null())
      id.partitions.push_back(p.unique_guid);
  return id;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S]", &tm);
  return text;
}

// Bytes per sector of a disk; 512 when it does not open.
uint32_t DiskSectorSize(int disk) {
  DiskHandle handle = OpenPhysicalDrive(static_cast<unsigned>(disk));
  const uint32_t size = handle ? GetSectorSizeOfHandle(handle) : 512;
  ClosePhysicalDrive(handle);
  return size;
}

// Must be called on every way out of DeleteTargetHDD once locking has begun. It drops both the
// global locks and the caller's own, and leaves the list empty.
void ReleaseLocks(std::vector<std::unique_ptr<Volume>> &extra) {
  UnlockAllDrives();
  for (auto &v : extra)
    if (v && v->locked())
      (void)v->unlock();
  extra.clear();
}

} // namespace

// ---- Guards ---------------------------------------------------------------------------------

namespace {
// -1 stands for no disk, as disk numbers start at 0. It is atomic so that one thread may set it
// while another checks a disk.
std::atomic<int> g_EraseSourceDisk{-1};
} // namespace

void SetEraseSourceDisk(int disk) { g_EraseSourceDisk = disk; }

// Answers 1 to refuse and 0 to allow, and logs the reason for a refusal. The source is tested
// against two records of it, so either one is enough to protect the disk. EraseTargetDiskAfter
// asks before the user is questioned and DeleteTargetHDD asks again, which also covers direct
// calls and a change made in between.
int IsEraseRefusedDisk(int disk) {
  if (disk == g_SourceDiskNumber || disk == g_EraseSourceDisk) {
    WriteLog(4, "コピー元ディスク %d は消去できません。", disk);
    return 1;
  }
  const plat::system_disks::WriteCheck check = plat::system_disks::may_write_disk(disk);
  switch (check.refusal) {
  case plat::system_disks::WriteRefusal::None:
    return 0;
  case plat::system_disks::WriteRefusal::RunningSystem:
    WriteLog(4, "ディスク %d は実行中のシステムのディスクのため消去できません。", disk);
    return 1;
  default:
    WriteLog(4, "%s", check.why.c_str());
    return 1;
  }
}

namespace {

// Whether a mount of the table at `point` takes writes (its file system is read-write).
bool MountTakesWrites(const std::vector<plat::system_disks::MountInfo> &table,
                      const std::string &point) {
  // The options tested belong to the file system, not to the single mount point. "rw" and
  // "rw,errors=continue" match, while "ro,..." does not. The search goes on past a read-only row
  // because several mounts can be stacked on one point.
  for (const auto &row : table)
    if (row.mount_point == point &&
        (row.super_options == "rw" || row.super_options.rfind("rw,", 0) == 0))
      return true;
  return false;
}

// The name the suite mounts a partition volume under in the machine's mnt/ folder and names it
// by in messages: "E:" for a lettered volume, "Volume{GUID}" for one without a letter.
std::string SuiteMountName(const plat::letters::VolumeEntry &v) {
  if (v.letter != 0)
    return std::string(1, v.letter);
  std::string name = plat::letters::volume_guid_path(v);
  // Cuts whatever precedes "Volume{", and the loop after it the closing backslashes. If the text
  // is not found, min() turns npos into the length and the name becomes empty, which the caller
  // skips.
  name = name.substr(std::min(name.find("Volume{"), name.size()));
  while (!name.empty() && name.back() == '\\')
    name.pop_back();
  return name;
}

// Takes the suite's mount of a partition volume away, under whatever name it is mounted.
plat::Status UnmountSuiteVolume(const plat::letters::VolumeEntry &v) {
  // The gate stays in this local until the unmount has returned. Without it the volume is left
  // mounted and the gate's error is handed back.
  auto gate = plat::storage::VolumeGate::enter(v.disk, v.partition.offset);
  if (!gate)
    return gate.error();
  return plat::fs::unmount_volume_gated(v.disk, v.partition.offset);
}

namespace {
// A copy started from a command line or a settings file may run with nobody to answer a box.
bool Unattended() { return g_CommandLineMode != 0 || g_SettingsFileMode != 0; }
} // namespace

// Mounts of the source's volumes made before its guard started may still take writes: the
// suite's own read-write ones, lettered or not, are taken down (the next use mounts the guarded
// volume read-only), unless the source is the running system's disk, whose live volumes that
// system writes anyway; a mount the host made read-write, which the suite cannot take from its
// users, refuses the copy. 1 when none is left writable; 0, naming the mount in a box (logged at
// level 4), otherwise.
int CloseWritableSourceMounts(int sourceDisk) {
  // The mount table is read once, before any unmount, and both passes below look up their write
  // state in it.
  std::ifstream in("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto table = plat::system_disks::parse_mountinfo(text);
  auto running = plat::system_disks::running_system();
  auto machine = plat::current_machine();
  if (machine && !(running && running->holds_disk(sourceDisk))) {
    auto volumes = plat::letters::volumes();
    // A failed listing counts as no volumes; the check over the mounted volumes further down still
    // runs.
    for (const auto &v : volumes ? *volumes : std::vector<plat::letters::VolumeEntry>{}) {
      if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.disk != sourceDisk)
        continue;
      const std::string name = SuiteMountName(v);
      const std::string shown = v.letter != 0 ? name + ":" : name;
      const std::string point = ((*machine)->mnt_dir() / name).string();
      // An empty name has to be skipped, because the path would then be the mnt/ folder itself and
      // not a volume.
      if (name.empty() || !MountTakesWrites(table, point))
        continue;
      if (auto st = UnmountSuiteVolume(v); !st) {
        RefusalMessage(
            Unattended(),
            "コピー元ディスク %d のボリューム %s が書き込み可能にマウントされたまま解除でき"
            "ないため、コピーを中止します。(%s, %lu)",
            sourceDisk, shown.c_str(), point.c_str(), static_cast<unsigned long>(st.error().code));
        return 0;
      }
      WriteLog(1,
               "コピー元ディスク %d のボリューム %s の書き込み可能なマウントを解除しました。(%s)",
               sourceDisk, shown.c_str(), point.c_str());
    }
  }
  // Asked after the unmounts, so the volumes just taken down are not reported as still mounted. If
  // the list cannot be had, the copy is refused, since a writable mount could not be ruled out.
  auto mounts = plat::system_disks::mounted_volumes();
  if (!mounts) {
    RefusalMessage(Unattended(),
                   "コピー元ディスク %d のマウントを確認できないため、コピーを中止します。(%lu)",
                   sourceDisk, static_cast<unsigned long>(mounts.error().code));
    return 0;
  }
  for (const auto &mount : *mounts)
    if (mount.extent.disk == sourceDisk && MountTakesWrites(table, mount.mount_point)) {
      RefusalMessage(
          Unattended(),
          "コピー元ディスク %d のボリュームが書き込み可能にマウントされているため、コピーを"
          "中止します。(%s)",
          sourceDisk, mount.mount_point.c_str());
      return 0;
    }
  return 1;
}

} // namespace

// Answers 1 when the copy may go ahead. The log sink is set first so that the guard's own messages
// reach the log. The source is guarded before its writable mounts are closed, otherwise a volume
// mounted again in between could come back writable. A refusal after that point does not lift the
// guard.
int GuardCopyDisks(int sourceDisk, int targetDisk) {
  plat::storage::set_guard_log([](const std::string &line) { WriteLog(4, "%s", line.c_str()); });
  if (sourceDisk == targetDisk) {
    RefusalMessage(Unattended(), "コピー元とコピー先が同じディスク %d です。", sourceDisk);
    return 0;
  }
  if (auto st = plat::storage::guard_source(sourceDisk); !st) {
    RefusalMessage(Unattended(),
                   "コピー元ディスク %d を書き込みから保護できないため、コピーを中止します。(%lu)",
                   sourceDisk, static_cast<unsigned long>(st.error().code));
    return 0;
  }
  if (!CloseWritableSourceMounts(sourceDisk))
    return 0;
  const plat::system_disks::WriteCheck check = plat::system_disks::may_write_disk(targetDisk);
  if (!check.allowed()) {
    RefusalMessage(Unattended(), "%s", check.why.c_str());
    return 0;
  }
  return 1;
}

// Goes on after a failure so that the log names each volume that is in use, then answers 0. Locks
// already obtained stay in held either way, and the caller has to release them.
int LockEveryVolumeOfDisk(int disk, const plat::storage::Layout &layout,
                          std::vector<std::unique_ptr<Volume>> &held) {
  int ok = 1;
  for (const auto &p : layout.partitions) {
    // An extended partition is only a container for logical drives, with no file system of its own
    // to lock. Volumes that are already held are not opened a second time.
    if (p.extended || IsHeld(disk, p.offset, held))
      continue;
    auto volume = Volume::open_partition(disk, p.offset, plat::storage::OpenOptions{.write = true});
    plat::Status st = volume ? volume->lock() : plat::Status(volume.error());
    if (!st) {
      WriteLog(4,
               "ディスク %d のボリューム (%llu) "
               "がマウントされているか使用中のため、ロックできません。(%lu)",
               disk, static_cast<unsigned long long>(p.offset),
               static_cast<unsigned long>(st.error().code));
      ok = 0;
      continue;
    }
    // The lock lasts as long as this object, so it has to move into the caller's list before the
    // local goes out of scope.
    held.push_back(std::make_unique<Volume>(std::move(*volume)));
  }
  return ok;
}

// Expects the layout as it was before the wipe. Answers how many values were removed; 0 can also
// mean that the key could not be opened or read.
int ForgetMountedDevicesOfDisk(const plat::storage::Layout &layout, const std::string &letters) {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kMountedDevicesKey,
                                       plat::registry::Access::ReadWrite);
  if (!key)
    return 0;
  auto values = key->values();
  if (!values)
    return 0;
  const OldIdentity old = IdentityOf(layout);
  int removed = 0;
  for (const auto &v : *values) {
    bool match = false;
    if (old.style == plat::storage::PartitionStyle::Mbr) {
      // On an MBR disk the value begins with the disk signature, so this one comparison finds the
      // values of all its partitions, whatever their offsets.
      match = v.data.size() >= 4 && plat::le32(v.data.data()) == old.signature;
    } else if (old.style == plat::storage::PartitionStyle::Gpt && v.data.size() >= 24) {
      // The 16-byte partition GUID follows eight leading bytes, which is why at least 24 bytes are
      // required above.
      for (const auto &g : old.partitions)
        match = match || std::equal(g.bytes.begin(), g.bytes.end(), v.data.begin() + 8);
    }
    if (match && key->delete_value(v.name))
      ++removed;
  }
  for (char letter : letters) {
    std::string name = "\\DosDevices\\C:";
    // Index 12 is the letter: the backslash is at 0, DosDevices at 1 to 10, the second backslash
    // at 11.
    name[12] = letter;
    if (key->delete_value(name))
      ++removed;
  }
  return removed;
}

// ---- Erase ----------------------------------------------------------------------------------

int EraseTargetDisk(int targetDisk, int noQuestion) {
  return EraseTargetDiskAfter(targetDisk, noQuestion, {});
}

// Answers 1 only when the disk was erased. beforeWrite runs after the user has agreed and before
// the first change, so a 0 from it leaves the disk as it was. An empty function is skipped, as
// when EraseTargetDisk calls this.
int EraseTargetDiskAfter(int targetDisk, int noQuestion, const std::function<int()> &beforeWrite) {
  if (targetDisk < 0 || targetDisk >= kMaxLogicDisks || IsEraseRefusedDisk(targetDisk))
    return 0;
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + targetDisk);
  // Sector 0 in the disk's own sector size: a 512-byte read of a 4096-byte disk fails.
  const uint16_t sectorSize = static_cast<uint16_t>(DiskSectorSize(targetDisk));
  std::vector<uint8_t> sector0(sectorSize, 0);
  // A failed read does not stop the erase; it only means that no signature is put back at the end.
  const bool signatureRead = ReadSectors(diskByte, 0, 1, sector0.data(), sectorSize) != 0;
  const uint32_t signature = plat::le32(sector0.data() + 440);

  std::vector<LogicDRIVE> list(kMaxLogicDrives);
  const int listed = GetDiskPartitions(targetDisk, list.data());
  std::string question = "コピー先ディスクの\n";
  int count = 0;
  for (int i = 0; i < listed; ++i) {
    const uint8_t letter = list[i].DriveLetter;
    if (letter >= 'A' && letter <= 'Z') {
      question += static_cast<char>(letter);
      question += ": ";
    }
    if (list[i].PartitionType != 0)
      ++count;
  }
  question +=
      "パーティションは消去されますが、よろしいですか？\n\n※「はい」を押すと、コピー先ディスク"
      "の全てのデータが削除されます。\n   「いいえ」を押すと、元の画面に戻ります。";
  // The box appears only when at least one record has a partition type, so a disk without
  // partitions is erased unasked. No is the preset answer, and anything but Yes ends the erase.
  if (noQuestion == 0 && count >= 1 &&
      plat::ask(question, kAppTitle, plat::Buttons::YesNo, plat::Icon::None, plat::Answer::No) !=
          plat::Answer::Yes)
    return 0;
  if (beforeWrite && !beforeWrite())
    return 0;

  WriteLog(1, "コピー先ディスクの消去処理を開始します。");
  if (GetSettings()->IsDebugMessage())
    g_EraseStartTime = LocalTimeText();
  // Must come before the wipe, because it checks the protective MBR still on the disk and matches
  // entries by the old EFI partition's GUID. Its result is ignored: leftover boot entries do not
  // stop the erase.
  RemoveTargetUefiBootEntries(targetDisk, count, list.data());
  if (!DeleteTargetHDD(static_cast<uint8_t>(targetDisk), count, list.data()))
    return 0;

  // The disk keeps the MBR disk signature it had.
  if (signatureRead) {
    // Sector 0 is read again because the erase has given it new content. Only the four bytes at
    // 440 are changed, so the new partition entries survive.
    std::vector<uint8_t> again(sectorSize, 0);
    if (ReadSectors(diskByte, 0, 1, again.data(), sectorSize)) {
      plat::put_le32(again.data() + 440, signature);
      WriteSectors(diskByte, 0, 1, again.data(), sectorSize);
    }
  }
  return 1;
}

// Answers 1 when the setting turns this work off or when the shortened boot order was stored. It
// answers 0 also when there was simply nothing to remove.
int RemoveTargetUefiBootEntries(int targetDisk, int count, const LogicDRIVE *records) {
  if (!GetSettings()->IsSetFirmwareEnv())
    return 1;
  if (!IsProtectiveMbrDisk(targetDisk) || count <= 0 || records == nullptr)
    return 0;
  const LogicDRIVE *esp = nullptr;
  for (int i = 0; i < count && esp == nullptr; ++i)
    if (GuidEquals(records[i].TypeGuid, kGuidEfiSystem))
      esp = &records[i];
  if (esp == nullptr)
    return 0;

  SetPrivilege("SeSystemEnvironmentPrivilege", 1);
  // Work goes on only if this read fails with an error other than kInvalidFunction, which is the
  // answer of a machine without firmware variables.
  auto probe = plat::firmware::get_variable("", plat::Guid{});
  if (probe || probe.error().code == plat::kInvalidFunction)
    return 0;
  const plat::Guid global = *plat::parse_guid(kGlobalVariableGuid);
  auto order = plat::firmware::get_variable("BootOrder", global);
  if (!order || order->size() <= 1)
    return 0;
  const size_t entries = std::min(order->size(), kMaxVariableBytes) / 2;

  const std::u16string product = plat::text::utf8_to_utf16("Duplora");
  // The listed options, then options that exist unlisted (the product once wrote its options
  // under lower-case names, which the firmware never lists).
  std::vector<int> numbers;
  for (size_t i = 0; i < entries; ++i)
    numbers.push_back(plat::le16(order->data() + 2 * i));
  // Unlisted numbers are appended once each. They are examined like the others, but the new boot
  // order is built from the listed ones alone.
  for (int n : ListBootOptionNumbers())
    if (std::find(numbers.begin(), numbers.end(), n) == numbers.end())
      numbers.push_back(n);
  std::vector<int> deleted;
  for (int number : numbers) {
    const std::vector<uint8_t> o = ReadBootOption(number);
    // Fewer than 6 bytes cannot hold the two fixed fields, and reading the path length would run
    // past the end.
    if (o.size() < 6 || o.size() > kMaxVariableBytes)
      continue;
    // EFI_LOAD_OPTION: attributes (4), device-path length (2), description (UTF-16, ended by
    // 0), device path.
    std::u16string description;
    size_t pos = 6;
    for (; pos + 1 < o.size(); pos += 2) {
      const char16_t c = static_cast<char16_t>(plat::le16(o.data() + pos));
      if (c == 0)
        break;
      description += c;
    }
    if (description.find(product) == std::u16string::npos)
      continue;
    // For the description "Duplora" the path starts at 6 + 2 * 8 = 22. The stored path length is
    // cut to the data really present. If the closing 0 is absent, the start lies beyond the end
    // and the loop below does not run.
    const size_t pathStart = 6 + 2 * (description.size() + 1);
    const size_t pathEnd = std::min(o.size(), pathStart + plat::le16(o.data() + 4));
    for (size_t node = pathStart; node + 4 <= pathEnd;) {
      const uint16_t length = plat::le16(o.data() + node + 2);
      // A node of length 0 would never advance the position, so the walk ends there.
      if (length == 0)
        break;
      // Type 4, subtype 1 is the hard-drive node, 42 bytes long with the partition's GUID at byte
      // 24. Requiring this GUID keeps the product's entries for other disks.
      if (o[node] == 4 && o[node + 1] == 1 && length == 42 && node + 42 <= pathEnd &&
          std::memcmp(o.data() + node + 24, esp->UniqueGuid, 16) == 0) {
        // Only numbers whose option was really deleted are taken out of the boot order.
        if (DeleteBootOption(number))
          deleted.push_back(number);
        break;
      }
      node += length;
    }
  }
  if (deleted.empty())
    return 0;
  // Keeps the remaining numbers in their order: 1, 3, 0 with 3 deleted becomes 1, 0.
  std::vector<uint8_t> newOrder;
  for (size_t i = 0; i < entries; ++i)
    if (std::find(deleted.begin(), deleted.end(), plat::le16(order->data() + 2 * i)) ==
        deleted.end())
      newOrder.insert(newOrder.end(), order->begin() + 2 * i, order->begin() + 2 * i + 2);
  return plat::firmware::set_variable("BootOrder", global, newOrder) ? 1 : 0;
}

int CreateErasedLayout(DiskHandle disk, bool gpt, const uint8_t identity[16]) {
  const int created = CreateEmptyDiskLayout(disk, gpt, identity, 128);
  if (gpt) {
    if (created)
      WriteLog(1, "ディスクの消去を実施しました。");
    else
      WriteLog(4, "DeleteTargetHDD: IOCTL_DISK_SET_DRIVE_LAYOUT_EX エラー (%lu).",
               static_cast<unsigned long>(plat::last_error()));
  }
  return created;
}

// The steps that can refuse come before the first zero is written: opening the disk, reading its
// layout, locking its volumes and getting memory. A 0 after that point can leave the disk partly
// or wholly cleared. count is not used; the records are walked until one has DiskByte 0, and a
// null pointer means no letters.
int DeleteTargetHDD(uint8_t diskNumber, int count, const LogicDRIVE *records) {
  (void)count;
  if (IsEraseRefusedDisk(diskNumber))
    return 0;
  DiskHandle disk = OpenPhysicalDrive(diskNumber);
  if (disk == nullptr) {
    WriteLog(4, "FAILED: %s %d (%lu)", __PRETTY_FUNCTION__, __LINE__,
             static_cast<unsigned long>(plat::last_error()));
    return 0;
  }
  // Closes the disk on every return. It is declared before the list of extra locks, so those are
  // destroyed first and the disk handle goes last.
  struct Closer {
    DiskHandle d;
    ~Closer() { ClosePhysicalDrive(d); }
  } closer{disk};

  CloseAllVolumeLocks();
  std::string letters;
  for (int i = 0; records != nullptr && i < kMaxLogicDrives && records[i].DiskByte != 0; ++i) {
    const uint8_t letter = records[i].DriveLetter;
    if (letter >= 'A' && letter <= 'Z') {
      // The result is not checked, because LockEveryVolumeOfDisk later tries whatever is still
      // unlocked and stops the erase if that fails.
      LockDrive(static_cast<char>(letter));
      letters += static_cast<char>(letter);
    }
  }

  // Has to be read before the wipe, which destroys it; the locks, the new identity and the
  // registry clean-up all use this copy.
  auto layout = disk->layout();
  auto geometry = disk->geometry();
  std::vector<std::unique_ptr<Volume>> extra;
  if (!layout || !geometry) {
    WriteLog(4, "FAILED: %s %d (%lu)", __PRETTY_FUNCTION__, __LINE__,
             static_cast<unsigned long>(layout ? geometry.error().code : layout.error().code));
    ReleaseLocks(extra);
    return 0;
  }
  // Writing under a file system that stays mounted would corrupt what follows: every volume of
  // the disk must be locked, which also takes the suite's own mounts away.
  if (!LockEveryVolumeOfDisk(diskNumber, *layout, extra)) {
    WriteLog(4, "DeleteTargetHDD: ディスク %u のボリュームが使用中のため、消去を中止しました。",
             static_cast<unsigned>(diskNumber));
    ReleaseLocks(extra);
    return 0;
  }

  WriteLog(1, "コピー先ディスクの先頭と終端をクリアしています...");
  const uint32_t sectorSize = disk->sector_size();
  const uint64_t total = disk->sector_count();
  // Head and tail never overlap. A disk of 3000 sectors gets a head of 2048 and a tail of 952
  // starting at 2048; one of 1000 sectors is cleared by the head alone and has no tail.
  const uint64_t head = std::min(kEraseSectors, total);
  std::vector<uint8_t> zeros;
  try {
    // One buffer serves both writes, since neither is longer than kEraseSectors.
    zeros.assign(kEraseSectors * sectorSize, 0);
  } catch (const std::bad_alloc &) {
    WriteLog(4, "DeleteTargetHDD: メモリーエラー");
    ReleaseLocks(extra);
    return 0;
  }
  // The last 2048 sectors end with the disk's last sector, where the backup GPT header lies.
  const uint64_t tail = total > head ? std::min(kEraseSectors, total - head) : 0;
  if (!WritePhysicalDriverSector(disk, 0, head, zeros.data(), sectorSize) ||
      (tail != 0 &&
       !WritePhysicalDriverSector(disk, total - tail, tail, zeros.data(), sectorSize))) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    ReleaseLocks(extra);
    return 0;
  }

  // The identity of the new layout: a fresh one for a disk that becomes GPT, else the current.
  const bool gpt = g_TargetIsGpt != 0;
  uint8_t identity[16] = {};
  if (gpt && layout->style != plat::storage::PartitionStyle::Gpt) {
    plat::Guid fresh;
    GenerateGuid(&fresh);
    std::memcpy(identity, fresh.bytes.data(), 16);
  } else if (layout->style == plat::storage::PartitionStyle::Gpt) {
    std::memcpy(identity, layout->disk_guid.bytes.data(), 16);
  } else {
    // A signature fills only the first four bytes, lowest byte first; the other twelve stay zero.
    plat::put_le32(identity, layout->mbr_signature);
  }

  // Windows PE runs from a registry held in memory that is gone after a restart, so there the
  // clean-up is skipped.
  if (!GetSettings()->IsWindowsPE())
    ForgetMountedDevicesOfDisk(*layout, letters);
  // The zeros are written by now, so the locks can end before the partitions they belong to are
  // replaced.
  ReleaseLocks(extra);

  // The result is kept and judged only after the re-read, so the system drops its view of the old
  // partitions even when creating the layout failed.
  const int created = CreateErasedLayout(disk, gpt, identity);
  (void)plat::letters::forget_disk(diskNumber);
  WriteLog(1, "コピー先ディスクの再認識を実行中...");
  if (auto st = disk->reread_layout(); !st)
    WriteLog(4, "DeleteTargetHDD: IOCTL_DISK_UPDATE_PROPERTIES エラー (%lu).",
             static_cast<unsigned long>(st.error().code));
  if (!created)
    return 0;
  WriteLog(1, "コピー先ディスクの消去を完了しました。");
  return 1;
}

// Finds the volume name of a partition on an MBR disk. name is set only when the answer is 1; a
// read failure and a missing value both give 0 and leave it alone.
int GetMountedVolumeName(uint8_t diskNumber, uint64_t startSector, std::string &name) {
  const uint16_t sectorSize = static_cast<uint16_t>(DiskSectorSize(diskNumber));
  std::vector<uint8_t> sector0(sectorSize, 0);
  if (!ReadSectors(static_cast<uint8_t>(0x80 + diskNumber), 0, 1, sector0.data(), sectorSize))
    return 0;
  const uint32_t signature = plat::le32(sector0.data() + 440);
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kMountedDevicesKey);
  if (!key)
    return 0;
  auto values = key->values();
  if (!values)
    return 0;
  // A matching value holds the disk signature in 4 bytes and the partition's byte offset in the
  // next 8, so start sector 2048 is looked up as 1048576. The prefix test passes over the
  // drive-letter values, which carry the same data under another name.
  for (const auto &v : *values) {
    if (v.data.size() < 12 || plat::le32(v.data.data()) != signature ||
        plat::le64(v.data.data() + 4) != startSector * 512 || v.name.rfind("\\??\\", 0) != 0)
      continue;
    name = v.name;
    return 1;
  }
  return 0;
}
