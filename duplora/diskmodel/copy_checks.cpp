// Room for the protection's temporary file on the system drive (on the host: its temp folder).
#include "duplora/diskmodel/copy_checks.h"

#include <cctype>
#include <string>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/host_places.h"
#include "platform/machine.h"

namespace {

// The room check's verdict on free space against the space needed, both in MiB.
int JudgeFreeSpace(uint64_t freeMiB, uint64_t neededMiB) {
  if (freeMiB > neededMiB)
    return 1;
  std::string freeText, neededText;
  FormatByteSize(freeText, freeMiB << 20);
  FormatByteSize(neededText, neededMiB << 20);
  WriteLog(
      4, "一時ファイルに必要な空き容量がシステムドライブにありません。(空き容量：%s, 必要容量：%s)",
      freeText.c_str(), neededText.c_str());
  return 0;
}

} // namespace

int CheckTempFileFreeSpace(uint64_t extraBytes) {
  const uint64_t neededMiB = extraBytes / (1ull << 20) + g_EwfTempSizeMB + 200;
  // On the host the temporary files live in its own temporary folder: the "system drive" is
  // the host's file system, never a volume of a disk (the source's Windows least of all).
  if (auto machine = plat::current_machine(); machine && (*machine)->is_host) {
    auto free = plat::host::free_bytes();
    if (!free) {
      WriteLog(4, "システムドライブを検出できません(一時ファイルの設定)。");
      return 0;
    }
    return JudgeFreeSpace(*free >> 20, neededMiB);
  }
  const char system = GetSystemDriveLetter();
  const LogicDRIVE *drive = nullptr;
  for (const LogicDRIVE &record : g_LogicDriveTable) {
    if (system != 0 && std::toupper(record.DriveLetter) == system) {
      drive = &record;
      break;
    }
  }
  if (drive == nullptr) {
    WriteLog(4, "システムドライブを検出できません(一時ファイルの設定)。");
    return 0;
  }
  // Free sectors are the disk's own: on a disk of 4096-byte sectors each holds eight 512-byte
  // units.
  uint64_t sectorBytes = 512;
  const int disk = drive->DiskByte - 0x80;
  if (disk >= 0 && disk < kMaxLogicDisks && g_LogicDiskTable[disk].BytesPerSector >= 512 &&
      g_LogicDiskTable[disk].BytesPerSector <= 65536)
    sectorBytes = g_LogicDiskTable[disk].BytesPerSector;
  return JudgeFreeSpace(drive->FreeSectors / ((1ull << 20) / sectorBytes), neededMiB);
}
