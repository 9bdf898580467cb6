// The rewrite of a GPT target layout's partition identities in the copy's SYSTEM hive and BCD
// stores.
#include <cstring>
#include <string>

#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/identity_rewrite.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/process_disk_info.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/system_hive_edit.h"

namespace {

// The stores of the boot manager that the copy's EFI system partition may hold.
constexpr const char *kBcdStores[] = {"C:\\EFI\\Microsoft\\Boot\\BCD", "C:\\EFI\\NEC\\Boot\\BCD"};

} // namespace

int CProcessDiskInfo::UpdateIdentityReferences() {
  // Only a GPT layout gives its partitions new identities; without a disk handle there is no
  // volume to edit.
  if (!m_IsGpt || m_LibDiskHandle == ~0ull || m_LibDiskHandle == 0)
    return 1;
  void *handle = reinterpret_cast<void *>(static_cast<uintptr_t>(m_LibDiskHandle));
  const uint32_t b = SectorSize();
  if (b == 0)
    return 1;
  // The volume library reaches the disk only through the context installed on the calling
  // thread: without the main program's, every edit would fail unnoticed.
  MainContextScope context;
  for (const auto &volume : m_Partitions) {
    if (volume->IsGap() || volume->m_Length == 0)
      continue;
    // The volume library counts 512-byte sectors.
    const uint64_t start = volume->m_Start * b / 512;
    for (const auto &record : m_Partitions) {
      const CLogicPartitionInfo *source = record->m_Source;
      if (source == nullptr || (source->m_DriveLetter == 0 && source->m_WindowsState == 0))
        continue;
      if (source->m_WindowsState != 0) {
        std::string path = "C:\\Windows\\System32\\config\\SYSTEM";
        if (record->m_DriveLetter > 0 && record->m_DriveLetter < 0x80)
          path[0] = static_cast<char>(record->m_DriveLetter);
        mounteddevices_replace_gpt(
            handle, start, path.c_str(), static_cast<uint32_t>(source->m_Start),
            static_cast<uint32_t>(record->m_Start), source->m_UniqueGuid, record->m_UniqueGuid);
      }
      if (source->m_Style == kStyleGpt && GuidEquals(source->m_TypeGuid, kGuidEfiSystem)) {
        const uint8_t *diskGuid =
            source->m_Owner != nullptr ? source->m_Owner->m_DiskGuid : nullptr;
        uint8_t zero[16] = {};
        if (diskGuid == nullptr)
          diskGuid = zero;
        for (const char *store : kBcdStores)
          hive_replace_guid_pairs(handle, start, store, diskGuid, source->m_UniqueGuid, diskGuid,
                                  record->m_UniqueGuid);
      }
    }
  }
  return 1;
}
