// Firmware (UEFI) boot options for the copy: the load option "Boot####" that starts the Windows
// boot manager from the copy's EFI system partition, its boot number, and the look-ups of the
// product's options.
//
// Variable names use upper-case hex digits ("Boot000A"), as the firmware looks them up; options
// the product wrote under lower-case names ("Boot000a") are found and removed as well. Nothing
// is written unless the "SetFirmwareEnv" option is on and the machine has UEFI firmware; the
// boot order itself is never changed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/guid.h"

// The UEFI global variable space.
inline constexpr const char *kUefiGlobalVariableGuid = "{8BE4DF61-93CA-11d2-AA0D-00E098032B8C}";
// Loader path the option names on the EFI system partition.
inline constexpr const char *kWindowsBootManagerPath = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
// The reservation file of boot numbers, beside the program.
inline constexpr const char *kBootOrderReservationFile = "BootOrder.cfg";

// Writes a load option (active, description, hard-drive node of the GPT partition, file path
// of the Windows boot manager) under a free boot number. TRUE at once when "SetFirmwareEnv" is
// off; FALSE when the description is null, the privilege cannot be taken, the machine has no
// UEFI firmware, no boot number is free or the variable write fails.
// reservedNumbers: take the number from BootOrder.cfg (TakeReservedBootNumber) instead of
// FindFreeBootNumber; the copy run passes FALSE.
int CreateUefiBootEntry(int partitionNumber, uint64_t start, uint64_t sectors,
                        const plat::Guid *partition, const char *description, int reservedNumbers);

// A "Windows Boot Manager" option for the target's copy of the pending job's EFI system
// partition (the first source record of that type, up to the first record starting at 0): its
// place in the job's target array + 1 as partition number, its start and length, and its unique
// GUID with the last byte raised by one. 0 when the job has no such pair of records, else the
// answer of CreateUefiBootEntry. The copy run itself does not call it.
int CreateTargetBootManagerEntry();

// The first number from 8 to 9998 that "BootOrder" does not list and no Boot#### variable
// (either case) uses; -1 when "BootOrder" cannot be read or no number is free.
int FindFreeBootNumber();
// The next number reserved in BootOrder.cfg, reserving 20 new ones when the file is missing,
// damaged or used up; -1 on failure.
int TakeReservedBootNumber();

// "Boot%04X" of the number.
std::string BootOptionName(int number);
// The data of option `number`, under its upper-case name or else a lower-case one the product
// wrote earlier; *name (when given) receives the name found. Empty when neither exists.
std::vector<uint8_t> ReadBootOption(int number, std::string *name = nullptr);
// Deletes the option `number` under both spellings of its name. TRUE when one was deleted.
int DeleteBootOption(int number);

// The EFI_LOAD_OPTION bytes of an active option: attributes 1, the device path's length, the
// description in UTF-16 with its terminator, a hard-drive media node (GPT partition, GUID
// signature), a file path node of `loaderPath` and the end node. Empty when it would not fit
// the 1,024 bytes a load option is built in.
std::vector<uint8_t> BuildUefiLoadOption(int partitionNumber, uint64_t start, uint64_t sectors,
                                         const plat::Guid &partition,
                                         const std::string &description,
                                         const std::string &loaderPath);

// The boot number of the first "BootOrder" option whose description holds `text` and whose
// hard-drive node names the EFI system partition of one of the disks 0-15 or `partition`
// (when given); -1 when none.
int FindUefiBootEntry(const char *text, const plat::Guid *partition);
// Index of the first GPT entry of disk `disk` holding the EFI system type GUID (its 128 bytes
// copied into entry); -1 when the disk does not open or has no such entry.
int ReadEspEntryOfDisk(int disk, uint8_t entry[128]);
// "UEFI:" followed by the disk's model text from HKLM
// "SYSTEM\CurrentControlSet\Services\Disk\Enum"; its length, 0 when the value is missing.
int BuildUefiDiskDescription(int disk, std::string &out);

// Numbers of every Boot#### variable of the global space whose name has four hex digits in
// either case, once each, ascending.
std::vector<int> ListBootOptionNumbers();
