// Room for the protection's temporary file on the system drive.
#include "duplora/diskmodel/copy_checks.h"

#include <cctype>
#include <string>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"

int CheckTempFileFreeSpace(uint64_t extraBytes) {
  const uint64_t neededMiB = extraBytes / (1ull << 20) + g_EwfTempSizeMB + 200;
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
  const uint64_t freeMiB = drive->FreeSectors / ((1ull << 20) / sectorBytes);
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
