// The repair run: makes the boot-critical services of the copied Windows start on this
// machine (the Intel processor driver off on AMD machines, the standard IDE and AHCI drivers
// at boot, the database's drivers for the machine's devices), and copies the machine's USB
// and input device entries into the copy so keyboard and mouse work at its first start.
//
// Everything written goes into the copy: its offline SYSTEM hive (loaded under HKLM\1111 by
// each step and unloaded again) and its driver, INF and catalog folders. The running
// registry is only read.
#pragma once

#include <cstdint>
#include <string>

// Class GUIDs of USB devices and of human interface devices.
inline constexpr const char *kUsbClassGuid = "{36fc9e60-c465-11cf-8056-444553540000}";
inline constexpr const char *kHidClassGuid = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";

// The run for the Windows on the drive letter; generation -1 reads it from the copy. TRUE
// without doing anything when the drive holds no "windows\system32\config\system"; FALSE
// when a step fails (steps done stay done).
bool RepairTargetSystem(char driveLetter, int generation);

// Copies the running Enum\PCI and Enum\USB device keys that have a USB or HID instance into
// control set 001 of the copy. TRUE when the drive has no SYSTEM hive; FALSE when it cannot
// be loaded.
bool CopyUsbInputDeviceEntries(char driveLetter);

// On an AMD machine (g_nCpuVendor 1), intelppm's Start becomes 4 when its key exists.
bool DisableIntelppmOnAmd(const std::string &systemHivePath);
// pciide, intelide, atapi and viaide to boot start with their image paths (and pciide's
// critical devices copied); iaStorAV and storahci to boot start without "StartOverride".
bool SetStorageServicesBootStart(const std::string &systemHivePath);
// With the SYSTEM hive loaded: the running critical-device entries of pciide copied into the
// control set, and "pci#cc_0101" added when missing.
void CopyPciideCriticalDevices(uint32_t controlSetNumber);
// Copies the device keys under sourceParent (running, ends with "\") that have a USB or HID
// instance to destinationParent.
bool CopyUsbInputDevices(const std::string &sourceParent, const std::string &destinationParent);
// Whether an instance of the device key has one of the two class GUIDs (ignoring case).
bool HasUsbOrHidInstance(const std::string &deviceKeyPath);
