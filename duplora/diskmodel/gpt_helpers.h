// GPT reading and disk identity helpers shared by the disk model and the copy's boot set-up:
// fresh GUIDs, the protective-MBR test, the GPT validity check, GPT entries as LogicDRIVE
// records, a disk's identity, the properties refresh and the privilege switch.
#pragma once

#include <array>
#include <cstdint>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/guid.h"

// A GUID in its on-disk byte order (Data1-3 little-endian), from its text form.
using GuidBytes = std::array<uint8_t, 16>;
constexpr GuidBytes GuidFromText(const char (&t)[37]) {
  auto hex = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  auto byteAt = [&](int i) -> uint8_t {
    return static_cast<uint8_t>(hex(t[i]) << 4 | hex(t[i + 1]));
  };
  // Text positions of the 16 bytes in on-disk order.
  constexpr int order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  GuidBytes out{};
  for (int i = 0; i < 16; ++i)
    out[i] = byteAt(order[i]);
  return out;
}

// Partition type GUIDs the program recognises.
inline constexpr GuidBytes kGuidBasicData = GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
inline constexpr GuidBytes kGuidEfiSystem = GuidFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
inline constexpr GuidBytes kGuidMsReserved = GuidFromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
inline constexpr GuidBytes kGuidRecovery = GuidFromText("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
inline constexpr GuidBytes kGuidLdmMetadata = GuidFromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
inline constexpr GuidBytes kGuidLdmData = GuidFromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
// The type given to a copy of an MBR partition of type 0xDE.
inline constexpr GuidBytes kGuidFromTypeDE = GuidFromText("796BADD3-6BBF-4D9F-B631-466EB71A4965");

// True when the 16 bytes at `bytes` equal the GUID.
bool GuidEquals(const uint8_t *bytes, const GuidBytes &guid);

// A fresh GUID into *out; when the system gives none, bytes 0-7 take the time in seconds and
// bytes 8-15 two pseudo-random numbers. Never fails; answers out.
plat::Guid *GenerateGuid(plat::Guid *out);

// TRUE when one of the four MBR entries of sector 0 has type 0xEE. FALSE when the disk does not
// open, its g_LogicDiskTable record has no sector size, or the read fails.
int IsProtectiveMbrDisk(int disk);

// TRUE when the primary GPT header and entry array, or else the backup pair, pass their CRC-32
// checks. Logs nothing.
int LoadGptHeader(DiskHandle disk);

// Writes one LogicDRIVE per used GPT entry of the disk into records[firstIndex..] (never at or
// beyond `capacity`), classified by type GUID and boot sector; *count receives the number
// written. Each failure is logged at level 4 ("GetGptPartitionInfo : ...") and answers FALSE.
int GetGptPartitionInfo(uint8_t disk, LogicDRIVE *records, int firstIndex, int *count,
                        int capacity = kMaxLogicDrives);

// The open disk of a record list during a copy: the handle of the first record that carries
// one in DiskHandleRef (neither 0 nor all ones); nullptr when none does or list is nullptr.
DiskHandle ListedDiskHandle(const LogicDRIVE *list);

// The 16 bytes after the partition style and count of the disk's extended drive layout: a GPT
// disk's GUID, or the MBR signature, its checksum and 8 further bytes. Zero on failure.
std::array<uint8_t, 16> GetDiskIdentity(DiskHandle disk);

// Tells the system the disk's table changed, then always waits 2 seconds (machine time).
void UpdateDiskProperties(DiskHandle disk);

// Switches one privilege of the process ("SeSystemEnvironmentPrivilege", ...). TRUE when the
// privilege is known and the process can hold it (administrator rights); the switch itself
// has no effect to report here.
int SetPrivilege(const char *name, int enable);
