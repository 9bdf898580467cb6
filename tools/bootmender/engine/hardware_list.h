// The present-hardware list: the hardware ids of the devices of the machine the wizard runs
// on, in collection order, which the driver installation walks.
//
// The running device tree comes from plat::hardware (the machine's device list). A root key
// path names one enumerator of it, as "SYSTEM\CurrentControlSet\Enum\PCI" names the PCI
// devices in the running registry; device keys and their instance keys are walked in the
// registry's index order (names compared upper-cased).
#pragma once

#include <array>
#include <string>

inline constexpr int kMaxHardwareIds = 2048;
// Longest id an entry holds (a 260-character block with its terminator).
inline constexpr size_t kMaxHardwareIdChars = 259;

// The list: entries 0 to g_nHardwareIdCount - 1 are in use. The disk page sets the count to
// 0 before it fills the list.
extern std::array<std::string, kMaxHardwareIds> g_HardwareIds;
extern int g_nHardwareIdCount;

// Appends every hardware id of every device instance below the enumerator key, each
// instance's ids in their order. FALSE when the key does not exist or the list is full
// (the entries appended before stay). An id longer than an entry holds is left out: no
// real id is that long, and a cut one would name another device.
bool CollectHardwareIds(const std::string &rootKeyPath);
// The same for the PCI instances whose DeviceDesc contains "Ethernet Controller"
// (case-sensitive): network adapters whose driver is missing, listed a second time.
bool CollectEthernetHardwareIds();
