// Network adapter registration in the copied Windows' offline SYSTEM hive: the adapter's
// class entry, its device-tree entry and the bindings of the network stack, so the adapter
// works with DHCP at the first start. One variant for the Windows XP generation, which makes
// fresh GUIDs for the adapter and its packet-scheduler miniport, and one for later
// generations, which uses one fixed interface GUID and fixed interface records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/bootmender/engine/driver_database.h"

// The fixed interface GUID of later generations.
inline constexpr const char *kAdapterGuid = "{6ACDD051-6A0C-4F90-8A88-A2FC647207D4}";
// The computer name the XP variant writes as "NV Hostname" and "Hostname" (11 characters).
inline constexpr const char *kXpComputerName = "DUPLORA-PC1";
// The adapter address the interface records and the "BIMacAdddress" values carry (a locally
// administered address, so it never equals a maker's).
inline constexpr std::array<uint8_t, 6> kFixedAdapterAddress = {0x02, 0x00, 0x4C, 0x4F, 0x50, 0x31};

#pragma pack(push, 1)
// An interface record of the network store interface (value data under Control\Nsi).
struct NsiInterfaceRecord {
  uint16_t marker;                 // 0: 0x01AE
  uint16_t version;                // 2: 0x0484
  uint16_t nameBytes;              // 4
  uint8_t name[514];               // 6: UTF-16, zero-filled
  uint16_t descriptionBytes;       // 520
  uint8_t description[514];        // 522: UTF-16, zero-filled
  uint32_t interfaceType;          // 1036
  uint8_t interfaceGuid[16];       // 1040
  uint8_t networkGuid[16];         // 1056
  uint32_t field1072;              // 1072
  uint32_t field1076;              // 1076
  uint32_t field1080;              // 1080
  uint32_t field1084;              // 1084
  uint16_t addressLength;          // 1088
  uint8_t address[32];             // 1090
  uint16_t permanentAddressLength; // 1122
  uint8_t permanentAddress[32];    // 1124
  uint8_t tail[1156];              // 1156: all 0xFF
};
static_assert(sizeof(NsiInterfaceRecord) == 2312);
static_assert(offsetof(NsiInterfaceRecord, descriptionBytes) == 520);
static_assert(offsetof(NsiInterfaceRecord, interfaceType) == 1036);
static_assert(offsetof(NsiInterfaceRecord, addressLength) == 1088);
static_assert(offsetof(NsiInterfaceRecord, permanentAddressLength) == 1122);
static_assert(offsetof(NsiInterfaceRecord, tail) == 1156);
#pragma pack(pop)

// The two fixed records of later generations.
NsiInterfaceRecord EthernetInterfaceRecord();
NsiInterfaceRecord TunnelInterfaceRecord();

// Registration for generations 5 to 7, respectively 1. FALSE when the hive cannot be loaded,
// the control set not found, or the class key or its Linkage key(s) not made; any other
// value that cannot be written is skipped. TRUE only when the hive unloads.
bool RegisterNetworkAdapter(const std::string &systemHivePath, const std::string &modelHardwareId,
                            const std::string &infPath, const std::string &driverDesc,
                            const SDB_RECORD &record);
bool RegisterNetworkAdapterXp(const std::string &systemHivePath, const std::string &modelHardwareId,
                              const std::string &infPath, const std::string &driverDesc,
                              const SDB_RECORD &record);

// A new random GUID, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}".
std::string MakeGuidString();

// Deletes an HKEY_LOCAL_MACHINE key with its subtree: 0, or the Windows error.
uint32_t DeleteHklmKeyTree(const std::string &subkeyPath);
