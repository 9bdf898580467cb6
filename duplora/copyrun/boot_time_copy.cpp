// The boot-time copy's hand-over: job file, schedule file, BootExecute and autostart values,
// start clean-ups and the result record.
#include "duplora/copyrun/boot_time_copy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "duplora/base/option_settings.h"
#include "duplora/copyengine/boot_fixes.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_probes.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

constexpr const char *kBootExecuteValue = "BootExecute";
// The same value name is used under both autostart keys in WriteRunEntries, and
// DeleteStartupRunValue looks for it under the first of them.
constexpr const char *kRunValue = "Duplora";
// The new BootExecute list is built in a buffer of this size; a longer list is refused.
constexpr size_t kBootExecuteCapacity = 2048;
constexpr uint8_t kJobVersion = 3;
// Byte offset of the 4-byte disk signature in a master boot record.
constexpr size_t kSignatureAt = 440;

// The host file of a file under the Windows folder.
std::optional<fs::path> BootTimeCopyFile(const char *name, plat::fs::Access access) {
  // Gives nothing both when the Windows folder is unknown and when its path cannot be resolved to
  // a host file, so callers need only one test.
  std::string path;
  if (!GetBootTimeCopyPath(name, path))
    return std::nullopt;
  return ResolveProgramPath(path, access);
}

// The UTF-16LE entries of a REG_MULTI_SZ value with their byte ranges (the terminator
// included), up to the empty string that closes the list or the data's end.
struct MultiSzEntry {
  std::u16string text;
  // Offset and length are bytes within the original data, not characters. RemoveBootExecuteEntry
  // cuts entries out by them, so they hold only as long as nothing before them has been erased.
  size_t offset;
  size_t bytes;
};
std::vector<MultiSzEntry> SplitMultiSz(const std::vector<uint8_t> &data) {
  std::vector<MultiSzEntry> entries;
  size_t at = 0;
  // Two bytes are needed for a character, so a stray odd byte at the end is ignored.
  while (at + 1 < data.size()) {
    std::u16string text;
    size_t p = at;
    for (; p + 1 < data.size(); p += 2) {
      // The low byte comes first: 0x41 0x00 gives the letter A.
      const auto unit = static_cast<char16_t>(data[p] | data[p + 1] << 8);
      if (unit == 0)
        break;
      text.push_back(unit);
    }
    if (text.empty())
      break;
    // Steps over the terminator, except when the data ends without one, where p + 2 would lie past
    // the end. The bytes 41 00 42 00 00 00 give the text "AB" at offset 0 with 6 bytes.
    const size_t end = std::min(p + 2, data.size());
    entries.push_back({std::move(text), at, end - at});
    at = end;
  }
  return entries;
}

// Writes `bytes` to the host file whole, or leaves no file.
bool WriteWholeFile(const fs::path &file, const std::vector<uint8_t> &bytes) {
  {
    // The inner block closes the stream before the removal below, as Windows may refuse to delete
    // a file that is still open.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    // The flush brings out write errors that would otherwise wait in the stream's buffer, so a
    // full volume is noticed before success is reported.
    if (out && out.flush())
      return true;
  }
  std::error_code ec;
  fs::remove(file, ec);
  return false;
}

// Writes the record as it lies in memory, padding included. The struct's layout is therefore the
// file format, and T must be a plain record without pointers that matter to the reader.
template <typename T> void Append(std::vector<uint8_t> &out, const T &record) {
  const auto *p = reinterpret_cast<const uint8_t *>(&record);
  out.insert(out.end(), p, p + sizeof record);
}

uint32_t DiskTableSignature(const CopyJobRecord &job, uint8_t disk) {
  // A disk number beyond the table answers 0 instead of reading past it.
  if (disk >= kMaxLogicDisks)
    return 0;
  return plat::le32(job.DiskTable[disk].Sector0 + kSignatureAt);
}

// The 16-byte GUID of a GPT disk as the disk reports it; zero for an MBR disk.
std::array<uint8_t, 16> GptDiskGuid(DiskHandle disk, bool gpt) {
  if (!gpt)
    return {};
  return GetDiskIdentity(disk);
}

// The job file's bytes, records 1 to 10.
std::vector<uint8_t> ComposeJobFile(const CopyJobRecord &job,
                                    const std::array<uint8_t, 16> &sourceGuid,
                                    const std::array<uint8_t, 16> &targetGuid) {
  // The counts are limited to the size of the arrays they index. The head stores these limited
  // values, so the numbers in the file agree with the records that follow it.
  const int32_t sourceCount = std::clamp(int32_t{job.SourceCount}, 0, kMaxLogicDrives);
  const int32_t targetCount = std::clamp(int32_t{job.TargetCount}, 0, kMaxLogicDrives);
  const int32_t letterCount = std::clamp(int32_t{job.TargetLetterCount}, 0, kMaxLogicDrives);
  const int32_t taskCount = std::clamp<int32_t>(g_CopyTaskCount, 0, kBootJobTaskSlots);

  auto head = std::make_unique<BootTimeJobHead>();
  std::memset(head.get(), 0, sizeof *head);
  head->Version = job.Version;
  head->SourceDisk = job.SourceDisk;
  head->SourceCount = sourceCount;
  head->TargetDisk = job.TargetDisk;
  head->TargetCount = targetCount;
  head->TargetLetterCount = letterCount;
  head->HasTaskList = taskCount > 0 ? 1 : 0;
  head->TaskCount = taskCount;
  // Must come before the tasks are copied. It marks all slots as unused, then the first taskCount
  // slots are overwritten; the other way round would wipe the tasks.
  ClearJobVolumeRecords(head.get());
  std::copy(g_CopyTaskList, g_CopyTaskList + taskCount, head->Tasks);

  BootTimeJobFlags flags{};
  // These values are read from the globals at this moment. In a command-line run
  // RestoreScheduledLayout has refilled most of them from the schedule file, which is why
  // BuildBootTimeJob has to run first.
  flags.MultipleWindows = g_MultipleWindows;
  flags.WindowsFound = g_WindowsFound;
  flags.WindowsCode = GetJobWindowsCode();
  flags.KeepPartitionStyle = g_KeepPartitionStyle;
  flags.SearchWindows64 = g_SearchWindows64;
  flags.SourceIsGpt = g_SourceIsGpt;
  flags.TargetIsGpt = g_TargetIsGpt.load();
  flags.WindowsPartitionIndex = g_WindowsPartitionIndex;

  BootTimeJobTail tail{};
  tail.IgnoreIoErrors = job.IgnoreIoErrors;
  tail.ResetGuid = static_cast<uint8_t>(GetSettings()->GetGuidClear());
  tail.Resize = static_cast<uint8_t>(g_ResizeToTarget.load());
  tail.DeadCopy = static_cast<uint8_t>(g_DeadCopy);
  // The signatures come from the sector 0 copies in the job's disk table, so the disks are not
  // read again here.
  tail.SourceSignature = DiskTableSignature(job, job.SourceDisk);
  tail.TargetSignature = DiskTableSignature(job, job.TargetDisk);
  std::memcpy(tail.LayoutReserve, g_LayoutReserve, sizeof tail.LayoutReserve);

  std::vector<uint8_t> out;
  out.reserve(sizeof *head + sizeof(CopyJobRecord));
  // The order of the appends is the format of the file, and nothing in between marks where a
  // record starts. A reader finds each later part only through the sizes and counts before it.
  Append(out, *head);
  // Only the letters in use are written, so the position of everything after them depends on
  // TargetLetterCount in the head.
  out.insert(out.end(), job.TargetLetters, job.TargetLetters + letterCount);
  Append(out, sourceGuid);
  Append(out, targetGuid);
  Append(out, flags);
  const auto *middle = reinterpret_cast<const uint8_t *>(&job) + kBootJobMiddleOffset;
  // A block of the job record is copied unchanged from its fixed offset, so moving fields inside
  // CopyJobRecord changes the file as well.
  out.insert(out.end(), middle, middle + kBootJobMiddleBytes);
  // Always the job's own records: the native program copies exactly these partitions.
  const auto *source = reinterpret_cast<const uint8_t *>(job.Source);
  // Only sourceCount records go out, not the full array. The target records below therefore start
  // at a position that depends on this count.
  out.insert(out.end(), source, source + sizeof(LogicDRIVE) * sourceCount);
  const auto *target = reinterpret_cast<const uint8_t *>(job.Target);
  out.insert(out.end(), target, target + sizeof(LogicDRIVE) * targetCount);
  Append(out, tail);
  return out;
}

// The plan of a scheduled job, restored from the schedule file; false when it cannot be read
// or is damaged (the plan is then untouched).
bool RestoreScheduledLayout() {
  auto record = std::make_unique<CopyLayoutRecord>();
  std::memset(record.get(), 0, sizeof *record);
  InitCopyLayoutRecord(record.get());
  // The count is tested before any global is written, since it sets the length of the copy below.
  // A negative or too large one from a damaged file would overrun the layout table.
  if (!ReadScheduleFile(record.get()) || record->Count < 0 || record->Count > kMaxLogicDrives)
    return false;
  g_TargetLayoutCount = record->Count;
  // Only the counted records are replaced. Slots behind them keep their former content, so users
  // of the table must go by g_TargetLayoutCount.
  std::memcpy(g_TargetLayout, record->Layout, sizeof(LogicDRIVE) * record->Count);
  std::memcpy(g_LayoutReserve, record->ReserveBlock, sizeof record->ReserveBlock);
  // The value is placed directly behind the block, so the two lie side by side in g_LayoutReserve.
  // ComposeJobFile later copies that array into the job's tail.
  std::memcpy(g_LayoutReserve + sizeof record->ReserveBlock, &record->ReserveValue,
              sizeof record->ReserveValue);
  g_KeepPartitionStyle = record->KeepPartitionStyle;
  g_SearchWindows64 = record->SearchWindows64;
  g_SourceIsGpt = record->SourceIsGpt;
  g_TargetIsGpt = record->TargetIsGpt;
  g_WindowsFound = record->WindowsFound;
  g_MultipleWindows = record->MultipleWindows;
  return true;
}

// Grows the copy's boot.ini on the boot-flagged target record's letter, when that volume is on
// the target disk: a letter of the plan may still name the source's volume, which is never
// written.
void PrepareTargetBootIni(const CopyJobRecord &job) {
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &record = job.Target[i];
    // The first record with the boot flag decides. When its volume fails the test below, later
    // records are not tried.
    if (record.BootFlag != 0x80)
      continue;
    const char letter = static_cast<char>(record.DriveLetter);
    uint32_t disk = 0;
    if (letter != 0 && GetVolumeDiskNumber(letter, &disk) && disk == job.TargetDisk &&
        disk != job.SourceDisk)
      SetBootIniSize(letter);
    return;
  }
}

} // namespace

int GetBootTimeCopyPath(const char *name, std::string &out) {
  auto folder = plat::letters::windows_folder();
  if (!folder || name == nullptr)
    return 0;
  // Nothing is put between folder and name, so the separator has to come with the name. On failure
  // the caller's string is left unchanged.
  out = *folder + name;
  return 1;
}

// ---- Start clean-ups ------------------------------------------------------------------------

int RemoveBootExecuteEntry() {
  auto key = Key::open(Root::LocalMachine, kSessionManagerKey, Access::ReadWrite);
  // A key or value that cannot be opened answers 1, the same as a removal. The answer 0 is kept
  // for a list that was read and does not hold the entry.
  if (!key)
    return 1;
  auto value = key->query_value(kBootExecuteValue);
  if (!value)
    return 1;
  // Whole entries only: the text inside another entry is that entry's, not ours.
  const std::u16string wanted = plat::text::utf8_to_utf16(kBootExecuteEntry);
  std::vector<uint8_t> data = value->data;
  const auto entries = SplitMultiSz(data);
  bool found = false;
  // Goes from the last entry to the first, because erasing shifts everything behind it. With
  // entries at offsets 0 and 40, cutting the one at 40 first leaves offset 0 valid. Duplicates are
  // all removed.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!plat::text::iequals_windows(it->text, wanted))
      continue;
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(it->offset),
               data.begin() + static_cast<std::ptrdiff_t>(it->offset + it->bytes));
    found = true;
  }
  if (!found)
    return 0;
  (void)key->set_value(kBootExecuteValue, plat::registry::kRegMultiSz, data);
  return 1;
}

int DeleteStartupRunValue() {
  // Clears the value under kRunKey alone; the one that WriteRunEntries puts under kRunOnceKey is
  // not touched. A missing key or value is no failure.
  if (auto key = Key::open(Root::LocalMachine, kRunKey, Access::ReadWrite))
    (void)key->delete_value(kRunValue);
  return 1;
}

int InstallBootTimeCopy() {
  std::string folder;
  GetProgramFolder(folder);
  const fs::path source = fs::path(folder) / "NaDuplora.exe";
  auto target = BootTimeCopyFile(kNativeProgramName, plat::fs::Access::Write);
  if (!target)
    return 0;
  std::error_code ec;
  // An older program of the same name in the Windows folder is replaced. The error code form
  // reports a missing source as 0 rather than throwing.
  return fs::copy_file(source, *target, fs::copy_options::overwrite_existing, ec) && !ec ? 1 : 0;
}

// ---- The hand-over --------------------------------------------------------------------------

BootTimeJobHead *ClearJobVolumeRecords(BootTimeJobHead *jobHead) {
  if (jobHead == nullptr)
    return nullptr;
  for (CopyTaskEntry &slot : jobHead->Tasks) {
    std::memset(&slot, 0, sizeof slot);
    // Zeroed bytes alone would leave a SourceId of 0, so -1 is set to tell an unused slot from one
    // that names source 0.
    slot.SourceId = -1;
  }
  return jobHead;
}

int UpdateRecordChs(LogicDRIVE *record) {
  // The disk byte picks the geometry from the table, so it has to be set before this call. Values
  // outside the table's range leave the record unchanged.
  if (record == nullptr || record->DiskByte < 0x80 || record->DiskByte >= 0x80 + kMaxLogicDisks)
    return 0;
  const LogicDISK &disk = g_LogicDiskTable[record->DiskByte - 0x80];
  const uint64_t heads = disk.TracksPerCylinder;
  const uint64_t sectors = disk.SectorsPerTrack;
  // Guards the divisions below; a disk whose geometry is unknown keeps its old values.
  if (heads == 0 || sectors == 0)
    return 0;
  // Packed fields: written by value, never bound to references.
  struct Chs {
    uint32_t head, cylinder, sector;
  };
  const auto place = [&](uint64_t lba) {
    // Splits a sector number into head, cylinder and sector, with sectors counted from 1. With 255
    // heads and 63 sectors per track, sector 2048 gives 2048 / 63 = 32 for the head, cylinder 0,
    // and 2048 % 63 + 1 = 33.
    return Chs{static_cast<uint32_t>(lba / sectors % heads),
               static_cast<uint32_t>(lba / (heads * sectors)),
               static_cast<uint32_t>(lba % sectors + 1)};
  };
  const uint64_t start = record->StartSector;
  // The last sector belongs to the partition, hence the minus 1: start 2048 with 100 sectors ends
  // at 2147. An empty record ends where it starts, which avoids going below its start.
  const uint64_t last = record->SectorCount == 0 ? start : start + record->SectorCount - 1;
  const Chs first = place(start), end = place(last);
  record->StartHead = first.head;
  record->StartCylinder = first.cylinder;
  record->StartSectorInTrack = first.sector;
  record->EndHead = end.head;
  record->EndCylinder = end.cylinder;
  record->EndSectorInTrack = end.sector;
  return 1;
}

int BuildBootTimeJob(uint8_t sourceDisk, uint8_t targetDisk) {
  // A command-line run has no plan in memory and takes it from the schedule file. Both refusals
  // come before the job is built or the disk erased.
  if (g_CommandLineMode != 0) {
    // The erase below must never reach another disk than the job's target.
    if (g_TargetDiskNumber != targetDisk || !RestoreScheduledLayout())
      return 0;
  }
  std::memset(g_ReducedLayout, 0, sizeof g_ReducedLayout);
  g_ReducedLayoutCount = 0;
  // Saved here and put back near the end, so that the steps in between leave this count as the
  // caller had it.
  const int32_t keptTargetCount = g_JobTargetCount;
  BuildCopyJob(sourceDisk, targetDisk, &g_PendingJob);
  for (int i = 0; i < g_PendingJob.SourceCount && i < kMaxLogicDrives; ++i)
    UpdateRecordChs(&g_PendingJob.Source[i]);
  if (g_CommandLineMode != 0) {
    // The source is named to the erase code before the erase starts. Only command-line runs erase
    // here, and the disk number was matched against the job's target at the top.
    SetEraseSourceDisk(sourceDisk);
    EraseTargetDisk(g_TargetDiskNumber, 1);
  }
  const int32_t count = std::clamp<int32_t>(g_TargetLayoutCount, 0, kMaxLogicDrives);
  // The target records made by BuildCopyJob are dropped in favour of the plan's. Clearing the
  // whole array leaves zeroed records behind the planned ones.
  std::memset(g_PendingJob.Target, 0, sizeof g_PendingJob.Target);
  for (int32_t i = 0; i < count; ++i) {
    // The disk byte goes in first because UpdateRecordChs finds the geometry by it. Target disk 2
    // gives 0x82, whatever disk the plan named before.
    g_TargetLayout[i].DiskByte = static_cast<uint8_t>(0x80 + targetDisk);
    UpdateRecordChs(&g_TargetLayout[i]);
    g_PendingJob.Target[i] = g_TargetLayout[i];
  }
  // Never less than the number of source records. With 4 source partitions and 3 planned ones the
  // count is 4, and the fourth target record is all zeros.
  g_PendingJob.TargetCount = std::max(int32_t{g_PendingJob.SourceCount}, count);
  g_JobTargetCount = keptTargetCount;
  g_PendingJob.IgnoreIoErrors = g_IgnoreIoErrors.load();
  return 1;
}

int WriteBootTimeCopyFile(uint8_t sourceDisk, uint8_t targetDisk) {
  // Must run first, as it fills g_PendingJob and may refill the style flags that choose the GUIDs
  // below.
  if (!BuildBootTimeJob(sourceDisk, targetDisk))
    return 0;
  const CopyJobRecord &job = g_PendingJob;
  // The GPT identities of both disks; the native program cannot copy between disks that do not
  // open now, so both must.
  DiskHandle source = OpenPhysicalDrive(sourceDisk);
  DiskHandle target = OpenPhysicalDrive(targetDisk);
  if (source == nullptr || target == nullptr) {
    ClosePhysicalDrive(source);
    ClosePhysicalDrive(target);
    return 0;
  }
  // Read while the disks are open and after a command-line run's erase, so the target's GUID is
  // the one the disk reports at that point. An MBR disk contributes 16 zero bytes, which keeps the
  // file's layout the same.
  const auto sourceGuid = GptDiskGuid(source, g_SourceIsGpt != 0);
  const auto targetGuid = GptDiskGuid(target, g_TargetIsGpt.load() != 0);
  ClosePhysicalDrive(source);
  ClosePhysicalDrive(target);

  std::vector<uint8_t> bytes;
  // Building the file needs memory for the head and up to two full record lists. Running out of it
  // is answered as a failure, before anything is written.
  try {
    bytes = ComposeJobFile(job, sourceGuid, targetGuid);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  auto file = BootTimeCopyFile(kBootJobFileName, plat::fs::Access::Write);
  if (!file || !WriteWholeFile(*file, bytes))
    return 0;
  // Done only once the job file is complete. Its outcome does not change the answer.
  PrepareTargetBootIni(job);
  return 1;
}

int WriteScheduleFile(const CopyLayoutRecord *record) {
  if (record == nullptr)
    return 0;
  auto file = BootTimeCopyFile(kScheduleFileName, plat::fs::Access::Write);
  if (!file)
    return 0;
  std::vector<uint8_t> bytes(sizeof *record);
  // The file is the bare memory image of the record, so it can be read back only by a program with
  // the same record layout.
  std::memcpy(bytes.data(), record, sizeof *record);
  return WriteWholeFile(*file, bytes) ? 1 : 0;
}

int ReadScheduleFile(CopyLayoutRecord *record) {
  if (record == nullptr)
    return 0;
  auto file = BootTimeCopyFile(kScheduleFileName, plat::fs::Access::Read);
  if (!file)
    return 0;
  std::ifstream in(*file, std::ios::binary);
  // Reads into a local record first, so a file that is too short leaves the caller's record as it
  // was. Bytes beyond the record's size are ignored.
  CopyLayoutRecord read{};
  if (!in || !in.read(reinterpret_cast<char *>(&read), sizeof read))
    return 0;
  std::memcpy(record, &read, sizeof read);
  return 1;
}

int PrependBootExecuteEntry(const std::string &entry) {
  auto key = Key::open(Root::LocalMachine, kSessionManagerKey, Access::ReadWrite);
  if (!key)
    return 0;
  auto value = key->query_value(kBootExecuteValue);
  // Without an existing list there is nothing to put the entry in front of, and writing ours alone
  // would leave out the system's own disk check.
  if (!value || value->data.empty())
    return 0;
  std::vector<uint8_t> data = plat::text::utf8_to_utf16le(entry);
  // Ends the new entry with its own zero character. The old data follows with its closing empty
  // string, so the list stays well formed. Windows runs the entries in order, so this one comes
  // first.
  data.insert(data.end(), {0, 0});
  data.insert(data.end(), value->data.begin(), value->data.end());
  // The limit counts bytes: an entry of 20 characters takes 42 with its terminator. An existing
  // equal entry is not looked for, so two calls list it twice.
  if (data.size() > kBootExecuteCapacity)
    return 0;
  return key->set_value(kBootExecuteValue, plat::registry::kRegMultiSz, data).ok() ? 1 : 0;
}

int ScheduleDiskCheckAtRestart(char letter, bool thorough) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (letter < 'A' || letter > 'Z')
    return 0;
  auto key = Key::create(Root::LocalMachine, kSessionManagerKey, Access::ReadWrite);
  if (!key)
    return 0;
  // When the list cannot be read, the usual Windows entry takes its place, so the normal check of
  // all drives is kept beside the new request.
  auto listed = key->get_multi_string(kBootExecuteValue);
  std::vector<std::string> entries =
      listed ? *listed : std::vector<std::string>{"autocheck autochk *"};
  // One request per drive: the one asked last holds.
  const std::string checker = "autocheck autochk ";
  const std::string drive = std::string("\\??\\") + letter + ":";
  std::erase_if(entries, [&](const std::string &e) {
    return e.size() >= checker.size() + drive.size() &&
           plat::text::iequals_windows(std::string_view(e).substr(0, checker.size()), checker) &&
           plat::text::iequals_windows(std::string_view(e).substr(e.size() - drive.size()), drive);
  });
  entries.insert(entries.begin(), checker + (thorough ? "/r " : "") + drive);
  // Starts at 2 for the zero character that closes the list. Each entry adds its characters and a
  // terminator, two bytes each: "autocheck autochk *" has 19 characters and needs 40 bytes, so
  // alone it makes 42.
  size_t bytes = 2;
  for (const auto &entry : entries)
    bytes += 2 * (plat::text::utf8_to_utf16(entry).size() + 1);
  if (bytes > kBootExecuteCapacity)
    return 0;
  return key->set_multi_string(kBootExecuteValue, entries).ok() ? 1 : 0;
}

int WriteRunEntries(const std::string &arguments) {
  std::string folder;
  GetProgramFolder(folder);
  const std::string command =
      folder + (g_IsWindowsPE != 0 ? "Duplora" : "DuploraWin") + " " + arguments;
  // Both keys must take the value for a 1. When just one does, the answer is 0 and the value
  // written there stays.
  int written = 0;
  for (const char *path : {kRunKey, kRunOnceKey}) {
    auto key = Key::create(Root::LocalMachine, path, Access::ReadWrite);
    if (key && key->set_string(kRunValue, command).ok())
      ++written;
  }
  return written == 2 ? 1 : 0;
}

int BootMenuSpansDevices() {
  constexpr const char *kObjects = "BCD00000000\\Objects";
  auto objects = Key::open(Root::LocalMachine, kObjects);
  if (!objects)
    return 0;
  auto names = objects->subkeys();
  if (!names)
    return 0;
  // Reads one element of a boot entry. A missing key and a missing value both give nothing, so the
  // callers treat them alike.
  const auto element = [&](const std::string &object,
                           const char *id) -> std::optional<plat::registry::Value> {
    auto key = objects->open_subkey(object + "\\Elements\\" + id);
    if (!key)
      return std::nullopt;
    auto value = key->query_value("Element");
    if (!value)
      return std::nullopt;
    return *value;
  };
  for (const std::string &object : *names) {
    auto description = element(object, "12000004");
    if (!description || description->type != plat::registry::kRegSz)
      continue;
    std::u16string text = plat::text::from_utf16le_bytes(description->data);
    // Cuts the text at its first zero character, because the stored data carries a terminator that
    // would break the comparison. Without one, find gives the largest number and min keeps the
    // full length.
    text.resize(std::min(text.size(), text.find(u'\0')));
    if (text != u"Windows Boot Manager")
      continue;
    // This element of the boot manager holds the display order, the list of entries shown in the
    // menu.
    auto order = objects->open_subkey(object + "\\Elements\\24000001");
    // A key that did not open is turned into a failed list, so the single test below covers both
    // cases.
    auto entries = order ? order->get_multi_string("Element")
                         : plat::Result<std::vector<std::string>>(order.error());
    if (!entries || entries->size() < 2)
      return 0;
    std::optional<std::vector<uint8_t>> first;
    for (const std::string &entry : *entries) {
      auto device = element(entry, "11000001");
      const std::vector<uint8_t> bytes = device ? device->data : std::vector<uint8_t>{};
      // The first entry's device data is the reference for the others. An entry without a device
      // counts as empty data, so it differs from one that has a device.
      if (!first)
        first = bytes;
      else if (bytes != *first)
        return 1;
    }
    // The first object with the boot manager's description settles the answer; further ones are
    // not looked at.
    return 0;
  }
  return 0;
}

int ControlServiceByName(const std::string &name, uint32_t control) {
  namespace svc = plat::services;
  auto manager = svc::Manager::open(svc::kManagerConnect);
  if (!manager)
    return 0;
  // Asks for just the right that the control needs, so a caller with few rights on the service is
  // not refused for others. Any control besides stop, pause and continue is opened for
  // interrogation.
  const uint32_t access = control == svc::kControlStop ? svc::kServiceStop
                          : control == svc::kControlPause || control == svc::kControlContinue
                              ? svc::kServicePauseContinue
                              : svc::kServiceInterrogate;
  auto service = manager->open_service(name, access);
  return service && service->control(control) ? 1 : 0;
}

int SetServiceStartType(const std::string &name, uint32_t startType) {
  namespace svc = plat::services;
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  if (!manager)
    return 0;
  auto service = manager->open_service(name, svc::kServiceChangeConfig | svc::kServiceQueryConfig);
  if (!service)
    return 0;
  // The present configuration is read first and written back with only the start type changed, so
  // the other settings keep their values.
  auto config = service->query_config();
  if (!config)
    return 0;
  config->start_type = startType;
  return service->change_config(*config).ok() ? 1 : 0;
}

uint32_t StartServiceAndWait(const std::string &name) {
  namespace svc = plat::services;
  auto manager = svc::Manager::open(svc::kManagerConnect);
  if (!manager)
    return manager.error().code;
  auto service = manager->open_service(name, svc::kServiceStart | svc::kServiceQueryStatus);
  if (!service)
    return service.error().code;
  // A service that is already running makes the start fail, and that error code is returned like
  // any other.
  if (auto started = service->start(); !started.ok())
    return started.error().code;
  auto status = service->query_status();
  if (!status)
    return status.error().code;
  uint32_t checkPoint = status->check_point;
  uint64_t since = plat::tick_count_ms();
  while (status->current_state == svc::kStartPending) {
    // Waits a tenth of the service's hint, held between 1 and 10 seconds. A hint of 30000 ms gives
    // 3000, one of 5000 is raised from 500 to 1000, and one of 200000 is lowered from 20000 to
    // 10000.
    const uint32_t wait = std::clamp<uint32_t>(status->wait_hint / 10, 1000, 10000);
    plat::sleep_ms(wait);
    status = service->query_status();
    if (!status)
      return status.error().code;
    // A rising check point shows that the service is moving on and restarts the clock. The loop
    // gives up only when no progress came for longer than the hint, not after a fixed total time.
    if (status->check_point > checkPoint) {
      checkPoint = status->check_point;
      since = plat::tick_count_ms();
    } else if (plat::tick_count_ms() - since > status->wait_hint) {
      break;
    }
  }
  // A service that left the pending state without running, for instance by stopping again, is
  // reported with the same timeout code.
  return status->current_state == svc::kRunning ? 0 : svc::kErrorServiceRequestTimeout;
}

// ---- After the restart ----------------------------------------------------------------------

int ReadBootCopyResult(BootCopyResult *out) {
  if (out == nullptr)
    return 0;
  auto file = BootTimeCopyFile(kBootJobFileName, plat::fs::Access::Read);
  if (!file)
    return 0;
  std::ifstream in(*file, std::ios::binary);
  if (!in)
    return 0;
  // The buffer starts as zeros and the length read is not tested. A file shorter than the record
  // therefore still answers 1, with the missing fields at 0.
  uint8_t bytes[sizeof(BootCopyResult)] = {};
  in.read(reinterpret_cast<char *>(bytes), sizeof bytes);
  std::memcpy(out, bytes, sizeof bytes);
  return 1;
}

int DeleteBootTimeCopyFile() {
  auto file = BootTimeCopyFile(kBootJobFileName, plat::fs::Access::Write);
  if (!file)
    return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    fs::remove(*file, ec);
    // Success is judged by the file being gone and not by what the removal answered, so a file
    // that never existed counts as deleted. A file still there after the first try gets one more.
    if (!fs::exists(*file, ec))
      return 1;
  }
  return 0;
}
